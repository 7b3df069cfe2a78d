// ltc_ring_writer: an LTC reader stand-in. Pushes one reading per frame
// period into the LTC ring of a path, counting up from a start timecode, with
// time_ns on CLOCK_MONOTONIC_RAW exactly one frame apart (plus optional
// jitter). For tests and for operators checking a DSP's LTC embedding.
//
//   ltc_ring_writer --path /tmp/ltc --start 10:00:00:00
//
// Prints "origin_ns=<n>" (the instant of 00:00:00:00 the readings imply) once
// the first reading is pushed, then runs until SIGINT/SIGTERM or --count.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "common/ltc/ltc_ring.h"

namespace {

// Pushes made-up timecode readings into a ring at a steady pace until a count is reached or a
// signal arrives. main parses the options, makes sure the path exists, opens the ring and then
// derives each reading from its index, while a separate absolute deadline sets the real pace. The
// signal handler only sets a flag, which the loop and its sleep both check. Bad arguments exit
// with 2, failures to create the file or open the ring with 1.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

void usage() {
    fprintf(stderr,
            "usage: ltc_ring_writer --path PATH [options]\n"
            "  --path PATH           ftok path of the ring (created as an empty file if missing)\n"
            "  --start HH:MM:SS:FF   timecode of the first reading (default 00:00:00:00)\n"
            "  --interval-ms N       milliseconds between readings (default 40)\n"
            "  --count N             readings to push, 0 = until stopped (default 0)\n"
            "  --stale-us N          wall_us lags the wall clock by N microseconds\n"
            "  --stale-after N       the stale lag applies from reading N on (default 0)\n"
            "  --jitter-ns N         time_ns moves by a random amount in [-N, N]\n"
            "  --jump-at N           from reading N on the timecode is --jump-frames ahead\n"
            "  --jump-frames N       size of the jump in frames (default 75)\n"
            "  --midnight-after N    start N readings before 00:00:00:00 (overrides --start)\n");
}

// Accepts only a complete number: "40" passes, while "", "40ms" and values out of range fail and
// leave *out alone. errno is cleared first because strtoll does not reset it on success.
bool parse_int(const char *s, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || end == s || *end)
        return false;
    *out = v;
    return true;
}

bool parse_tc(const char *s, int64_t *frames) {
    int h, m, sec, f;
    char tail;
    // The extra %c catches trailing text: "10:00:00:00x" converts five items instead of four and
    // is refused. The result is the number of frames since midnight.
    if (sscanf(s, "%d:%d:%d:%d%c", &h, &m, &sec, &f, &tail) != 4 || h < 0 || h > 23 || m < 0 ||
        m > 59 || sec < 0 || sec > 59 || f < 0 || f >= LTC_FPS)
        return false;
    *frames = ((int64_t(h) * 60 + m) * 60 + sec) * LTC_FPS + f;
    return true;
}

int64_t wall_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

} // namespace

