/*
 * Checks the oxtel_send_* encoders against exact wire text and against the library's own parser.
 * One shared table pairs each call with its expected bytes; it is run once with two connected
 * peers and once with no type or no peers. The round trip then sends from a client endpoint to a
 * server endpoint, feeds the received texts to oxtel_cmd_parser_cb and compares the recorded
 * callbacks with the original arguments.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/oxtel/oxtel_test_util.h"

namespace {

using namespace oxtel_test;

struct encoder_case {
    const char *name;
    std::function<int(oxtel_endpoint *)> send;
    // Its size is also the expected return value, so escaped text counts in its longer form:
    // "a:S05;b" has 7 characters but 11 on the wire, which with "R01" makes 14.
    std::string wire; // without the terminator
};

const std::vector<encoder_case> &encoder_cases() {
    // Numbers go out in hexadecimal, with letter case and padding differing by command: 10 is "0a"
    // in load_image but "A" in select_mixer_input. Over-wide values are cut at the end of the
    // command: layer 16 is "10", so "S410" becomes "S41" and "310 1" becomes "310 ". Any nonzero
    // flag for enable_video_tallies is sent as 1, as the 7 shows.
    static const std::vector<encoder_case> cases = {
        {"enquire_video_tallies",
         [](oxtel_endpoint *e) { return oxtel_send_enquire_video_tallies(e); }, "Y6"},
        {"enable_video_tallies 1",
         [](oxtel_endpoint *e) { return oxtel_send_enable_video_tallies(e, 7); }, "Y61"},
        {"enable_video_tallies 0",
         [](oxtel_endpoint *e) { return oxtel_send_enable_video_tallies(e, 0); }, "Y60"},
        {"enable_video_tallies_ex",
         [](oxtel_endpoint *e) { return oxtel_send_enable_video_tallies_ex(e, 1, 2, 3); },
         "Y6123000000"},
        {"cut_keyer", [](oxtel_endpoint *e) { return oxtel_send_cut_keyer(e, 11, 2); }, "3B 2"},
        {"enquire_mixer_input",
         [](oxtel_endpoint *e) { return oxtel_send_enquire_mixer_input(e, 12); }, "UEC"},
        {"select_mixer_input",
         [](oxtel_endpoint *e) { return oxtel_send_select_mixer_input(e, 3, 10); }, "UE3A"},
        {"load_image", [](oxtel_endpoint *e) { return oxtel_send_load_image(e, 10, "intro.kf"); },
         "R0aintro.kf"},
        {"load_image escaped",
         [](oxtel_endpoint *e) { return oxtel_send_load_image(e, 1, "a:S05;b"); },
         "R01a\\3AS05\\3Bb"},
        {"update_text_field",
         [](oxtel_endpoint *e) { return oxtel_send_update_text_field(e, 1, 42, 0, "x:y|z"); },
         "Z012a0x\\3Ay\\7Cz"},
        {"update_text_field empty",
         [](oxtel_endpoint *e) { return oxtel_send_update_text_field(e, 15, 255, 15, ""); },
         "Z0ffff"},
        {"render_box", [](oxtel_endpoint *e) { return oxtel_send_render_box(e, 2, 171); }, "Z32ab"},
        {"restart_animation", [](oxtel_endpoint *e) { return oxtel_send_restart_animation(e, 5); },
         "S45"},
        {"restart_animation wide layer cut",
         [](oxtel_endpoint *e) { return oxtel_send_restart_animation(e, 16); }, "S41"},
        {"stop_animation", [](oxtel_endpoint *e) { return oxtel_send_stop_animation(e, 12, 1); },
         "S1C1"},
        {"cut_keyer wide layer cut",
         [](oxtel_endpoint *e) { return oxtel_send_cut_keyer(e, 16, 1); }, "310 "},
    };
    return cases;
}

TEST(OxtelEncoders, WireBytesReachEveryConnectedPeer) {
    endpoint srv;
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    raw_peer a(port), b(port);
    // Both peers must hold a slot before the first send, because a message isn't kept for peers
    // that connect later.
    ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == 2; }));
    for (const encoder_case &c : encoder_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(srv.get()), static_cast<int>(c.wire.size()));
        // Reads exactly the text and its terminator, so a surplus byte from one case would shift
        // into the next and fail there.
        EXPECT_EQ(a.recv_bytes(c.wire.size() + 1), c.wire + ":");
        EXPECT_EQ(b.recv_bytes(c.wire.size() + 1), c.wire + ":");
    }
}

TEST(OxtelEncoders, WithoutTypeOrPeers) {
    endpoint idle;
    endpoint srv;
    ASSERT_GT(srv.run_server(), 0);
    for (const encoder_case &c : encoder_cases()) {
        SCOPED_TRACE(c.name);
        // Without a type the encoders pass on the same -14 that oxtel_net_send gives, while a
        // server without peers still reports the full length.
        EXPECT_EQ(c.send(idle.get()), -14);
        EXPECT_EQ(c.send(srv.get()), static_cast<int>(c.wire.size()));
    }
}

// What the encoders send, the parser of a receiving endpoint decodes back.
struct seen {
    std::vector<std::string> calls;
};

// The user pointer handed to the parser comes back as u, which is how these callbacks reach the
// list of the running test.
int on_load_image(void *u, int layer, const char *name) {
    static_cast<seen *>(u)->calls.push_back("LoadImage " + std::to_string(layer) + " " + name);
    return 0;
}
int on_update(void *u, int layer, int box, int flags, const char *text) {
    static_cast<seen *>(u)->calls.push_back("UpdateTextField " + std::to_string(layer) + " " +
                                            std::to_string(box) + " " + std::to_string(flags) +
                                            " " + text);
    return 0;
}
// No entry from this callback is expected. It is in the table so that an "S05" split off from the
// name "clip:S05" would add a call and fail the comparison.
int on_start(void *u, int layer) {
    static_cast<seen *>(u)->calls.push_back("StartAnimation " + std::to_string(layer));
    return 0;
}
int on_tallies_ex(void *u, int a, int b, int c) {
    static_cast<seen *>(u)->calls.push_back("EnableVideoTalliesEx " + std::to_string(a) +
                                            std::to_string(b) + std::to_string(c));
    return 0;
}

TEST(OxtelEncoders, ClientEndpointToServerEndpointRoundTrip) {
    oxtel_cmd_callbacks table{};
    table.LoadImage = on_load_image;
    table.UpdateTextField = on_update;
    table.StartAnimation = on_start;
    table.EnableVideoTalliesEx = on_tallies_ex;

    endpoint srv;
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    endpoint cli;
    ASSERT_EQ(cli.run_client("127.0.0.1:" + std::to_string(port)), 0);
    // A client drops what is sent before it is connected, so the sends have to wait for this
    // event.
    ASSERT_TRUE(cli.wait_conn_events(1));

    // A colon inside the name stays inside the name instead of starting a command.
    EXPECT_GT(oxtel_send_load_image(cli.get(), 3, "clip:S05"), 0);
    // The text contains the terminator, the other escaped separators and a plain backslash, which
    // has to survive although escapes begin with one.
    EXPECT_GT(oxtel_send_update_text_field(cli.get(), 1, 42, 2, "a;b|c\\d:e"), 0);
    EXPECT_GT(oxtel_send_enable_video_tallies_ex(cli.get(), 1, 2, 3), 0);
    ASSERT_TRUE(srv.wait_messages(3));
    seen s;
    // Parsing happens here, after the three messages have arrived, so the callbacks run in the
    // test's own thread and s needs no lock.
    for (const received &m : srv.messages())
        oxtel_cmd_parser_cb(&table, &s, m.text.c_str(), m.len);
    EXPECT_EQ(s.calls,
              (std::vector<std::string>{"LoadImage 3 clip:S05", "UpdateTextField 1 42 2 a;b|c\\d:e",
                                        "EnableVideoTalliesEx 123"}));
}

} // namespace
