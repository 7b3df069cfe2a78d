// The DRM driver on the simulated device, in process: start failures, the
// flip chain, buffer rotation, stops, failed flips, the connector watch,
// shutdown and the resource dump.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/runtime/logger.h"
#include "drm_sim.h"
#include "io/drm/drm_output.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::temp_dir;
using vorlix_test::wait_until;

namespace {

// Connectors are selected by 1-based position, so the order here matters: 1 is HDMIA with two
// modes, 2 is the disconnected DisplayPort and 3 is VGA, connected but without modes. Two CRTCs
// leave slots 2 and 3 with nothing to drive. The failure table and the resource dump test both
// rely on this.
const char *const kDevice = "driver simdrm 2.1.3\n"
                            "crtcs 2\n"
                            "connector HDMIA connected 1280x720@50 1920x1080i@25\n"
                            "connector DisplayPort disconnected 1920x1080@60\n"
                            "connector VGA connected\n";

// One driver on a private simulated device, with its log in the directory.
class Driver {
  public:
    // The description must be on disk and the simulator pointed at the directory before the open,
    // and the logger must run by then for the messages of the open to reach test.log. The result
    // is only stored, since gtest's ASSERT macros cannot be used in a constructor and one test
    // expects -1.
    explicit Driver(const std::string &description) {
        vorlix_test::write_file(dir.file("card0"), description);
        logger_init(dir.file("test.log").c_str(), 86400);
        logger_set_stderr(0);
        drm_sim_set_dir(dir.path().c_str());
        d.sys = &drm_sys_sim;
        // The driver holds pointers into this object, so conn and stop must stay in place until
        // both threads have been joined.
        d.connections = &conn;
        d.stop = &stop;
        opened = drm_output_open(&d);
    }
    // The threads work on d, so they are joined before it is released. The logger goes last so
    // that the release can still log.
    ~Driver() {
        stop_threads();
        drm_output_release(&d);
        logger_release();
    }

    void start_threads() {
        pthread_create(&output, nullptr, drm_output_thread, &d);
        pthread_create(&flipper, nullptr, drm_flipper_thread, &d);
        threads = true;
    }
    // As the element's shutdown: running and stop-requested slots to 4, then
    // the threads must end with every slot idle.
    void stop_threads() {
        // Tests may stop the threads themselves and the destructor then calls this again; joining
        // a pthread twice is undefined, so the flag makes the second call do nothing.
        if (!threads)
            return;
        __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
        // Idle slots and slots with a start still requested are left as they are; settling a
        // pending start is up to the threads.
        for (drm_output_crtc &c : d.crtcs) {
            drm_slot_lock l(&c);
            if (c.state == DRM_OUTPUT_RUNNING || c.state == DRM_OUTPUT_STOP_REQUESTED)
                c.state = DRM_OUTPUT_STOPPING;
        }
        pthread_join(output, nullptr);
        pthread_join(flipper, nullptr);
        threads = false;
    }

