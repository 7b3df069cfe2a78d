// CUDA runtime as seen by host code and by the per-item kernels.
#pragma once

#include "cuda_runtime_api.h"
#include "vorlix_cuda_kernel.h"
