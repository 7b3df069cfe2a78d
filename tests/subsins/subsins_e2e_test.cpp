// VorlixSubsIns against a real VorlixMatrix, driven over XML-RPC; the
// teletext it writes is decoded with libzvbi.
#include <gtest/gtest.h>
#include <xmlrpc-c/base.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/op47/op47.h"
#include "tests/subsins/stl_fixture.h"
#include "tests/subsins/subsins_process.h"
#include "tests/support/zvbi/teletext_harness.h"

namespace {

using namespace vorlix_test;

void write_bytes(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}

std::string srt_time(long ms) {
    char b[32];
    snprintf(b, sizeof b, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
             ms % 1000);
    return b;
}

bool ffmpeg(const std::string &args) {
    return std::system(("ffmpeg -nostdin -loglevel error -y " + args).c_str()) == 0;
}

// The same subtitle in the four formats: clip.srt, clip.ass, clip.mp4, clip.stl.
bool write_clip(const data_dir &d, const std::string &clip) {
    const std::string srt = d.file(clip + ".srt");
    if (!write_file(srt, "1\n00:00:01,500 --> 00:00:03,000\nHi, there\nBye\n\n"))
        return false;
    std::vector<uint8_t> text = bytes("Hi, there");
    text.push_back(0x8A);
    for (uint8_t b : bytes("Bye"))
        text.push_back(b);
    write_bytes(d.file(clip + ".stl"), stl_file(0, "00000000", {{{0, 0, 1, 12}, {0, 0, 3, 0}, text}}));
    return ffmpeg("-i " + srt + " " + d.file(clip + ".ass")) &&
           ffmpeg("-f lavfi -i anullsrc=r=48000:cl=mono -i " + srt +
                  " -t 5 -map 0:a -map 1:s -c:a aac -c:s mov_text -f mp4 " + d.file(clip + ".mp4"));
}

rpc_result set_insertor(rpc_client &c, const std::vector<std::string> &t) {
    std::vector<std::string> a = t;
    a.resize(16);
    return c.call("VorlixSubsIns.SetInsertor", "(ssssssssssssssss)", a[0].c_str(), a[1].c_str(),
                  a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str(), a[6].c_str(),
                  a[7].c_str(), a[8].c_str(), a[9].c_str(), a[10].c_str(), a[11].c_str(),
                  a[12].c_str(), a[13].c_str(), a[14].c_str(), a[15].c_str());
}

std::string dump(teletext_reader &r, int pgno) {
    auto p = r.page(pgno);
    if (!p)
        return " (no page)";
    std::string o;
    for (int row = 0; row < 25; ++row)
        o += "\n" + std::to_string(row) + ": [" + p->row_utf8(row, 0) + "]";
    return o;
}

bool blank_subtitle_rows(teletext_reader &r, int pgno) {
    return wait_until(
        [&] {
            auto p = r.page(pgno);
            if (!p)
                return false;
            for (int row = 1; row < 24; ++row)
                if (!p->row_utf8(row, 0).empty())
                    return false;
            return true;
        },
        10s);
}

TEST(SubsInsE2E, InsertsSubtitlesFromEveryFormat) {
    // Each teletext page goes out once, in one frame: a frame the reader
    // misses on a starved machine loses its page. Run real-time, as on air.
    vorlix_test::realtime_best_effort();
    data_dir data;
    ASSERT_TRUE(data.ok()) << "cannot create a folder under /Korvane/data";
    ASSERT_TRUE(write_clip(data, "clip"));
    // A large file for the stop during a load.
    {
        std::ofstream big(data.file("big.srt"));
        for (long i = 0; i < 70000; ++i)
            big << i + 1 << "\n" << srt_time(i * 1000) << " --> " << srt_time(i * 1000 + 500)
                << "\nline " << i << "\n\n";
    }

    temp_dir dir("subsins-e2e");
    matrix_fixture m(matrix_options().with_pool(12));
    subsins_process ins(dir, m.matrix_path(), "ins");
    ASSERT_TRUE(ins.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(ins.ready()) << ins.proc().output();
    auto c = ins.rpc();

    frame_publisher pub(m, 5);
    teletext_reader rd(m, 6);
    pub.set(data.clip("clip"), "0:0:0:0");
    pub.start();
    rd.start();

    // A source without a frame: transparent black, silent audio.
    ASSERT_EQ(c.call("VorlixSubsIns.SetConnections", "(ii)", -9, 6).as_int(), 0);
    ASSERT_TRUE(wait_until([&] { return rd.last().has_value(); }, 10s));
    {
        auto f = rd.last();
        EXPECT_EQ(f->pixel_yuva(0, 0), 0x0000800080001000ull);
        EXPECT_EQ(f->pixel_yuva(f->width - 1, f->height - 1), 0x0000800080001000ull);
        EXPECT_EQ(f->audio[100], 0);
    }

    // Undecodable parameters change nothing.
    EXPECT_FALSE(c.call("VorlixSubsIns.SetConnections", "(s)", "x").ok);
    EXPECT_FALSE(c.call("VorlixSubsIns.SetFunction", "(s)", "x").ok);
    EXPECT_FALSE(c.call("VorlixSubsIns.SetInsertor", "(i)", 3).ok);
    EXPECT_TRUE(ins.proc().wait_for("ctl_method_SetConnections:18: xmlrpc_decompose_value(): ", 5s));
    EXPECT_TRUE(ins.proc().wait_for("ctl_method_SetFunction:17: xmlrpc_decompose_value(): ", 5s));
    EXPECT_TRUE(ins.proc().wait_for("ctl_method_SetInsertor:27: xmlrpc_decompose_value(): ", 5s));
    EXPECT_EQ(c.call("VorlixSubsIns.GetTally", "()").member_int("amend"), 1);

    // Function 0 (and any other value) passes the frame as it came.
    {
        teletext_packet p{};
        memset(p.data, 0x5A, sizeof p.data);
        const teletext_packet *list[5] = {&p};
        const uint8_t lines[5] = {18, 19, 20, 21, 22};
        uint16_t w[OP47_MAX_WORDS];
        int n = op47_sdp_build(w, 77, lines, list);
        std::string rec(4096, '\0');
        rec[0] = 0x43;
        rec[1] = 0x02;
        rec[2] = 18;
        rec[4] = static_cast<char>(n - 6);
        for (int i = 6; i < n; ++i)
            rec[static_cast<size_t>(i)] = static_cast<char>(w[i] & 0xFF);
        pub.set_extra({{MATRIX_META_VANC, rec}});
        ASSERT_EQ(c.call("VorlixSubsIns.SetConnections", "(ii)", -5, 6).as_int(), 0);
        for (int func : {0, 7}) {
            SCOPED_TRACE(func);
            ASSERT_EQ(c.call("VorlixSubsIns.SetFunction", "(i)", func).as_int(), 0);
            rd.reset_last();
            ASSERT_TRUE(wait_until(
                [&] {
                    auto f = rd.last();
                    return f && f->meta_of(MATRIX_META_FILE_NAME) == data.clip("clip");
                },
                10s));
            m.wait_ticks(6);
            auto f = rd.last();
            EXPECT_EQ(f->pixel_yuva(3, 3), frame_publisher::kWord);
            EXPECT_EQ(f->audio[10], 70);
            ASSERT_EQ(f->meta_raw.size(), 3u);
            EXPECT_EQ(f->meta_raw[2].second, rec);
        }
        pub.set_extra({});
    }
    rd.capture(false);

    // Information page 694: a 40-character clip name is cut to 34.
    const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    pub.set(data.clip(name40), "0:0:2:0");
    ASSERT_EQ(c.call("VorlixSubsIns.SetFunction", "(i)", 1).as_int(), 0);
    EXPECT_TRUE(rd.wait_row(0x694, 12, name40.substr(0, 34)));
    EXPECT_TRUE(rd.wait_row(0x694, 14, "0:0:2:0"));

    // Subtitle insertion: four selectors, one per format.
    pub.set(data.clip("clip"), "0:0:0:0");
    ASSERT_EQ(set_insertor(c, {"801", ".srt", "802", ".ass", "803", ".mp4", "804", ".stl"}).as_int(),
              8);
    ASSERT_EQ(c.call("VorlixSubsIns.SetFunction", "(i)", 2).as_int(), 0);
    ASSERT_TRUE(ins.proc().wait_for("async_load: found 1 subtitles in [", 20s, 4))
        << ins.proc().output();
    for (int pg : {0x801, 0x802, 0x803, 0x804})
        EXPECT_TRUE(blank_subtitle_rows(rd, pg)) << std::hex << pg;

    pub.set(data.clip("clip"), "0:0:2:0");
    for (int pg : {0x801, 0x802, 0x803, 0x804}) {
        EXPECT_TRUE(rd.wait_row(pg, 19, "Hi, there"))
            << std::hex << pg << dump(rd, pg) << "\ngaps " << rd.gaps();
        EXPECT_TRUE(rd.wait_row(pg, 21, "Bye")) << std::hex << pg;
    }
    m.wait_ticks(10);
    for (int pg : {801, 802, 803, 804})
        EXPECT_EQ(ins.proc().count("enqueue_subtitle_item: " + std::to_string(pg) +
                                   " [Hi, there] [Bye]"),
                  1);

    // Nothing on air: an empty page.
    pub.set(data.clip("clip"), "0:0:3:12");
    for (int pg : {0x801, 0x802, 0x803, 0x804})
        EXPECT_TRUE(blank_subtitle_rows(rd, pg)) << std::hex << pg;

    // A frame without a name clears the pages in use.
    pub.set(data.clip("clip"), "0:0:2:0");
    EXPECT_TRUE(rd.wait_row(0x801, 19, "Hi, there"));
    pub.set(std::nullopt, "0:0:2:0");
    EXPECT_TRUE(ins.proc().wait_for("func_ins: new file detected []", 10s));
    for (int pg : {0x801, 0x802, 0x803, 0x804})
        EXPECT_TRUE(blank_subtitle_rows(rd, pg)) << std::hex << pg;

    // Back to the clip (it loads again), then a clip without files.
    pub.set(data.clip("clip"), "0:0:2:0");
    ASSERT_TRUE(ins.proc().wait_for("async_load: found 1 subtitles in [", 20s, 8));
    EXPECT_TRUE(rd.wait_row(0x804, 19, "Hi, there"));
    pub.set(data.clip("other"), "0:0:2:0");
    EXPECT_TRUE(ins.proc().wait_for("func_ins: new file detected [" + data.clip("other") + "]", 10s));
    for (int pg : {0x801, 0x802, 0x803, 0x804})
        EXPECT_TRUE(blank_subtitle_rows(rd, pg)) << std::hex << pg;

    // SetInsertor with the same selectors reloads the current clip.
    pub.set(data.clip("clip"), "0:0:2:0");
    ASSERT_TRUE(ins.proc().wait_for("async_load: found 1 subtitles in [", 20s, 12));
    ASSERT_EQ(set_insertor(c, {"801", ".srt", "802", ".ass", "803", ".mp4", "804", ".stl"}).as_int(),
              8);
    EXPECT_TRUE(ins.proc().wait_for("async_load: found 1 subtitles in [", 20s, 16));

    // Eight selectors: empty page texts and failing files use no table.
    const int64_t late = rd.late_reads();
    ASSERT_EQ(set_insertor(c, {"", ".srt", "", ".ass", "811", ".srt", "812", ".missing", "813",
                               ".ass", "814", ".stl", "815", ".none", "816", ".mp4"})
                  .as_int(),
              8);
    ASSERT_TRUE(ins.proc().wait_for("async_load: found 1 subtitles in [", 20s, 20));
    for (int pg : {0x811, 0x813, 0x814, 0x816}) {
        bool shown = rd.wait_row(pg, 19, "Hi, there");
        // Each page goes out once, spread over a few frames: when the reader
        // itself was late by a frame it may have missed part of it. Only
        // then the subtitle goes off air and on again to be sent anew; a
        // page lost while the reader saw every frame stays a failure.
        if (!shown && rd.late_reads() > late) {
            pub.set(data.clip("clip"), "0:0:3:12");
            EXPECT_TRUE(blank_subtitle_rows(rd, pg)) << std::hex << pg;
            pub.set(data.clip("clip"), "0:0:2:0");
            shown = rd.wait_row(pg, 19, "Hi, there");
        }
        EXPECT_TRUE(shown) << std::hex << pg << dump(rd, pg) << "\ngaps " << rd.gaps()
                           << ", late reads " << rd.late_reads() - late;
    }
    EXPECT_FALSE(rd.page(0x812).has_value());
    EXPECT_FALSE(rd.page(0x815).has_value());
    auto tally = c.call("VorlixSubsIns.GetTally", "()");
    auto pages = tally.member_strings("pages");
    auto suffs = tally.member_strings("suffs");
    ASSERT_TRUE(pages && suffs);
    EXPECT_EQ((*pages)[2], "811");
    EXPECT_EQ((*suffs)[7], ".mp4");
    EXPECT_EQ(tally.member_int("func"), 2);
    EXPECT_EQ(tally.member_int("inp"), -5);
    EXPECT_EQ(tally.member_int("out"), 6);

    // Selector texts are cut at a character boundary within 31 bytes.
    std::string e21;
    for (int i = 0; i < 21; ++i)
        e21 += "é";
    ASSERT_EQ(set_insertor(c, {"801", e21}).as_int(), 8);
    suffs = c.call("VorlixSubsIns.GetTally", "()").member_strings("suffs");
    ASSERT_TRUE(suffs);
    EXPECT_EQ((*suffs)[0], e21.substr(0, 30));

    // Paths that leave the data folder load nothing.
    const int refused = ins.proc().count("async_load: refused subtitle file");
    ASSERT_EQ(set_insertor(c, {"801", "/../../../../etc/passwd", "802", ".srt"}).as_int(), 8);
    EXPECT_TRUE(ins.proc().wait_for("async_load: refused subtitle file", 10s, refused + 1));
    pub.set("/../" + data.clip("clip").substr(1), "0:0:2:0");
    EXPECT_TRUE(ins.proc().wait_for("async_load: refused subtitle file", 10s, refused + 3));
    pub.set("/x/../" + data.clip("clip").substr(1), "0:0:2:0");
    EXPECT_TRUE(ins.proc().wait_for("async_load: refused subtitle file", 10s, refused + 5));
    EXPECT_EQ(ins.proc().count("async_load: found"), 21); // the .srt of the first SetInsertor

    // A flood of pages: eight tables changing every frame overrun the queue;
    // pages are dropped whole and every record stays well-formed.
    {
        std::ofstream fl(data.file("flood.srt"));
        for (long i = 0; i < 1500; ++i)
            fl << i + 1 << "\n" << srt_time(i * 40) << " --> " << srt_time(i * 40 + 30)
               << "\nflood " << i << "\n\n";
    }
    std::vector<std::string> sel;
    for (int s = 0; s < 8; ++s) {
        sel.push_back(std::to_string(821 + s));
        sel.push_back(".srt");
    }
    ASSERT_EQ(set_insertor(c, sel).as_int(), 8);
    pub.set_running(data.clip("flood"));
    EXPECT_TRUE(ins.proc().wait_for("enqueue_subtitle_item: packet queue full", 20s));
    m.wait_ticks(50);
    EXPECT_TRUE(ins.proc().running());
    EXPECT_EQ(rd.malformed(), 0);
    EXPECT_GT(rd.records(), 0);

    // SIGTERM while a large file loads: the loader is joined, a clean exit.
    pub.set(data.clip("big"), "0:0:0:0");
    ASSERT_TRUE(ins.proc().wait_for("async_load: [" + data.clip("big") + "]", 20s));
    ins.proc().signal(SIGTERM);
    auto status = ins.proc().wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(ins.proc().wait_for("Bye!", 1s));
    rd.stop();
    pub.stop();
}

// The state file over a restart, a 539-byte file ignored, and a pool too
// small for the output frame.
TEST(SubsInsE2E, StateFileAndSmallPool) {
    temp_dir dir("subsins-state");
    matrix_fixture m(matrix_options().with_pool(2));
    subsins_process ins(dir, m.matrix_path(), "ins");
    mkdir(ins.state_dir().c_str(), 0777);
    std::vector<uint8_t> short_rec(539, 0x11);
    write_bytes(ins.state_dir() + "/connections", short_rec);
    ASSERT_TRUE(ins.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(ins.ready()) << ins.proc().output();
    EXPECT_TRUE(ins.proc().wait_for("state_load_connections: read(", 5s));
    auto c = ins.rpc();
    auto t = c.call("VorlixSubsIns.GetTally", "()");
    EXPECT_EQ(t.member_int("inp"), 0);
    EXPECT_EQ(t.member_int("func"), 0);

    ASSERT_EQ(c.call("VorlixSubsIns.SetConnections", "(ii)", 3, 7).as_int(), 0);
    ASSERT_EQ(c.call("VorlixSubsIns.SetFunction", "(i)", 2).as_int(), 0);
    ASSERT_EQ(set_insertor(c, {"888", ".stl", "100", ".srt"}).as_int(), 8);
    // Two frames: the black one and one output the matrix holds; the next
    // output frame finds the pool empty, is skipped and logged once.
    EXPECT_TRUE(ins.proc().wait_for("main: no free pool frame, frames skipped", 10s));
    m.wait_ticks(20);
    EXPECT_EQ(ins.proc().count("main: no free pool frame, frames skipped"), 1);
    EXPECT_TRUE(ins.proc().running());

    const std::string file = ins.state_dir() + "/connections";
    ASSERT_TRUE(wait_until(
        [&] {
            std::string s = read_file(file);
            int32_t amend = 0;
            if (s.size() == 540)
                memcpy(&amend, s.data(), 4);
            return amend == 3;
        },
        10s));
    std::string rec = read_file(file);
    ASSERT_EQ(rec.size(), 540u);
    int32_t f[7];
    memcpy(f, rec.data(), sizeof f);
    EXPECT_EQ(f[1], 3);
    EXPECT_EQ(f[2], 7);
    EXPECT_EQ(f[3], 2);
    EXPECT_EQ(f[4] | f[5] | f[6], 0);
    EXPECT_STREQ(rec.data() + 28, "888");
    EXPECT_STREQ(rec.data() + 28 + 32, ".stl");
    EXPECT_STREQ(rec.data() + 28 + 64, "100");
    EXPECT_EQ(rec[28 + 64 * 7], 0);

    ins.proc().signal(SIGTERM);
    ASSERT_EQ(ins.proc().wait_exit(20s).value_or(-99), 0);
    subsins_process again(dir, m.matrix_path(), "ins");
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.ready()) << again.proc().output();
    EXPECT_TRUE(again.proc().wait_for("state_load_connections: state_load loaded 540 bytes", 5s));
    t = again.rpc().call("VorlixSubsIns.GetTally", "()");
    EXPECT_EQ(t.member_int("amend"), 3);
    EXPECT_EQ(t.member_int("inp"), 3);
    EXPECT_EQ(t.member_int("out"), 7);
    EXPECT_EQ(t.member_int("func"), 2);
    auto pages = t.member_strings("pages");
    ASSERT_TRUE(pages);
    EXPECT_EQ((*pages)[0], "888");
    EXPECT_EQ((*pages)[1], "100");
}

} // namespace
