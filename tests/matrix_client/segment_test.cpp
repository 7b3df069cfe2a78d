// Segment life, attachment and registration, with element children.
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/matrix_client/test_server.h"

namespace matrix_test {
namespace {

// Exercises the life of the shared segment: creation, takeover from a dead server, attachment,
// registration of elements and detachment. The test process creates the segment and sits in slot
// 0; children attach by the same path and take a slot from 1 upwards. A slot is described by two
// fields, pid for its owner and cnt for the frames held, and the tests set these directly to stage
// states that are hard to reach otherwise. The kernel's attach count shows whether a refused
// element has dropped its mapping.
TEST(MatrixSegment, FreshSegmentState) {
    test_server s;
    ASSERT_TRUE(s.create({.frame_count = 3}));
    matrix_segment *seg = s.seg();
    EXPECT_EQ(seg->size, MATRIX_SEGMENT_SIZE);
    EXPECT_EQ(seg->pid, getpid());
    EXPECT_EQ(seg->apps[0].pid, getpid());
    EXPECT_NE(seg->apps[0].name[0], '\0');
    EXPECT_EQ(seg->amend, 0);
    EXPECT_EQ(seg->tick.count, 0);
    for (int i = 0; i < MATRIX_INPUTS; i++) {
        EXPECT_EQ(seg->inputs[i], MATRIX_NO_FRAME);
        EXPECT_EQ(seg->inputs_latched[i], MATRIX_NO_FRAME);
        EXPECT_EQ(seg->outputs[i], MATRIX_NO_FRAME);
        EXPECT_EQ(seg->inputs_src[i], 0);
    }
    EXPECT_EQ(seg->frames[3].dev_ptr, nullptr);
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(seg->shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, (size_t)MATRIX_SEGMENT_SIZE);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
}

TEST(MatrixSegment, CreateTwiceAndAttachWithoutServer) {
    test_server s;
    matrix_segment *other = nullptr;
    // The path exists but has no segment behind it; the next call uses a path that does not exist
    // at all. Both give -2.
    EXPECT_EQ(vorlix_matrix_attach(&other, s.path().c_str()), -2);
    EXPECT_EQ(vorlix_matrix_attach(&other, "/nonexistent/matrix/path"), -2);
    ASSERT_TRUE(s.create());
    EXPECT_EQ(vorlix_matrix_create(&other, s.path().c_str()), -17);
    // A refused create must not hand out a pointer to the live server's segment.
    EXPECT_EQ(other, nullptr);
}

// A segment whose server is gone (ended and reaped, a zombie, or its pid
// taken by another executable) is removed by the next create, which then
// succeeds; the segment of a live server still gives -17 (above).
TEST(MatrixSegment, SegmentOfAGoneServerIsTakenOver) {
    vorlix_test::process sleeper("/bin/sleep", {"60"});
    ASSERT_TRUE(sleeper.start());
    // The child exits at once and is deliberately not waited for, so its pid stays in the process
    // table as a zombie throughout the loop.
    const pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0)
        _exit(0);
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            const std::string st =
                vorlix_test::read_file("/proc/" + std::to_string(zombie) + "/stat");
            // The name in /proc stat stands in parentheses and may itself contain spaces or
            // parentheses, so the state letter is found from the last closing one, two characters
            // further on.
            const size_t p = st.rfind(')');
            return p != std::string::npos && p + 2 < st.size() && st[p + 2] == 'Z';
        },
        10s));
    pid_t reaped = fork();
    ASSERT_GE(reaped, 0);
    if (reaped == 0)
        _exit(0);
    // Waiting removes this child completely, leaving a pid that no longer names a process.
    waitpid(reaped, nullptr, 0);

    const struct {
        const char *what;
        pid_t pid;
    } cases[] = {
        {"ended", reaped},
        {"zombie", zombie},
        {"another executable", sleeper.pid()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_server s;
        ASSERT_TRUE(s.create());
        // Makes the segment look as if it belonged to the process of this case, although the test
        // created it.
        s.seg()->pid = c.pid;
        matrix_segment *fresh = nullptr;
        ASSERT_EQ(vorlix_matrix_create(&fresh, s.path().c_str()), 0);
        ASSERT_NE(fresh, nullptr);
        // The old segment stays readable through s even after its removal, because the kernel
        // keeps the memory until the last detach. That allows the two ids to be compared.
        EXPECT_NE(fresh->shmid, s.seg()->shmid);
        EXPECT_EQ(fresh->pid, getpid());
        // The fresh segment is not owned by s, so it is released and unmapped here, before the
        // next case.
        vorlix_matrix_release(fresh);
        shmdt(fresh);
    }
    // Reaped only now, since the loop needs the zombie.
    waitpid(zombie, nullptr, 0);
}

