// A minimal element for the matrix server's end-to-end tests.
//
//   matrix_test_element <matrix> hold <pool frames> [outputs...]
//       attaches, takes that many pool frames and a reference on each listed
//       output, prints "holding", then waits on the clock for ever (it is
//       meant to be killed while blocked there);
//   matrix_test_element <matrix> hold2 <pool frames>
//       the same with two references on each pool frame (a second one taken
//       on each), and no outputs;
//   matrix_test_element <matrix> wait
//       attaches and waits on frame ticks until the wait fails, prints
//       "wait=<result>" and exits 0 when the server is gone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "matrix/client/vorlix_matrix.h"

int main(int argc, char **argv) {
    if (argc < 3)
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    matrix_segment *seg = nullptr;
    const int r = vorlix_matrix_attach(&seg, argv[1]);
    if (r != 0) {
        printf("attach=%d\n", r);
        return 1;
    }
    printf("attached pid=%d\n", static_cast<int>(getpid()));
    const bool twice = strcmp(argv[2], "hold2") == 0;
    if (twice || strcmp(argv[2], "hold") == 0) {
        const int n = argc > 3 ? atoi(argv[3]) : 0;
        for (int i = 0; i < n; i++) {
            const int f = vorlix_matrix_frame_pool(seg);
            printf("pool=%d\n", f);
            if (twice && f >= 0)
                printf("incref=%d\n", vorlix_matrix_frame_incref(seg, f));
        }
        for (int i = 4; i < argc; i++)
            printf("output=%d\n", vorlix_matrix_get_output(seg, atoi(argv[i])));
        printf("holding\n");
    }
    for (;;) {
        int64_t count = 0, time = 0;
        const int w = vorlix_matrix_wait_frame_lock(seg, 0, &count, &time);
        if (w < 0) {
            printf("wait=%d\n", w);
            return w == MATRIX_ERR_SERVER_GONE ? 0 : 1;
        }
        vorlix_matrix_unlock(seg);
    }
}
