// VorlixMulti end to end: its methods and their clamps, the state file, the
// mosaic read back from --PRV, player states from the stand-in playout
// server on the pollers' fixed ports, and stop signals.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "common/picture/cuda_pix_conv.h"
#include "common/tiles/frame_tiles.h"
#include "elements/multi/multi.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/element_run.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/playout/playout_server.h"
#include "tests/support/proc/rpc_values.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

namespace {

// W and H must match the pal picture that multi_run's matrix is started with, because every
// expected position in the tests is derived from them. PRV is both the --PRV argument of the
// multiviewer and the matrix input the tests read its mosaic back from.
constexpr int W = 720, H = 576, PRV = 30;
// Three opaque fills that differ from each other, so a single pixel read from the mosaic tells
// which input a window shows.
constexpr uint64_t C1 = 0xFFFF800080002000ull, C2 = 0xFFFF600090009000ull,
                   C3 = 0xFFFF9000700A5000ull;

struct multi_run : element_run {
    // The reference binds to the unique_ptr in the base, which is constructed first, and not to
    // the process it holds. After a restart it therefore still names whatever process proc owns at
    // that moment.
    std::unique_ptr<process> &multi = proc; // the multiviewer's process under its own name

    multi_run()
        : element_run(VORLIX_MULTI_BIN, "VorlixMulti.log", "multi.out", "mv_state",
                      matrix_options().with_mode("pal").with_pool(40),
                      {"--PRV=" + std::to_string(PRV)}) {}
    // Needed after every start(), since the methods answer only some time after the process is
    // launched. GetStat suits polling because it leaves the record alone: amend is still 0 after
    // it.
    bool ready() {
        return wait_until([&] { return rpc->call("VorlixMulti.GetStat", "()").ok; }, 30s);
    }
    // The result is the number of the published frame, which the reference test later hands to
    // refcount().
    int publish(int input, uint64_t word, const std::vector<int16_t> &audio = {},
                std::vector<std::pair<int, std::string>> meta = {}) {
        return m.publish_fill(input, word, audio, meta);
    }
    // The predicate sees one whole frame copy at a time. Conditions that must hold together belong
    // in one predicate, as two waits could be met by two different mosaics.
    std::optional<matrix_frame_copy> mosaic_when(const std::function<bool(const matrix_frame_copy &)> &pred,
                                                 std::chrono::milliseconds timeout = 15s) {
        return m.wait_input(PRV, pred, timeout);
    }
};

// One window as SetInputs takes it. The members stand in the order of the "(isiiiiii)" tuple and
// are filled by position in braces, so a member moved here has to move in the tuples and
// initialisers too.
struct win {
    // Negative numbers are matrix inputs and positive ones matrix outputs: -1 shows input 1, 5
    // shows output 5. 63 is accepted, while 64 and -64 are both stored as 0.
    int src = 0;
    std::string umd;
    int bars[4] = {0, 0, 0, 0};
    // 1 asks for the timecode box, 3 for the timecode and the object name together. 4 is the
    // highest value kept; 5 and -1 become 0.
    int osd = 0;
    // Port of the playout server whose player state the window shows, 0 for none. It is stored as
    // given, so 1234 is kept and leads to an "OFFLINE" caption instead of a refusal.
    int korvaneio = 0;
};

// Sends as many tuples as there are windows without checking for 16, which lets the tests send 15
// or 17 on purpose.
rpc_result set_inputs(rpc_client &rpc, int c, const std::vector<win> &wins, int aud) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *a = xmlrpc_array_new(&env);
    for (const win &w : wins) {
        xmlrpc_value *v = xmlrpc_build_value(&env, "(isiiiiii)", w.src, w.umd.c_str(), w.bars[0],
                                             w.bars[1], w.bars[2], w.bars[3], w.osd, w.korvaneio);
        xmlrpc_array_append_item(&env, a, v);
        // The array takes its own reference when the item is appended, so this one has to be
        // dropped or each window would leak.
        xmlrpc_DECREF(v);
    }
    rpc_result r = rpc.call("VorlixMulti.SetInputs", "(iAi)", c, a, aud);
    xmlrpc_DECREF(a);
    xmlrpc_env_clean(&env);
    return r;
}

// Turns a colour written as 0xAARRGGBB into the 64-bit word that pixel_yuva() returns. Pixels are
// compared for equality, so expected colours have to go through the same conversion, rounding
// included.
uint64_t yuva(uint32_t c) {
    return pix_conv_bgra_to_yuva(c);
}

