// A small element for the matrix client tests: runs a script of matrix
// operations given on its command line and prints one line per step,
// "<step> = <result>", so the test can follow it through its captured output.
//
//   matrix_client_child <matrix path> <step> <step> ...
//
// Steps (arguments separated by ':'):
//   attach | detach | map | unmap | pool | lock | unlock
//   get_output:o | get_input:i | set_input:i:f | set_output:o:i
//   incref:f | decref:f | decref_pid:f:pid
//   fill:f:byte      set the mapped picture of frame f to byte
//   check:f:byte     1 when every byte of frame f's picture equals byte
//   wait_field:n | wait_frame:n   n waits, each followed by an unlock; prints
//                                 every tick count ("tick = <count>")
//   wait_forever     field waits until one fails; prints the failure
//   wait_stop        stop-aware waits (the flag is never set) until one does
//                    not return 0; prints that result
//   slot             the registration slot holding this pid (-1 none)
//   null             1 when the segment pointer is null
//   serve:us         create and initialise the segment (progressive, 64 x 16)
//                    and tick every us microseconds until SIGTERM
//   pause            until SIGTERM
//   exit             _exit(0) at once (no clean-up)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matrix/client/vorlix_matrix.h"

namespace {

volatile sig_atomic_t terminated = 0;

void on_term(int) {
    terminated = 1;
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        const size_t e = s.find(':', b);
        out.push_back(s.substr(b, e == std::string::npos ? e : e - b));
        if (e == std::string::npos)
            return out;
        b = e + 1;
    }
}

void say(const std::string &step, long long result) {
    printf("%s = %lld\n", step.c_str(), result);
    fflush(stdout);
}

size_t picture_bytes(const matrix_segment *seg, int f) {
    return (size_t)seg->frames[f].stride * (size_t)seg->height;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <matrix path> <step>...\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, on_term);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *path = argv[1];
    matrix_segment *seg = nullptr;
    static void *frames[MATRIX_FRAMES_MAX];

    for (int a = 2; a < argc; a++) {
        const std::string step = argv[a];
        const auto w = split(step);
        const std::string &op = w[0];
        auto arg = [&](size_t i) { return i < w.size() ? atoll(w[i].c_str()) : 0; };
        long long r = 0;
        if (op == "attach") {
            r = vorlix_matrix_attach(&seg, path);
        } else if (op == "detach") {
            r = vorlix_matrix_detach(seg);
            seg = nullptr;
        } else if (op == "map") {
            r = vorlix_matrix_map(seg, frames);
        } else if (op == "unmap") {
            r = vorlix_matrix_unmap(seg, frames);
        } else if (op == "pool") {
            r = vorlix_matrix_frame_pool(seg);
        } else if (op == "lock") {
            r = vorlix_matrix_lock(seg);
        } else if (op == "unlock") {
            r = vorlix_matrix_unlock(seg);
        } else if (op == "get_output") {
            r = vorlix_matrix_get_output(seg, (int)arg(1));
        } else if (op == "get_input") {
            r = vorlix_matrix_get_input(seg, (int)arg(1));
        } else if (op == "set_input") {
            r = vorlix_matrix_set_input(seg, (int)arg(1), (int)arg(2));
        } else if (op == "set_output") {
            r = vorlix_matrix_set_output(seg, (int)arg(1), (int)arg(2));
        } else if (op == "incref") {
            r = vorlix_matrix_frame_incref(seg, (int)arg(1));
        } else if (op == "decref") {
            r = vorlix_matrix_frame_decref(seg, (int)arg(1));
        } else if (op == "decref_pid") {
            r = vorlix_matrix_frame_decref_int(seg, (int)arg(1), arg(2));
        } else if (op == "fill" || op == "check") {
            const int f = (int)arg(1);
            auto *p = static_cast<unsigned char *>(frames[f]);
            if (!seg || f < 0 || f >= MATRIX_FRAMES_MAX || !p) {
                r = -1;
            } else if (op == "fill") {
                memset(p, (int)arg(2), picture_bytes(seg, f));
            } else {
                r = 1;
                for (size_t i = 0; i < picture_bytes(seg, f); i++)
                    if (p[i] != (unsigned char)arg(2)) {
                        r = 0;
                        break;
                    }
            }
        } else if (op == "wait_field" || op == "wait_frame") {
            const long long n = arg(1);
            for (long long i = 0; i < n && r >= 0; i++) {
                int64_t count = -1, time = 0;
                r = op == "wait_field" ? vorlix_matrix_wait_field_lock(seg, 0, &count, &time)
                                       : vorlix_matrix_wait_frame_lock(seg, 0, &count, &time);
                if (r >= 0) {
                    vorlix_matrix_unlock(seg);
                    say("tick", count);
                }
            }
        } else if (op == "wait_forever") {
            int64_t count = 0;
            while ((r = vorlix_matrix_wait_field_lock(seg, 0, &count, nullptr)) >= 0)
                vorlix_matrix_unlock(seg);
        } else if (op == "wait_stop") {
            static const int32_t never = 0;
            int64_t count = 0, time = 0;
            while ((r = vorlix_matrix_wait_field_stop(seg, &never, &count, &time)) == 0) {
            }
        } else if (op == "slot") {
            r = -1;
            for (int i = 0; seg && i < MATRIX_APPS; i++)
                if (seg->apps[i].pid == getpid()) {
                    r = i;
                    break;
                }
        } else if (op == "null") {
            r = seg == nullptr;
        } else if (op == "serve") {
            r = vorlix_matrix_create(&seg, path);
            if (r == 0)
                r = vorlix_matrix_init(seg);
            if (r == 0) {
                seg->width = 64;
                seg->height = 16;
                seg->rate_num = 25;
                seg->rate_den = 1;
                say(step, r);
                while (!terminated) {
                    usleep((useconds_t)arg(1));
                    vorlix_matrix_tick(seg, vorlix_matrix_now());
                }
                r = vorlix_matrix_release(seg);
            }
        } else if (op == "pause") {
            say(step, 0);
            while (!terminated)
                usleep(10000);
            continue;
        } else if (op == "exit") {
            _exit(0);
        } else {
            fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        say(step, r);
    }
    return 0;
}
