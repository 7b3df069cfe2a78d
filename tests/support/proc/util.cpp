#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/proc/test_support.h"

namespace vorlix_test {

namespace {

// The project id under which the matrix segment and the LTC ring take their
// System V keys from a path.
constexpr int kKeyProject = 77;

// True when a System V segment holds the key of path.
bool key_taken(const std::string &path) {
    const key_t key = ftok(path.c_str(), kKeyProject);
    return key != -1 && shmget(key, 0, 0) >= 0;
}

} // namespace

// A key comes from the inode: a new directory can share it with the segment
// of a test running beside this one (a matrix on a directory that should
// have none). Take a directory whose key is free; those passed over are kept
// until then, so that their inodes are not handed out again.
temp_dir::temp_dir(const std::string &prefix) {
    const char *tmp = getenv("TMPDIR");
    std::vector<std::string> passed;
    for (;;) {
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed for " + tmpl);
        if (!key_taken(tmpl) || passed.size() >= 8) {
            path_ = tmpl;
            break;
        }
        passed.push_back(tmpl);
    }
    for (const std::string &p : passed)
        ::rmdir(p.c_str());
    reaper_add_dir(path_);
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    reaper_drop_dir(path_);
}

std::string temp_dir::key_file(const std::string &name) const {
    std::string path = file(name);
    for (int n = 1; n <= 8; n++) {
        std::ofstream(path, std::ios::app).flush();
        if (!key_taken(path))
            break;
        path = file(name + "." + std::to_string(n));
    }
    return path;
}

std::string temp_dir::file(const std::string &name) const {
    return path_ + "/" + name;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

} // namespace

int tcp_connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_listen_loopback(int port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// True when a listening socket on any address could take the port now.
bool port_bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Claims the port for this process among all test processes on the machine:
// an abstract local socket named after it, held until the process ends (the
// name disappears with it, nothing is left behind). False when another test
// process holds it.
bool claim_port(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "vorlix-test-port-" + std::to_string(port);
    memcpy(addr.sun_path + 1, name.data(), name.size()); // leading NUL: abstract
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open for the life of the process
}

} // namespace

int free_tcp_port() {
    static std::mutex mutex;
    static std::set<int> handed;
    static std::mt19937 pick(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);
    // Below the kernel's ephemeral range (32768 and up here), so neither a
    // port the kernel hands to an outgoing connection nor one another
    // process got by binding port 0 is chosen; parallel test processes
    // never pick the same one.
    std::uniform_int_distribution<int> range(20000, 32767);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = range(pick);
        if (handed.count(port) || !port_bindable(port) || !claim_port(port))
            continue;
        handed.insert(port);
        return port;
    }
    return -1;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << text;
    return static_cast<bool>(out.flush());
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace vorlix_test

namespace vorlix_test {

int tcp_connect(int port, std::chrono::milliseconds timeout) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

} // namespace vorlix_test

namespace vorlix_test {

bool realtime_best_effort(int priority) {
    sched_param sp{};
    sp.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

} // namespace vorlix_test