// Sizes of the boxes the multiviewer renders, from the same requests.
struct boxes {
    // Both pointers are owned and released by the destructor, so a boxes object is passed by
    // reference; a copy would release them twice.
    text_renderer *tr = nullptr;
    matrix_segment *seg = nullptr;
    boxes() {
        text_renderer_init();
        text_renderer_create(&tr);
        // This is a private, zeroed segment and not the running matrix's. Only the picture size
        // and format are filled in, which is enough to request a bitmap and learn its size.
        seg = static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment)));
        seg->width = W;
        seg->height = H;
        seg->pixel_format = 1;
    }
    ~boxes() {
        text_renderer_destroy(&tr);
        free(seg);
    }
    // A negative index, or one the renderer has no bitmap for, gives 0 x 0 instead of a null
    // dereference.
    std::pair<int, int> size_of_index(int idx) {
        const text_renderer_bitmap *b = idx >= 0 ? text_renderer_get(tr, idx) : nullptr;
        return b ? std::make_pair(b->width, b->height) : std::make_pair(0, 0);
    }
    // The frame pointers are all null because only the returned bitmap index matters here; it is
    // looked up for its width and height.
    std::pair<int, int> label(const std::string &text) {
        void *frames[MATRIX_FRAMES_MAX] = {};
        frame_tiles t{seg, frames, tr};
        return size_of_index(frame_draw_label_on(&t, 0, 0, 0, text.c_str(), 0));
    }
    // The font, weight, margins and colours have to stay equal to those of the multiviewer's own
    // request. A difference here could change the bitmap size and make box_at look for edges in
    // the wrong place.
    std::pair<int, int> outlined(const std::string &text, int size) {
        void *frames[MATRIX_FRAMES_MAX] = {};
        frame_tiles t{seg, frames, tr};
        auto f = std::make_unique<text_renderer_font>();
        strcpy(f->name, "Tahoma");
        f->size = size;
        f->weight = 10;
        return size_of_index(frame_draw_text_outlined_on(&t, 0, f.get(), 0, 0, text.c_str(), 15, 5,
                                                          0xFFFFFFFF, 0xFF000000, 0xFF000000, 2, 0));
    }
};

// A caption centred on x with its bottom 8 pixels above y: outline corners
// in the caption colour.
::testing::AssertionResult label_at(boxes &b, const matrix_frame_copy &f, const std::string &text,
                                    int x, int y) {
    auto [bw, bh] = b.label(text);
    // For a bitmap of 101 x 30 centred on x = 180 with y = 288, x0 is 180 - 50 = 130 and y0 is 288
    // - 30 - 8 = 250. Its last row is 279, which leaves the 8 rows 280 to 287 free.
    const int x0 = x - bw / 2, y0 = y - bh - 8;
    const uint64_t fg = yuva(0xFFECEBEDu);
    // Corners that fall outside the picture are skipped, so a caption wider than its window's
    // share of the screen can still be checked by the corners that remain.
    for (int cx : {x0, x0 + bw - 1})
        for (int cy : {y0, y0 + bh - 1})
            if (cx >= 0 && cx < W && cy >= 0 && cy < H && f.pixel_yuva(cx, cy) != fg)
                return ::testing::AssertionFailure() << text << ": no outline at " << cx << "," << cy;
    // The columns directly beside the box must not have the outline colour at mid-height. A box
    // shifted sideways by one pixel would put its outline there.
    if ((x0 + bw < W && f.pixel_yuva(x0 + bw, y0 + bh / 2) == fg) ||
        (x0 > 0 && f.pixel_yuva(x0 - 1, y0 + bh / 2) == fg))
        return ::testing::AssertionFailure() << text << ": the box is wider than its bitmap";
    return ::testing::AssertionSuccess();
}

// An opaque black box centred on x with its top at y, with something else
// just outside its left and right edges.
::testing::AssertionResult box_at(boxes &b, const matrix_frame_copy &f, const std::string &text,
                                  int size, int x, int y) {
    auto [bw, bh] = b.outlined(text, size);
    const int x0 = x - bw / 2;
    const uint64_t black = yuva(0xFF000000u);
    // Unlike in label_at, corners outside the picture are pulled back to its edge. A 400 pixel
    // wide box centred on 180 starts at -20, so column 0 is tested, and the check of the left
    // neighbour below is left out.
    for (int cx : {std::max(x0, 0), std::min(x0 + bw - 1, W - 1)})
        for (int cy : {std::max(y, 0), std::min(y + bh - 1, H - 1)})
            if (f.pixel_yuva(cx, cy) != black)
                return ::testing::AssertionFailure() << text << ": no box at " << cx << "," << cy;
    // Together with the corners this pins the width of the box, and that is how the tests tell one
    // caption from another: the letters themselves are never compared.
    if ((x0 > 0 && f.pixel_yuva(x0 - 1, y + bh / 2) == black) ||
        (x0 + bw < W && f.pixel_yuva(x0 + bw, y + bh / 2) == black))
        return ::testing::AssertionFailure() << text << ": the box is wider than its bitmap";
    return ::testing::AssertionSuccess();
}

} // namespace

