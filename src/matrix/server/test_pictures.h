// The four embedded full-HD test pictures of the matrix server.
//
// Each picture is 1920 x 1080 pixels of 8-bit B, G, R, A (7,680 bytes per
// line). They are drawn in code the first time they are asked for, so the
// program carries no picture data and pays nothing for pictures it never shows:
//   1 circle-and-grid chart, 2 convergence grid, 3 zone plate, 4 colour checker.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int TEST_PICTURE_WIDTH = 1920;
inline constexpr int TEST_PICTURE_HEIGHT = 1080;
inline constexpr size_t TEST_PICTURE_LINE = TEST_PICTURE_WIDTH * 4;
inline constexpr size_t TEST_PICTURE_SIZE = TEST_PICTURE_LINE * TEST_PICTURE_HEIGHT;
inline constexpr int TEST_PICTURE_COUNT = 4;

// Picture n (1..4), drawn on first use; nullptr for any other n. Thread-safe.
const uint8_t *test_picture(int n);
