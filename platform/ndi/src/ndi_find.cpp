// Discovery: every sender has an entry file in the registry directory
// (its pid, its "127.0.0.1:PORT" and its name); entries of processes that
// are gone are skipped.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ndi_lib.h"
#include "ndi_wire.h"

namespace {

// Finds the live senders of this machine by reading the registry directory afresh on each scan.
// scan turns every readable entry of a live process into a name and url, sorted so that two scans
// of the same senders compare equal whatever order the directory gives. A finder waits by
// comparing a new scan with its seen list, and hands out C pointers into its own copy of the
// strings.
struct entry {
    std::string name, url;
    bool operator==(const entry &o) const { return name == o.name && url == o.url; }
    bool operator<(const entry &o) const {
        return name != o.name ? name < o.name : url < o.url;
    }
};

bool alive(long pid) {
    // Signal 0 only probes; EPERM still means that the process exists.
    if (pid <= 0 || (kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    // A zombie has ended: its sender is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The command name stands in brackets and may hold brackets itself, so the state is found
        // from the last one: in "812 (a) b) Z 1" p is 9 and line[11] is the state.
        size_t p = line.rfind(')');
        if (p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z')
            return false;
    }
    return true;
}

std::vector<entry> scan() {
    std::vector<entry> out;
    const std::string dir = ndi_wire::registry_dir();
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 5 || n.compare(n.size() - 4, 4, ".src") != 0)
            continue;
        std::ifstream f(dir + "/" + n, std::ios::binary);
        std::string pid, url;
        if (!std::getline(f, pid) || !std::getline(f, url))
            continue;
        std::stringstream rest;
        // The name is the rest of the file, so it may hold line breaks.
        rest << f.rdbuf();
        if (!alive(atol(pid.c_str())))
            continue;
        out.push_back(entry{rest.str(), url});
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

struct ndi_find {
    std::vector<entry> seen;
    std::vector<NDIlib_source_t> list;
    // What list points into. Waiting replaces only seen, so pointers handed out survive it.
    std::vector<entry> list_strings;
};

extern "C" NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t *) {
    return new (std::nothrow) ndi_find;
}

extern "C" bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t f, uint32_t timeout_ms) {
    if (!f)
        return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::vector<entry> now = scan();
        if (now != f->seen) {
            f->seen = std::move(now);
            return true;
        }
        // Tested after the scan, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

extern "C" const NDIlib_source_t *NDIlib_find_get_current_sources(NDIlib_find_instance_t f,
                                                                  uint32_t *count) {
    if (!f) {
        if (count)
            *count = 0;
        return nullptr;
    }
    f->seen = scan();
    f->list_strings = f->seen;
    f->list.clear();
    for (const entry &e : f->list_strings)
        f->list.push_back(NDIlib_source_t{e.name.c_str(), e.url.c_str()});
    if (count)
        *count = uint32_t(f->list.size());
    return f->list.empty() ? nullptr : f->list.data();
}

extern "C" void NDIlib_find_destroy(NDIlib_find_instance_t f) {
    delete f;
}
