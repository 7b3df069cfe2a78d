/*
 * Opens a set of loopback connections and feeds each a text one byte per interval, while counting
 * those the server closes. The constructor connects in the caller's thread, then hands the sockets
 * to one worker that sends, drains replies and replaces lost connections if asked. The worker
 * holds the mutex except while waiting on the condition variable; the destructor sets quit under
 * that mutex, joins and closes the sockets.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/proc/test_support.h"

namespace vorlix_test {

struct trickle_clients::impl {
    // fds, sent and gone share one index per connection; their sizes are fixed before the thread
    // starts.
    std::vector<int> fds;
    std::vector<size_t> sent;
    std::vector<bool> gone;
    std::string text;
    std::chrono::milliseconds interval;
    int port = 0;
    bool reconnect = false;
    size_t at_once = 0;
    std::atomic<int> closed{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    std::thread thread;

    // A new connection with the first at_once bytes sent; -1 on failure.
    int open_one() {
        int fd = tcp_connect_loopback(port);
        if (fd >= 0 && at_once > 0)
            ::send(fd, text.data(), at_once, MSG_NOSIGNAL);
        return fd;
    }

    // A connection the server closed: counted, and replaced when asked to.
    void lost(size_t i) {
        ++closed;
        if (reconnect) {
            // The old socket is closed only once a new one exists; if connecting fails, it stays
            // in its slot for the destructor to close.
            int fd = open_one();
            if (fd >= 0) {
                ::close(fds[i]);
                fds[i] = fd;
                sent[i] = at_once;
                return;
            }
        }
        gone[i] = true;
    }

    // Reads and drops what the server sends; true once it closed.
    static bool peer_closed(int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n == 0)
                return true;
            // Nothing to read yet, or an interrupted call, means still open; other errors, such as
            // a reset, count as closed.
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!quit) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (gone[i])
                    continue;
                if (peer_closed(fds[i])) {
                    lost(i);
                    continue;
                }
                if (!text.empty() && sent[i] < text.size() &&
                    ::send(fds[i], text.data() + sent[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                    ++sent[i];
            }
            // Close checks every 50 ms, a byte per interval.
            auto step = std::min(interval, std::chrono::milliseconds(50));
            auto until = std::chrono::steady_clock::now() + interval;
            while (!quit && std::chrono::steady_clock::now() < until) {
                // A 1 s interval gives 50 ms steps, about 20 close checks per byte.
                cv.wait_for(lock, step);
                for (size_t i = 0; i < fds.size(); ++i)
                    if (!gone[i] && peer_closed(fds[i]))
                        lost(i);
            }
        }
    }
};

trickle_clients::trickle_clients(int port, int count, std::string text,
                                 std::chrono::milliseconds interval, bool reconnect, size_t at_once)
    : impl_(new impl) {
    impl_->text = std::move(text);
    impl_->interval = interval;
    impl_->port = port;
    impl_->reconnect = reconnect;
    // Keeps the first send inside the text: at_once 100 with 5 characters becomes 5.
    impl_->at_once = std::min(at_once, impl_->text.size());
    for (int i = 0; i < count; ++i) {
        int fd = impl_->open_one();
        if (fd < 0)
            break;
        impl_->fds.push_back(fd);
    }
    impl_->sent.assign(impl_->fds.size(), impl_->at_once);
    impl_->gone.assign(impl_->fds.size(), false);
    impl_->thread = std::thread([this] { impl_->run(); });
}

trickle_clients::~trickle_clients() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->quit = true;
    }
    impl_->cv.notify_all();
    // The worker uses and replaces fds, so it must end before they are closed.
    impl_->thread.join();
    for (int fd : impl_->fds)
        ::close(fd);
    delete impl_;
}

int trickle_clients::connected() const {
    // Connections the constructor opened, including those lost since; below count when one failed,
    // as the first failure ends its loop.
    return static_cast<int>(impl_->fds.size());
}

int trickle_clients::closed() const {
    return impl_->closed.load();
}

} // namespace vorlix_test