    int state(int s) {
        drm_slot_lock l(&d.crtcs[s]);
        return d.crtcs[s].state;
    }
    void set_state(int s, int v) {
        drm_slot_lock l(&d.crtcs[s]);
        d.crtcs[s].state = v;
    }
    // This polls, so a state that lasts only briefly can be missed. Wait for states that hold,
    // such as running, idle, or a stop request that only write_picture will move on.
    bool wait_state(int s, int v, std::chrono::milliseconds t = 10s) {
        return wait_until([&] { return state(s) == v; }, t);
    }
    std::string log() { return vorlix_test::read_file(dir.file("test.log")); }
    // The whole log is searched on each try, so a line written before the call counts too. To
    // prove that something happened again, the text must differ from what was logged earlier.
    bool wait_log(const std::string &text, std::chrono::milliseconds t = 10s) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, t);
    }
    drm_sim_stats stats() {
        drm_sim_stats s;
        drm_sim_get_stats(d.drm_fd, &s);
        return s;
    }
    std::string sim_log() { return vorlix_test::read_file(dir.file("card0.log")); }

    // What the element does in one frame tick: take the lowest free buffer,
    // fill it, make it the head. False when no buffer was free.
    bool write_picture(int s, uint32_t colour) {
        drm_output_crtc &c = d.crtcs[s];
        int b = -1;
        {
            // This lock covers only the choice and the claim of a buffer. The slow fill runs
            // without it, and the raised use count keeps the buffer from being picked again
            // meanwhile.
            drm_slot_lock l(&c);
            // Here the test plays the element letting go of the slot: it moves 3 to 4 and touches
            // no buffer. This and the next return give true without writing anything, so only
            // false says that the buffers ran out.
            if (c.state == DRM_OUTPUT_STOP_REQUESTED) {
                c.state = DRM_OUTPUT_STOPPING;
                return true;
            }
            if (c.state != DRM_OUTPUT_RUNNING)
                return true;
            // With use counts 1, 2, 0, 0 the loop ends with b at 2; if no count is 0, b stays -1.
            for (int i = 0; i < DRM_OUTPUT_BUFS && b < 0; i++)
                if (c.bufs[i].use == 0)
                    b = i;
            if (b < 0)
                return false;
            c.bufs[b].use++;
        }
        auto *px = static_cast<uint32_t *>(c.bufs[b].map);
        // The pitch is in bytes and a pixel takes four, so a pitch of 5376 steps 1344 pixels per
        // row even when only 1280 are written.
        for (uint32_t y = 0; y < c.bufs[b].height; y++)
            for (uint32_t x = 0; x < c.bufs[b].width; x++)
                px[y * (c.bufs[b].pitch / 4) + x] = colour;
        drm_slot_lock l(&c);
        // The new head keeps the count taken at the claim, and the old head gives up its own. A
        // negative index means there is no earlier head. As use is a count, the old buffer is free
        // only when it reaches 0.
        if (c.head_buf_idx >= 0)
            c.bufs[c.head_buf_idx].use--;
        c.head_buf_idx = b;
        return true;
    }
    // Counts buffers in use, not references: use counts 2, 1, 0 give 2.
    int held(int s) {
        drm_slot_lock l(&d.crtcs[s]);
        int n = 0;
        for (const drm_output_buf &b : d.crtcs[s].bufs)
            n += b.use != 0;
        return n;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives
    // everything that refers to its files.
    temp_dir dir{"vorlix-drm"};
    drm_output d{};
    drm_connections conn{};
    int32_t stop = 0;
    int opened = -1;
    pthread_t output{}, flipper{};
    bool threads = false;
};

