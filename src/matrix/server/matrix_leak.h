// The leak thread: reclaims the frame references and the registration slot
// of every process that died without detaching.
#pragma once

#include <cstdint>

#include "matrix/client/matrix_segment.h"

// Runs once per tick until *stop is not 0.
void matrix_leak_run(matrix_segment *seg, const int32_t *stop);
