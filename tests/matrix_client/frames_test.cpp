// Pool, fetch, publish and the reference rules, between the test process as
// server and element children; and the pictures shared through CUDA IPC.
#include <unistd.h>

#include "matrix/client/vorlix_matrix_guard.h"
#include "tests/matrix_client/test_server.h"

namespace matrix_test {
namespace {

// Follows frames through pool, publish, latch, fetch and release on a segment made by test_server.
// The test process owns slot 0, while children run as elements in later slots and report one
// result per step, read back by position. Two tallies have to agree along the way: the frame's
// total refcount, and the share of one process in apps[slot].refs, read here through refs_of, with
// cnt as its number of distinct frames. Publishing adds a reference on the server's account,
// whoever publishes. The picture tests then check that both sides reach the same memory through
// the IPC handles.
int refs_of(const matrix_segment *seg, int slot, int f) {
    return seg->apps[slot].refs[f];
}

TEST(MatrixFrames, PoolTakesLowestFreeAllocatedFrame) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 4}));
    matrix_segment *seg = s.seg();
    // Frame 1 is not allocated and frame 4 lies beyond the pool: never handed out.
    void *unallocated = seg->frames[1].dev_ptr;
    // A null dev_ptr is what marks a frame as unallocated. The address is parked in entry 4, so a
    // search that looked at pointers alone and ignored frame_count would hand out frame 4.
    seg->frames[1].dev_ptr = nullptr;
    seg->frames[4].dev_ptr = unallocated;
    // Stale metadata in the middle and at a high index shows that taking a frame clears what its
    // last user left there.
    seg->frames[0].meta[5].type = MATRIX_META_TC;
    seg->frames[0].meta[31].type = MATRIX_META_OXTEL;

    EXPECT_EQ(vorlix_matrix_frame_pool(seg), 0);
    EXPECT_EQ(seg->frames[0].meta[5].type, 0);
    EXPECT_EQ(seg->frames[0].meta[31].type, 0);
    EXPECT_EQ(vorlix_matrix_frame_pool(seg), 2);
    EXPECT_EQ(vorlix_matrix_frame_pool(seg), 3);
    // Frames 0, 2 and 3 are out by now, so the pool is exhausted and reports -2 instead of an
    // index.
    EXPECT_EQ(vorlix_matrix_frame_pool(seg), -2);
    EXPECT_EQ(seg->apps[0].cnt, 3);
    EXPECT_EQ(refs_of(seg, 0, 2), 1);
    // decref returns the references that remain. At 0 the frame is free again, and as the lowest
    // free one it is handed out next, although 0 and 3 are still held.
    EXPECT_EQ(vorlix_matrix_frame_decref(seg, 2), 0);
    EXPECT_EQ(vorlix_matrix_frame_pool(seg), 2);

    // Undoes both pointer edits before s is destroyed, so that the segment describes the
    // allocations as they were created.
    seg->frames[4].dev_ptr = nullptr;
    seg->frames[1].dev_ptr = unallocated;
}

