// Peer process of the IPC tests: opens the memory handle given in hex on the
// command line, prints the result code, and when it opened checks that the
// memory holds the pattern of seed_in, writes the pattern of seed_out and
// closes the handle.
//   cuda_ipc_peer <handle-hex> <size> <seed_in> <seed_out>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cuda_runtime_api.h>

#include "tests/cuda/ipc_pattern.h"

int main(int argc, char **argv) {
    if (argc != 5 || std::strlen(argv[1]) != 2 * sizeof(cudaIpcMemHandle_t)) {
        std::fprintf(stderr, "usage: %s handle-hex size seed-in seed-out\n", argv[0]);
        return 2;
    }
    cudaIpcMemHandle_t h;
    for (size_t i = 0; i < sizeof h; ++i) {
        char byte[3] = {argv[1][2 * i], argv[1][2 * i + 1], 0};
        h.reserved[i] = char(std::strtoul(byte, nullptr, 16));
    }
    const size_t size = std::strtoull(argv[2], nullptr, 10);
    const unsigned seed_in = unsigned(std::atoi(argv[3]));
    const unsigned seed_out = unsigned(std::atoi(argv[4]));

    void *p = nullptr;
    cudaError_t e = cudaIpcOpenMemHandle(&p, h, cudaIpcMemLazyEnablePeerAccess);
    std::printf("open=%d\n", int(e));
    if (e != cudaSuccess) return 0;
    auto *b = static_cast<unsigned char *>(p);
    bool same = true;
    for (size_t i = 0; i < size; ++i)
        if (b[i] != ipc_pattern(i, seed_in)) {
            same = false;
            break;
        }
    std::printf("verify=%s\n", same ? "ok" : "bad");
    for (size_t i = 0; i < size; ++i) b[i] = ipc_pattern(i, seed_out);
    std::printf("close=%d\n", int(cudaIpcCloseMemHandle(p)));
    std::fflush(stdout);
    return 0;
}