TEST(MatrixSegment, NullSegment) {
    // These stay uninitialised on purpose of the check order: a null segment is refused with -22
    // before the other arguments matter.
    int64_t c, t;
    void *frames[MATRIX_FRAMES_MAX];
    EXPECT_EQ(vorlix_matrix_init(nullptr), -22);
    EXPECT_EQ(vorlix_matrix_release(nullptr), -22);
    EXPECT_EQ(vorlix_matrix_detach(nullptr), -22);
    EXPECT_EQ(vorlix_matrix_map(nullptr, frames), -22);
    EXPECT_EQ(vorlix_matrix_lock(nullptr), -22);
    EXPECT_EQ(vorlix_matrix_wait_field_lock(nullptr, 0, &c, &t), -22);
    EXPECT_EQ(vorlix_matrix_frame_pool(nullptr), -22);
    EXPECT_EQ(vorlix_matrix_get_output(nullptr, 0), -22);
    EXPECT_EQ(vorlix_matrix_set_input(nullptr, 1, 0), -22);
    EXPECT_EQ(vorlix_matrix_frame_decref(nullptr, 0), -22);
    EXPECT_EQ(vorlix_matrix_set_output(nullptr, 0, 0), -22);
}

TEST(MatrixSegment, SetOutputRoutesAndCountsChanges) {
    test_server s;
    ASSERT_TRUE(s.create());
    // The result is the input routed before: 0 on a fresh segment, then 7 when 9 replaces it. Both
    // calls raise amend, while the refused ones below leave it at 2.
    EXPECT_EQ(vorlix_matrix_set_output(s.seg(), 3, 7), 0);
    EXPECT_EQ(vorlix_matrix_set_output(s.seg(), 3, 9), 7);
    EXPECT_EQ(s.seg()->inputs_src[3], 9);
    EXPECT_EQ(s.seg()->amend, 2);
    for (auto [o, i] : {std::pair{64, 0}, {0, -1}, {-1, 0}, {0, 64}})
        EXPECT_EQ(vorlix_matrix_set_output(s.seg(), o, i), -34) << o << "," << i;
    EXPECT_EQ(s.seg()->amend, 2);
}

// A segment whose creator has not finished clearing it (size and pid not yet
// written) is refused, so that no registration is lost to the clearing.
TEST(MatrixSegment, AttachRefusesASegmentStillBeingCreated) {
    struct test_case {
        const char *name;
        int64_t size, pid;
    };
    const test_case cases[] = {
        {"fresh from the kernel", 0, 0},
        {"pid written, size not yet", 0, 4242},
        {"size but no pid", MATRIX_SEGMENT_SIZE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_server s; // private path; removes the raw segment at the end
        // Uses the key that attach derives from the path, so the child finds this hand-made
        // segment instead of one prepared by create.
        const key_t key = ftok(s.path().c_str(), MATRIX_FTOK_PROJ_ID);
        const int id = shmget(key, MATRIX_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(id, 0);
        auto *raw = static_cast<matrix_segment *>(shmat(id, nullptr, 0));
        ASSERT_NE(raw, (void *)-1);
        // A new segment comes zeroed from the kernel, so these two fields alone decide how far the
        // creation seems to have got.
        raw->size = c.size;
        raw->pid = c.pid;
        const std::string out = s.run({"attach", "null"});
        const auto r = results_of(out);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].second, -11);
        EXPECT_NE(out.find("segment not ready yet"), std::string::npos) << out;
        // After the refusal the child's segment pointer is still null, so it cannot go on using a
        // half-made segment.
        EXPECT_EQ(r[1].second, 1);
        for (const matrix_app &a : raw->apps)
            EXPECT_EQ(a.pid, 0) << "nothing registered";
        struct shmid_ds ds {};
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        // The one attachment left is the raw mapping of this test.
        EXPECT_EQ(ds.shm_nattch, 1u) << "the refused child keeps no mapping";
        shmdt(raw);
    }
}

