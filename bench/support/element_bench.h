// An element's frame work benchmarked in this process on the segment of a
// private matrix server at its default format (1080i25, 1920 x 1080 yuva):
// the sources the scenario publishes, the element's instance with its shell
// record filled, and a main that times one frame per iteration against a
// memcpy over every core of half the bytes the frame reads and writes, then
// prints the summary.
//
//   struct my_bench final : element_bench {
//       my_bench() : element_bench(40) {
//           inst = static_cast<instance *>(start(sources, sizeof(instance)));
//           ok = inst && my_setup(inst) == 0;
//       }
//       ~my_bench() override { if (inst) { raise_stop(); my_teardown(inst); } }
//       void frame() override { my_frame(inst); }
//       double frame_bytes() const override { ... }
//   };
//   int main(int argc, char **argv) { return element_bench_main(argc, argv, summary, make); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/matrix/matrix_fixture.h"

// One source frame published on the next matrix input (1, 2, ...).
struct bench_source {
    uint64_t word; // the picture, one yuva word
    std::vector<int16_t> audio;
    std::vector<std::pair<int, std::string>> meta;
};

class element_bench {
  public:
    explicit element_bench(int pool);
    // Frees the instance; a derived destructor runs the element's teardown
    // first.
    virtual ~element_bench();
    element_bench(const element_bench &) = delete;
    element_bench &operator=(const element_bench &) = delete;

    // One frame of the element's work.
    virtual void frame() = 0;
    // The bytes one frame's pictures read and write.
    virtual double frame_bytes() const = 0;

    vorlix_test::matrix_fixture m;
    bool ok = false; // set-up done: the frame can run

  protected:
    // Starts the server, publishes the sources on inputs 1.., waits two frame
    // ticks and allocates a zeroed instance of instance_size whose
    // element_base holds the segment, every frame's mapping, the stop counter
    // and an initialised mutex; null on failure.
    void *start(const std::vector<bench_source> &sources, size_t instance_size);
    // Raises the stop counter (before the element's teardown).
    void raise_stop() { stop_ = 1; }

    size_t picture = 0; // bytes of one picture

  private:
    void *inst_ = nullptr;
    int32_t stop_ = 0;
};

// The summary of one element's benchmark.
struct element_bench_summary {
    const char *frame_name; // the benchmark timing the frame ("BM_MixerFrame")
    const char *what;       // the element in the summary line
    double target;          // at most this many memcpy times
    double fit_ms;          // the period the frame must fit in,
    const char *fit_name;   // and its name
};

// Runs the frame benchmark and BM_MemcpyAllCores on the bench made by make,
// prints the summary; the exit status.
int element_bench_main(int argc, char **argv, const element_bench_summary &summary,
                       std::unique_ptr<element_bench> (*make)());
