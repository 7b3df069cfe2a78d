// The position feed on an interlaced matrix: messages over TCP, the audio
// modes, the opacity, a second peer, field-rate motion and the stop.
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/dve/dve_e2e_util.h"

using namespace dve_test;

namespace {

bool audio_is(const matrix_frame_copy &f, const std::function<int16_t(int)> &want,
              std::string &why) {
    for (size_t i = 0; i < f.audio.size(); i++)
        if (f.audio[i] != want(int(i))) {
            why = "audio sample " + std::to_string(i) + " = " + std::to_string(f.audio[i]) +
                  ", want " + std::to_string(want(int(i)));
            return false;
        }
    return true;
}

// Opaque wherever the picture is drawn (the source is opaque).
bool opaque(int, int, uint64_t w) {
    return (w >> 48) == 0xFFFF;
}

} // namespace

TEST(DveFeed, MessagesModesPeersAndMotion) {
    dve_scenario s(matrix_options().with_mode("pal").with_pool(10));
    const int feed = free_tcp_port();
    ASSERT_TRUE(s.start({"--flash-remote=" + std::to_string(feed)})) << s.log();

    // Before any sample everything is zero: nothing drawn, silence.
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 0, 0, nullptr, why) &&
               audio_is(f, [](int) { return int16_t(0); }, why);
    })) << s.why;

    auto peer1 = std::make_unique<tcp_peer>(feed);
    ASSERT_TRUE(peer1->ok());
    ASSERT_TRUE(s.logged("flash_remote_proc: connection made from 127.0.0.1:"));

    // Mode 1 at (100, 50): the source audio unchanged.
    ASSERT_TRUE(peer1->send("A1,100,50,360,288,1:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 100, 50, 460, 338, opaque, why) &&
               audio_is(f, source_sample, why);
    })) << s.why;

    // Split in the middle of a number: stored once, complete. Mode 2 at
    // alpha 0.5: 15,360 samples halved, the rest zero, alpha halved.
    ASSERT_TRUE(peer1->send("A2,0,0,72"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(peer1->send("0,576,0.5:"));
    const auto halved = [](int i) {
        return i < 15360 ? int16_t(float(source_sample(i)) * 0.5f) : int16_t(0);
    };
    EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 720, 576,
                         [](int, int, uint64_t w) { return (w >> 48) == 32767; }, why) &&
               audio_is(f, halved, why);
    })) << s.why;

    // Two messages in one segment: the second is the newest.
    ASSERT_TRUE(peer1->send("A1,0,0,100,100,1:A1,200,100,100,100,1:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 200, 100, 300, 200, opaque, why);
    })) << s.why;

    // Bad messages are logged and change nothing.
    const char *bad[] = {"B1,100,50,960,540,1", "A3,100,50,960,540,1", "A1,1,2,3",
                         "A1,nan,0,10,10,1",    "A1,0,inf,10,10,1",    "A1,1e30,0,10,10,1"};
    for (const char *b : bad)
        ASSERT_TRUE(peer1->send(std::string(b) + ":"));
    for (const char *b : bad)
        EXPECT_TRUE(s.logged(std::string("flash_remote_proc: FAILED TO PARSE [") + b + "]")) << b;
    ASSERT_TRUE(s.m.wait_ticks(4));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 200, 100, 300, 200, opaque, why);
    })) << s.why;

    // Opacity 2.0 saturates the alpha word and the samples instead of wrapping.
    ASSERT_TRUE(peer1->send("A2,0,0,720,576,2.0:"));
    const auto doubled = [](int i) {
        if (i >= 15360)
            return int16_t(0);
        const float v = float(source_sample(i)) * 2.0f;
        return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    };
    EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 720, 576, opaque, why) && audio_is(f, doubled, why);
    })) << s.why;

    // A second peer replaces the first, whose connection is closed.
    tcp_peer peer2(feed);
    ASSERT_TRUE(peer2.ok());
    EXPECT_TRUE(peer1->closed_by_peer(5s));
    ASSERT_TRUE(s.logged("flash_remote_proc: connection made from 127.0.0.1:", 8s, 2));
    ASSERT_TRUE(peer2.send("A0,300,0,100,100,1:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 300, 0, 400, 100, opaque, why) &&
               audio_is(f, [](int) { return int16_t(0); }, why);
    })) << s.why;

    // Interlaced motion from x = 0 to x = 100: in the first frame after the
    // move the even lines show the picture at x = 50, the odd lines at 100.
    bool seen = false;
    for (int attempt = 0; attempt < 10 && !seen; attempt++) {
        ASSERT_TRUE(peer2.send("A0,0,0,200,100,1:"));
        ASSERT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
            return rect_only(f, 0, 0, 200, 100, opaque, why);
        })) << s.why;
        ASSERT_TRUE(peer2.send("A0,100,0,200,100,1:"));
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(s.m.wait_frame_tick());
            auto f = s.m.fetch_input(kDveInput);
            if (!f)
                continue;
            const auto a = [&](int x, int y) { return f->pixel_yuva(x, y) >> 48; };
            seen = a(49, 0) == 0 && a(50, 0) == 0xFFFF && a(249, 0) == 0xFFFF && a(250, 0) == 0 &&
                   a(99, 1) == 0 && a(100, 1) == 0xFFFF && a(299, 1) == 0xFFFF &&
                   a(300, 1) == 0 && a(50, 98) == 0xFFFF && a(100, 99) == 0xFFFF;
            if (a(100, 0) == 0xFFFF && a(99, 0) == 0)
                break; // both fields reached x = 100: this round missed the frame
        }
    }
    EXPECT_TRUE(seen);

    // The peer leaves: the last sample stays in use.
    peer1.reset();
    // SIGTERM while the feed thread sits in its 30-second poll ends the
    // program within a few seconds.
    ASSERT_TRUE(s.dve->signal(SIGTERM));
    EXPECT_EQ(s.dve->wait_exit(8s), 0) << s.log();
    const std::string l = s.log();
    EXPECT_NE(l.find("flash_remote_stop: DONE"), std::string::npos) << l;
    EXPECT_NE(l.find("flash_remote_proc exiting..."), std::string::npos);
    EXPECT_NE(l.find("Bye!"), std::string::npos);
    EXPECT_EQ(l.find("catched"), std::string::npos); // the quiet handlers log nothing
}

// On a bgra matrix the alpha byte is scaled (saturating) and the picture
// placed in 4-byte pixels.
TEST(DveFeed, BgraOpacity) {
    dve_scenario s(matrix_options().with_mode("pal").with_pool(8).with_bgra());
    const int feed = free_tcp_port();
    ASSERT_TRUE(s.start({"--flash-remote=" + std::to_string(feed)})) << s.log();
    tcp_peer peer(feed);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send("A1,10,20,100,50,0.5:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 10, 20, 110, 70,
                         [](int, int, uint64_t w) { return w == 0x7F204060u; }, why);
    })) << s.why;
    ASSERT_TRUE(peer.send("A1,0,0,720,576,3:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 720, 576,
                         [](int, int, uint64_t w) { return w == 0xFF204060u; }, why);
    })) << s.why;
    EXPECT_EQ(s.dve->stop(10s), 0);
}
