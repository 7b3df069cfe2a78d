#include "bench/decklink/bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dl_bench {

void copy_all_cores(uint8_t *dst, const uint8_t *src, size_t n) {
    const unsigned k = std::max(1u, std::thread::hardware_concurrency());
    const size_t part = n / k;
    std::vector<std::thread> t;
    for (unsigned i = 0; i < k; i++)
        t.emplace_back([=] {
            size_t off = i * part, len = i + 1 == k ? n - off : part;
            memcpy(dst + off, src + off, len);
        });
    for (auto &x : t)
        x.join();
}

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double process_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream f(s.substr(close + 2));
    std::string x;
    unsigned long ut = 0, st = 0;
    for (int k = 3; k <= 15; k++) {
        f >> x;
        if (k == 14)
            ut = std::stoul(x);
        if (k == 15)
            st = std::stoul(x);
    }
    return double(ut + st) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

} // namespace dl_bench
