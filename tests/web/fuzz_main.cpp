// Runs a fuzz target without libFuzzer: every file of the seed corpus, then
// random mutations of the seeds for a few seconds (fixed seed, so a failure
// repeats).
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Loads every seed into memory, then passes inputs to the linked-in target: first each seed under
// four fixed prefixes, then randomly edited copies until a deadline. Both phases put two extra
// bytes in front of the text. The target's return value is ignored, so only a crash or abort
// inside it ends the run early. The exit status is 2 without a directory argument, 1 without seeds
// and 0 after a full run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <corpus dir> [seconds]\n", argv[0]);
        return 2;
    }
    double seconds = argc > 2 ? atof(argv[2]) : 3.0;
    std::vector<std::string> seeds;
    if (DIR *d = opendir(argv[1])) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string path = std::string(argv[1]) + "/" + e->d_name;
            if (FILE *f = fopen(path.c_str(), "rb")) {
                std::string s;
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                    s.append(buf, n);
                fclose(f);
                seeds.push_back(s);
            }
        }
        closedir(d);
    }
    if (seeds.empty()) {
        fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 1;
    }
    std::mt19937 rng(12345);
    long runs = 0;
    for (auto &s : seeds)
        for (int lead = 0; lead < 4; lead++) {
            // The two prefix bytes are (0,0), (1,7), (0,14) and (1,21) for lead 0 to 3.
            std::string in = std::string(1, char(lead & 1)) + char(lead * 7) + s;
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(in.data()), in.size());
            runs++;
        }
    const char alphabet[] = "GET /io0123456789-.jpgmp3 \r\n?";
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::string in = seeds[rng() % seeds.size()];
        int edits = 1 + int(rng() % 8);
        for (int k = 0; k < edits; k++) {
            // Guards against a modulo by zero; position 0 is still valid for the inserts below
            // when the input is empty.
            size_t pos = in.empty() ? 0 : rng() % in.size();
            switch (rng() % 5) {
            case 0:
                if (!in.empty())
                    in[pos] = char(rng());
                break;
            case 1:
                // The -1 leaves out the array's terminating NUL.
                in.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            case 2:
                if (!in.empty())
                    in.erase(pos, 1 + rng() % 8);
                break;
            case 3:
                in.insert(pos, std::string(rng() % 5000, char('0' + rng() % 10)));
                break;
            case 4:
                in.insert(pos, "\r\n");
                break;
            }
        }
        // Added after the edits, so no edit can move or remove the two leading bytes.
        in.insert(0, 1, char(rng()));
        in.insert(1, 1, char(rng()));
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(in.data()), in.size());
        runs++;
    }
    printf("%ld inputs\n", runs);
    return 0;
}