// One row of the table. Slots count from 0, while connectors count from 1 with 0 for none chosen.
// The result and the state are separate because a refused mode set returns 0 yet leaves the slot
// in state 4.
struct StartFailure {
    const char *name;
    int slot;
    int connector;
    const char *fail; // control line applied before the start, or ""
    int result;
    int state; // right after the start
    const char *error;
    const char *log; // "" when the failure logs nothing
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of StartFailure.
// Failures then print the row's name instead of its raw bytes.
void PrintTo(const StartFailure &f, std::ostream *os) {
    *os << f.name;
}

class DriverStartFailure : public ::testing::TestWithParam<StartFailure> {};

// No threads run here; start and stop are called directly, so the state read afterwards is exactly
// what the call left.
TEST_P(DriverStartFailure, LeavesTheSlotWithItsTextAndNothingAllocated) {
    const StartFailure &f = GetParam();
    Driver drv(kDevice);
    ASSERT_EQ(drv.opened, 0);
    drv.conn.connector[f.slot] = f.connector;
    // The fault is armed after the open has succeeded, so it strikes the start and not the queries
    // made while opening.
    if (*f.fail) {
        ASSERT_EQ(drm_sim_command(drv.d.drm_fd, f.fail), 0);
    }
    const int amend = drv.conn.amend;
    EXPECT_EQ(drm_output_start(&drv.d, f.slot), f.result);
    EXPECT_EQ(drv.state(f.slot), f.state);
    EXPECT_STREQ(drv.d.crtcs[f.slot].error, f.error);
    // The counter moves by exactly two in every row, whether the start fails at its first check or
    // only at the mode set.
    EXPECT_EQ(drv.conn.amend, amend + 2);
    if (*f.log) {
        EXPECT_TRUE(drv.wait_log(f.log)) << drv.log();
    }
    // Only the ModeSet row gets here. With no output thread to carry out the stop, the test does
    // it, so the leak checks below hold for every row.
    if (f.state == DRM_OUTPUT_STOPPING) {
        // A failed mode set goes through the stop, which releases the buffers.
        EXPECT_EQ(drm_output_stop(&drv.d, f.slot), 0);
        EXPECT_EQ(drv.state(f.slot), DRM_OUTPUT_IDLE);
    }
    EXPECT_EQ(drv.stats().dumb, 0);
    EXPECT_EQ(drv.stats().fb, 0);
    for (const drm_output_buf &b : drv.d.crtcs[f.slot].bufs)
        EXPECT_EQ(b.handle, 0u);
}

// Texts are compared literally, spelling included. They name the connector from 0, so connector 2
// gives Connector[1], and 4 is out of range on a device with three. The r= values are errno
// numbers, such as 12 for ENOMEM. The row names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverStartFailure,
    ::testing::Values(
        StartFailure{"NoConnector", 0, 0, "", -14, 0, "No connecter specified for crtc #0", ""},
        StartFailure{"OutOfRange", 1, 4, "", -14, 0,
                     "Connecter specified for crtc #1 is out of range", ""},
        StartFailure{"Unreadable", 0, 1, "fail GetConnector EIO 1", -14, 0,
                     "Failed to get information about connector[0] for crtc #0", ""},
        StartFailure{"NotConnected", 0, 2, "", -14, 0, "Connector[1] for crtc #0 not connected",
                     ""},
        StartFailure{"NoModes", 0, 3, "", -14, 0,
                     "Connector[2] for crtc #0 has no modes available", ""},
        StartFailure{"Dumb", 0, 1, "fail CreateDumb ENOMEM 1", -14, 0,
                     "DRM_IOCTL_MODE_CREATE_DUMB for crtc #0 failed",
                     "drm_output_start: DRM_IOCTL_MODE_CREATE_DUMB failed, r=12 (Cannot allocate "
                     "memory)"},
        StartFailure{"AddFB2", 0, 1, "fail AddFB2 EINVAL 1", -14, 0,
                     "drmModeAddFB2 for crtc #0 failed",
                     "drm_output_start: drmModeAddFB2 failed, r=22 (Invalid argument)"},
        StartFailure{"MapDumb", 0, 1, "fail MapDumb EACCES 1", -14, 0,
                     "DRM_IOCTL_MODE_MAP_DUMB for crtc #0 failed",
                     "drm_output_start: DRM_IOCTL_MODE_MAP_DUMB failed, r=13 (Permission denied)"},
        StartFailure{"Mmap", 0, 1, "fail mmap ENOMEM 1", -14, 0, "mmap for crtc #0 failed",
                     "drm_output_start: mmap failed, r=12 (Cannot allocate memory)"},
        StartFailure{"SavedCrtcUnreadable", 0, 1, "fail GetCrtc EIO 1", -14, 0,
                     "drmModeGetCrtc for crtc #0 failed",
                     "drm_output_start: drmModeGetCrtc[0] failed"},
        StartFailure{"NoCrtcForSlot", 2, 1, "", -14, 0, "No CRTC available for crtc #2", ""},
        StartFailure{"ModeSet", 0, 1, "fail SetCrtc EINVAL 1", 0, 4, "drmModeSetCrtc[0] failed",
                     "drm_output_start: drmModeSetCrtc[0] failed"}),
    [](const ::testing::TestParamInfo<StartFailure> &i) { return std::string(i.param.name); });