// The steps build on each other within one record: preset 3 is made current first, and calls with
// a preset number out of range later rely on it. The amend counter shows whether a call changed
// anything.
TEST(MultiMethods, PresetsLayoutsClampsAndTheStateFile) {
    multi_run r;
    ASSERT_TRUE(r.m.start());
    r.start();
    ASSERT_TRUE(r.ready()) << r.multi->output();
    rpc_client &rpc = *r.rpc;

    rpc_result s = rpc.call("VorlixMulti.GetStat", "()");
    EXPECT_EQ(member_int(s.value, "amend"), 0);
    EXPECT_EQ(member_int(s.value, "curr"), 0);

    // SetCurr: 16 refused without a change; 3 accepted.
    EXPECT_EQ(rpc.call("VorlixMulti.SetCurr", "(i)", 16).as_int(), -22);
    // The refused call leaves amend at 0 and the accepted one raises it to 1, which is the value
    // the GetPreset calls below expect.
    EXPECT_EQ(member_int(rpc.call("VorlixMulti.GetStat", "()").value, "amend"), 0);
    EXPECT_EQ(rpc.call("VorlixMulti.SetCurr", "(i)", 3).as_int(), 0);
    // -1 and 16 lie just outside the presets 0 to 15, and both select the current preset instead
    // of failing.
    for (int p : {-1, 16}) {
        rpc_result g = rpc.call("VorlixMulti.GetPreset", "(i)", p);
        ASSERT_TRUE(g.ok) << g.fault_string;
        EXPECT_EQ(member_int(g.value, "preset"), 3) << p;
        EXPECT_EQ(member_int(g.value, "curr"), 3);
        EXPECT_EQ(member_int(g.value, "amend"), 1);
    }

    // The nine layouts, numerators and denominators as written.
    {
        rpc_result g = rpc.call("VorlixMulti.GetPreset", "(i)", 0);
        xmlrpc_value *layouts = member(g.value, "layouts");
        ASSERT_EQ(size_of(layouts), 9);
        const int counts[9] = {1, 4, 9, 6, 16, 13, 10, 7, 8};
        for (int l = 0; l < 9; l++)
            EXPECT_EQ(size_of(item(layouts, l)), counts[l]) << l;
        // Reads one member of window i in layout l. Fractions are compared as stored, not as
        // values: 0/4 and 0/1 are the same position, but each layout must return its own
        // denominator.
        auto rect = [&](int l, int i, const char *m) { return member_int(item(item(layouts, l), i), m); };
        EXPECT_EQ(rect(4, 0, "x_den"), 4); // 0/4
        EXPECT_EQ(rect(2, 0, "x_den"), 1); // 0/1
        EXPECT_EQ(rect(2, 1, "x_num"), 1);
        EXPECT_EQ(rect(2, 1, "x_den"), 3);
        // The large window of layout 8 is 3/4 of the picture wide, which is 540 of 720 pixels.
        EXPECT_EQ(rect(8, 0, "w_num"), 3);
        EXPECT_EQ(rect(8, 0, "w_den"), 4);
        EXPECT_EQ(rect(5, 12, "y_num"), 3);
        EXPECT_EQ(rect(3, 0, "h_num"), 2);
        EXPECT_EQ(rect(3, 0, "h_den"), 3);
        EXPECT_EQ(size_of(member(g.value, "inputs")), 16);
    }

    // SetInputs with 15 and 17 windows: -14, but aud taken and amend raised.
    std::vector<win> wins(16);
    // Each window gets its own source and label, so a window that should have been left alone can
    // be recognised later: window 3 holds -4 and "w3".
    for (int i = 0; i < 16; i++)
        wins[i] = win{-(i + 1), "w" + std::to_string(i), {0, 0, 0, 0}, 0, 0};
    for (int n : {15, 17}) {
        // The audio window sent differs per round, 22 for 15 windows and 24 for 17, so each round
        // proves that its own call stored it although the windows were refused.
        std::vector<win> w(n, win{});
        const int before = member_int(rpc.call("VorlixMulti.GetStat", "()").value, "amend");
        EXPECT_EQ(set_inputs(rpc, 3, w, 7 + n).as_int(), -14) << n;
        rpc_result g = rpc.call("VorlixMulti.GetPreset", "(i)", 3);
        EXPECT_EQ(member_int(g.value, "aud"), 7 + n);
        EXPECT_EQ(member_int(g.value, "amend"), before + 1);
        EXPECT_EQ(member_string(item(member(g.value, "inputs"), 0), "umd"), "");
    }
    EXPECT_TRUE(r.multi->wait_for("maps cnt != 16", 2s, 2));

    // 16 windows: every clamp; a wrongly typed item keeps its window.
    ASSERT_EQ(set_inputs(rpc, 3, wins, 2).as_int(), 0);
    // Values out of range become 0, not the nearest limit: source 64, bar 17 and osd 5 all read
    // back as 0, while the valid values beside them are kept.
    wins[0] = win{64, "clamped", {1, 2, 17, 3}, 5, 1234};
    wins[1] = win{-64, "neg", {-1, 16, 0, 0}, -1, 8093};
    wins[2] = win{63, "", {0, 0, 0, 0}, 4, 0};
    {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_value *a = xmlrpc_array_new(&env);
        for (int i = 0; i < 16; i++) {
            const win &w = wins[i];
            // The array is built by hand because set_inputs can only send a number as the source.
            // Item 3 sends a string there. The call still returns 0, the other fifteen windows are
            // stored and window 3 keeps what the call before gave it.
            xmlrpc_value *v = i == 3 ? xmlrpc_build_value(&env, "(ssiiiiii)", "x", "bad", 0, 0, 0, 0, 0, 0)
                                     : xmlrpc_build_value(&env, "(isiiiiii)", w.src, w.umd.c_str(),
                                                          w.bars[0], w.bars[1], w.bars[2], w.bars[3],
                                                          w.osd, w.korvaneio);
            xmlrpc_array_append_item(&env, a, v);
            xmlrpc_DECREF(v);
        }
        EXPECT_EQ(rpc.call("VorlixMulti.SetInputs", "(iAi)", 3, a, 2).as_int(), 0);
        xmlrpc_DECREF(a);
        xmlrpc_env_clean(&env);
    }
    {
        rpc_result g = rpc.call("VorlixMulti.GetPreset", "(i)", -1);
        xmlrpc_value *in = member(g.value, "inputs");
        xmlrpc_value *w0 = item(in, 0), *w1 = item(in, 1), *w2 = item(in, 2), *w3 = item(in, 3);
        EXPECT_EQ(member_int(w0, "matrix_output"), 0);
        EXPECT_EQ(member_string(w0, "umd"), "clamped");
        EXPECT_EQ(member_int(w0, "bar0"), 1);
        EXPECT_EQ(member_int(w0, "bar1"), 2);
        EXPECT_EQ(member_int(w0, "bar2"), 0);
        EXPECT_EQ(member_int(w0, "bar3"), 3);
        EXPECT_EQ(member_int(w0, "osd"), 0);
        EXPECT_EQ(member_int(w0, "korvaneio"), 1234);
        EXPECT_EQ(member_int(w1, "matrix_output"), 0);
        EXPECT_EQ(member_int(w1, "bar0"), 0);
        EXPECT_EQ(member_int(w1, "bar1"), 16);
        EXPECT_EQ(member_int(w1, "osd"), 0);
        EXPECT_EQ(member_int(w2, "matrix_output"), 63);
        EXPECT_EQ(member_int(w2, "osd"), 4);
        EXPECT_EQ(member_int(w3, "matrix_output"), -4); // unchanged
        EXPECT_EQ(member_string(w3, "umd"), "w3");
        EXPECT_EQ(member_int(g.value, "aud"), 2);
    }

    // SetLayout: 9 and -1 refused; preset 20 means the current one.
    EXPECT_EQ(rpc.call("VorlixMulti.SetLayout", "(ii)", 0, 9).as_int(), -22);
    EXPECT_EQ(rpc.call("VorlixMulti.SetLayout", "(ii)", 0, -1).as_int(), -22);
    // The layout must land in preset 3, the current one. Reading preset 0 as well shows that 20
    // was not turned into 0.
    EXPECT_EQ(rpc.call("VorlixMulti.SetLayout", "(ii)", 20, 8).as_int(), 0);
    EXPECT_EQ(member_int(rpc.call("VorlixMulti.GetPreset", "(i)", 3).value, "window_layout_idx"), 8);
    EXPECT_EQ(member_int(rpc.call("VorlixMulti.GetPreset", "(i)", 0).value, "window_layout_idx"), 0);

    // Labels: 5,000 characters keep 4,095; a character across the cut is left out.
    {
        std::vector<win> w = wins;
        w[3] = win{1, std::string(5000, 'u'), {0, 0, 0, 0}, 0, 0};
        // 4,094 letters, a two-byte character and a "z" make 4,097 bytes. Cutting at 4,095 would
        // keep half of the two-byte character, so the label has to end before it, at 4,094.
        w[4] = win{1, std::string(4094, 'v') + "\xC3\xA9z", {0, 0, 0, 0}, 0, 0};
        EXPECT_EQ(set_inputs(rpc, 5, w, 0).as_int(), 0);
        rpc_result g = rpc.call("VorlixMulti.GetPreset", "(i)", 5);
        EXPECT_EQ(member_string(item(member(g.value, "inputs"), 3), "umd"), std::string(4095, 'u'));
        EXPECT_EQ(member_string(item(member(g.value, "inputs"), 4), "umd"), std::string(4094, 'v'));
    }

    // Undecodable parameters: faults, nothing changed.
    const int amend = member_int(rpc.call("VorlixMulti.GetStat", "()").value, "amend");
    EXPECT_FALSE(rpc.call("VorlixMulti.SetCurr", "(s)", "x").ok);
    EXPECT_FALSE(rpc.call("VorlixMulti.GetPreset", "()").ok);
    EXPECT_FALSE(rpc.call("VorlixMulti.SetInputs", "(ii)", 1, 2).ok);
    EXPECT_FALSE(rpc.call("VorlixMulti.SetLayout", "(s)", "x").ok);
    EXPECT_FALSE(rpc.call("VorlixMulti.NoSuch", "()").ok);
    EXPECT_EQ(member_int(rpc.call("VorlixMulti.GetStat", "()").value, "amend"), amend);
    EXPECT_TRUE(rpc.call("VorlixMulti.GetLabels", "()").ok);

    // The state file: exactly the record, restored at a restart.
    ASSERT_TRUE(wait_until(
        [&] {
            // The record is written some time after the change, so the test waits for the latest
            // amend, held in the first eight bytes, before it stops the process. Until the file
            // has its full size a stays -1, which no amend equals.
            const std::string f = read_file(r.state);
            int64_t a = -1;
            if (f.size() == sizeof(mv_state))
                memcpy(&a, f.data(), 8);
            return a == amend;
        },
        30s)); // the saver may be starved on a loaded machine
    EXPECT_EQ(r.stop(), 0);
    struct stat st {};
    ASSERT_EQ(stat(r.state.c_str(), &st), 0);
    // The size is a literal and not sizeof(mv_state), so a change to the struct that would make
    // existing state files unreadable fails here.
    EXPECT_EQ(st.st_size, 1055888);
    r.start();
    ASSERT_TRUE(r.ready());
    {
        rpc_result g = rpc.call("VorlixMulti.GetPreset", "(i)", -1);
        EXPECT_EQ(member_int(g.value, "preset"), 3);
        EXPECT_EQ(member_int(g.value, "window_layout_idx"), 8);
        EXPECT_EQ(member_int(g.value, "amend"), amend);
        EXPECT_EQ(member_int(item(member(g.value, "inputs"), 0), "korvaneio"), 1234);
    }
    EXPECT_EQ(r.stop(), 0);

    // A truncated file is ignored with its line.
    {
        std::string f = read_file(r.state);
        // The first 1,000 bytes still hold the valid amend and curr of the old record. That curr
        // reads 0 and not 3 afterwards shows that no part of a short file is used.
        write_file(r.state, f.substr(0, 1000));
    }
    r.start();
    ASSERT_TRUE(r.ready());
    EXPECT_EQ(member_int(rpc.call("VorlixMulti.GetStat", "()").value, "curr"), 0);
    EXPECT_TRUE(r.multi->wait_for("state_load: read(" + r.state + ", 1055888)=1000", 1s));
    EXPECT_EQ(r.stop(), 0);
}

