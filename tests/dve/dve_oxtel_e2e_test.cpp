// Keyframe animations driven by Oxtel over TCP and by commands embedded in
// frames: the layer test, EraseStore, the --root rule, unknown commands.
#include <filesystem>

#include "tests/dve/dve_e2e_util.h"

using namespace dve_test;

namespace {

bool opaque(int, int, uint64_t w) {
    return (w >> 48) == 0xFFFF;
}

} // namespace

TEST(DveOxtel, LayerCommandsOverTcpAndEmbedded) {
    dve_scenario s(matrix_options().with_mode("pal").with_pool(12));
    temp_dir root, other;
    write_file(root.file("rel.kf"), "# two keyframes\n@0 100,100,200,100,100\n+10 300,200,200,100,100\n");
    write_file(other.file("abs.kf"), "@0 0,0,50,50,100\n");
    const int ox = free_tcp_port();
    ASSERT_TRUE(s.start({"--oxtel-port=" + std::to_string(ox), "--oxtel-layer=2",
                         "--root=" + root.path(),
                         "--matrix-output-oxt=" + std::to_string(kOxtOutput)}))
        << s.log();
    tcp_peer peer(ox);
    ASSERT_TRUE(peer.ok());

    // No animation: transparent, and control commands have no effect.
    ASSERT_TRUE(peer.send("S02:"));
    EXPECT_TRUE(s.logged("_StartAnimation: layer=[2]"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 0, 0, nullptr, why);
    })) << s.why;

    // Another layer is refused.
    ASSERT_TRUE(peer.send("R01rel.kf:"));
    EXPECT_TRUE(s.logged("_LoadImage: layer=[1] != oxtel.layer=[2]"));
    // A relative name is read from --root; the animation starts stopped at 0.
    ASSERT_TRUE(peer.send("R02rel.kf:"));
    EXPECT_TRUE(s.logged("oxtel_recv_cb: |R02rel.kf|"));
    EXPECT_TRUE(s.logged("_LoadImage: layer=[2], file=[rel.kf]"));
    EXPECT_TRUE(s.logged("loaded 2 keyframes from [" + root.file("rel.kf") + "]"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 100, 100, 300, 200, opaque, why);
    })) << s.why;
    // Select frame 10 (the last keyframe) on layer 2; layer 1 is refused.
    ASSERT_TRUE(peer.send("S21000A:"));
    EXPECT_TRUE(s.logged("_SelectAnimationFrame: layer=[1] != oxtel.layer=[2]"));
    ASSERT_TRUE(peer.send("S22000A:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 300, 200, 500, 300, opaque, why);
    })) << s.why;
    // Restart plays from 0 and holds the last keyframe after frame 10.
    ASSERT_TRUE(peer.send("S42:"));
    EXPECT_TRUE(s.logged("_RestartAnimation: layer=[2]"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 300, 200, 500, 300, opaque, why);
    })) << s.why;
    // Stop, then frame 0 again: held there.
    ASSERT_TRUE(peer.send("S120:"));
    EXPECT_TRUE(s.logged("_StopAnimation: layer=[2]"));
    ASSERT_TRUE(peer.send("S220000:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 100, 100, 300, 200, opaque, why);
    })) << s.why;
    ASSERT_TRUE(s.m.wait_ticks(6));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 100, 100, 300, 200, opaque, why);
    })) << s.why;

    // An absolute name is used as it stands, also with --root set.
    ASSERT_TRUE(peer.send("R02" + other.file("abs.kf") + ":"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 50, 50, opaque, why);
    })) << s.why;
    // EnquireLoadImage answers nothing and changes nothing.
    ASSERT_TRUE(peer.send("R02:"));
    EXPECT_TRUE(s.logged("_EnquireLoadImage: layer=[2]"));
    // EraseStore for any layer unloads.
    ASSERT_TRUE(peer.send("A7:"));
    EXPECT_TRUE(s.logged("_EraseStore: layer=[7]"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 0, 0, nullptr, why);
    })) << s.why;
    // Z0 is only logged by the parser.
    ASSERT_TRUE(peer.send("Z02010Hello:"));
    EXPECT_TRUE(s.logged("Update Text Field(Layer=[2], Box=[1], Flags=[0], String=[Hello])"));

    // Embedded: a load, then a start, each record replaced by a frame
    // without commands once it has run (a record runs on every frame while
    // its frame stays latched); a trailing command without ':' is dropped.
    s.publish_commands({"R02rel.kf:S42"});
    EXPECT_TRUE(s.logged("[R02rel.kf:S42]"));
    EXPECT_TRUE(s.logged("[R02rel.kf], r=9"));
    s.publish_commands({});
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 100, 100, 300, 200, opaque, why);
    })) << s.why;
    ASSERT_TRUE(s.m.wait_ticks(6));
    s.publish_commands({"S02:"});
    EXPECT_TRUE(s.logged("[S02], r=3"));
    s.publish_commands({});
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 300, 200, 500, 300, opaque, why);
    })) << s.why;
    EXPECT_EQ(s.log().find("[S42], r=3"), std::string::npos);
    // S01:S11:S41 hands two commands to the parser, not the third.
    s.publish_commands({"S01:S11:S41"});
    EXPECT_TRUE(s.logged("[S01:S11:S41]"));
    EXPECT_TRUE(s.logged("[S01], r=3"));
    EXPECT_TRUE(s.logged("[S11], r=3"));
    EXPECT_TRUE(s.logged("_StartAnimation: layer=[1] != oxtel.layer=[2]"));
    s.publish_commands({});
    EXPECT_EQ(s.log().find("_RestartAnimation: layer=[1]"), std::string::npos);
    // A slot filled to its last byte without a NUL is read within the slot.
    std::string full;
    while (full.size() < MATRIX_META_DATA_LEN)
        full += "A2:";
    full.resize(MATRIX_META_DATA_LEN);
    s.publish_commands({full});
    EXPECT_TRUE(s.logged("_EraseStore: layer=[2]"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return rect_only(f, 0, 0, 0, 0, nullptr, why);
    })) << s.why;
    s.publish_commands({});
    EXPECT_EQ(s.dve->stop(10s), 0);
    EXPECT_TRUE(s.logged("Bye!"));
}