TEST(DriverRun, FlipsOncePerRefreshRotatesBuffersAndStopsRestoringTheConsole) {
    Driver drv(kDevice);
    ASSERT_EQ(drv.opened, 0);
    // The console picture is read before the threads start, because the mode set replaces it. The
    // end of the test compares against this copy.
    drm_sim_scanout console;
    ASSERT_TRUE(drm_sim_read_crtc(drv.d.drm_fd, drv.d.crtcs[0].crtc_id, &console));
    ASSERT_TRUE(console.console);

    drv.conn.connector[0] = 1;
    drv.conn.mode[0] = 7; // outside the list: mode 0
    // The start is requested through the state, as the element does it, and the threads carry it
    // out.
    drv.set_state(0, DRM_OUTPUT_START_REQUESTED);
    drv.start_threads();
    ASSERT_TRUE(drv.wait_state(0, DRM_OUTPUT_RUNNING));
    EXPECT_TRUE(drv.wait_log("drm_output_start: crtc[0] will try mode [0]=1280x720@50"));
    EXPECT_TRUE(drv.wait_log("drm_output_start: Crtc[0] started"));

    // Without new pictures the head buffer is flipped to again, once per
    // completion, never refused.
    ASSERT_TRUE(wait_until([&] { return drv.stats().completions >= 10; }, 10s));
    // One snapshot keeps the two counters consistent. At most one flip may be waiting for its
    // completion, so 10 completions allow 10 or 11 flips.
    drm_sim_stats s = drv.stats();
    EXPECT_GE(s.flips, s.completions);
    EXPECT_LE(s.flips, s.completions + 1);
    EXPECT_EQ(s.ebusy, 0);

    // The element always finds a free buffer; at most three are held.
    for (int i = 0; i < 20; i++) {
        EXPECT_TRUE(drv.write_picture(0, 0x00336699u + uint32_t(i)));
        EXPECT_LE(drv.held(0), 3);
        // A refresh at 50 Hz takes 20 ms, so nearly three pictures arrive per refresh. Some are
        // replaced before they are shown, and their buffers must come free again.
        std::this_thread::sleep_for(7ms);
    }
    const uint32_t last = 0x00336699u + 19;
    // The last picture still needs a flip, hence the wait. Matching first and last pixels in the
    // same colour, at width 1280 and not the console's 1920, show that the fill reached both
    // corners.
    EXPECT_TRUE(wait_until(
        [&] {
            drm_sim_scanout out;
            return drm_sim_read_crtc(drv.d.drm_fd, drv.d.crtcs[0].crtc_id, &out) && !out.console &&
                   out.width == 1280 && out.pixels[0] == last && out.pixels.back() == last;
        },
        5s));
    EXPECT_EQ(drv.stats().ebusy, 0);

    // Stop: with a flip always in flight the first try is busy; then the
    // console framebuffer and its mode come back.
    {
        drm_slot_lock l(&drv.d.crtcs[0]);
        drv.d.crtcs[0].state = DRM_OUTPUT_STOP_REQUESTED;
    }
    EXPECT_TRUE(drv.write_picture(0, 0)); // the element moves 3 to 4
    ASSERT_TRUE(drv.wait_state(0, DRM_OUTPUT_IDLE));
    EXPECT_TRUE(drv.wait_log("drm_output_stop: busy[0], c=1"));
    EXPECT_TRUE(drv.wait_log("drm_output_stop: exiting[0]"));
    drm_sim_scanout after;
    ASSERT_TRUE(drm_sim_read_crtc(drv.d.drm_fd, drv.d.crtcs[0].crtc_id, &after));
    EXPECT_TRUE(after.console);
    // Mode and pixels are compared with the copy from the start, so the restore must bring back
    // the very same picture, not just any console.
    EXPECT_EQ(after.mode_name, console.mode_name);
    EXPECT_EQ(after.pixels, console.pixels);
    EXPECT_EQ(drv.stats().dumb, 0);
    EXPECT_EQ(drv.stats().fb, 0);
    drv.stop_threads();
}

TEST(DriverRun, AFailedFlipStopsTheSlotWithItsText) {
    Driver drv(kDevice);
    ASSERT_EQ(drv.opened, 0);
    drv.conn.connector[1] = 1;
    drv.set_state(1, DRM_OUTPUT_START_REQUESTED);
    drv.start_threads();
    ASSERT_TRUE(drv.wait_state(1, DRM_OUTPUT_RUNNING));
    ASSERT_EQ(drm_sim_command(drv.d.drm_fd, "fail PageFlip EIO 1"), 0);
    // The slot stops at 3, since the element may still be filling a buffer. The write_picture call
    // below hands it over; without that call the wait for idle would time out.
    ASSERT_TRUE(drv.wait_state(1, DRM_OUTPUT_STOP_REQUESTED));
    EXPECT_STREQ(drv.d.crtcs[1].error, "drmModePageFlip[1] failed, r=5 (Input/output error)");
    EXPECT_TRUE(drv.write_picture(1, 0));
    ASSERT_TRUE(drv.wait_state(1, DRM_OUTPUT_IDLE));
    EXPECT_EQ(drv.stats().dumb, 0);

    // A flip failing on a slot the element has already let go of keeps it
    // on its way to idle: nobody else would move it from 3 again.
    drv.conn.connector[0] = 1;
    drv.set_state(0, DRM_OUTPUT_START_REQUESTED);
    ASSERT_TRUE(drv.wait_state(0, DRM_OUTPUT_RUNNING));
    {
        // State 4 and the fault are set under one hold of the slot's lock, so code that takes this
        // lock cannot meet the fault while the slot still counts as running.
        drm_slot_lock l(&drv.d.crtcs[0]);
        drv.d.crtcs[0].state = DRM_OUTPUT_STOPPING;
        ASSERT_EQ(drm_sim_command(drv.d.drm_fd, "fail PageFlip EIO"), 0);
    }
    EXPECT_TRUE(drv.wait_state(0, DRM_OUTPUT_IDLE));
    EXPECT_EQ(drv.stats().dumb, 0);
    drv.stop_threads();
}