// decref / incref rules, in the server process (slot 0).
TEST(MatrixFrames, ReferenceRules) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 4}));
    matrix_segment *seg = s.seg();
    const int64_t stranger = 0x7ffffff0; // no process, no slot
    const int64_t idle = 0x7ffffff1;     // registered, holds nothing
    // A pid in the table with no frames separates two refusals: the caller is unknown (-52), or
    // known but without a reference to this frame (-43).
    seg->apps[5].pid = idle;

    // Frame 1 is taken by incref alone, without the pool; the result is the new refcount.
    ASSERT_EQ(vorlix_matrix_frame_incref(seg, 1), 1);
    struct test_case {
        const char *name;
        int frame;
        int64_t pid; // 0 = the server
        int expected;
    };
    const test_case decrefs[] = {
        {"free frame", 0, 0, -2},
        {"frame below range", -1, 0, -34},
        {"frame above range", MATRIX_FRAMES_MAX, 0, -34},
        {"no-frame marker", MATRIX_NO_FRAME, 0, -34},
        {"unregistered pid", 1, stranger, -52},
        {"registered pid without reference", 1, idle, -43},
    };
    // A refused release must leave both tallies alone, so frame 1 and the server's cnt are checked
    // again after each case.
    for (const auto &c : decrefs) {
        EXPECT_EQ(vorlix_matrix_frame_decref_int(seg, c.frame, c.pid), c.expected) << c.name;
        EXPECT_EQ(seg->frames[1].refcount, 1) << c.name << " changed nothing";
        EXPECT_EQ(seg->apps[0].cnt, 1) << c.name;
    }

    // Two references of one process count as one frame in cnt.
    EXPECT_EQ(vorlix_matrix_frame_incref_int(seg, 1, 0), 2);
    EXPECT_EQ(seg->apps[0].cnt, 1);
    EXPECT_EQ(refs_of(seg, 0, 1), 2);
    // An unregistered pid raises refcount alone and cannot release it.
    EXPECT_EQ(vorlix_matrix_frame_incref_int(seg, 1, stranger), 3);
    // Slot 5 belongs to the idle pid, so the stranger's reference must not be booked there.
    EXPECT_EQ(refs_of(seg, 5, 1), 0);
    EXPECT_EQ(vorlix_matrix_frame_decref_int(seg, 1, stranger), -52);
    EXPECT_EQ(vorlix_matrix_frame_incref_int(seg, MATRIX_FRAMES_MAX, 0), -34);

    // The frame stands at 3: two references of the server and one of the stranger. The server's
    // releases bring it to 2 and then 1, and cnt falls only with the second, when its own share
    // reaches 0.
    EXPECT_EQ(vorlix_matrix_frame_decref(seg, 1), 2);
    EXPECT_EQ(vorlix_matrix_frame_decref_int(seg, 1, 0), 1);
    EXPECT_EQ(seg->apps[0].cnt, 0);
    EXPECT_EQ(vorlix_matrix_frame_decref(seg, 1), -43) << "the stranger's reference is left";
}

// A frame stays alive while an input names it, because the input holds a reference of its own
// beside the one from the pool.
TEST(MatrixFrames, PublishTakesServerReferences) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 4}));
    matrix_segment *seg = s.seg();
    const int f = vorlix_matrix_frame_pool(seg);
    ASSERT_EQ(f, 0);
    EXPECT_EQ(vorlix_matrix_set_input(seg, 0, f), 0) << "the server may write input 0";
    EXPECT_EQ(vorlix_matrix_set_input(seg, 5, f), 0);
    // One reference from the pool, one for input 0 and one for input 5 make 3.
    EXPECT_EQ(seg->frames[f].refcount, 3);
    EXPECT_EQ(vorlix_matrix_set_input(seg, 5, f), 0) << "re-publishing keeps one reference";
    EXPECT_EQ(seg->frames[f].refcount, 3);
    // Inputs run from 0 to 63. The no-frame marker is refused too, so an input cannot be emptied
    // through this call.
    for (auto [in, fr] :
         {std::pair{64, 0}, {-1, 0}, {5, MATRIX_FRAMES_MAX}, {5, -1}, {5, MATRIX_NO_FRAME}})
        EXPECT_EQ(vorlix_matrix_set_input(seg, in, fr), -34) << in << "," << fr;
    EXPECT_EQ(seg->frames[f].refcount, 3);
    EXPECT_EQ(seg->inputs[5], f);

    const int g = vorlix_matrix_frame_pool(seg);
    EXPECT_EQ(vorlix_matrix_set_input(seg, 5, g), 0);
    // Replacing f by g on input 5 drops that input's reference to f, from 3 to 2. Releasing the
    // pool reference then leaves 1, held by input 0.
    EXPECT_EQ(seg->frames[f].refcount, 2);
    EXPECT_EQ(vorlix_matrix_frame_decref(seg, f), 1);
    EXPECT_EQ(seg->frames[g].refcount, 2);

    // Fetching: no frame yet is returned without a reference.
    EXPECT_EQ(vorlix_matrix_get_input(seg, 5), MATRIX_NO_FRAME);
    // Input 5 already has g pending, but fetches read the latched table, which stays empty until
    // the latch below.
    EXPECT_EQ(vorlix_matrix_get_output(seg, 0), MATRIX_NO_FRAME);
    EXPECT_EQ(vorlix_matrix_get_output(seg, 64), -34);
    EXPECT_EQ(vorlix_matrix_get_input(seg, -1), -34);
    // Routes output 2 to input 5, so after the latch it shows g while the unrouted output 3 shows
    // f.
    vorlix_matrix_set_output(seg, 2, 5);
    s.latch();
    EXPECT_EQ(vorlix_matrix_get_input(seg, 5), g);
    EXPECT_EQ(vorlix_matrix_get_output(seg, 2), g);
    EXPECT_EQ(vorlix_matrix_get_output(seg, 3), f) << "outputs show input 0 by default";
}

