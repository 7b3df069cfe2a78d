/*
 * Supplies the DeckLink tests with a card configuration, program launching, a live picture source
 * and reference data to compare against. A test writes the configuration, starts a program with
 * its path, and later reads the recorder's JSON lines and picks out one device's frames or
 * summary. Meanwhile the source runs a thread that fills and publishes matrix frames at each tick.
 * The remaining helpers build bars, v210 rows, audio and ancillary records in memory.
 */
#include "tests/decklink/decklink_e2e.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "matrix/client/matrix_segment.h"

namespace dl_test {

std::string write_card_config(const vorlix_test::temp_dir &dir, json cfg) {
    // A recorder path set by the caller is kept, but read_recorder looks only at rec.jsonl in the
    // directory.
    if (!cfg.contains("recorder"))
        cfg["recorder"] = dir.file("rec.jsonl");
    std::string path = dir.file("card.json");
    vorlix_test::write_file(path, cfg.dump(2));
    return path;
}

std::vector<json> read_recorder(const vorlix_test::temp_dir &dir) {
    std::vector<json> out;
    std::ifstream in(dir.file("rec.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // A line caught half written does not parse and is skipped; the next call reads the file
        // from its start again.
        try {
            out.push_back(json::parse(line));
        } catch (const std::exception &) {
        }
    }
    return out;
}

std::unique_ptr<vorlix_test::process>
decklink_program(const std::string &bin, const vorlix_test::temp_dir &dir, const std::string &name,
                 std::vector<std::string> args, const std::string &config, bool with_library,
                 std::vector<std::pair<std::string, std::string>> env) {
    args.push_back("--log-file-name=" + dir.file(name + ".log"));
    env.push_back({"LD_LIBRARY_PATH", with_library ? DECKLINK_LIBRARY_DIR : ""});
    env.push_back({"VORLIX_DECKLINK_CONFIG", config});
    auto p = std::make_unique<vorlix_test::process>(bin, args, env, dir.file(name + ".out"));
    return p;
}

source::source(vorlix_test::matrix_fixture &m, int input, fill_fn fill)
    : m_(m), input_(input), fill_(std::move(fill)) {
    // The thread starts in the body, when all members are initialised. It uses the fixture by
    // reference, so the fixture must outlive the source.
    thread_ = std::thread([this] {
        vorlix_test::realtime_best_effort();
        int64_t n = 0;
        while (!stop_) {
            // The timeout lets the loop notice stop_ even when no ticks arrive.
            if (!m_.wait_frame_tick(std::chrono::milliseconds(500)))
                continue;
            int f = m_.pool_frame();
            if (f < 0)
                continue;
            if (fill_(f, n))
                m_.publish(input_, f);
            // The pool frame is given back whether or not it was published. The number advances in
            // both cases, so published() also counts frames that fill declined.
            m_.release(f);
            n++;
            published_ = n;
        }
    });
}

source::~source() {
    stop();
}

// Can be called again, as the destructor does, because a joined thread is no longer joinable.
void source::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<uint64_t> bars_line(int width, int bar, const std::vector<uint64_t> &colours) {
    std::vector<uint64_t> line(static_cast<size_t>(width));
    // With bars of 60 and three colours, pixel 130 takes colour 2 and pixel 180 returns to colour
    // 0. The bar width must not be 0 and colours must not be empty.
    for (int x = 0; x < width; x++)
        line[size_t(x)] = colours[size_t(x / bar) % colours.size()];
    return line;
}

void write_bars(const vorlix_test::matrix_fixture &m, int f, const std::vector<uint64_t> &line) {
    int stride = m.segment()->frames[f].stride;
    int h = m.height();
    std::vector<uint8_t> pic(size_t(stride) * size_t(h));
    // A pixel is 8 bytes and the stride must hold the whole line; bytes beyond it stay zero.
    for (int y = 0; y < h; y++)
        memcpy(pic.data() + size_t(y) * size_t(stride), line.data(), line.size() * 8);
    m.write_picture(f, pic.data(), pic.size());
}

std::vector<uint8_t> v210_line(const std::vector<uint64_t> &line, int row_bytes) {
    std::vector<uint8_t> out(size_t(row_bytes), 0);
    auto Y = [&](size_t i) { return uint32_t(line[i] & 0xFFFF) >> 6; };
    auto Cb = [&](size_t i) { return uint32_t(line[i] >> 16 & 0xFFFF) >> 6; };
    auto Cr = [&](size_t i) { return uint32_t(line[i] >> 32 & 0xFFFF) >> 6; };
    // Only whole groups of six are written, so 720 pixels fill 120 * 16 = 1920 bytes. The row must
    // be at least that long, since the copy is not bounded by row_bytes.
    for (size_t g = 0; g + 6 <= line.size(); g += 6) {
        uint32_t w[4] = {Cb(g) | Y(g) << 10 | Cr(g) << 20, Y(g + 1) | Cb(g + 2) << 10 | Y(g + 2) << 20,
                         Cr(g + 3) | Y(g + 3) << 10 | Cb(g + 4) << 20,
                         Y(g + 4) | Cr(g + 5) << 10 | Y(g + 5) << 20};
        memcpy(out.data() + g / 6 * 16, w, 16);
    }
    return out;
}

std::vector<int16_t> counting_audio(int64_t first, int count) {
    std::vector<int16_t> a(size_t(count) * 8);
    for (int i = 0; i < count; i++)
        for (int c = 0; c < 8; c++)
            a[size_t(i) * 8 + c] = int16_t((first + i) & 0x7fff);
    return a;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string vanc_record(uint8_t did, uint8_t sdid, uint16_t line, uint16_t size,
                        const std::string &payload) {
    std::string r(6, '\0');
    r[0] = char(did);
    r[1] = char(sdid);
    r[2] = char(line & 0xff);
    r[3] = char(line >> 8);
    r[4] = char(size & 0xff);
    r[5] = char(size >> 8);
    return r + payload;
}

std::vector<json> frames_of(const std::vector<json> &rec, int device, const std::string &result) {
    std::vector<json> out;
    for (const json &j : rec)
        if (!j.contains("summary") && j.value("device", -1) == device &&
            (result.empty() || j.value("result", "") == result))
            out.push_back(j);
    return out;
}

// The last matching summary wins; with none the result is a null value, which callers can test.
json summary_of(const std::vector<json> &rec, int device) {
    json s;
    for (const json &j : rec)
        if (j.contains("summary") && j["summary"].value("device", -1) == device)
            s = j["summary"];
    return s;
}

} // namespace dl_test
