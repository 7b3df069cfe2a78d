// Oxtel text framing and escaping: ':', ';', '\' and '|' travel inside
// text arguments as a backslash and two hexadecimal digits.
#pragma once

#include <string>

// Index of the first ':' among the first len bytes, or -2.
int oxtel_find_terminator(const char *text, int len);
// Escapes src (src_len bytes, 0: up to its NUL) into dst, always
// NUL-terminated; the bytes written before the NUL.
int oxtel_text_escape(char *dst, int dst_size, const char *src, int src_len);
// Decodes the four escapes of src (src_len bytes, 0: up to its NUL) into
// dst, at most dst_size - 1 bytes, NUL-terminated; the bytes written.
int oxtel_text_unescape(char *dst, int dst_size, const char *src, int src_len);
// A peer's bytes as they may go into the log: printable ASCII as it is,
// every other byte as "\xNN", so a peer can neither forge log lines nor
// write binary into the log.
std::string oxtel_log_text(const char *text, int len);