// An element publishes and fetches through its own registration slot.
TEST(MatrixFrames, ElementTakesPublishesAndReleases) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 4}));
    matrix_segment *seg = s.seg();
    // The pause splits the script: the server inspects the counts and latches while the child
    // still holds its pool reference, and the fetch and releases run afterwards.
    auto &c = s.child({"attach", "pool", "set_input:0:0", "set_input:4:0", "slot", "pause",
                       "get_input:4", "decref:0", "decref:0", "decref:0", "detach"});
    ASSERT_TRUE(c.wait_for("pause = 0", 10s)) << c.output();
    auto r = results_of(c.output());
    EXPECT_EQ(r[1].second, 0);
    EXPECT_EQ(r[2].second, -1) << "input 0 belongs to the server";
    EXPECT_NE(c.output().find("input 0 writable only by matrix, frame_idx=0"), std::string::npos);
    EXPECT_EQ(r[3].second, 0);
    const int slot = (int)r[4].second;
    ASSERT_GT(slot, 0);
    // The refused publish must leave input 0 empty; the one to input 4 adds the server's reference
    // to the child's, making 2.
    EXPECT_EQ(seg->inputs[0], MATRIX_NO_FRAME);
    EXPECT_EQ(seg->inputs[4], 0);
    EXPECT_EQ(seg->frames[0].refcount, 2);
    EXPECT_EQ(refs_of(seg, slot, 0), 1);
    EXPECT_EQ(refs_of(seg, 0, 0), 1);

    // Latching has to come before the child resumes, or get_input:4 would find no frame. The count
    // then goes 2, 3 with the latch, 4 with the fetch, and back to 3 and 2 with the child's two
    // releases.
    s.latch();
    ASSERT_EQ(c.stop(), 0) << c.output();
    // The earlier results end at the pause, so the complete output is parsed again.
    r = results_of(c.output());
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[6].second, 0);   // get_input: the latched frame
    EXPECT_EQ(r[7].second, 3);   // pending + latched + the pool reference left
    EXPECT_EQ(r[8].second, 2);   // and the fetched one
    EXPECT_EQ(r[9].second, -43); // nothing left to release
    EXPECT_EQ(r[10].second, 0);
    EXPECT_EQ(seg->apps[slot].pid, 0) << "a clean detach frees the slot";
    EXPECT_EQ(seg->frames[0].refcount, 2);
}

// Pictures written by one process are seen by the other: the server's
// allocation and the element's IPC mapping share their pages.
TEST(MatrixFrames, MappedPicturesAreShared) {
    test_server s;
    const format fmt{.frame_count = 3, .width = 64, .height = 16};
    ASSERT_TRUE(s.create(fmt));
    matrix_segment *seg = s.seg();
    // The size uses stride rather than width, as the child does in its fill and check, so row
    // padding is covered too.
    const size_t bytes = (size_t)seg->frames[0].stride * fmt.height;
    for (int f = 0; f < fmt.frame_count; f++)
        memset(seg->frames[f].dev_ptr, 0x40 + f, bytes);

    // The child takes decimal bytes: 64, 65 and 66 are the patterns 0x40 to 0x42 written above,
    // one per frame, so a mix-up of mappings would show.
    auto &c = s.child({"attach", "map", "check:0:64", "check:1:65", "check:2:66", "fill:1:171",
                       "pause", "unmap", "detach"});
    ASSERT_TRUE(c.wait_for("pause = 0", 10s)) << c.output();
    auto r = results_of(c.output());
    EXPECT_EQ(r[1].second, 0);
    EXPECT_EQ(r[2].second, 1);
    EXPECT_EQ(r[3].second, 1);
    EXPECT_EQ(r[4].second, 1);
    const auto *p = static_cast<const unsigned char *>(seg->frames[1].dev_ptr);
    EXPECT_EQ(p[0], 171);
    EXPECT_EQ(p[bytes - 1], 171);
    // Frame 2 keeps its own pattern, so filling frame 1 did not run into it.
    EXPECT_EQ(static_cast<const unsigned char *>(seg->frames[2].dev_ptr)[0], 0x42);
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(result_of(c.output(), "unmap"), 0);
}