TEST(DriverWatch, ReportsEveryConnectorFirstAndAnUnplugWithinFiveSeconds) {
    Driver drv(kDevice);
    ASSERT_EQ(drv.opened, 0);
    drv.conn.connector[0] = 1;
    drv.set_state(0, DRM_OUTPUT_START_REQUESTED);
    drv.start_threads();
    EXPECT_TRUE(drv.wait_log(
        "drm_output_thread: connector idx 0 (HDMIA) changed status from 0 (UNKNOWN) to 1 "
        "(CONNECTED)"));
    EXPECT_TRUE(drv.wait_log(
        "drm_output_thread: connector idx 1 (DisplayPort) changed status from 0 (UNKNOWN) to 2 "
        "(N/C)"));
    EXPECT_TRUE(drv.wait_log("connector idx 2 (VGA) changed status from 0 (UNKNOWN) to 1"));
    ASSERT_TRUE(drv.wait_state(0, DRM_OUTPUT_RUNNING));
    const int amend = __atomic_load_n(&drv.conn.amend, __ATOMIC_ACQUIRE);
    ASSERT_EQ(drm_sim_command(drv.d.drm_fd, "unplug 0"), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // The wait is longer than the 7 s limit checked below, so a late report fails on its time and
    // not as a missing line. The limit leaves two seconds of slack over the five in the test's
    // name.
    EXPECT_TRUE(drv.wait_log("connector idx 0 (HDMIA) changed status from 1 (CONNECTED) to 2 (N/C)",
                             8s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
    EXPECT_GT(__atomic_load_n(&drv.conn.amend, __ATOMIC_ACQUIRE), amend);
    EXPECT_EQ(drv.d.connector_connection[0], 2);
    // An unplug is only reported; the output keeps running.
    EXPECT_EQ(drv.state(0), DRM_OUTPUT_RUNNING);
}

TEST(DriverShutdown, EndsWithEverySlotRestoredWhateverItsState) {
    Driver drv("crtcs 4\n"
               "connector HDMIA connected 640x480@60\n"
               "connector HDMIA connected 640x480@60\n"
               "connector HDMIA connected 640x480@60\n"
               "connector HDMIA connected 640x480@60\n");
    ASSERT_EQ(drv.opened, 0);
    for (int s = 0; s < 3; s++) {
        drv.conn.connector[s] = s + 1;
        drv.set_state(s, DRM_OUTPUT_START_REQUESTED);
    }
    // Slot 3 gets its connector now but no start request until the stop is near, so it is still
    // idle while the others come up.
    drv.conn.connector[3] = 4;
    drv.start_threads();
    for (int s = 0; s < 3; s++)
        ASSERT_TRUE(drv.wait_state(s, DRM_OUTPUT_RUNNING));
    // 2 running, 3 stop requested, 4 stopping (element let go) and a start
    // still pending when the stop comes.
    drv.set_state(1, DRM_OUTPUT_STOP_REQUESTED);
    {
        drm_slot_lock l(&drv.d.crtcs[2]);
        drv.d.crtcs[2].state = DRM_OUTPUT_STOPPING;
        drv.d.crtcs[3].state = DRM_OUTPUT_START_REQUESTED;
        __atomic_store_n(&drv.stop, 1, __ATOMIC_RELEASE);
    }
    // Slots 0 and 1 are moved to 4 here, and slot 2 is there already. Every slot must then end
    // idle with its console back, whichever path it took.
    drv.stop_threads();
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(drv.state(s), DRM_OUTPUT_IDLE) << s;
        drm_sim_scanout out;
        ASSERT_TRUE(drm_sim_read_crtc(drv.d.drm_fd, drv.d.crtcs[s].crtc_id, &out));
        EXPECT_TRUE(out.console) << s;
    }
    EXPECT_EQ(drv.stats().dumb, 0);
    EXPECT_EQ(drv.stats().fb, 0);
    EXPECT_EQ(drv.stats().ebusy, 0);
}

TEST(DriverOpen, DumpsTheResourcesOfAKnownDevice) {
    Driver drv(kDevice);
    ASSERT_EQ(drv.opened, 0);
    // Each line is looked up on its own, so their order is not checked. Some are only the start of
    // a line: possible_crtcs=03 has one bit for each of the two CRTCs, and the text after the
    // bracket is left open.
    const char *const lines[] = {
        "main: Opened DRM device /dev/dri/card0: driver simdrm version 2.1.3.",
        "res->count_connectors=3",
        "\tconnector_id=200",
        "\tconnection=1 (CONNECTED)",
        "\tconnection=2 (DISCONNECTED)",
        "\tconnector_type=11 (HDMIA)",
        "\tconnector_type=10 (DisplayPort)",
        "\tencoder_id=400",
        "\tcount_props=1",
        "\t\t[0] 1 => 0",
        "\tcount_modes=2",
        "\t\t[0] mode->name=[1280x720], mode->vrefresh=[50], flags=00000000 (P)",
        "\t\t[1] mode->name=[1920x1080i], mode->vrefresh=[25], flags=00000010 (I)",
        "\tcount_encoders=1",
        "\t\tencoders[0]=400",
        "res->count_encoders=3",
        "\tpossible_crtcs=03 (",
        "res->count_crtcs=2",
        "\tres->crtcs[1]=41",
        "\t\tx=0, y=0, width=1920, height=1080, mode_valid=1, buffer_id=101, gamma_size=256",
    };
    for (const char *l : lines)
        EXPECT_TRUE(drv.wait_log(l, 5s)) << l;
    EXPECT_EQ(drv.d.connector_type[0], 11);
    EXPECT_EQ(drv.d.crtcs[1].crtc_id, 41u);
    // A slot without a CRTC has id 0. The head index below is negative before any start, which
    // write_picture reads as no head.
    EXPECT_EQ(drv.d.crtcs[2].crtc_id, 0u);
    EXPECT_EQ(drv.d.crtcs[0].head_buf_idx, -22);
}

TEST(DriverOpen, FortyConnectorsFillOnlyTheFirstThirtyTwoEntries) {
    std::string desc = "crtcs 1\n";
    // Index 39 is the only connected connector and the only one with a mode, so a start can
    // succeed on it alone.
    for (int i = 0; i < 40; i++)
        desc += i == 39 ? "connector eDP connected 800x600@60\n" : "connector VGA disconnected\n";
    Driver drv(desc);
    ASSERT_EQ(drv.opened, 0);
    EXPECT_EQ(drm_output_connector_count(&drv.d), 32);
    EXPECT_TRUE(drv.wait_log("main: 40 connectors, only the first 32 are used"));
    // The last connector is beyond the tables but still selectable.
    drv.conn.connector[0] = 40;
    // Connector 40 is index 39, past the 32 table entries, so the range check must use the
    // device's own count and not the table size.
    EXPECT_EQ(drm_output_start(&drv.d, 0), 0);
    EXPECT_EQ(drv.state(0), DRM_OUTPUT_RUNNING);
    drv.start_threads();
    // Index 31 is the last entry watched. Waiting for it, then stopping the threads, makes the
    // search for index 32 meaningful: by then nothing more can be logged.
    EXPECT_TRUE(drv.wait_log("connector idx 31 (VGA)"));
    drv.stop_threads();
    EXPECT_EQ(drv.log().find("connector idx 32 "), std::string::npos);
    EXPECT_EQ(drv.stats().dumb, 0);
}

TEST(DriverOpen, FailuresOfTheDeviceAreReported) {
    {
        // Set up by hand because Driver always creates card0 and opens device 0. The block
        // releases its logger before the next Driver starts one.
        temp_dir dir("vorlix-drm");
        logger_init(dir.file("test.log").c_str(), 86400);
        logger_set_stderr(0);
        drm_sim_set_dir(dir.path().c_str());
        drm_output d{};
        drm_connections conn{};
        d.sys = &drm_sys_sim;
        d.connections = &conn;
        d.drm_dev = 3;
        EXPECT_EQ(drm_output_open(&d), -1);
        drm_output_release(&d);
        logger_release();
        EXPECT_NE(vorlix_test::read_file(dir.file("test.log")).find("main: Failed to open [/dev/dri/card3]"),
                  std::string::npos);
    }
    // The fault stands in the description because it must act during the open, before there is a
    // descriptor to send a command to.
    Driver drv(std::string(kDevice) + "fail GetResources EIO\n");
    EXPECT_EQ(drv.opened, -1);
    EXPECT_TRUE(drv.wait_log("main: Error: can't get drm resources. r=5 (Input/output error)"));
    EXPECT_EQ(drv.log().find("res->count_connectors"), std::string::npos);
}

} // namespace
