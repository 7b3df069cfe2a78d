/*
 * Formats log lines in the calling thread and writes them from a single background thread. The
 * printf functions build a header, logger_emit formats the whole line into one shared buffer under
 * the lock, and a copy is queued. The writer thread pops lines one at a time and writes them,
 * outside the lock, to stderr and to the log file, which it rotates by age. Before logger_init and
 * after logger_release there is no writer, and lines go straight to stderr.
 */
#include "common/runtime/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <thread>

#include "common/runtime/logger_seam.h"

namespace {

// Longest text before the newline of each line kind.
constexpr size_t kPlainMax = 127989;
// format_line adds a newline and a terminator, so the shared line buffer must hold at least 128032
// bytes for this limit.
constexpr size_t kLocatedMax = 128030;

// The lock guards line, queue and count. The writer thread uses path, interval and last_rotation
// without it; logger_init may set them because it runs before the new writer starts and after any
// earlier one was joined.
struct logger {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int32_t echo = 1;
    int32_t level = LOGGER_DEFAULT_LEVEL;
    std::deque<std::string> queue;
    int32_t count = 0;
    char line[LOGGER_LINE_BUFFER];
    char path[4096] = {};
    int64_t interval = 86400;
    int64_t last_rotation = 0;
    std::atomic<int32_t> stop{0};
    std::atomic<bool> started{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> writing{false}; // a popped line is being written (seam)
    std::thread writer;
};

logger g_logger;

// Continues after partial writes and retries when a signal interrupts. On any other error the rest
// of the data is dropped, since the logger has nowhere to report it.
void write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Creates each directory above the file in turn: "/a/b/c.log" makes "/a", then "/a/b". The result
// of mkdir is ignored, so existing directories do no harm.
void make_parent_dirs(const char *path) {
    std::string prefix;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' && p != path) {
            prefix.assign(path, static_cast<size_t>(p - path));
            ::mkdir(prefix.c_str(), 0777);
        }
    }
}

