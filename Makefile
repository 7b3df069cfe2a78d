# Thin wrapper around CMake: `make`, `make test`, `make demo`.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all deps configure build test demo install clean

all: build

deps:
	scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Only the programs the demo runs are built.
DEMO_PROGRAMS = VorlixMatrix VorlixIOJPEGOutput VorlixMixer VorlixMulti VorlixClock

demo: deps
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_PROGRAMS)
	scripts/demo $(BUILD)

# PREFIX=/usr/local by default: programs into PREFIX/bin.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
