// The subtitle readers on files the tests build: EBU STL, and one SRT file
// converted by the ffmpeg command line to ASS, WebVTT and MP4 timed text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "elements/subsins/subtitles.h"
#include "tests/subsins/stl_fixture.h"
#include "tests/support/proc/test_support.h"

namespace {

using vorlix_test::bytes;
using vorlix_test::stl_block;
using vorlix_test::stl_file;
using vorlix_test::temp_dir;

// Checks the subtitle readers by their return codes and by the table of times and text lines they
// fill. The STL cases build bytes with stl_file, put them in a temporary folder through
// write_bytes and read them back, while the ASS, table and path cases call the functions directly
// and need no files. The last two cases share a folder that FfmpegFormats fills once before either
// runs. Negative results expected here are Linux errno values. decode_ass_packet adds to the table
// it is given, so items build up across calls within a case.
void write_bytes(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}

std::unique_ptr<subtitle_table> new_table() {
    return std::make_unique<subtitle_table>();
}

// The file must be exactly the header plus its one announced block, 1024 + 128 = 1152 bytes. One
// byte more or less is refused with -22 (EINVAL), as is a file shorter than the header.
TEST(StlReader, ExactSizeOnly) {
    temp_dir d("stl");
    auto f = stl_file(0, "00000000", {{{0, 0, 1, 0}, {0, 0, 2, 0}, bytes("Hi")}});
    ASSERT_EQ(f.size(), 1024u + 128u);
    write_bytes(d.file("ok.stl"), f);
    void *buf = nullptr;
    EXPECT_EQ(stl_file_load(d.file("ok.stl").c_str(), &buf), 0);
    int32_t size;
    // The loaded buffer starts with the file size as a 32-bit integer, ahead of the file's own
    // bytes.
    memcpy(&size, buf, 4);
    EXPECT_EQ(size, 1152);
    char tf[120];
    // Field 9 is the 112-byte text, which is returned as a length and fits in tf. A block index
    // past the last gives -34 (ERANGE), and a field number past the last gives -22.
    EXPECT_EQ(stl_tti_field(buf, 0, 9, tf), 112);
    EXPECT_EQ(stl_tti_field(buf, 1, 9, tf), -34);
    EXPECT_EQ(stl_tti_field(buf, 0, 10, tf), -22);
    char g[600];
    EXPECT_STREQ(stl_gsi_field(buf, 15, g), "00001");
    EXPECT_EQ(stl_gsi_field(buf, 30, g), nullptr);
    EXPECT_STREQ(stl_gsi_field_name(3), "Character Code Table number");
    EXPECT_STREQ(stl_tti_field_code(9), "TF");
    free(buf);

    auto longer = f;
    longer.push_back(0);
    write_bytes(d.file("long.stl"), longer);
    auto shorter = f;
    shorter.pop_back();
    write_bytes(d.file("short.stl"), shorter);
    write_bytes(d.file("tiny.stl"), std::vector<uint8_t>(100, ' '));
    EXPECT_EQ(stl_file_load(d.file("long.stl").c_str(), &buf), -22);
    EXPECT_EQ(stl_file_load(d.file("short.stl").c_str(), &buf), -22);
    EXPECT_EQ(stl_file_load(d.file("tiny.stl").c_str(), &buf), -22);
    EXPECT_EQ(stl_file_load(d.path().c_str(), &buf), -21);
    EXPECT_EQ(stl_file_load(d.file("none.stl").c_str(), &buf), -2);
    // buf still held the freed address before these calls, so null here shows that a failing load
    // clears the caller's pointer.
    EXPECT_EQ(buf, nullptr);
    auto t = new_table();
    // The decoder reports a file it cannot load as 1, not as the loader's negative code, and
    // leaves the table empty.
    EXPECT_EQ(subtitles_decoder_stl_text(d.file("long.stl").c_str(), t.get()), 1);
    EXPECT_EQ(t->count, 0);
}

TEST(StlReader, TimesTextAndCodePages) {
    temp_dir d("stl");
    // The outer spaces must be trimmed, and the two 0x8A line breaks in a row must give one new
    // line, not an empty line between the words.
    std::vector<uint8_t> hello = bytes("  Hello");
    hello.push_back(0x8A);
    hello.push_back(0x8A);
    for (uint8_t b : bytes("World  "))
        hello.push_back(b);
    // 0x80 and 0x81 switch italics on and off; the reader turns them into i tags.
    std::vector<uint8_t> italic = {0x80};
    for (uint8_t b : bytes("slanted"))
        italic.push_back(b);
    italic.push_back(0x81);
    // In ISO 6937 the accent byte comes before its letter, so 0xC8 followed by 'u' is one
    // character, ü.
    const std::vector<uint8_t> german = {'G', 'r', 0xC8, 'u', 0xFB, 'e'};          // ISO 6937
    const std::vector<uint8_t> russian = {0xC0, 0xDE, 0xE1, 0xE1, 0xD8, 0xEF};     // ISO 8859-5
    write_bytes(d.file("a.stl"),
                stl_file(0, "10000000",
                         {{{10, 0, 5, 0}, {10, 0, 7, 12}, hello},
                          {{10, 0, 8, 0}, {10, 0, 9, 0}, italic},
                          {{10, 0, 9, 0}, {10, 0, 9, 5}, german},
                          {{10, 0, 10, 0}, {10, 0, 11, 0}, {0x8F, 0x8F}}}));
    write_bytes(d.file("ru.stl"), stl_file(1, "00000000", {{{0, 0, 1, 0}, {0, 0, 2, 0}, russian}}));

    // A value inherited from the shell would shift the times expected below.
    unsetenv("STL_ZERO_BASED_TIMECODE");
    auto t = new_table();
    ASSERT_EQ(subtitles_decoder_stl_text(d.file("a.stl").c_str(), t.get()), 0);
    ASSERT_EQ(t->count, 3); // the block with only filler adds nothing
    EXPECT_DOUBLE_EQ(t->items[0].in, 36005.0);
    // Frames count at 25 per second: 10:00:07:12 is 36007 + 12/25 = 36007.48.
    EXPECT_DOUBLE_EQ(t->items[0].out, 36007.48);
    ASSERT_EQ(t->items[0].lines, 2);
    EXPECT_STREQ(t->items[0].text[0], "Hello");
    EXPECT_STREQ(t->items[0].text[1], "World");
    EXPECT_STREQ(t->items[1].text[0], "<i>slanted</i>");
    EXPECT_STREQ(t->items[2].text[0], "Grüße");

    // With the variable set, the programme start in the header, 10:00:00:00, is taken off the
    // times: 36005 - 36000 = 5.
    setenv("STL_ZERO_BASED_TIMECODE", "1", 1);
    auto z = new_table();
    ASSERT_EQ(subtitles_decoder_stl_text(d.file("a.stl").c_str(), z.get()), 0);
    unsetenv("STL_ZERO_BASED_TIMECODE");
    EXPECT_DOUBLE_EQ(z->items[0].in, 5.0);
    EXPECT_DOUBLE_EQ(z->items[0].out, 7.48);

    auto r = new_table();
    ASSERT_EQ(subtitles_decoder_stl_text(d.file("ru.stl").c_str(), r.get()), 0);
    ASSERT_EQ(r->count, 1);
    EXPECT_STREQ(r->items[0].text[0], "Россия");
}

TEST(AssEvents, LineParsing) {
    auto t = new_table();
    EXPECT_EQ(decode_ass_packet(nullptr, t.get()), -22);
    EXPECT_EQ(decode_ass_packet("Comment: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,x", t.get()),
              -22);
    // A Dialogue line that ends before its text field is not an error; it returns 0 and adds no
    // item.
    EXPECT_EQ(decode_ass_packet("Dialogue: 0,0:00:01.50,0:00:03.00,Default", t.get()), 0);
    EXPECT_EQ(t->count, 0);
    // The text starts after the ninth comma, so the comma in "Hi, there" belongs to it. \N splits
    // lines, and the carriage return ends the event, so "rest" is dropped.
    EXPECT_EQ(decode_ass_packet(
                  "Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Hi, there\\NBye\r\nrest",
                  t.get()),
              0);
    ASSERT_EQ(t->count, 1);
    EXPECT_DOUBLE_EQ(t->items[0].in, 1.5);
    EXPECT_DOUBLE_EQ(t->items[0].out, 3.0);
    ASSERT_EQ(t->items[0].lines, 2);
    EXPECT_STREQ(t->items[0].text[0], "Hi, there");
    EXPECT_STREQ(t->items[0].text[1], "Bye");
    // Six pieces come out of this text, two of them empty. Empty lines are kept and count towards
    // the limit of five, so "f" is lost.
    EXPECT_EQ(decode_ass_packet("Dialogue: 0,0:00:04.00,0:00:05.00,D,,0,0,0,,\\N\\Nc\\Nd\\Ne\\Nf",
                                t.get()),
              0);
    ASSERT_EQ(t->items[1].lines, 5);
    EXPECT_STREQ(t->items[1].text[0], "");
    EXPECT_STREQ(t->items[1].text[4], "e");
}

TEST(AssEvents, TimeParse) {
    // A time without a fraction gives 0, even when the rest is well-formed. The digits after the
    // point are read as a count of hundredths, so ".5" is 0.05 and "0:01:00.5" gives 60.05.
    struct {
        const char *text;
        double seconds;
    } cases[] = {{"0:00:01.50", 1.5},  {"1:02:03.04", 3723.04}, {"0:00:00.00", 0},
                 {"10:00:00", 0},      {"abc", 0},              {"", 0},
                 {"0:01:00.5", 60.05}};
    for (auto &c : cases)
        EXPECT_DOUBLE_EQ(ass_time_parse(c.text), c.seconds) << c.text;
    EXPECT_DOUBLE_EQ(ass_time_parse(nullptr), 0);
}

TEST(SubtitleTable, FindAtBoundary) {
    auto t = new_table();
    subtitle_item *a = subtitle_table_append(t.get());
    a->in = 1.0;
    a->out = 2.0;
    subtitle_item *b = subtitle_table_append(t.get());
    b->in = 2.0;
    b->out = 3.0;
    // 2.0 ends the first item and starts the second; the end is inclusive and the earlier item
    // wins. When nothing matches, the result is -2.
    EXPECT_EQ(subtitle_table_find(t.get(), 2.0), 0);
    EXPECT_EQ(subtitle_table_find(t.get(), 2.5), 1);
    EXPECT_EQ(subtitle_table_find(t.get(), 0.99), -2);
    EXPECT_EQ(subtitle_table_find(t.get(), 3.01), -2);
    // Setting the count to the limit tests the full table without appending that many items.
    t->count = SUBTITLE_TABLE_ITEMS;
    EXPECT_EQ(subtitle_table_append(t.get()), nullptr);
    subtitle_table_release(t.get());
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(t->page, 0);
}

TEST(SubtitlePath, StaysBelowTheDataRoot) {
    char out[4096];
    EXPECT_EQ(subtitle_file_path("/clips/a", ".stl", out, sizeof out), 0);
    EXPECT_STREQ(out, "/Korvane/data/clips/a.stl");
    // Two dots inside a name are allowed; only a whole ".." path component is refused.
    EXPECT_EQ(subtitle_file_path("/clips/a..b", ".srt", out, sizeof out), 0);
    // Name and suffix are checked together, since "/clips/.." with "/x" climbs out only once
    // joined. Carriage returns, line feeds and a name without a leading slash are refused too.
    const char *refused[][2] = {
        {"/../etc/passwd", ""}, {"/clips/..", "/x"},     {"/clips/a", "/../../b"},
        {"/a/../b", ".srt"},    {"/clips/a\nb", ".srt"}, {"/clips/a", ".s\nrt"},
        {"/clips/a", "\r"},     {"clips/a", ".srt"},
    };
    for (auto &r : refused)
        EXPECT_EQ(subtitle_file_path(r[0], r[1], out, sizeof out), -22) << r[0] << r[1];
    // The name and suffix alone take 4091 + 4 = 4095 characters and would just fit with the
    // terminator. The 13 characters of the data root push the path over 4096, giving -36
    // (ENAMETOOLONG).
    std::string huge = "/" + std::string(4090, 'a');
    EXPECT_EQ(subtitle_file_path(huge.c_str(), ".srt", out, sizeof out), -36);
}

// One SRT converted to three other formats; every reader gives one table.
class FfmpegFormats : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir("subs-ffmpeg");
        // The readers keep 127 bytes of a line, so the three "y" must be cut off. The second
        // subtitle has six lines, one more than an item holds.
        std::string line127(127, 'x');
        std::string line130 = line127 + "yyy";
        std::string srt = "1\n00:00:01,500 --> 00:00:03,000\nHi, there\nBye\n\n"
                          "2\n00:00:04,000 --> 00:00:06,250\nL1\nL2\nL3\nL4\nL5\nL6\n\n"
                          "3\n00:00:07,000 --> 00:00:08,120\n" +
                          line130 + "\n\n";
        vorlix_test::write_file(dir_->file("a.srt"), srt);
        const std::string in = dir_->file("a.srt");
        const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
        // The silent audio source never ends by itself, so -t 10 stops it, after the last subtitle
        // has ended at 8.12. In the MP4 the audio is mapped first and the text second.
        ok_ = std::system((ff + "-i " + in + " " + dir_->file("a.ass")).c_str()) == 0 &&
              std::system((ff + "-i " + in + " " + dir_->file("a.vtt")).c_str()) == 0 &&
              std::system((ff + "-f lavfi -i anullsrc=r=48000:cl=mono -i " + in +
                           " -t 10 -map 0:a -map 1:s -c:a aac -c:s mov_text " +
                           dir_->file("a.mp4"))
                              .c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static temp_dir *dir_;
    // Stays false if any conversion fails; the test that needs the converted files checks it
    // first.
    static bool ok_;
};
temp_dir *FfmpegFormats::dir_ = nullptr;
bool FfmpegFormats::ok_ = false;

TEST_F(FfmpegFormats, AllFourGiveTheSameTable) {
    ASSERT_TRUE(ok_) << "ffmpeg could not convert the fixture";
    for (const char *ext : {"srt", "ass", "vtt", "mp4"}) {
        SCOPED_TRACE(ext);
        auto t = new_table();
        ASSERT_EQ(subtitles_decoder_avformat_text(dir_->file(std::string("a.") + ext).c_str(), 0,
                                                  t.get()),
                  0);
        ASSERT_EQ(t->count, 3);
        // The tolerance is just over half a hundredth of a second, the step in which ASS stores
        // times.
        EXPECT_NEAR(t->items[0].in, 1.5, 0.0051);
        EXPECT_NEAR(t->items[0].out, 3.0, 0.0051);
        EXPECT_NEAR(t->items[1].in, 4.0, 0.0051);
        EXPECT_NEAR(t->items[1].out, 6.25, 0.0051);
        EXPECT_NEAR(t->items[2].out, 8.12, 0.0051);
        ASSERT_EQ(t->items[0].lines, 2);
        EXPECT_STREQ(t->items[0].text[0], "Hi, there");
        EXPECT_STREQ(t->items[0].text[1], "Bye");
        ASSERT_EQ(t->items[1].lines, 5);
        EXPECT_STREQ(t->items[1].text[4], "L5");
        EXPECT_EQ(std::string(t->items[2].text[0]), std::string(127, 'x'));
    }
}

TEST_F(FfmpegFormats, NotASubtitleFile) {
    temp_dir d("subs-none");
    // This file is valid for the STL reader, but the libavformat one must reject it.
    write_bytes(d.file("a.stl"), stl_file(0, "00000000", {{{0, 0, 1, 0}, {0, 0, 2, 0}, bytes("Hi")}}));
    auto t = new_table();
    EXPECT_LT(subtitles_decoder_avformat_text(d.file("a.stl").c_str(), 0, t.get()), 0);
    EXPECT_EQ(subtitles_decoder_avformat_text(d.file("missing.srt").c_str(), 0, t.get()) < 0, true);
    // A playlist is never followed.
    vorlix_test::write_file(d.file("list.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" +
                                                     dir_->file("a.srt") + "\n#EXT-X-ENDLIST\n");
    // The header line marks this as an ffmpeg concat list despite the .txt name. Both lists point
    // at an SRT that reads well on its own, so following either would put items in the table.
    vorlix_test::write_file(d.file("list.txt"), "ffconcat version 1.0\nfile '" +
                                                    dir_->file("a.srt") + "'\n");
    EXPECT_LT(subtitles_decoder_avformat_text(d.file("list.m3u8").c_str(), 0, t.get()), 0);
    EXPECT_LT(subtitles_decoder_avformat_text(d.file("list.txt").c_str(), 0, t.get()), 0);
    EXPECT_EQ(t->count, 0);
}

} // namespace
