// Clips for the animation player's tests, made with the ffmpeg program, and
// ffmpeg's own decode of them to NV12 as the reference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/proc/test_support.h"

namespace anim_test {

inline bool run(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A clip from ffmpeg's lavfi sources: `input` is a lavfi graph.
inline bool make_clip(const std::string &path, const std::string &input, const std::string &codec) {
    return run("ffmpeg -y -nostdin -f lavfi -i '" + input + "' " + codec + " '" + path + "'");
}

// A clip from raw yuv420p frames (w x h each) encoded losslessly with H.264.
inline bool make_raw_clip(const std::string &path, int w, int h,
                          const std::vector<std::vector<uint8_t>> &frames) {
    const std::string raw = path + ".yuv";
    FILE *f = fopen(raw.c_str(), "wb");
    if (!f)
        return false;
    for (const auto &fr : frames)
        fwrite(fr.data(), 1, fr.size(), f);
    fclose(f);
    const bool ok = run("ffmpeg -y -nostdin -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) +
                        "x" + std::to_string(h) + " -r 25 -i '" + raw +
                        "' -c:v libx264 -qp 0 -pix_fmt yuv420p -bf 2 '" + path + "'");
    remove(raw.c_str());
    return ok;
}

// ffmpeg's decode of a clip to NV12, one entry per frame.
inline std::vector<std::string> reference_nv12(const std::string &path, int w, int h) {
    const std::string out = path + ".nv12";
    std::vector<std::string> frames;
    if (!run("ffmpeg -y -nostdin -i '" + path + "' -map 0:v:0 -f rawvideo -pix_fmt nv12 '" + out +
             "'"))
        return frames;
    const std::string all = vorlix_test::read_file(out);
    remove(out.c_str());
    const size_t size = size_t(w) * h + size_t(w) * (h / 2);
    for (size_t off = 0; off + size <= all.size(); off += size)
        frames.push_back(all.substr(off, size));
    return frames;
}

} // namespace anim_test
