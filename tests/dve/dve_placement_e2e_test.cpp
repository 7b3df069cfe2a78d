// Fixed rectangles set over XML-RPC: placement, fallbacks, clipping,
// interlaced lowering, the audio, and the one-file state.
#include <sys/stat.h>

#include "tests/dve/dve_e2e_util.h"

using namespace dve_test;

namespace {

// One row of the table: a SetStat request and the picture it must give. src and dst are x, y,
// width and height exactly as sent, so they may be zero, negative or huge; the rectangle after
// them is what remains once fallbacks, line lowering and clipping have been applied.
struct placement_case {
    const char *name;
    int src[4];
    int dst[4];
    // Drawn rectangle [x0, x1) x [y0, y1); x1 == x0: nothing drawn.
    int x0, y0, x1, y1;
    // How the drawn pixels relate to the source.
    enum { half, crop_1_1, opaque } kind;
    int crop_x, crop_y; // crop_1_1: source pixel of drawn (x0, y0)
};

// Y and Cb of a 2:1 reduction of the coded picture: taps 2i and 2i + 1.
uint64_t halved(int i, int j) {
    // Each output pixel is the mean of two neighbouring source pixels in each direction. Column 3
    // takes source columns 6 and 7, kBase + 96 and kBase + 112, giving kBase + 104 = kBase + 32 *
    // 3 + 8. On a 1920-wide frame the largest Y is 4096 + 32 * 959 + 8 = 34792, so it does not
    // carry into the Cb word.
    return 0xFFFFull << 48 | 0x8000ull << 32 | uint64_t(kBase + 32 * j + 8) << 16 |
           uint64_t(kBase + 32 * i + 8);
}

std::vector<placement_case> cases_for(int W, int H, bool interlaced) {
    const int hw = W / 2, hh = H / 2;
    // A source of all zeros means the whole frame. In the second row src_y is 0, so the given
    // source size is ignored and the picture comes out halved instead of cropped 1:1. With x =
    // -100 and width 400, columns 0 to 299 remain. The huge row would have its right edge at
    // 4294966000, beyond a 32-bit int.
    std::vector<placement_case> c = {
        {"whole source into the lower right quarter", {0, 0, 0, 0}, {hw, hh, hw, hh}, hw, hh, W,
         H, placement_case::half, 0, 0},
        {"src_y 0 falls back to the whole frame", {0, 0, hw, hh}, {0, 0, hw, hh}, 0, 0, hw, hh,
         placement_case::half, 0, 0},
        {"left clip squeezes the whole source", {0, 0, 0, 0}, {-100, 0, 400, 300}, 0, 0, 300,
         300, placement_case::opaque, 0, 0},
        {"wholly above draws nothing", {0, 0, 0, 0}, {0, -400, 400, 300}, 0, 0, 0, 0,
         placement_case::opaque, 0, 0},
        {"right of the frame draws nothing", {0, 0, 0, 0}, {W + 80, 0, 400, 300}, 0, 0, 0, 0,
         placement_case::opaque, 0, 0},
        {"negative width draws nothing", {0, 0, 0, 0}, {10, 10, -5, 100}, 0, 0, 0, 0,
         placement_case::opaque, 0, 0},
        {"huge values do not overflow", {0, 0, 0, 0}, {2147483000, 0, 2147483000, 100}, 0, 0,
         0, 0, placement_case::opaque, 0, 0},
        {"clipped at the bottom right", {0, 0, 0, 0}, {W - 50, H - 40, 400, 300}, W - 50, H - 40,
         W, H, placement_case::opaque, 0, 0},
    };
    if (interlaced) {
        c.push_back({"odd src_y lowered to 0 falls back", {1, 1, hw, hh}, {0, 0, hw, hh}, 0, 0,
                     hw, hh, placement_case::half, 0, 0});
        // Only the start line is lowered, from 11 to 10; the height stays 100, so the rectangle
        // ends at 110.
        c.push_back({"odd dst_y lowered to an even line", {0, 0, 0, 0}, {10, 11, 100, 100}, 10,
                     10, 110, 110, placement_case::opaque, 0, 0});
        // x keeps its odd value 3, since only lines belong to fields. Equal source and destination
        // sizes give a 1:1 copy.
        c.push_back({"crop at an even line", {3, 2, 100, 60}, {0, 0, 100, 60}, 0, 0, 100, 60,
                     placement_case::crop_1_1, 3, 2});
    } else {
        // In a progressive frame src_y 1 is kept, so the source rectangle is honoured and drawn
        // pixel (0, 0) shows source pixel (1, 1).
        c.push_back({"crop at (1, 1)", {1, 1, hw, hh}, {0, 0, hw, hh}, 0, 0, hw, hh,
                     placement_case::crop_1_1, 1, 1});
        c.push_back({"odd dst_y kept", {0, 0, 0, 0}, {10, 11, 100, 100}, 10, 11, 110, 111,
                     placement_case::opaque, 0, 0});
        // With x = 1 and width -1 the source spans W - 1 - 1 = W - 2 columns, 1918 at 1920. The
        // destination has the same size, so the copy is 1:1.
        c.push_back({"negative sizes count from the far edges", {1, 1, -1, -1}, {0, 0, W - 2, H - 2},
                     0, 0, W - 2, H - 2, placement_case::crop_1_1, 1, 1});
    }
    return c;
}

// On entry *amend must equal the DVE's current change count; it comes back raised by one for each
// accepted row. A failed ASSERT leaves only this function, so the calling test goes on with the
// count reached so far.
void run_table(dve_scenario &s, int64_t *amend) {
    const int W = s.m.width(), H = s.m.height();
    rpc_client c(s.port, 10s);
    for (const placement_case &k : cases_for(W, H, s.m.interlaced() != 0)) {
        SCOPED_TRACE(k.name);
        rpc_result r = c.call("VorlixDVE.SetStat", "(iiiiiiiii)", k.src[0], k.src[1], k.src[2],
                              k.src[3], k.dst[0], k.dst[1], k.dst[2], k.dst[3], 0);
        ASSERT_TRUE(r.ok) << r.fault_string;
        ++*amend;
        EXPECT_EQ(r.member_int("amend"), int(*amend));
        // The reply echoes the request, not the clipped result: the left clip row gets -100 back.
        EXPECT_EQ(r.member_int("dst_x"), k.dst[0]);
        EXPECT_EQ(r.member_int("mode_width"), W);
        EXPECT_EQ(r.member_int("mode_height"), H);
        // Turns frame coordinates into coordinates within the drawn rectangle before comparing.
        // Rows of kind opaque scale by other ratios, so only their alpha is checked.
        const auto in = [&](int x, int y, uint64_t w) {
            switch (k.kind) {
            case placement_case::half:
                return w == halved(x - k.x0, y - k.y0);
            case placement_case::crop_1_1:
                return w == coded(x - k.x0 + k.crop_x, y - k.y0 + k.crop_y);
            default:
                return (w >> 48) == 0xFFFF;
            }
        };
        // Frames made before the new rectangle took effect may still arrive, so a mismatch only
        // means trying the next frame until the timeout.
        EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &why) {
            if (!rect_only(f, k.x0, k.y0, k.x1, k.y1, in, why))
                return false;
            // Fixed rectangles carry the source's whole audio block.
            for (size_t i = 0; i < f.audio.size(); i++)
                if (f.audio[i] != source_sample(int(i))) {
                    why = "audio sample " + std::to_string(i);
                    return false;
                }
            return true;
        })) << s.why;
    }
}

