// VorlixSubsBurn against a real VorlixMatrix: OP-47 records built by the test
// (and written by the real inserter) are burned into the picture, compared
// pixel for pixel with the same texts drawn here; the VANC dump; the state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/op47/teletext.h"
#include "common/picture/cuda_blend.h"
#include "common/picture/frame_text.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"
#include "tests/subsins/subsins_process.h"
#include "tests/support/zvbi/teletext_harness.h"

namespace {

using namespace vorlix_test;

constexpr uint64_t kTransparentBlack = 0x0000800080001000ull;

// The environment variable wins over the path compiled in, which lets the same test run against
// another build of the burner.
std::string burner_program() {
    const char *p = getenv("VORLIX_SUBSBURN_BIN");
    return p ? p : VORLIX_SUBSBURN;
}

// The metadata slot data of an ancillary packet from op47_sdp_build.
std::string record_of(const uint16_t *w, int count) {
    std::string rec(MATRIX_META_DATA_LEN, '\0');
    rec[0] = 0x43;
    rec[1] = 0x02;
    rec[2] = 18;
    rec[4] = static_cast<char>((count - 6) & 0xFF);
    rec[5] = static_cast<char>((count - 6) >> 8);
    for (int i = 6; i < count; ++i)
        rec[static_cast<size_t>(i)] = static_cast<char>(w[i] & 0xFF);
    return rec;
}

// One record carries at most five teletext packets; further ones are dropped silently. Unused
// places stay null and end up as descriptor 0, so one packet gives the descriptors 18, 0, 0, 0, 0.
std::string record_of_packets(const std::vector<teletext_packet> &p, int counter = 0) {
    const teletext_packet *list[5] = {};
    for (size_t k = 0; k < p.size() && k < 5; ++k)
        list[k] = &p[k];
    const uint8_t lines[5] = {18, 19, 20, 21, 22};
    uint16_t w[OP47_MAX_WORDS];
    int c = op47_sdp_build(w, static_cast<int16_t>(counter), lines, list);
    return record_of(w, c);
}

// A page with boxed rows (row, text): its header, rows and (when `end`) the
// header of page 0xFF that completes it, as the inserter sends them.
std::vector<teletext_packet> page_packets(int page, const std::vector<std::pair<int, std::string>> &rows,
                                          bool end = true) {
    std::vector<std::vector<uint16_t>> units;
    for (auto &[r, text] : rows) {
        uint16_t u[80];
        // The conversion returns bytes, hence the division by 2. The loop below starts at index 1
        // and so leaves the first unit out of the row.
        int l = text_to_ucs2(text.c_str(), text.size(), u, sizeof u) / 2;
        // Four control codes come before the text: double height, white, and start box twice. They
        // occupy columns 0 to 3, which is why the expected pictures place the text at column 4.
        std::vector<uint16_t> row = {0x0D, 0x07, 0x0B, 0x0B};
        for (int j = 1; j < l; ++j)
            row.push_back(u[j]);
        row.push_back(0x0A);
        row.push_back(0x0A);
        // A teletext row has exactly 40 columns. With four codes in front and two end-box codes
        // behind, 34 characters fit; a longer text would be cut here.
        row.resize(40, 0x20);
        units.push_back(row);
    }
    // The character set is chosen from the rows taken together, because the page has a single
    // designation and its rows are encoded with the same set.
    std::vector<uint16_t> all;
    for (auto &u : units)
        all.insert(all.end(), u.begin(), u.end());
    const int32_t set = teletext_charset_lookup2(all.data(), all.size());
    const uint8_t d = teletext_charset_designation(set)->code;
    uint16_t spaces[32];
    for (auto &s : spaces)
        s = 0x20;
    std::vector<teletext_packet> p(1);
    // The page number is split into digits, so 888 becomes magazine 8, tens 8, units 8. The three
    // low bits of the designation code travel in the header.
    teletext_header_packet(page / 100, page / 10 % 10, page % 10, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0,
                           0, d >> 2 & 1, d >> 1 & 1, d & 1, set, spaces, &p[0]);
    // Codes from 8 up do not fit those three bits and need the extra packet, sent before the rows
    // that depend on it. It uses one of the five places in a record, leaving room for two rows
    // beside the header and the closing header.
    if (d >= 8) {
        int32_t t[13] = {d << 7};
        p.emplace_back();
        teletext_triplet_packet(page / 100, 28, 0, t, &p.back());
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        p.emplace_back();
        teletext_row_packet(page / 100, rows[i].first, set, units[i].data(), &p.back());
    }
    if (end) {
        p.emplace_back();
        teletext_header_packet(page / 100, 15, 15, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, set,
                               spaces, &p.back());
    }
    return p;
}

// The picture the burner should make: the source word everywhere, with the
// rows drawn as boxes at 20 (c + 1), 40 (r + 1) over a transparent overlay.
class reference_painter {
  public:
    // Keeps a reference to the matrix, so the fixture must outlive the painter; the tests declare
    // it first.
    explicit reference_painter(const matrix_fixture &m) : m_(m) {
        text_renderer_init();
        text_renderer_create(&renderer_);
        cudaStreamCreate(&stream_);
    }
    ~reference_painter() {
        text_renderer_destroy(&renderer_);
        cudaStreamDestroy(stream_);
    }
    // Draws with the same kind of text and blend calls as the picture under test, so that an exact
    // comparison is possible. Without two free pool frames the result is empty and matches no real
    // picture.
    std::vector<uint8_t> paint(uint64_t source, const std::vector<std::tuple<int, int, std::string>> &rows) {
        // The table is indexed by frame number. Entries past the frame count stay null.
        std::vector<void *> frames(MATRIX_FRAMES_MAX);
        for (int f = 0; f < m_.frame_count(); ++f)
            frames[static_cast<size_t>(f)] = m_.frame_ptr(f);
        const int a = m_.pool_frame(), o = m_.pool_frame();
        std::vector<uint8_t> out;
        if (a >= 0 && o >= 0) {
            m_.fill_yuva(a, source);
            // The texts are drawn on this separate overlay, which is then blended over the source
            // in frame a; the result is read back from a.
            m_.fill_yuva(o, kTransparentBlack);
            static const text_renderer_font font = {"Tahoma", 32, 10, 0, nullptr};
            for (auto &[r, c, text] : rows)
                frame_draw_text_on(m_.segment(), frames.data(), renderer_, o, &font,
                                   20 * (c + 1), 40 * (r + 1), text.c_str(), 15, 5, 0xFFFFFFFFu,
                                   0xFF000000u, 0xFF000000u, 2, 8, stream_);
            const int stride = m_.segment()->frames[a].stride;
            cuda_blend_1over1(static_cast<uint32_t>(m_.width()), static_cast<uint32_t>(m_.height()),
                              frames[static_cast<size_t>(o)], frames[static_cast<size_t>(a)],
                              static_cast<uint32_t>(stride), stream_, 1);
            // The drawing and blending are queued on the stream, so they must be finished before
            // the picture is read.
            cudaStreamSynchronize(stream_);
            out = m_.read_frame(a)->picture;
        }
        // Each frame is returned on its own, because the pool may have supplied one and not the
        // other.
        if (a >= 0)
            m_.release(a);
        if (o >= 0)
            m_.release(o);
        return out;
    }