int main(int argc, char **argv) {
    std::string path;
    int64_t start = 0;
    long long interval_ms = 40, count = 0, stale_us = 0, stale_after = 0, jitter_ns = 0;
    // -1 means not given for jump_at and midnight_after, since 0 is a valid value for both.
    long long jump_at = -1, jump_frames = 75, midnight_after = -1;
    static const option opts[] = {
        {"path", required_argument, nullptr, 'p'},
        {"start", required_argument, nullptr, 's'},
        {"interval-ms", required_argument, nullptr, 'i'},
        {"count", required_argument, nullptr, 'c'},
        {"stale-us", required_argument, nullptr, 'S'},
        {"stale-after", required_argument, nullptr, 'A'},
        {"jitter-ns", required_argument, nullptr, 'j'},
        {"jump-at", required_argument, nullptr, 'J'},
        {"jump-frames", required_argument, nullptr, 'F'},
        {"midnight-after", required_argument, nullptr, 'M'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "h", opts, nullptr)) != -1) {
        // Options that need their own handling use continue; the numeric ones break out of the
        // switch with target set and share the parsing below.
        long long *target = nullptr;
        switch (c) {
        case 'p':
            path = optarg;
            continue;
        case 's':
            if (!parse_tc(optarg, &start)) {
                fprintf(stderr, "ltc_ring_writer: bad --start timecode [%s]\n", optarg);
                return 2;
            }
            continue;
        case 'i': target = &interval_ms; break;
        case 'c': target = &count; break;
        case 'S': target = &stale_us; break;
        case 'A': target = &stale_after; break;
        case 'j': target = &jitter_ns; break;
        case 'J': target = &jump_at; break;
        case 'F': target = &jump_frames; break;
        case 'M': target = &midnight_after; break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 2;
        }
        // Only --jump-frames may be negative, which makes the timecode jump back.
        if (!parse_int(optarg, target) || *target < (c == 'F' ? LLONG_MIN : 0)) {
            const char *name = "?";
            for (const option *o = opts; o->name; o++)
                if (o->val == c)
                    name = o->name;
            fprintf(stderr, "ltc_ring_writer: bad value for --%s [%s]\n", name, optarg);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "ltc_ring_writer: unexpected argument [%s]\n", argv[optind]);
        return 2;
    }
    if (path.empty()) {
        fprintf(stderr, "ltc_ring_writer: --path is required\n");
        return 2;
    }
    // The shared check lets 0 through, and a zero interval would leave the loop without any pause.
    if (interval_ms < 1) {
        fprintf(stderr, "ltc_ring_writer: bad value for --interval-ms [%lld]\n", interval_ms);
        return 2;
    }
    // With --midnight-after 3 the first reading is LTC_FRAMES_PER_DAY - 3, so reading 3 lands on
    // LTC_FRAMES_PER_DAY. Doing this after the option loop makes it override --start in either
    // order.
    if (midnight_after >= 0)
        start = LTC_FRAMES_PER_DAY - midnight_after % LTC_FRAMES_PER_DAY;

    // ftok needs an existing file. Without O_TRUNC a file already there keeps its contents, and
    // the descriptor is not needed after this.
    int fd = open(path.c_str(), O_CREAT | O_RDONLY, 0644);
    if (fd < 0) {
        fprintf(stderr, "ltc_ring_writer: cannot create [%s]: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    close(fd);
    ltc_ring *ring = nullptr;
    int r = ltc_ring_open(path.c_str(), &ring);
    if (r < 0) {
        fprintf(stderr, "ltc_ring_writer: ltc_ring_open(%s) failed, r=%d\n", path.c_str(), r);
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The fixed seed repeats the same jitter sequence on every run with the same options.
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<long long> jitter(-jitter_ns, jitter_ns);
    // Two clocks are read: t0 stamps the readings, while next paces the loop on CLOCK_MONOTONIC,
    // because clock_nanosleep cannot wait on the raw clock.
    const int64_t t0 = ltc_ring_now_ns();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long long k = 0; !g_stop && (count == 0 || k < count); k++) {
        // From start 0 with --jump-at 10 and the default 75 frames, reading 9 is frame 9 and
        // reading 10 is frame 85.
        int64_t frames = start + k + (jump_at >= 0 && k >= jump_at ? jump_frames : 0);
        ltc_entry e{};
        e.wall_us = wall_us() - (k >= stale_after ? stale_us : 0);
        e.bcd = ltc_frames_bcd(frames);
        // Computed from k, so jitter does not add up from one reading to the next, and stamps stay
        // one frame apart whatever --interval-ms says.
        e.time_ns = t0 + k * LTC_FRAME_NS + (jitter_ns ? jitter(rng) : 0);
        ltc_ring_push(ring, &e);
        if (k == 0) {
            // Start frames are taken back from t0, leaving out jitter and any jump. The flush gets
            // the line to a waiting parent at once when stdout is a pipe.
            printf("origin_ns=%lld\n", (long long)(t0 - start * LTC_FRAME_NS));
            fflush(stdout);
        }
        // The seconds must take the carry before the modulo removes it. With 1500 ms and tv_nsec
        // at 600000000, tv_nsec becomes 1100000000, tv_sec grows by 1 + 1, and 100000000 remains.
        next.tv_nsec += long(interval_ms % 1000) * 1000000;
        next.tv_sec += time_t(interval_ms / 1000 + next.tv_nsec / 1000000000);
        next.tv_nsec %= 1000000000;
        // The deadline is absolute, so resuming after an interrupted sleep adds no drift; a stop
        // signal ends the wait early.
        while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    ltc_ring_close(ring);
    return 0;
}
