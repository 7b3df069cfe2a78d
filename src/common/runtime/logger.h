// The process-wide logger: any thread queues formatted lines, one writer
// thread echoes them to standard error and appends them to the log file,
// rotating it once per interval. A log call never touches the disk.
#pragma once

#include <cstdarg>
#include <cstdint>

// Levels of plain lines; the tag is "! " for errors, "? " for trace and two
// blanks for everything else.
#define LOGGER_INFO 0
#define LOGGER_ERROR 1
#define LOGGER_TRACE 2

// Default threshold above which located lines are dropped.
#define LOGGER_DEFAULT_LEVEL 20
// Lines that may wait in the queue; the next one is dropped.
#define LOGGER_QUEUE_MAX 128000
// Size of the shared formatting buffer.
#define LOGGER_LINE_BUFFER 128032

// Stores the path (empty: echo only) and rotation interval, empties the
// queue and starts the writer thread; 0.
int logger_init(const char *path, int32_t interval);

// Stops the writer after it wrote every queued line; -1 when never started,
// -2 when the lock cannot be taken, 0.
int logger_release(void);

// Plain line: tag, "[%Y-%m-%d %H:%M:%S.mmm] ", text, newline. Never filtered.
int logger_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int logger_vprintf(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Located line: "%Y-%m-%d %H:%M:%S.mmm [file:line:func] ", text, newline;
// dropped when level exceeds the threshold.
int logger_printf_at(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
int logger_vprintf_at(int level, const char *file, int line, const char *func, const char *fmt,
                      va_list ap) __attribute__((format(printf, 5, 0)));

#define LOGGER_AT(level, ...) logger_printf_at((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

// Echo flag (1: every written line also goes to standard error); returns it.
int logger_set_stderr(int32_t flag);
// Threshold of located lines; returns it.
int logger_set_level(int32_t threshold);
// The threshold of located lines: work done only for lines of a level
// (queries made just to be logged) is skipped above it.
int logger_level(void);

// Wall-clock milliseconds.
int64_t logger_now_ms(void);

// Name of a CUDA result code (driver or runtime numbering), or
// "CUDA_ERROR not found!".
const char *cuda_error_name(int code);
