// Block shapes of the picture kernels: the matrix client's thread dimensions,
// from the device limit read once when a program attaches (single threads
// before that).
#include "gpu/pix/pix_launch.h"
#include "matrix/client/vorlix_matrix.h"

void pix_block_shape(int wx, int wy, int *lx, int *ly) {
    int lz = 0;
    vorlix_matrix_cuda_threads_dim(wx, wy, lx, ly, &lz);
}