TEST(MatrixFrames, MapLeavesUnopenableFramesNull) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 2}));
    // Spoils the handle of frame 1 so that opening it fails. The map call still returns 0, and the
    // child answers -1 for a frame whose pointer is null.
    memset(&s.seg()->frames[1].ipc_handle, 0xEE, sizeof(cudaIpcMemHandle_t));
    const std::string out = s.run({"attach", "map", "check:0:0", "check:1:0", "unmap", "detach"});
    const auto r = results_of(out);
    EXPECT_EQ(r[1].second, 0);
    EXPECT_EQ(r[2].second, 1);
    EXPECT_EQ(r[3].second, -1) << "frame 1 has no mapping";
    EXPECT_NE(out.find("cudaIpcOpenMemHandle(1) failed"), std::string::npos) << out;
}

// The read test copies every mapped picture and passes over unmapped ones.
TEST(MatrixFrames, ReadMappedTestReadsEveryMappedFrame) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 3, .pixel_format = MATRIX_PIXEL_FORMAT_BGRA}));
    memset(&s.seg()->frames[1].ipc_handle, 0xEE, sizeof(cudaIpcMemHandle_t));
    // Started directly instead of through s.child, because this run needs an environment variable
    // of its own.
    vorlix_test::process p(MATRIX_CLIENT_CHILD,
                           {s.path(), "attach", "map", "check:2:0", "unmap", "detach"},
                           {{"VORLIX_READ_MAPPED", "1"}});
    ASSERT_TRUE(p.start());
    ASSERT_EQ(p.wait_exit(20s).value_or(-1), 0) << p.output();
    EXPECT_EQ(result_of(p.output(), "map"), 0);
    EXPECT_EQ(result_of(p.output(), "check:2:0"), 1);
    // The single match is the failed open of frame 1; a failure reported while reading frames 0 or
    // 2 would raise the count.
    EXPECT_EQ(p.count("failed"), 1) << p.output();
    EXPECT_NE(p.output().find("cudaIpcOpenMemHandle(1) failed"), std::string::npos);
}

TEST(MatrixFrames, FrameRefReleasesOnce) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 2}));
    matrix_segment *seg = s.seg();
    {
        // The object adopts the reference the pool has just taken and adds none, so the count
        // stays at 1.
        vorlix_matrix_frame_ref a(seg, vorlix_matrix_frame_pool(seg));
        ASSERT_TRUE(a);
        EXPECT_EQ(seg->frames[a.index()].refcount, 1);
        vorlix_matrix_frame_ref b(std::move(a));
        EXPECT_FALSE(a);
        vorlix_matrix_frame_ref none(seg, MATRIX_NO_FRAME);
        EXPECT_FALSE(none);
        vorlix_matrix_frame_ref c(seg, vorlix_matrix_frame_pool(seg));
        c = std::move(b); // releases c's own frame 1
        EXPECT_EQ(seg->frames[1].refcount, 0);
        EXPECT_EQ(seg->frames[0].refcount, 1);
    }
    // At the end of the scope only c still holds a frame. The moved-from a and b and the empty
    // none release nothing, so frame 0 drops from 1 to 0 exactly once.
    EXPECT_EQ(seg->frames[0].refcount, 0);
    EXPECT_EQ(seg->apps[0].cnt, 0);
}

} // namespace
} // namespace matrix_test
