// Small string, file and process utilities shared by every program.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Copies at most size - 1 bytes of src and always terminates (size 0 copies
// nothing); returns the number of bytes copied, not the length of src.
extern "C" size_t strlcpy(char *dst, const char *src, size_t size);
// Appends what fits after the existing text of dst (size: the whole buffer);
// returns the resulting length, or the old length when there was no room.
extern "C" size_t strlcat(char *dst, const char *src, size_t size);

// Copies n bytes; the private copy of strlcpy and strlcat.
void *utils_memcpy(void *dst, const void *src, size_t n);
// Length of s, at most max.
size_t utils_strnlen(const char *s, size_t max);

// Creates every directory prefix of path, then path itself, with mode; 0 (also
// when it exists already, or for an empty path) or minus errno.
int utils_mkdir_p(const char *path, mode_t mode);
// Removes a directory tree (symbolic links are removed, never followed);
// 0 or minus errno of the last failure.
int utils_rmdir_r(const char *path);
// Reads a regular file into a new malloc'ed buffer with a terminating NUL
// (*buf is freed with free()); -2 when not a regular file, minus errno, or 0.
int utils_load_file(const char *path, char **buf, size_t *len);
// Bytes available to unprivileged users and total bytes of the file system
// holding path; 0 or minus errno.
int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total);
// Absolute path without "..", "." components, "//" or the characters \ " < > &;
// buf holds 4,096 bytes (null: a new malloc'ed buffer); returns buf (null when
// allocation failed).
char *utils_sanitize_path(const char *text, char *buf);
// First existing <executable's dir>/<subdir>/<name> of the null-terminated
// subdirs, else the bare name; returns buf.
char *utils_find_file(char *buf, size_t size, const char *name, const char *const *subdirs);
// (a - b) in microseconds.
int64_t utils_timeval_diff_us(struct timeval a, struct timeval b);
// Wall-clock microseconds since the epoch (gettimeofday).
int64_t utils_now_us(void);

// Length of the well-formed UTF-8 character at s (at most n bytes: no
// overlong forms, surrogates or code points above U+10FFFF), 0 when the
// bytes there do not form one.
size_t utils_utf8_char_len(const unsigned char *s, size_t n);
// Copies len bytes of src into dst (size bytes, at least 1) as valid UTF-8:
// every byte that does not begin a well-formed character becomes U+FFFD.
// Stops before a character that would not fit, so the result never ends in
// a cut character; always terminates. Returns the length written.
size_t utils_utf8_sanitize(char *dst, size_t size, const char *src, size_t len);
// The length of the longest prefix of text (valid UTF-8 or not) of at most
// max bytes that does not end inside a well-formed multi-byte character.
size_t utils_utf8_cut(const char *text, size_t len, size_t max);
// Removes every tab, newline and carriage return in place; returns text.
char *utils_cleanup_mediaid(char *text);

// Detaches from the terminal: fork (the parent exits 0), umask 0, setsid,
// chdir "/", standard streams on /dev/null. 0 in the child, 1 on failure.
int utils_daemonize(void);