// A record with values out of every range starts a working multiviewer; a
// run that changes nothing writes no file.
TEST(MultiState, OutOfRangeFileIsCorrectedAndAnIdleRunWritesNothing) {
    multi_run r;
    // The record is over a megabyte, too large to put on the stack without thought.
    auto s = std::make_unique<mv_state>();
    memset(s.get(), 0, sizeof *s);
    s->amend = 41;
    s->curr = 99;
    for (mv_preset &p : s->presets) {
        p.window_layout_idx = 50;
        p.aud = 1000;
        for (mv_window &w : p.windows) {
            // The label is filled to its last byte with no terminating NUL. It must come back as
            // 4,095 characters and must not run on into the fields behind it.
            memset(w.umd, 'L', sizeof w.umd);
            w.matrix_output = 100;
            w.bar0 = 30;
            w.osd = 9;
        }
    }
    // Written before the start, because the file is read when the process comes up.
    write_file(r.state, std::string(reinterpret_cast<char *>(s.get()), sizeof *s));
    const std::string idle = r.m.dir().file("idle_state");
    ASSERT_TRUE(r.m.start());
    r.start();
    // A second multiviewer on the same matrix, with its own port, state path and input 31, so the
    // two runs cannot disturb each other. No method is ever called on it, which makes it the idle
    // run.
    process other(VORLIX_MULTI_BIN,
                  {"--matrix=" + r.m.matrix_path(), "--port=" + std::to_string(free_tcp_port()),
                   "--state-save=" + idle, "--PRV=31", "--log-file-name=" + r.m.dir().file("o.log")},
                  {}, r.m.dir().file("other.out"));
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(r.ready()) << r.multi->output();
    rpc_result g = r.rpc->call("VorlixMulti.GetPreset", "(i)", -1);
    ASSERT_TRUE(g.ok) << g.fault_string;
    EXPECT_EQ(member_int(g.value, "curr"), 0);
    EXPECT_EQ(member_int(g.value, "window_layout_idx"), 0);
    EXPECT_EQ(member_int(g.value, "aud"), 1000); // stored without a range check
    xmlrpc_value *w0 = item(member(g.value, "inputs"), 0);
    EXPECT_EQ(member_int(w0, "matrix_output"), 0);
    EXPECT_EQ(member_int(w0, "bar0"), 0);
    EXPECT_EQ(member_int(w0, "osd"), 0);
    EXPECT_EQ(member_string(w0, "umd"), std::string(4095, 'L'));
    // Both processes must have delivered a mosaic before they are stopped; otherwise the run would
    // not show that the corrected record works, or that an idle run was really running.
    EXPECT_TRUE(wait_until([&] { return r.m.input_latched(PRV) >= 0; }, 15s));
    EXPECT_TRUE(wait_until([&] { return r.m.input_latched(31) >= 0; }, 15s));
    EXPECT_EQ(r.stop(), 0);
    other.signal(SIGTERM);
    other.signal(SIGTERM); // the second only counts
    EXPECT_EQ(other.wait_exit(20s), 0);
    EXPECT_EQ(other.count("Bye!"), 1);
    struct stat st {};
    EXPECT_NE(stat(idle.c_str(), &st), 0) << "an unchanged record was written";
}