  private:
    const matrix_fixture &m_;
    text_renderer *renderer_ = nullptr;
    cudaStream_t stream_ = nullptr;
};

class burner_process : public subtitle_element {
  public:
    burner_process(const temp_dir &dir, const std::string &matrix, const std::string &name,
                   std::vector<std::string> extra = {})
        : subtitle_element(burner_program(), "VorlixSubsBurn.GetTally", dir, matrix, name, {},
                           std::move(extra)) {}
};

// Waits until the output's picture equals the expected one.
bool picture_becomes(teletext_reader &rd, const std::vector<uint8_t> &want,
                     std::chrono::milliseconds t = 10s) {
    // The comparison is exact to the byte. Frames that differ are passed over until the time runs
    // out, so a change may take several frames to arrive.
    return rd.wait_frame([&](const matrix_frame_copy &f) { return f.picture == want; }, t);
}

// The count and bounding box of the pixels where two pictures differ.
std::string differing_pixels(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                             int width = 720) {
    if (a.size() != b.size())
        return "sizes differ";
    size_t n = 0;
    // Starting values beyond any picture, so the first differing pixel sets all four edges. Equal
    // pictures report 0 pixels and these untouched values.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    for (size_t i = 0; i < a.size(); i += 8)
        if (memcmp(&a[i], &b[i], 8) != 0) {
            ++n;
            // A pixel is 8 bytes, and the width turns its index into a position: byte 692000 is
            // pixel 86500, which at width 720 is (100,120). Callers with 1920-pixel pictures must
            // pass that width or the box is meaningless.
            int x = static_cast<int>(i / 8 % static_cast<size_t>(width)),
                y = static_cast<int>(i / 8 / static_cast<size_t>(width));
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return std::to_string(n) + " pixels differ in (" + std::to_string(x0) + "," +
           std::to_string(y0) + ")-(" + std::to_string(x1) + "," + std::to_string(y1) + ")";
}

TEST(SubsBurnE2E, BurnsRecordsAndDumps) {
    temp_dir dir("subsburn-e2e");
    matrix_fixture m(matrix_options().with_pool(14));
    burner_process burn(dir, m.matrix_path(), "burn", {"--debug"});
    // The burner is started before the matrix, so this also covers a burner that has to wait for
    // it. Readiness is checked once both have been started.
    ASSERT_TRUE(burn.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(burn.ready()) << burn.proc().output();
    auto c = burn.rpc();
    reference_painter ref(m);

    // The publisher feeds number 5, the burner takes it as -5 and writes 6, and the reader watches
    // 6.
    frame_publisher pub(m, 5);
    teletext_reader rd(m, 6);
    const std::string hello = record_of_packets(page_packets(888, {{2, "Hello"}}));
    pub.set(std::string("/clips/a"), "0:0:1:0");
    pub.set_extra({{MATRIX_META_VANC, hello}});
    pub.start();
    rd.start();
    ASSERT_EQ(c.call("VorlixSubsBurn.SetConnections", "(ii)", -5, 6).as_int(), 0);

    // All switches off: the output is the source, metadata included.
    const auto plain = ref.paint(frame_publisher::kWord, {});
    ASSERT_TRUE(picture_becomes(rd, plain));
    {
        auto f = rd.last();
        EXPECT_EQ(f->audio[10], 70);
        ASSERT_EQ(f->meta_raw.size(), 3u);
        // The ancillary record comes after two other metadata entries and must pass through
        // unchanged.
        EXPECT_EQ(f->meta_raw[2].second, hello);
    }
    ASSERT_EQ(c.call("VorlixSubsBurn.SetCEA708Enable", "(i)", 1).as_int(), 0);
    auto t = c.call("VorlixSubsBurn.GetTally", "()");
    EXPECT_EQ(t.member_int("cea708"), 1);
    // Two accepted calls so far, SetConnections and SetCEA708Enable, and each raises the counter
    // by one.
    EXPECT_EQ(t.member_int("amend"), 2);
    // No change is expected, so there is no event to wait for; a few ticks give a wrong picture
    // the time to show up.
    m.wait_ticks(4);
    EXPECT_EQ(rd.last()->picture, plain);

    // Burning: row 2 "Hello" after four control codes: offset 4, box at (100, 120).
    ASSERT_EQ(c.call("VorlixSubsBurn.SetOP47Enable", "(i)", 1).as_int(), 0);
    const auto hello_pic = ref.paint(frame_publisher::kWord, {{2, 4, "Hello"}});
    // The three differences in the message tell the failures apart: a burner that drew nothing
    // equals the source, while a reference that equals the source points at the painter.
    EXPECT_TRUE(picture_becomes(rd, hello_pic))
        << differing_pixels(rd.last()->picture, hello_pic) << "; against the source "
        << differing_pixels(rd.last()->picture, plain) << "; reference against the source "
        << differing_pixels(hello_pic, plain);
    EXPECT_EQ(rd.last()->meta_raw.size(), 3u); // the record stays on the output

    // German, Polish (X/28/0) and Cyrillic rows burn as the same characters.
    pub.set_extra({{MATRIX_META_VANC, record_of_packets(page_packets(801, {{3, "Grüße"}}))}});
    EXPECT_TRUE(picture_becomes(rd, ref.paint(frame_publisher::kWord, {{3, 4, "Grüße"}})));
    pub.set_extra(
        {{MATRIX_META_VANC, record_of_packets(page_packets(801, {{6, "Łódź ąę"}, {8, "żółw"}}))}});
    EXPECT_TRUE(picture_becomes(rd, ref.paint(frame_publisher::kWord,
                                              {{6, 4, "Łódź ąę"}, {8, 4, "żółw"}})));
    pub.set_extra({{MATRIX_META_VANC, record_of_packets(page_packets(802, {{5, "Россия"}}))}});
    EXPECT_TRUE(picture_becomes(rd, ref.paint(frame_publisher::kWord, {{5, 4, "Россия"}})));

    // Descriptors 18, 0, 19, 0, 0: two packets one behind the other.
    {
        auto p = page_packets(803, {{7, "Two"}}, false);
        // Header and one row, with neither a closing header nor a character set packet. The
        // descriptor offsets below depend on this count.
        ASSERT_EQ(p.size(), 2u);
        std::string rec = record_of_packets(p);
        // The descriptors begin at byte 10, after six header bytes and four bytes of packet start.
        // They were built as 18, 19, 0, 0, 0; moving the 19 one place on leaves a gap, while the
        // packets themselves stay adjacent.
        rec[6 + 4 + 1] = 0;  // descriptor 2
        rec[6 + 4 + 2] = 19; // descriptor 3
        // The page ends with the next header, here in a second record.
        auto end = page_packets(803, {});
        pub.set_extra({{MATRIX_META_VANC, rec},
                       {MATRIX_META_VANC, record_of_packets({end.back()})}});
        EXPECT_TRUE(picture_becomes(rd, ref.paint(frame_publisher::kWord, {{7, 4, "Two"}})));
    }

    // A wrong identifier is logged and feeds nothing: the kept rows stay.
    {
        std::string bad = record_of_packets(page_packets(804, {{9, "Bad"}}));
        // Byte 6 is the first payload byte, where a valid record has 0x51.
        bad[6] = 0x52;
        pub.set_extra({{MATRIX_META_VANC, bad}});
        EXPECT_TRUE(burn.proc().wait_for("burn_op47:253 IDENTIFIER 0x51!=52", 10s));
        // The log line shows that the record was seen; the ticks then let frames made after it
        // reach the reader.
        m.wait_ticks(4);
        EXPECT_EQ(rd.last()->picture, ref.paint(frame_publisher::kWord, {{7, 4, "Two"}}));
    }
    // A frame without OP-47 still gets the kept rows; the flag off shows the
    // source, on again the kept rows.
    pub.set_extra({});
    m.wait_ticks(4);
    EXPECT_EQ(rd.last()->picture, ref.paint(frame_publisher::kWord, {{7, 4, "Two"}}));
    ASSERT_EQ(c.call("VorlixSubsBurn.SetOP47Enable", "(i)", 0).as_int(), 0);
    EXPECT_TRUE(picture_becomes(rd, plain));
    ASSERT_EQ(c.call("VorlixSubsBurn.SetOP47Enable", "(i)", 1).as_int(), 0);
    EXPECT_TRUE(picture_becomes(rd, ref.paint(frame_publisher::kWord, {{7, 4, "Two"}})));

    // Boxes past the bottom edge (rows 13, 19 on 576 lines) are cut or vanish;
    // an empty page clears the picture.
    pub.set_extra({{MATRIX_META_VANC, record_of_packets(page_packets(805, {{13, "Low"}, {19, "Gone"}}))}});
    EXPECT_TRUE(picture_becomes(rd, ref.paint(frame_publisher::kWord, {{13, 4, "Low"}, {19, 4, "Gone"}})));
    pub.set_extra({{MATRIX_META_VANC, record_of_packets(page_packets(805, {}))}});
    EXPECT_TRUE(picture_becomes(rd, plain));

    // The dump: a missing directory writes nothing and the burner runs on.
    const std::string dump_dir = burn.log_file() + ".vanc_dump";
    teletext_packet one{};
    memset(one.data, 0x20, sizeof one.data);
    const std::string one_rec = record_of_packets({one});
    // A record whose size field says 65535, far more than its slot holds. The dump has to stop at
    // the slot's end instead of following the field.
    std::string big(MATRIX_META_DATA_LEN, '\x11');
    big[0] = 0x61;
    big[1] = 0x01;
    big[2] = 9;
    big[3] = 0;
    big[4] = '\xFF';
    big[5] = '\xFF';
    pub.set_extra({{MATRIX_META_VANC, one_rec}, {MATRIX_META_VANC, big}});
    ASSERT_EQ(c.call("VorlixSubsBurn.SetDumpEnable", "(i)", 1).as_int(), 0);
    m.wait_ticks(6);
    EXPECT_FALSE(std::filesystem::exists(dump_dir));
    EXPECT_TRUE(burn.proc().running());
    // The dump is still switched on, so creating the directory is enough for a file to appear
    // without another call.
    ASSERT_EQ(mkdir(dump_dir.c_str(), 0777), 0);
    auto files = [&] {
        std::vector<std::string> v;
        for (auto &e : std::filesystem::directory_iterator(dump_dir))
            v.push_back(e.path());
        // Directory order is unspecified; sorting makes the first entry predictable.
        std::sort(v.begin(), v.end());
        return v;
    };
    ASSERT_TRUE(wait_until([&] { return files().size() == 1; }, 10s));
    const std::string first = files()[0];
    // The burner is still writing, so the file is polled until the second record's block has
    // begun.
    ASSERT_TRUE(wait_until([&] { return read_file(first).find("SIZE: 65535") != std::string::npos; }, 10s));
    {
        const std::string text = read_file(first);
        EXPECT_NE(text.find("\tLINE: 18\n\tDID: 43\n\tSDID: 02\n\tSIZE: 59\n\t\t43 02 12 00 3B 00 51 "
                            "15 3A 02 12 00 00 00 00 20 20"),
                  std::string::npos)
            << text.substr(0, 400);
        // The oversized record is printed as far as its slot: 4,096 bytes.
        size_t at = text.find("\tSIZE: 65535\n\t\t");
        ASSERT_NE(at, std::string::npos);
        size_t line_end = text.find('\n', at + 15);
        // The 15 skipped characters are the size line and the two tabs. Each byte takes two hex
        // digits and a space, without a space after the last, so 4096 bytes make 12287 characters.
        EXPECT_EQ(line_end - (at + 15), 4096u * 3 - 1);
        // Each frame: the tick count line, then both blocks.
        EXPECT_EQ(text.substr(0, text.find('\n')).find_first_not_of("0123456789"), std::string::npos);
    }
    // Off and on again: a new file named by the local time.
    ASSERT_EQ(c.call("VorlixSubsBurn.SetDumpEnable", "(i)", 0).as_int(), 0);
    // Longer than a second, so that the time in the second file's name differs from the first.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(c.call("VorlixSubsBurn.SetDumpEnable", "(i)", 1).as_int(), 0);
    EXPECT_TRUE(wait_until([&] { return files().size() == 2; }, 10s));

    // Undecodable parameters change nothing.
    const int amend = *c.call("VorlixSubsBurn.GetTally", "()").member_int("amend");
    // A string where an integer is expected must give a fault. The change counter read before and
    // after shows that no setting was touched.
    for (const char *method : {"VorlixSubsBurn.SetConnections", "VorlixSubsBurn.SetOP47Enable",
                               "VorlixSubsBurn.SetDumpEnable", "VorlixSubsBurn.SetCEA708Enable"})
        EXPECT_FALSE(c.call(method, "(s)", "x").ok) << method;
    EXPECT_TRUE(burn.proc().wait_for("ctl_method_SetOP47Enable:18: xmlrpc_decompose_value(): ", 5s));
    EXPECT_EQ(c.call("VorlixSubsBurn.GetTally", "()").member_int("amend"), amend);

    rd.stop();
    pub.stop();
    // Taken while the process lives, since the application table is searched for it after the
    // exit.
    const pid_t pid = burn.proc().pid();
    burn.proc().signal(SIGTERM);
    // A process that does not end in time yields -99, which cannot be mistaken for a normal exit
    // status.
    EXPECT_EQ(burn.proc().wait_exit(20s).value_or(-99), 0);
    // Every reference the burner took is back: it holds no frame any more.
    {
        // The table is shared with other processes, so it is read under the matrix lock.
        vorlix_matrix_lock_guard g(m.segment());
        for (const matrix_app &a : m.segment()->apps) {
            if (a.pid == pid) {
                EXPECT_EQ(a.cnt, 0);
            }
        }
    }
}

// Sets just the page and the file suffix; the remaining string parameters are left empty.
rpc_result set_insertor(rpc_client &c, const std::string &page, const std::string &suffix) {
    return c.call("VorlixSubsIns.SetInsertor", "(ssssssssssssssss)", page.c_str(), suffix.c_str(),
                  "", "", "", "", "", "", "", "", "", "", "", "", "", "");
}

// Real subtitle files through the real inserter into the burner, at 1080
// lines: each subtitle appears at its timecode, the empty page clears it.
TEST(SubsBurnE2E, InserterFilesBurnAt1080) {
    // A teletext page goes out once, in one frame: a frame the burner misses
    // on a starved machine loses its page. Run the scenario real-time, as the
    // programs run on air.
    vorlix_test::realtime_best_effort();
    data_dir data;
    ASSERT_TRUE(data.ok()) << "cannot create a folder under /Korvane/data";
    const std::string srt = data.file("clip.srt");
    ASSERT_TRUE(write_file(srt, "1\n00:00:01,500 --> 00:00:03,000\nHi, there\nBye\n\n"
                                "2\n00:00:04,000 --> 00:00:05,000\nGrüße\n\n"
                                "3\n00:00:06,000 --> 00:00:07,000\nŁódź ąę\n\n"
                                "4\n00:00:08,000 --> 00:00:09,000\nРоссия\n\n"));
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    // The other text formats are converted from the same file, so their subtitles share its times
    // and one expected picture serves them all. The MP4 gets a silent audio track of 10 seconds
    // beside its subtitle track.
    ASSERT_EQ(std::system((ff + "-i " + srt + " " + data.file("clip.ass")).c_str()), 0);
    ASSERT_EQ(std::system((ff + "-f lavfi -i anullsrc=r=48000:cl=mono -i " + srt +
                           " -t 10 -map 0:a -map 1:s -c:a aac -c:s mov_text -f mp4 " +
                           data.file("clip.mp4"))
                              .c_str()),
              0);
    {
        // A minimal EBU STL file, built by hand: a header block of 1024 bytes filled with spaces,
        // followed by one subtitle block of 128 bytes whose unused text space is 0x8F.
        std::vector<uint8_t> f(1024, ' ');
        memcpy(&f[0], "850STL25.01", 11);
        memcpy(&f[12], "00", 2);
        memcpy(&f[238], "00001", 5);
        memcpy(&f[256], "00000000", 8);
        std::vector<uint8_t> tti(128, 0x8F);
        // Bytes 5 to 8 are the start, 1 second and 12 frames, or 1.48 s at 25 frames; bytes 9 to
        // 12 are the end at 3 seconds. That matches the first subtitle of the other formats to
        // within a frame.
        const uint8_t head[16] = {0, 0, 0, 0, 0, 0, 0, 1, 12, 0, 0, 3, 0, 0, 0, 0};
        memcpy(tti.data(), head, sizeof head);
        // 0x8a is the line break. The literal is split because the B of "Bye" would otherwise be
        // read as another hex digit of the escape.
        const char text[] = "Hi, there\x8a" "Bye";
        memcpy(&tti[16], text, sizeof text - 1);
        f.insert(f.end(), tti.begin(), tti.end());
        std::ofstream(data.file("clip.stl"), std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
    }

    temp_dir dir("subsburn-1080");
    matrix_fixture m(matrix_options().with_mode("").with_pool(16));
    subsins_process ins(dir, m.matrix_path(), "ins");
    burner_process burn(dir, m.matrix_path(), "burn");
    ASSERT_TRUE(ins.start());
    ASSERT_TRUE(burn.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(ins.ready()) << ins.proc().output();
    ASSERT_TRUE(burn.ready()) << burn.proc().output();
    ASSERT_EQ(m.height(), 1080);
    auto ci = ins.rpc();
    auto cb = burn.rpc();
    reference_painter ref(m);
    frame_publisher pub(m, 5);
    teletext_reader rd(m, 7);
    pub.set(data.clip("clip"), "0:0:0:0");
    pub.start();
    rd.start();
    // The chain runs from the publisher at 5 through the inserter to 6 and through the burner to
    // 7, where the reader sits.
    ASSERT_EQ(ci.call("VorlixSubsIns.SetConnections", "(ii)", -5, 6).as_int(), 0);
    ASSERT_EQ(ci.call("VorlixSubsIns.SetFunction", "(i)", 2).as_int(), 0);
    ASSERT_EQ(cb.call("VorlixSubsBurn.SetConnections", "(ii)", -6, 7).as_int(), 0);
    ASSERT_EQ(cb.call("VorlixSubsBurn.SetOP47Enable", "(i)", 1).as_int(), 0);

    const auto plain = ref.paint(frame_publisher::kWord, {});
    // 1080-line pictures through two elements: generous on a loaded machine.
    const auto hi = ref.paint(frame_publisher::kWord, {{19, 4, "Hi, there"}, {21, 4, "Bye"}});
    int loads = 0;
    for (const char *suffix : {".srt", ".ass", ".mp4", ".stl"}) {
        SCOPED_TRACE(suffix);
        // Going back to zero makes the previous format's subtitle disappear. Without it the old
        // picture would still be up and the next format would pass without having been shown.
        pub.set(data.clip("clip"), "0:0:0:0");
        ASSERT_EQ(set_insertor(ci, "801", suffix).as_int(), 8);
        // The same line is logged for each load, so the wait asks for the next occurrence and
        // cannot be satisfied by an earlier one.
        ASSERT_TRUE(ins.proc().wait_for("async_load: found", 20s, ++loads));
        EXPECT_TRUE(picture_becomes(rd, plain, 30s)) << differing_pixels(rd.last()->picture, plain, 1920);
        // Second 2 lies between the start at 1.5 and the end at 3.
        pub.set(data.clip("clip"), "0:0:2:0");
        EXPECT_TRUE(picture_becomes(rd, hi, 30s)) << differing_pixels(rd.last()->picture, hi, 1920);
    }
    // The loop ended with the STL file, which holds just the first subtitle; the remaining ones
    // need the SRT again.
    ASSERT_EQ(set_insertor(ci, "801", ".srt").as_int(), 8);
    ASSERT_TRUE(ins.proc().wait_for("async_load: found", 20s, ++loads));
    const std::pair<const char *, const char *> langs[] = {
        {"0:0:4:12", "Grüße"}, {"0:0:6:12", "Łódź ąę"}, {"0:0:8:12", "Россия"}};
    for (auto &[tc, text] : langs) {
        SCOPED_TRACE(text);
        // Frame 12 falls well inside the one second that each of these subtitles lasts.
        pub.set(data.clip("clip"), tc);
        const auto want = ref.paint(frame_publisher::kWord, {{19, 4, text}});
        EXPECT_TRUE(picture_becomes(rd, want, 30s)) << differing_pixels(rd.last()->picture, want, 1920);
    }
    // The last subtitle ends at second 9, so the picture must be the bare source again.
    pub.set(data.clip("clip"), "0:0:9:12");
    EXPECT_TRUE(picture_becomes(rd, plain, 30s)) << differing_pixels(rd.last()->picture, plain, 1920);
    rd.stop();
    pub.stop();
}

// The state over a restart; a pool too small.
TEST(SubsBurnE2E, StateAndSmallPool) {
    temp_dir dir("subsburn-state");
    matrix_fixture m(matrix_options().with_pool(2));
    burner_process burn(dir, m.matrix_path(), "burn");
    // The directory and its file are prepared before the burner starts, because the state is read
    // at startup.
    mkdir(burn.state_dir().c_str(), 0777);
    write_file(burn.state_dir() + "/connections", std::string(25, '\x01'));
    ASSERT_TRUE(burn.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(burn.ready()) << burn.proc().output();
    EXPECT_TRUE(burn.proc().wait_for("state_load_connections: read(", 5s));
    auto c = burn.rpc();
    EXPECT_EQ(c.call("VorlixSubsBurn.GetTally", "()").member_int("inp"), 0);
    ASSERT_EQ(c.call("VorlixSubsBurn.SetConnections", "(ii)", 3, 7).as_int(), 0);
    ASSERT_EQ(c.call("VorlixSubsBurn.SetOP47Enable", "(i)", 1).as_int(), 0);
    ASSERT_EQ(c.call("VorlixSubsBurn.SetCEA708Enable", "(i)", 5).as_int(), 0);
    EXPECT_TRUE(burn.proc().wait_for("main: no free pool frame, frames skipped", 10s));
    // The shortage persists over these ticks, yet the message may appear just once and not again
    // for each skipped frame.
    m.wait_ticks(20);
    EXPECT_EQ(burn.proc().count("main: no free pool frame, frames skipped"), 1);
    const std::string file = burn.state_dir() + "/connections";
    // The save happens some time after the calls, so the file is polled. The first byte is the low
    // byte of the change counter, which three accepted calls have raised to 3; checking the size
    // first avoids indexing an empty string.
    ASSERT_TRUE(wait_until([&] { return read_file(file).size() == 24 && read_file(file)[0] == 3; }, 10s));
    const std::string rec = read_file(file);
    // Six 32-bit words make the 24 bytes. After the counter come the two connections, a word that
    // no call here sets, and the two switches with their values 1 and 5.
    int32_t v[6];
    memcpy(v, rec.data(), sizeof v);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 7);
    EXPECT_EQ(v[3], 0);
    EXPECT_EQ(v[4], 1);
    EXPECT_EQ(v[5], 5);
    burn.proc().signal(SIGTERM);
    // The first process must be gone before a second one starts with the same name and directory.
    ASSERT_EQ(burn.proc().wait_exit(20s).value_or(-99), 0);
    burner_process again(dir, m.matrix_path(), "burn");
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.ready()) << again.proc().output();
    auto t = again.rpc().call("VorlixSubsBurn.GetTally", "()");
    // The new process has received no setting calls, so these values can come only from the saved
    // record.
    EXPECT_EQ(t.member_int("inp"), 3);
    EXPECT_EQ(t.member_int("out"), 7);
    EXPECT_EQ(t.member_int("op47"), 1);
    EXPECT_EQ(t.member_int("cea708"), 5);
}

} // namespace
