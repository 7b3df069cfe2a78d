/*
 * Runs a program as the leader of its own process group and keeps its output and exit status.
 * start() forks and execs with stdout and stderr sent to the file log_, which output(), count()
 * and wait_for() read again on each call. pid_ and status_ hold the state: pid_ set without
 * status_ means the child has not been reaped, so the pid is still its own and may be signalled.
 * wait_exit() and stop() learn of the exit through running(), which leaves the reaping to
 * reap_group(). Groups and log directories are registered with the reaper when made and dropped
 * after cleanup.
 */
#include "tests/support/proc/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char **environ;

namespace vorlix_test {

process::process(std::string program, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env, std::string log)
    : program_(std::move(program)), args_(std::move(args)), env_(std::move(env)),
      log_(std::move(log)) {
    // Only a directory made here goes into own_log_dir_ and is deleted by the destructor; a log
    // path given by the caller is left in place.
    if (log_.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-proc-XXXXXX";
        if (mkdtemp(tmpl.data())) {
            own_log_dir_ = tmpl;
            reaper_add_dir(own_log_dir_);
            log_ = tmpl + "/" + std::filesystem::path(program_).filename().string() + ".out";
        }
    }
}

process::~process() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaper_drop_group(pid_);
    }
    // Comes after the kill and wait above, so the leader no longer writes into the directory while
    // it is removed.
    if (!own_log_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(own_log_dir_, ec);
        reaper_drop_dir(own_log_dir_);
    }
}

bool process::start() {
    // pid_ is not cleared on exit, so an object runs one program at most; after a failed fork,
    // start() may be tried again.
    if (pid_ > 0)
        return false;
    // Everything the child needs is built before fork: only async-signal-safe
    // calls happen between fork and exec.
    std::vector<std::string> envs;
    for (char **e = environ; e && *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        // The "=" is part of the comparison: the key LOG replaces "LOG=x" but keeps "LOGDIR=/x".
        for (const auto &[k, v] : env_)
            if (kv.compare(0, k.size() + 1, k + "=") == 0)
                replaced = true;
        if (!replaced)
            envs.push_back(std::move(kv));
    }
    for (const auto &[k, v] : env_)
        envs.push_back(k + "=" + v);

    // argv and envp point into program_, args_ and envs, which must not change before the exec.
    std::vector<char *> argv;
    argv.push_back(program_.data());
    for (auto &a : args_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const char *log = log_.c_str();
    // Truncated here, not in the child, so no waiter can see a previous run.
    int trunc = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (trunc >= 0)
        ::close(trunc);

    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a parent that died before prctl, so a changed parent
        // pid ends the child here.
        if (::getppid() != parent)
            ::_exit(126);
        int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            // With a standard descriptor closed in the parent, open may return 0 to 2; closing
            // that would undo the redirection.
            if (fd > STDERR_FILENO)
                ::close(fd);
        }
        int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0) {
            ::dup2(nul, STDIN_FILENO);
            if (nul > STDERR_FILENO)
                ::close(nul);
        }
        // A blocked mask and ignored signals survive exec, so both are reset for the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGALRM})
            ::signal(s, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Parent and child both call setpgid, so the group exists whichever runs first.
    reaper_add_group(pid);
    pid_ = pid;
    status_.reset();
    return true;
}

std::string process::output() const {
    return read_file(log_);
}

int process::count(const std::string &text) const {
    // find("") matches at every position, so empty text is counted as zero.
    if (text.empty())
        return 0;
    const std::string out = output();
    int n = 0;
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1))
        ++n;
    return n;
}

bool process::wait_for(const std::string &text, std::chrono::milliseconds timeout, int n) const {
    return wait_until([&] { return count(text) >= n; }, timeout);
}

bool process::signal(int sig) const {
    // Once reaped, the pid may belong to another process, so nothing is sent after status_ is set.
    if (pid_ <= 0 || status_)
        return false;
    return ::kill(pid_, sig) == 0;
}

// Called once the leader has exited but is not yet reaped, so its pid (the
// group id) cannot be reused while the rest of the group is killed.
void process::reap_group() {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaper_drop_group(pid_);
    // A normal exit with 3 gives 3; death by SIGKILL (9) gives 137.
    if (WIFEXITED(st))
        status_ = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        status_ = 128 + WTERMSIG(st);
    else
        status_ = -1;
}

bool process::running() {
    if (pid_ <= 0 || status_)
        return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT leaves the exited leader as a zombie for reap_group(); with WNOHANG, si_pid stays 0
    // while it still runs.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    if (info.si_pid == 0)
        return true;
    reap_group();
    return false;
}

std::optional<int> process::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

// SIGTERM goes to the leader alone; group members that outlast it are killed by reap_group() when
// its exit is seen.
int process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0)
        return -1;
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(grace)) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
    }
    return status_.value_or(-1);
}

} // namespace vorlix_test
