// vorlix_test_reaper <test pid>: reads registrations on standard input (one
// per line: "G pgid", "g pgid", "D dir", "d dir", "S proj path") until the
// test process has gone, then kills the groups still registered, removes the
// registered segments that the test or one of its programs created, and the
// registered directories.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

bool under(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    std::set<pid_t> groups;
    std::set<pid_t> creators{static_cast<pid_t>(atol(argv[1]))};
    std::set<std::string> dirs;
    std::set<std::pair<int, std::string>> segments;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() < 3)
            continue;
        const std::string arg = line.substr(2);
        switch (line[0]) {
        case 'G':
            groups.insert(static_cast<pid_t>(atol(arg.c_str())));
            creators.insert(static_cast<pid_t>(atol(arg.c_str())));
            break;
        case 'g':
            groups.erase(static_cast<pid_t>(atol(arg.c_str())));
            break;
        case 'D':
            dirs.insert(arg);
            break;
        case 'd':
            dirs.erase(arg);
            for (auto it = segments.begin(); it != segments.end();)
                it = under(it->second, arg) ? segments.erase(it) : std::next(it);
            break;
        case 'S': {
            const size_t sp = arg.find(' ');
            if (sp != std::string::npos)
                segments.insert({atoi(arg.substr(0, sp).c_str()), arg.substr(sp + 1)});
            break;
        }
        default:
            break;
        }
    }
    // The test has gone: what it did not clean up is ours.
    for (pid_t g : groups)
        if (g > 1)
            kill(-g, SIGKILL);
    for (const auto &[proj, path] : segments) {
        const key_t key = ftok(path.c_str(), proj);
        const int id = key == -1 ? -1 : shmget(key, 0, 0);
        shmid_ds ds{};
        // Marked for removal: it goes once the killed programs have detached.
        if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && creators.count(ds.shm_cpid))
            shmctl(id, IPC_RMID, nullptr);
    }
    for (const std::string &d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
    return 0;
}