std::string file_bytes(const std::string &p) {
    return read_file(p);
}

} // namespace

// Interlaced 720x576 with a state file: the table, the state file's bytes,
// the decoding fault, and a restart that reports the saved record.
TEST(DvePlacement, InterlacedPalWithStateFile) {
    dve_scenario s(matrix_options().with_mode("pal").with_pool(10));
    const std::string state = s.m.dir().file("dve.state");
    ASSERT_TRUE(s.start({"--state-save=" + state})) << s.log();
    EXPECT_TRUE(s.logged("state_load: open(" + state + ") failed, r=-2"));
    rpc_client c(s.port, 10s);
    {
        rpc_result r = c.call("VorlixDVE.GetStat", "()");
        ASSERT_TRUE(r.ok) << r.fault_string;
        EXPECT_EQ(r.member_int("amend"), 0);
        EXPECT_EQ(r.member_int("mode_width"), 720);
        EXPECT_EQ(r.member_int("mode_height"), 576);
    }
    // All rectangles zero: the whole source is refused (no destination).
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        // The empty rectangle makes every pixel count as outside, so the null predicate is never
        // called.
        return rect_only(f, 0, 0, 0, 0, nullptr, why);
    })) << s.why;

    rpc_result r = c.call("VorlixDVE.SetStat", "(iiiiiiiii)", 0, 0, 0, 0, 100, 50, 960, 540, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.member_int("amend"), 1);
    EXPECT_EQ(r.member_int("dst_width"), 960);
    EXPECT_EQ(r.member_int("force_progressive"), 1);
    // 48 bytes are the 8-byte amend and ten 4-byte integers. The file is polled because the save
    // may finish after the reply.
    ASSERT_TRUE(wait_until([&] { return file_bytes(state).size() == 48; }, 5s));
    {
        const std::string b = file_bytes(state);
        int64_t amend;
        int32_t v[10];
        memcpy(&amend, b.data(), 8);
        memcpy(v, b.data() + 8, 40);
        EXPECT_EQ(amend, 1);
        EXPECT_EQ(v[4], 100);
        EXPECT_EQ(v[5], 50);
        EXPECT_EQ(v[8], 1);
        EXPECT_EQ(v[9], 0);
    }
    // Eight integers: the decoding fault, nothing changes.
    rpc_result bad = c.call("VorlixDVE.SetStat", "(iiiiiiii)", 1, 2, 3, 4, 5, 6, 7, 8);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.fault_code, 0);
    EXPECT_TRUE(s.logged("ctl_method_SetStat:"));
    // A refused call must not raise the count, or every amend check in run_table would be off by
    // one.
    EXPECT_EQ(c.call("VorlixDVE.GetStat", "()").member_int("amend"), 1);

    // Starts at 1 because one SetStat has already been accepted above.
    int64_t amend = 1;
    run_table(s, &amend);

    // A restart reports the record and writes nothing until the next SetStat.
    const auto saved_amend = [&] {
        const std::string b = file_bytes(state);
        // Stays -1 while the file is absent or has another size, so the polls below cannot match
        // on it.
        int64_t a = -1;
        if (b.size() == 48)
            memcpy(&a, b.data(), 8);
        return a;
    };
    // The last save must have landed before the inode and bytes are recorded; a late one would
    // look like a write made by the restart.
    ASSERT_TRUE(wait_until([&] { return saved_amend() == amend; }, 10s));
    struct stat before {};
    ASSERT_EQ(stat(state.c_str(), &before), 0);
    const std::string saved = file_bytes(state);
    ASSERT_TRUE(s.restart_dve()) << s.log() << s.dve->output();
    rpc_client c2(s.port, 10s);
    rpc_result g = c2.call("VorlixDVE.GetStat", "()");
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.member_int("amend"), int(amend));
    EXPECT_TRUE(s.logged("state_load: state_load loaded 48 bytes"));
    // Gives an unwanted save time to show up before the file is compared.
    ASSERT_TRUE(s.m.wait_ticks(6));
    struct stat after {};
    ASSERT_EQ(stat(state.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // a save would have renamed a new file in
    EXPECT_EQ(file_bytes(state), saved);
    ASSERT_TRUE(c2.call("VorlixDVE.SetStat", "(iiiiiiiii)", 0, 0, 0, 0, 0, 0, 10, 10, 0).ok);
    // Counting goes on from the loaded record instead of starting again at 1.
    ASSERT_TRUE(wait_until([&] { return saved_amend() == amend + 1; }, 10s));
    EXPECT_EQ(s.dve->stop(10s), 0);
    EXPECT_TRUE(s.logged("Bye!"));
}

// Progressive 1920x1080 without a state file.
TEST(DvePlacement, Progressive1080WithoutStateFile) {
    dve_scenario s(matrix_options().with_mode("1080p25").with_pool(8));
    ASSERT_TRUE(s.start({})) << s.log();
    rpc_client c(s.port, 10s);
    rpc_result g = c.call("VorlixDVE.GetStat", "()");
    ASSERT_TRUE(g.ok);
    for (const char *m : {"amend", "src_x", "src_y", "src_width", "src_height", "dst_x", "dst_y",
                          "dst_width", "dst_height", "force_progressive"})
        EXPECT_EQ(g.member_int(m), 0) << m;
    EXPECT_EQ(g.member_int("mode_width"), 1920);
    EXPECT_EQ(g.member_int("mode_height"), 1080);
    EXPECT_TRUE(s.logged("state_load: open() failed, r=-2"));
    // No SetStat has been sent yet in this test, so the count starts at 0.
    int64_t amend = 0;
    run_table(s, &amend);
    // Changes without a file: each save attempt logs the failure.
    EXPECT_TRUE(s.logged("state_save: open() failed, r=-2"));
    EXPECT_EQ(s.dve->stop(10s), 0);
}

TEST(DveProgram, HelpAndBadOptionsEndWithMinusOne) {
    temp_dir d;
    struct {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"-h"}, "--flash-remote"},
        {{"--no-such-option"}, "ERROR: Incorrect argument! [--no-such-option]"},
    };
    for (auto &k : cases) {
        process p(DVE_BIN, k.args, {}, d.file("out"));
        ASSERT_TRUE(p.start());
        // An exit status keeps only its low 8 bits, so -1 is seen as 255.
        EXPECT_EQ(p.wait_exit(10s), 255);
        EXPECT_GE(p.count(k.text), 1) << p.output();
        // The option list is expected in both cases, after the error text as well as for -h.
        EXPECT_GE(p.count("--oxtel-port"), 1);
    }
}