TEST(MultiSignals, StopDuringThePredelayEndsTheProgram) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(8));
    ASSERT_TRUE(m.start());
    process p(VORLIX_MULTI_BIN,
              {"--matrix=" + m.matrix_path(), "--port=" + std::to_string(free_tcp_port()),
               "--log-file-name=" + m.dir().file("p.log")},
              {}, m.dir().file("p.out"));
    ASSERT_TRUE(p.start());
    // Only the banner is awaited. Waiting with a GetStat call, as ready() does, would let the
    // delay pass before the signal is sent.
    ASSERT_TRUE(p.wait_for("VorlixMulti 1.0", 5s));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0);
    EXPECT_EQ(p.count("Bye!"), 1);
}

TEST(MultiMosaic, WindowsBordersLabelsOverlaysAudioAndReferences) {
    multi_run r;
    ASSERT_TRUE(r.m.start());
    std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
    // Neighbouring samples differ by 7, starting at -30000, so audio that is shifted, scaled or
    // has its channels swapped does not compare equal.
    for (size_t i = 0; i < audio.size(); i++)
        audio[i] = int16_t(i * 7 - 30000);
    std::vector<int> sources;
    sources.push_back(r.publish(1, C1, audio));
    sources.push_back(r.publish(2, C2));
    // Two timecodes are attached to the same frame, so the overlay check below can tell the last
    // one from the first.
    sources.push_back(r.publish(3, C3, {}, {{MATRIX_META_TC, "09:59:59:24"}, {MATRIX_META_TC, "10:00:00:00"},
                                           {MATRIX_META_OBJECT_NAME, "Clip A"}}));
    {
        auto rpc = r.m.rpc();
        ASSERT_TRUE(rpc->call("VorlixMatrix.SetOutput", "(ii)", 5, 2).ok);
    }
    matrix_segment *seg = r.m.segment();
    // The labels lie in memory shared with other processes, so they are changed under the
    // segment's lock and not seen half written.
    vorlix_matrix_lock(seg);
    strcpy(seg->inputs_label[1], "CAM1");
    strcpy(seg->inputs_label[2], "CAM2");
    memcpy(seg->outputs_label[5], "OUTPUT-FIVE-0123", 16); // 16 bytes, no NUL
    vorlix_matrix_unlock(seg);
    // The frame ticks let the new routing take effect, so that the reference counts below are
    // taken in a settled state and before the multiviewer exists.
    ASSERT_TRUE(r.m.wait_frame_tick());
    ASSERT_TRUE(r.m.wait_frame_tick());
    std::vector<int> refs;
    for (int f : sources)
        refs.push_back(r.m.refcount(f));

    r.start();
    ASSERT_TRUE(r.ready()) << r.multi->output();
    std::vector<win> wins(16, win{-1, "", {0, 0, 0, 0}, 0, 0});
    wins[0] = win{-1, "", {0, 0, 0, 0}, 0, 0};
    wins[1] = win{5, "", {0, 0, 0, 0}, 1, 0};
    wins[2] = win{-3, "Three", {0, 0, 0, 0}, 3, 0};
    wins[3] = win{-2, "Four", {0, 0, 0, 0}, 0, 1234};
    ASSERT_EQ(set_inputs(*r.rpc, 0, wins, 0).as_int(), 0);
    ASSERT_EQ(r.rpc->call("VorlixMulti.SetLayout", "(ii)", 0, 1).as_int(), 0);

    // Layout 1 at pal: four 360 x 288 windows.
    const int ww = W / 2, wh = H / 2;
    const int xs[4] = {0, ww, 0, ww}, ys[4] = {0, 0, wh, wh};
    const uint64_t colours[4] = {C1, C2, C3, C2};
    // The windows and the layout are set by two calls, and a mosaic may go out between them. The
    // predicate asks for all four colours and the red border at once. The sample points, such as
    // (380, 30) in window 1, lie inside the borders and away from captions and boxes.
    auto f = r.mosaic_when([&](const matrix_frame_copy &fr) {
        for (int i = 0; i < 4; i++)
            if (fr.pixel_yuva(xs[i] + 20, ys[i] + 30) != colours[i])
                return false;
        return fr.pixel_yuva(5, wh / 2) == yuva(0xFFFF0000u);
    });
    ASSERT_TRUE(f) << "no mosaic of the preset";
    boxes b;
    // Borders: 6 red pixels around the audio window, 2 light grey elsewhere.
    EXPECT_EQ(f->pixel_yuva(5, wh / 2), yuva(0xFFFF0000u));
    EXPECT_EQ(f->pixel_yuva(6, wh / 2), C1);
    // Window 1 starts at column 360, so 360 and 361 are grey and 362 is the first column of the
    // picture.
    EXPECT_EQ(f->pixel_yuva(ww + 1, 40), yuva(0xFFDDDDDDu));
    EXPECT_EQ(f->pixel_yuva(ww + 2, 40), C2);
    // The audio of window 0, sample for sample.
    EXPECT_EQ(f->audio, audio);
    // Labels: from the matrix labels (output 5 shows input 2), or umd.
    EXPECT_TRUE(label_at(b, *f, "CAM1", ww / 2, wh));
    // A window on an output is captioned with the label of the input shown there and then the
    // output's own. The 16-byte label has to end after its last byte even though no NUL follows.
    EXPECT_TRUE(label_at(b, *f, "CAM2 @ OUTPUT-FIVE-0123", ww + ww / 2, wh));
    EXPECT_TRUE(label_at(b, *f, "Three", ww / 2, H));
    EXPECT_TRUE(label_at(b, *f, "Four", ww + ww / 2, H));
    // Overlays: the last timecode, the object name, "--:--:--:--" without one.
    EXPECT_TRUE(box_at(b, *f, "10:00:00:00", 72, ww / 2, H - 150));
    EXPECT_TRUE(box_at(b, *f, "Clip A", 36, ww / 2, wh + 20));
    EXPECT_TRUE(box_at(b, *f, "--:--:--:--", 72, ww + ww / 2, wh - 150));
    // A playout-server port outside 8090..8099: "OFFLINE".
    EXPECT_TRUE(box_at(b, *f, "OFFLINE", 36, ww + 130, wh + 100));

    // An audio window outside the layout: silence, no red border.
    ASSERT_EQ(set_inputs(*r.rpc, 0, wins, 9).as_int(), 0);
    // Column 1 is under the border in both states, red with audio and grey without, so its change
    // marks the first mosaic of the new setting.
    f = r.mosaic_when([&](const matrix_frame_copy &fr) { return fr.pixel_yuva(1, wh / 2) == yuva(0xFFDDDDDDu); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixel_yuva(2, wh / 2), C1);
    EXPECT_TRUE(std::all_of(f->audio.begin(), f->audio.end(), [](int16_t s) { return s == 0; }));

    // The 16-window layout at pal: 180 x 144 windows, all showing their sources.
    ASSERT_EQ(r.rpc->call("VorlixMulti.SetLayout", "(ii)", 0, 4).as_int(), 0);
    // Window 15 is in row 3, column 3, so its sample point is (560, 442). It is not drawn in the
    // layout before, which makes it a sign that the new one is in force.
    f = r.mosaic_when([&](const matrix_frame_copy &fr) { return fr.pixel_yuva(3 * 180 + 20, 3 * 144 + 10) == C1; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixel_yuva(180 + 20, 144 + 10), C1);
    EXPECT_EQ(f->pixel_yuva(180 + 1, 144 + 10), yuva(0xFFDDDDDDu));
    // The audio window is still 9 from the call above and now exists: 9 = 2 * 4 + 1 puts it in row
    // 2, column 1, at (180, 288).
    EXPECT_EQ(f->pixel_yuva(180 + 5, 288 + 10), yuva(0xFFFF0000u)); // window 9 carries the audio
    EXPECT_EQ(f->pixel_yuva(180 + 6, 288 + 10), C1);

    // Every source reference is released at the stop.
    EXPECT_EQ(r.stop(), 0);
    // The counts are compared with those from before the start and not with a fixed number, since
    // the matrix holds references of its own.
    for (size_t i = 0; i < sources.size(); i++)
        EXPECT_EQ(r.m.refcount(sources[i]), refs[i]) << i;
}

// A whole "KorvaneIO.GetStatus" answer.
playout_reply status_reply(int status, double speed, int rec_paused = 0) {
    playout_value::member_list m = {{"status", playout_value::i4(status)},
                                    {"name", playout_value::str("player")},
                                    {"cookie", playout_value::str("c")}};
    for (const char *n : {"loop", "clip_length", "clip_in", "clip_dur", "clip_pos", "clip_start",
                          "clip_idx", "playlist_gen", "playlist_dur", "playlist_pos",
                          "playlist_count"})
        m.push_back({n, playout_value::i4(0)});
    // The speed is sent as a double while the other numbers are integers, the types the members
    // have in the answer.
    m.push_back({"playlist_speed", playout_value::dbl(speed)});
    m.push_back({"rec_paused", playout_value::i4(rec_paused)});
    m.push_back({"tc_frames", playout_value::i4(0)});
    m.push_back({"tc_src", playout_value::i4(0)});
    return playout_reply::result(0, m);
}

// Player states from the stand-in playout server on port 8093: "IDLE" until
// the first poll answers, then its state; calls only while a window asks.
TEST(MultiPollers, PlayerStateFromThePlayoutServer) {
    playout_server srv(8093);
    srv.reply("KorvaneIO.GetStatus", status_reply(5, 0.0));
    multi_run r;
    ASSERT_TRUE(r.m.start());
    r.publish(1, C1);
    r.start();
    ASSERT_TRUE(r.ready()) << r.multi->output();
    // The server is ready before the multiviewer starts, so a poller that called without being
    // asked would be recorded in this second.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(srv.calls("KorvaneIO.GetStatus").empty()) << "a call while no window asks";

    std::vector<win> wins(16, win{-1, "x", {0, 0, 0, 0}, 0, 0});
    wins[0].korvaneio = 8093;
    ASSERT_EQ(set_inputs(*r.rpc, 0, wins, 0).as_int(), 0);
    boxes b;
    // box_at recognises a caption by its size alone. If two captions were equally large, the waits
    // below could be met by the wrong one.
    ASSERT_NE(b.outlined("PAUSED", 36), b.outlined("OFFLINE", 36)) << "captions of one size";
    ASSERT_NE(b.outlined("RECORDING", 36), b.outlined("OFFLINE", 36)) << "captions of one size";
    // Status 5 with speed 0 is "PAUSED". The preset still has layout 0, a single window over the
    // whole picture, so the box is centred on x = 130 with its top at 100.
    auto f = r.mosaic_when([&](const matrix_frame_copy &fr) { return box_at(b, fr, "PAUSED", 36, 130, 100); });
    EXPECT_TRUE(f) << "no PAUSED caption";
    EXPECT_FALSE(srv.calls("KorvaneIO.GetStatus").empty());

    // Recording, then the window drops the port: the calls stop within about 3 s.
    srv.reply("KorvaneIO.GetStatus", status_reply(-2, 0.0));
    EXPECT_TRUE(r.mosaic_when([&](const matrix_frame_copy &fr) { return box_at(b, fr, "RECORDING", 36, 130, 100); }));
    wins[0].korvaneio = 0;
    ASSERT_EQ(set_inputs(*r.rpc, 0, wins, 0).as_int(), 0);
    // Five seconds leave room for the calls to run out. The count must then stay the same for two
    // more seconds, where one further call would change it.
    std::this_thread::sleep_for(5s);
    const size_t calls = srv.calls("KorvaneIO.GetStatus").size();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(srv.calls("KorvaneIO.GetStatus").size(), calls);
    EXPECT_EQ(r.stop(), 0);
}

TEST(MultiPollers, CaptionTable) {
    korvane_status s{};
    // A negative result gives "OFFLINE" whatever the status, while a positive one such as 3 is
    // treated like 0. With status 5 the speed decides: 0 is paused, 1.0 and 2.0 are playing, and
    // -1.0 and 0.5 are variable play. With -2 it is rec_paused that decides.
    struct { int status; double speed; int rec_paused; int result; const char *caption; } cases[] = {
        {0, 0, 0, -14, "OFFLINE"}, {0, 0, 0, 0, "IDLE"},      {-1, 0, 0, 0, "CUE RECORD"},
        {5, 0, 0, 0, "PAUSED"},    {5, -1.0, 0, 0, "VARI. PLAY"}, {5, 0.5, 0, 0, "VARI. PLAY"},
        {5, 1.0, 0, 0, "PLAYING"}, {5, 2.0, 0, 0, "PLAYING"}, {-2, 0, 1, 0, "REC. PAUSED"},
        {-2, 0, 0, 0, "RECORDING"}, {-3, 0, 0, 0, "?"},       {0, 0, 0, 3, "IDLE"},
    };
    for (auto c : cases) {
        s.status = c.status;
        s.playlist_speed = c.speed;
        s.rec_paused = c.rec_paused;
        EXPECT_STREQ(player_state_caption(&s, c.result), c.caption) << c.status << " " << c.speed;
    }
    // 8089 and 8100 are the ports just outside 8090 to 8099, so both ends of the range are
    // checked.
    EXPECT_EQ(status_poller_get(8089, &s), -34);
    EXPECT_EQ(status_poller_get(8100, &s), -34);
}

// A playout server that accepts the status call and never answers delays
// the shutdown by no more than the client's call time-out (5 s).
TEST(MultiPollers, HangingServerDelaysShutdownOnlyByTheTimeOut) {
    playout_server srv(8094);
    srv.reply("KorvaneIO.GetStatus", playout_reply::hang());
    multi_run r;
    ASSERT_TRUE(r.m.start());
    r.start();
    ASSERT_TRUE(r.ready()) << r.multi->output();
    std::vector<win> wins(16, win{-1, "x", {0, 0, 0, 0}, 0, 0});
    wins[0].korvaneio = 8094;
    ASSERT_EQ(set_inputs(*r.rpc, 0, wins, 0).as_int(), 0);
    // The signal must arrive while a poller is waiting for an answer, so the test first makes sure
    // that the call has reached the server.
    ASSERT_TRUE(srv.wait_calls("KorvaneIO.GetStatus", 1));
    const auto t0 = std::chrono::steady_clock::now();
    r.multi->signal(SIGTERM);
    // The wait is longer than the 12 s limit below, so a shutdown that is merely too slow still
    // ends the process and is reported by its time.
    EXPECT_EQ(r.multi->wait_exit(15s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
}
