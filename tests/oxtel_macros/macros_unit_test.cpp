// Macro files and the loader's timing.
#include "elements/oxtel_macros/macros.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/runtime/logger.h"
#include "tests/support/proc/test_support.h"

namespace {

// The caller owns the text and frees it. A null text becomes "", so r is needed to tell why
// nothing came.
std::string current(macros_loader *l, int *r) {
    char *t = nullptr;
    *r = macros_get_current(l, &t);
    std::string s = t ? t : "";
    free(t);
    return s;
}

TEST(Macros, FileFormat) {
    vorlix_test::temp_dir dir("macros");
    // Three of the six lines count: the '@' and '+' forms, with a CR before the newline dropped,
    // and the last one. The '#' line, "+5" without a text and "plain" are skipped. Only the first
    // ':' ends the frame number, so "a:b:" stays whole.
    vorlix_test::write_file(dir.file("0005"), "@5:S00:\n+5:S00:\r\n#5:S00:\n+5\nplain\n+7:a:b:\n");
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "+" + std::to_string(i) + ":C" + std::to_string(i) + ":\n";
    vorlix_test::write_file(dir.file("0258"), many);
    struct {
        int id;
        int count;
    } cases[] = {{5, 3}, {0x258, 512}, {0x77, -2}};
    // The file name is the id in four hex digits, so 0x258 reads "0258". Its 600 entries are cut
    // to 512, and a missing file gives -2.
    for (auto &c : cases) {
        macro_sequence *s = nullptr;
        ASSERT_EQ(macros_sequence_create(&s), 0);
        EXPECT_EQ(macros_sequence_load(s, dir.path().c_str(), c.id), c.count) << c.id;
        if (c.id == 5) {
            EXPECT_EQ(s->entries[0]->frame, 5);
            EXPECT_STREQ(s->entries[0]->text, "S00:");
            EXPECT_STREQ(s->entries[1]->text, "S00:");
            EXPECT_EQ(s->entries[2]->frame, 7);
            EXPECT_STREQ(s->entries[2]->text, "a:b:");
        }
        if (c.id == 0x258) {
            EXPECT_STREQ(s->entries[511]->text, "C511:");
        }
        EXPECT_EQ(macros_sequence_free(&s), 0);
        EXPECT_EQ(s, nullptr);
    }
}

TEST(Macros, TimingAndReplacement) {
    vorlix_test::temp_dir dir("macros");
    vorlix_test::write_file(dir.file("00AB"), "+0:A0:\n+2:A2:\n+2:A2b:\n");
    vorlix_test::write_file(dir.file("00AC"), "+0:B0:\n");
    macros_loader *l = nullptr;
    ASSERT_EQ(macros_create(&l, dir.path().c_str()), 0);
    int r;
    EXPECT_EQ(current(l, &r), "");
    // -17 means no macro is running; -11 below means one is running but has nothing for this
    // frame.
    EXPECT_EQ(r, -17);
    macros_trigger(l, 0xAB);
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            pthread_mutex_lock(&l->mutex);
            bool loaded = l->current != nullptr;
            pthread_mutex_unlock(&l->mutex);
            return loaded;
        },
        std::chrono::seconds(5)));
    struct {
        const char *text;
        int r;
    } frames[] = {{"A0", 0}, {"", -11}, {"A2:", 0}, {"", -11}, {"", -17}};
    frames[0].text = "A0:";
    // Each call moves the macro on by one frame: A0 at frame 0, nothing at 1, A2 at 2. A2b shares
    // frame 2 and never comes out.
    for (auto &f : frames) {
        EXPECT_EQ(current(l, &r), f.text);
        EXPECT_EQ(r, f.r);
    }
    // A trigger replaces a running macro at once; a missing file keeps it.
    macros_trigger(l, 0xAB);
    ASSERT_TRUE(vorlix_test::wait_until([&] { return l->current != nullptr; }, std::chrono::seconds(5)));
    EXPECT_EQ(current(l, &r), "A0:");
    macros_trigger(l, 0xAC);
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            pthread_mutex_lock(&l->mutex);
            // The id is compared because current is already set by the macro being replaced.
            bool b = l->current && l->current->macro_id == 0xAC;
            pthread_mutex_unlock(&l->mutex);
            return b;
        },
        std::chrono::seconds(5)));
    macros_trigger(l, 0x99);
    EXPECT_EQ(current(l, &r), "B0:");
    EXPECT_EQ(macros_destroy(&l), 0);
    EXPECT_EQ(l, nullptr);
}

} // namespace