// Registration takes the lowest slot with pid 0 and cnt 0, else the lowest
// slot with pid 0; a slot whose process still holds frames is never taken.
TEST(MatrixSegment, RegistrationSlotRules) {
    struct slot_state {
        int slot;
        int64_t pid;
        int cnt;
    };
    struct test_case {
        const char *name;
        std::vector<slot_state> slots; // slots 1.. set before the attach
        bool fill_rest;                // every other slot 1..255 taken by a live pid
        int expected;
    };
    // In the third case slot 1 has an owner and slot 2 has leaked a frame, so 3 is the first clean
    // one. In the last, slot 200 wins over the lower slot 3 because a clean slot is preferred
    // wherever it lies.
    const std::vector<test_case> cases = {
        {"empty table", {}, false, 1},
        {"leaked slot skipped", {{1, 0, 3}}, false, 2},
        {"held slot skipped", {{1, 424242, 0}, {2, 0, 1}}, false, 3},
        {"only leaked slots left", {{7, 0, 2}, {9, 0, 5}}, true, 7},
        {"clean slot above leaked ones", {{3, 0, 2}, {200, 0, 0}}, true, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_server s;
        ASSERT_TRUE(s.create());
        if (c.fill_rest)
            for (int i = 1; i < MATRIX_APPS; i++)
                s.seg()->apps[i].pid = getpid();
        // Applied after the filling, so that the slots of the case overwrite the live pid put
        // there.
        for (const auto &st : c.slots) {
            s.seg()->apps[st.slot].pid = st.pid;
            s.seg()->apps[st.slot].cnt = st.cnt;
        }
        const auto r = results_of(s.run({"attach", "slot", "detach"}));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].second, 0);
        EXPECT_EQ(r[1].second, c.expected);
        EXPECT_EQ(r[2].second, 0);
        // This holds for slot 7 as well, which began with cnt 2: the leaked count must not pass to
        // the new owner, or the detach would keep the slot.
        EXPECT_EQ(s.seg()->apps[c.expected].pid, 0) << "detach frees a clean slot";
    }
}

TEST(MatrixSegment, AttachWithEverySlotTakenFailsAndUnmaps) {
    test_server s;
    ASSERT_TRUE(s.create());
    for (int i = 1; i < MATRIX_APPS; i++)
        s.seg()->apps[i].pid = getpid();
    // The pause keeps the child alive during the check of the attach count. The mapping must
    // therefore have been dropped by the failed attach itself, not by the end of the process.
    auto &c = s.child({"attach", "null", "pause"});
    ASSERT_TRUE(c.wait_for("pause = 0", 10s)) << c.output();
    const auto r = results_of(c.output());
    EXPECT_EQ(r[0].second, -28);
    EXPECT_EQ(r[1].second, 1);
    EXPECT_NE(c.output().find("no more free slots for app registration"), std::string::npos);
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(s.seg()->shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 1u) << "the refused child keeps no mapping";
    EXPECT_EQ(c.stop(), 0);
}

// A process that leaves with frames still held keeps its pid and cnt in the table, so the leak
// stays attributable and the slot is not reused.
TEST(MatrixSegment, DetachWithFramesKeepsSlot) {
    test_server s;
    ASSERT_TRUE(s.create());
    const std::string out = s.run({"attach", "pool", "pool", "slot", "detach"});
    const auto r = results_of(out);
    ASSERT_EQ(r.size(), 5u);
    const int slot = (int)r[3].second;
    ASSERT_EQ(slot, 1);
    EXPECT_NE(s.seg()->apps[slot].pid, 0);
    EXPECT_EQ(s.seg()->apps[slot].cnt, 2);
    EXPECT_NE(out.find("has leaked 2 frames"), std::string::npos) << out;
    // The references outlive the child: neither the detach nor its exit gives the two frames back.
    EXPECT_EQ(s.seg()->frames[0].refcount, 1);
    EXPECT_EQ(s.seg()->frames[1].refcount, 1);

    // The next element does not take the leaked slot.
    const auto r2 = results_of(s.run({"attach", "slot", "detach"}));
    EXPECT_EQ(r2[1].second, 2);
}

TEST(MatrixSegment, DetachOfUnregisteredProcessStillUnmaps) {
    test_server s;
    ASSERT_TRUE(s.create());
    // The child's slot is taken away behind its back.
    auto &c = s.child({"attach", "pause", "detach"});
    ASSERT_TRUE(c.wait_for("pause = 0", 10s));
    // Done while the child is paused, so it is registered when it attaches and no longer found
    // when it detaches.
    for (int i = 1; i < MATRIX_APPS; i++)
        if (s.seg()->apps[i].pid == c.pid())
            s.seg()->apps[i].pid = 0;
    EXPECT_EQ(c.stop(), 0);
    EXPECT_NE(c.output().find("this app not found in registration table"), std::string::npos);
    // The missing registration is only reported; the detach itself still succeeds with 0.
    EXPECT_EQ(result_of(c.output(), "detach"), 0);
}

} // namespace
} // namespace matrix_test