void logger_write_line(const std::string &line) {
    logger &l = g_logger;
    if (l.echo)
        write_all(STDERR_FILENO, line.data(), line.size());
    if (l.path[0] == '\0')
        return;

    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // Because last_rotation starts at 0, the first line after logger_init normally renames an
    // existing file aside. With an interval of 86400, the next rename comes with the first line
    // written more than 86400 seconds later.
    if (l.last_rotation + l.interval < now) {
        const time_t t = static_cast<time_t>(now);
        struct tm tm;
        localtime_r(&t, &tm);
        char stamp[64];
        strftime(stamp, sizeof stamp, "-%Y%m%d_%H%M%S", &tm);
        std::string rotated = std::string(l.path) + stamp;
        ::rename(l.path, rotated.c_str());
        l.last_rotation = now;
    }

    if (::access(l.path, F_OK) != 0)
        make_parent_dirs(l.path);

    // The file is opened anew for every line, so one that was renamed or deleted meanwhile is
    // simply created again.
    int fd = ::open(l.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    write_all(fd, line.data(), line.size());
    ::close(fd);
}

bool logger_queue_pop(std::string &out) {
    logger &l = g_logger;
    if (pthread_mutex_lock(&l.lock) != 0)
        return false;
    bool got = false;
    if (!l.queue.empty()) {
        out = std::move(l.queue.front());
        l.queue.pop_front();
        --l.count;
        got = true;
    }
    pthread_mutex_unlock(&l.lock);
    return got;
}

void logger_flush() {
    std::string line;
    // writing is raised before hold is read, so that a seam hold that sees it
    // low knows no line is between its pop and the end of its write.
    for (;;) {
        // This store and the load of hold need the default sequentially consistent order.
        // logger_seam_hold_writer does the reverse, storing hold and then loading writing; with
        // weaker ordering each side could miss the other's flag.
        g_logger.writing.store(true);
        if (g_logger.hold.load() || !logger_queue_pop(line)) {
            g_logger.writing.store(false);
            return;
        }
        logger_write_line(line);
        g_logger.writing.store(false);
    }
}

void logger_thread() {
    logger &l = g_logger;
    while (!l.stop.load(std::memory_order_acquire)) {
        logger_flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A hold still set would make the last flush return at once and leave the queued lines
    // unwritten.
    l.hold.store(false, std::memory_order_release);
    logger_flush();
}

// Queues the line in l.line (called with the lock held).
void logger_enqueue_locked(size_t len) {
    logger &l = g_logger;
    // Without a writer nobody would empty the queue, so the line is written here, whatever echo
    // says.
    if (!l.started.load(std::memory_order_acquire)) {
        write_all(STDERR_FILENO, l.line, len);
        return;
    }
    // When the queue is full the new line is dropped, the older ones are kept, and a notice goes
    // directly to stderr.
    if (l.count > LOGGER_QUEUE_MAX - 1) {
        static const char msg[] = "ERROR! message queue OVERFLOW!!!\n";
        write_all(STDERR_FILENO, msg, sizeof msg - 1);
        return;
    }
    l.queue.emplace_back(l.line, len);
    ++l.count;
}

// Formats header + text into buf (capacity at least max + 2), cut to max
// bytes before the newline; returns the length including the newline.
size_t format_line(char *buf, size_t max, const char *header, size_t hlen, const char *fmt,
                   va_list ap) {
    if (hlen > max)
        hlen = max;
    memcpy(buf, header, hlen);
    size_t len = hlen;
    // The size leaves room for the terminator, and vsnprintf returns the untruncated length, hence
    // the clamp below. With max 10, a 4-byte header and 9 bytes of text, 6 bytes of text fit; the
    // newline lands at index 10 and the terminator at 11, which is max + 2 bytes.
    int n = vsnprintf(buf + len, max - len + 1, fmt, ap);
    if (n > 0)
        len += (static_cast<size_t>(n) > max - len) ? max - len : static_cast<size_t>(n);
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

int logger_emit(const char *header, size_t hlen, size_t max, const char *fmt, va_list ap) {
    logger &l = g_logger;
    if (pthread_mutex_lock(&l.lock) != 0) {
        // Without the lock the shared buffer is not ours: format privately.
        char *buf = static_cast<char *>(malloc(max + 2));
        if (buf) {
            size_t len = format_line(buf, max, header, hlen, fmt, ap);
            write_all(STDERR_FILENO, buf, len);
            free(buf);
        }
        return 0;
    }
    size_t len = format_line(l.line, max, header, hlen, fmt, ap);
    logger_enqueue_locked(len);
    pthread_mutex_unlock(&l.lock);
    return 0;
}

} // namespace

int64_t logger_now_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int logger_init(const char *path, int32_t interval) {
    logger &l = g_logger;
    // A repeated call first drains and joins the running writer; assigning to a std::thread that
    // is still joinable would terminate the process.
    if (l.started.load())
        logger_release();
    pthread_mutex_lock(&l.lock);
    snprintf(l.path, sizeof l.path, "%s", path ? path : "");
    l.interval = interval;
    l.last_rotation = 0;
    l.queue.clear();
    l.count = 0;
    // Must be cleared before the thread starts, or the new writer would flush once and exit.
    l.stop.store(0);
    pthread_mutex_unlock(&l.lock);
    l.writer = std::thread(logger_thread);
    l.started.store(true, std::memory_order_release);
    return 0;
}

int logger_release(void) {
    logger &l = g_logger;
    if (!l.started.load(std::memory_order_acquire))
        return -1;
    l.stop.store(1, std::memory_order_release);
    // Joined without holding the lock, because the writer needs it to pop the remaining lines
    // during its last flush.
    if (l.writer.joinable())
        l.writer.join();
    if (pthread_mutex_lock(&l.lock) != 0)
        return -2;
    l.started.store(false, std::memory_order_release);
    l.queue.clear();
    l.count = 0;
    pthread_mutex_unlock(&l.lock);
    return 0;
}

// The level only selects the two-character tag here; no threshold is applied, unlike in
// logger_printf_at.
int logger_vprintf(int level, const char *fmt, va_list ap) {
    const int64_t ms = logger_now_ms();
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    localtime_r(&secs, &tm);

    char header[96];
    const char *tag = level == LOGGER_ERROR ? "! " : level == LOGGER_TRACE ? "? " : "  ";
    size_t hlen = strlen(tag);
    memcpy(header, tag, hlen);
    hlen += strftime(header + hlen, sizeof header - hlen, "[%Y-%m-%d %H:%M:%S", &tm);
    // Seconds and milliseconds come from the same clock reading so that they agree: 1234567 ms
    // gives second 1234 and ".567".
    hlen += static_cast<size_t>(
        snprintf(header + hlen, sizeof header - hlen, ".%.03d] ", static_cast<int>(ms % 1000)));
    return logger_emit(header, hlen, kPlainMax, fmt, ap);
}

int logger_printf(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = logger_vprintf(level, fmt, ap);
    va_end(ap);
    return r;
}

int logger_vprintf_at(int level, const char *file, int line, const char *func, const char *fmt,
                      va_list ap) {
    (void)level;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t secs = tv.tv_sec;
    struct tm tm;
    localtime_r(&secs, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

    // The 64 spare bytes cover the time stamp, the punctuation, the line number and the
    // terminator; file and function names are added at their real length. Null names are printed
    // as empty.
    std::string header(64 + (file ? strlen(file) : 0) + (func ? strlen(func) : 0), '\0');
    int n = snprintf(header.data(), header.size(), "%s.%.3d [%s:%d:%s] ", stamp,
                     static_cast<int>(tv.tv_usec / 1000), file ? file : "", line, func ? func : "");
    size_t hlen = n > 0 ? std::min(static_cast<size_t>(n), header.size() - 1) : 0;
    return logger_emit(header.data(), hlen, kLocatedMax, fmt, ap);
}

int logger_printf_at(int level, const char *file, int line, const char *func, const char *fmt,
                     ...) {
    // Higher numbers are less important: with a threshold of 3, level 4 is dropped before any
    // formatting and level 3 passes.
    if (level > g_logger.level)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int r = logger_vprintf_at(level, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

int logger_set_stderr(int32_t flag) {
    g_logger.echo = flag;
    return flag;
}

int logger_set_level(int32_t threshold) {
    g_logger.level = threshold;
    return threshold;
}

int logger_level(void) {
    return g_logger.level;
}

void logger_seam_hold_writer(bool hold) {
    // Raising hold before waiting is what makes this work: once writing is seen low, the writer
    // cannot pop another line until hold is cleared. Passing false returns without waiting.
    g_logger.hold.store(hold);
    while (hold && g_logger.writing.load())
        std::this_thread::yield();
}

int32_t logger_seam_queued(void) {
    // A line the writer has already popped is not counted, even while it is still being written.
    pthread_mutex_lock(&g_logger.lock);
    int32_t n = g_logger.count;
    pthread_mutex_unlock(&g_logger.lock);
    return n;
}
