// The request-path scanner of both outputs: the text before the extension
// read as a letter followed by '-'-separated decimal numbers, with the
// matching rules of sscanf "%c%d-%d-...". Numbers beyond the int32 range
// saturate instead of wrapping, so they can never name a real pin.
#pragma once

#include <cstdint>

// Reads the letter into *letter and up to n numbers into nums; returns the
// number of items converted (the letter counts as one), -1 for empty text.
int web_scan_path(const char *text, char *letter, int32_t *nums, int n);
