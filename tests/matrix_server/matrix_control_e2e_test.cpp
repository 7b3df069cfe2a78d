// The control methods and the persistence of a running VorlixMatrix, driven
// by real XML-RPC clients, and the reclaiming of a killed element's frames.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "tests/matrix_server/e2e_util.h"

namespace {

using namespace std::chrono_literals;
using matrix_e2e::int_array;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::rpc_result;

std::string file_bytes(const std::string &path) {
    return vorlix_test::read_file(path);
}

// The state file is 64 routes of four bytes each, so output 3 sits at bytes 12 to 15. A file of
// any other length gives -1, which matches no valid route, so a caller that polls simply tries
// again. The output must be 0 to 63, as the offset is not checked here.
int32_t route_in_state_file(const matrix_fixture &m, int output) {
    const std::string s = file_bytes(m.dir().file("state"));
    int32_t v = -1;
    if (s.size() == 256)
        memcpy(&v, s.data() + output * 4, 4);
    return v;
}

// Follows one route through each place it shows up: the reply, GetStat, the shared segment, the
// state file and a restarted server.
TEST(MatrixControl, SetOutputRoutesAndPersists) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    auto rpc = m.rpc();

    // The saver writes all three files once after start-up.
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return file_bytes(m.dir().file("outputs_label")).size() == 1024; }, 20s));
    // Only outputs_label is waited for above. These two are read at once, so the test relies on
    // them being complete by the time that file is. The sizes are 64 routes of 4 bytes and 64
    // labels of 16 bytes.
    EXPECT_EQ(file_bytes(m.dir().file("state")).size(), 256u);
    EXPECT_EQ(file_bytes(m.dir().file("inputs_label")).size(), 1024u);

    rpc_result st = rpc->call("VorlixMatrix.GetStat", "()");
    ASSERT_TRUE(st.ok) << st.fault_string;
    // Taken as a baseline, so that the later checks count changes and do not depend on the value
    // after start-up.
    const int amend = *st.member_int("amend");
    EXPECT_EQ(st.member_int("frames"), 7); // only black is in use
    ASSERT_EQ(int_array(st, "inputs_src")->size(), 64u);

    // SetOutput replies with the source it replaces: 0 from the fresh state, then 7 when the
    // second call moves the output on to 9.
    rpc_result r = rpc->call("VorlixMatrix.SetOutput", "(ii)", 3, 7);
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_EQ(r.as_int(), 0);
    EXPECT_EQ(rpc->call("VorlixMatrix.SetOutput", "(ii)", 3, 9).as_int(), 7);

    st = rpc->call("VorlixMatrix.GetStat", "()");
    EXPECT_EQ(st.member_int("amend"), amend + 2);
    EXPECT_EQ((*int_array(st, "inputs_src"))[3], 9);
    EXPECT_EQ(m.route(3), 9);
    // The reply and the segment show the new route at once, but the file is saved later, so it has
    // to be polled.
    EXPECT_TRUE(vorlix_test::wait_until([&] { return route_in_state_file(m, 3) == 9; }, 20s));

    // Out of range: -34 and nothing changes.
    for (auto [o, i] : {std::pair{64, 0}, {0, -1}, {-1, 0}, {0, 64}})
        EXPECT_EQ(rpc->call("VorlixMatrix.SetOutput", "(ii)", o, i).as_int(), -34) << o << i;
    // Wrong types: a fault, amend unchanged.
    r = rpc->call("VorlixMatrix.SetOutput", "(si)", "3", 1);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.fault_code, 0);
    EXPECT_TRUE(m.server().wait_for("xmlrpc_decompose_value('output_idx', 'input_idx'", 20s));
    // Two calls have succeeded so far. The four replies of -34 and the fault must leave the
    // counter at amend + 2.
    st = rpc->call("VorlixMatrix.GetStat", "()");
    EXPECT_EQ(st.member_int("amend"), amend + 2);

    // Unknown method: fault 1 from the default method.
    r = rpc->call("VorlixMatrix.NoSuchMethod", "()");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault_code, 1);
    EXPECT_NE(r.fault_string.find("VorlixMatrix.NoSuchMethod not bypassed"), std::string::npos);

    // After a restart the route comes back from the state file.
    rpc.reset();
    // The state file was seen to hold 9 before this point, so the restarted server has the route
    // to load.
    ASSERT_TRUE(m.restart()) << m.log();
    EXPECT_EQ(m.route(3), 9);
    EXPECT_EQ((*int_array(m.rpc()->call("VorlixMatrix.GetStat", "()"), "inputs_src"))[3], 9);
}

// The two arrays of SetLabels are inputs and outputs, and an item's position is its label number.
// An empty array leaves its side alone: the later outputs-only call must not clear "CAM 1".
TEST(MatrixControl, LabelsSetCutAndPersist) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    auto rpc = m.rpc();
    const int amend = *rpc->call("VorlixMatrix.GetStat", "()").member_int("amend");

    // The literal is split after \xBC because the "d" of "dost" would otherwise be read as another
    // hex digit. In bytes, "Kamera S" is 8, the u umlaut brings it to 10, "dost" to 14 and the
    // accented e to 16. A cut at 15 would fall inside that last character, so all of it goes and
    // 14 bytes remain.
    rpc_result r = rpc->call("VorlixMatrix.SetLabels", "((sss)())", "CAM 1", "twenty-characters-xx",
                             "Kamera S\xC3\xBC"
                             "dost\xC3\xA9"
                             "-ab");
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_EQ(r.as_int(), 0);
    // Three labels set in one call count as a single change.
    EXPECT_EQ(*rpc->call("VorlixMatrix.GetStat", "()").member_int("amend"), amend + 1);

    // Outputs only, a non-string item is skipped and the rest applied.
    r = rpc->call("VorlixMatrix.SetLabels", "(()(sis))", "PGM", 5, "PVW");
    // The integer in the middle does not fail the call. It still takes up its position, so "PVW"
    // lands on output 2 and output 1 stays empty.
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_TRUE(m.server().wait_for("ctl_method_SetLabels", 20s));
    r = rpc->call("VorlixMatrix.SetLabels", "(i)", 1);
    EXPECT_FALSE(r.ok);

    // Run before and after the restart, so that labels in memory and labels loaded from the files
    // meet the same expectations. A failed ASSERT in here leaves only the lambda, not the test.
    auto check = [&](vorlix_test::rpc_client &c) {
        rpc_result l = c.call("VorlixMatrix.GetLabels", "()");
        ASSERT_TRUE(l.ok) << l.fault_string;
        auto in = l.member_strings("inputs");
        auto out = l.member_strings("outputs");
        ASSERT_TRUE(in && out);
        ASSERT_EQ(in->size(), 64u);
        ASSERT_EQ(out->size(), 64u);
        EXPECT_EQ((*in)[0], "CAM 1");
        EXPECT_EQ((*in)[1], "twenty-characte"); // 15 bytes
        // "Kamera Südosté-ab" is 19 bytes: the cut may not split the 'é'.
        EXPECT_EQ((*in)[2], "Kamera S\xC3\xBC"
                            "dost");
        EXPECT_EQ((*in)[3], "");
        EXPECT_EQ((*out)[0], "PGM");
        EXPECT_EQ((*out)[1], "");
        EXPECT_EQ((*out)[2], "PVW");
    };
    check(*rpc);
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            // Output 2 starts at byte 2 * 16 = 32. The explicit length of 4 includes the
            // terminator in the comparison. Waiting for the label set last makes sure the file is
            // up to date before the restart.
            const std::string f = file_bytes(m.dir().file("outputs_label"));
            return f.size() == 1024 && f.compare(32, 4, "PVW\0", 4) == 0;
        },
        20s));

    // An open keep-alive connection would hold the control server's end.
    rpc.reset();
    ASSERT_TRUE(m.restart()) << m.log();
    check(*m.rpc());
}

TEST(MatrixControl, StoredLabelsNeverBreakGetLabels) {
    // All three files are written before start(), because the server loads them as it comes up.
    matrix_fixture m;
    // A label file left by something else: invalid UTF-8 and 16 bytes
    // without a terminator.
    std::string labels(1024, '\0');
    memcpy(&labels[0], "bad\xFF\xFE label", 11);
    // This fills the slot to its last byte. A reader looking for a terminator would run on into
    // slot 2, and the "next" stored there would then show up at the end of this label.
    memcpy(&labels[16], "sixteen-bytes-ab", 16);
    memcpy(&labels[32], "next", 4);
    ASSERT_TRUE(vorlix_test::write_file(m.dir().file("inputs_label"), labels));
    std::string routes(256, '\0');
    const int32_t bad = 77;
    // Entry 2 covers bytes 8 to 11. The other entries stay 0, which is a valid route.
    memcpy(&routes[2 * 4], &bad, 4);
    ASSERT_TRUE(vorlix_test::write_file(m.dir().file("state"), routes));
    ASSERT_TRUE(vorlix_test::write_file(m.dir().file("outputs_label"), "short"));

    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_TRUE(m.server().wait_for("read(", 20s)) << "the short file is reported";
    auto rpc = m.rpc();
    rpc_result l = rpc->call("VorlixMatrix.GetLabels", "()");
    ASSERT_TRUE(l.ok) << l.fault_string;
    auto in = l.member_strings("inputs");
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)[1], "sixteen-bytes-ab");
    EXPECT_EQ((*in)[2], "next");
    EXPECT_EQ((*in)[0].substr(0, 3), "bad");
    // The length is still 11, so the two invalid bytes were not simply dropped. What stands in
    // their place is not checked here.
    EXPECT_EQ((*in)[0].size(), 11u);

    // A route outside 0..63 from the state file: reported as it is, and the
    // output keeps what it holds (nothing) until SetOutput replaces it.
    ASSERT_TRUE(m.wait_frame_tick());
    ASSERT_TRUE(m.wait_frame_tick());
    EXPECT_EQ(m.output(2), MATRIX_NO_FRAME);
    EXPECT_EQ((*int_array(rpc->call("VorlixMatrix.GetStat", "()"), "inputs_src"))[2], 77);
    // The reply is the old source even though it was out of range, so the bad value is handed back
    // once and then gone.
    EXPECT_EQ(rpc->call("VorlixMatrix.SetOutput", "(ii)", 2, 0).as_int(), 77);
    // The route changes at once, but the output takes its frame only when a frame tick latches it,
    // hence the wait before comparing.
    ASSERT_TRUE(m.wait_frame_tick());
    ASSERT_TRUE(m.wait_frame_tick());
    EXPECT_EQ(m.output(2), m.input_latched(0));
}

// A process's entry in GetDbg's "apps", or null.
xmlrpc_value *app_of(const rpc_result &r, int64_t pid) {
    // The lookups below hand out new references, so each one is released here except the entry
    // that is returned. The result is null when "apps" is absent or no entry has the pid.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *apps = nullptr, *found = nullptr;
    xmlrpc_struct_find_value(&env, r.value, "apps", &apps);
    const int n = apps ? xmlrpc_array_size(&env, apps) : 0;
    for (int i = 0; i < n && !found; i++) {
        xmlrpc_value *app = nullptr, *p = nullptr;
        xmlrpc_array_read_item(&env, apps, i, &app);
        xmlrpc_struct_find_value(&env, app, "pid", &p);
        // Stays 0 when an entry has no "pid", which matches no process the tests ask for.
        xmlrpc_int64 v = 0;
        if (p) {
            xmlrpc_read_i8(&env, p, &v);
            xmlrpc_DECREF(p);
        }
        // On a match the reference passes to found, which also ends the loop. Other entries are
        // released before the next one is read.
        if (v == pid)
            found = app;
        else
            xmlrpc_DECREF(app);
    }
    if (apps)
        xmlrpc_DECREF(apps);
    xmlrpc_env_clean(&env);
    return found; // the caller's reference
}

TEST(MatrixControl, GetDbgListsProcessesAndReferences) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.wait_frame_tick());
    rpc_result d = m.rpc()->call("VorlixMatrix.GetDbg", "()");
    ASSERT_TRUE(d.ok) << d.fault_string;
    EXPECT_EQ(d.member_int("cnt"), 8);
    EXPECT_EQ(d.member_int("frames"), 7);
    auto refs = int_array(d, "refs");
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->size(), 8u);
    // 64 pending inputs, 64 latched inputs and 64 outputs all hold the black frame, which is frame
    // 0 here: 3 * 64 = 192.
    EXPECT_EQ((*refs)[0], 192);

    xmlrpc_value *server = app_of(d, m.server().pid());
    ASSERT_NE(server, nullptr);
    // int_array copies the numbers out, so the entry can be released before they are checked.
    auto srefs = int_array(server, "refs");
    xmlrpc_DECREF(server);
    ASSERT_TRUE(srefs);
    ASSERT_EQ(srefs->size(), 8u);
    EXPECT_EQ((*srefs)[0], 192);
    // This test process is attached too, holding nothing.
    xmlrpc_value *self = app_of(d, getpid());
    ASSERT_NE(self, nullptr);
    xmlrpc_DECREF(self);
}

// A killed element's frames and slot are reclaimed, whether its parent has
// reaped it already or it is still a zombie.
TEST(MatrixControl, KilledElementIsReclaimed) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    const int black = m.input_pending(0);
    // Without this the outputs might not hold the black frame yet, and the base count of 192 used
    // below would not be reached.
    ASSERT_TRUE(m.wait_frame_tick()); // outputs are latched
    for (const bool reap : {true, false}) {
        SCOPED_TRACE(reap ? "reaped" : "zombie");
        process element(MATRIX_TEST_ELEMENT, {m.matrix_path(), "hold", "3", "0", "1", "2"});
        ASSERT_TRUE(element.start());
        ASSERT_TRUE(element.wait_for("holding", 20s)) << element.output();
        m.wait_ticks(2);
        // The element adds three references to the black frame, giving 195, and also takes three
        // frames from the pool, so the free count below falls from 7 to 4.
        EXPECT_EQ(m.refcount(black), 192 + 3) << element.output();
        EXPECT_EQ(*m.rpc()->call("VorlixMatrix.GetStat", "()").member_int("frames"), 4);
        {
            rpc_result d = m.rpc()->call("VorlixMatrix.GetDbg", "()");
            xmlrpc_value *app = app_of(d, element.pid());
            ASSERT_NE(app, nullptr) << "the element is registered";
            auto refs = int_array(app, "refs");
            xmlrpc_DECREF(app);
            EXPECT_EQ((*refs)[black], 3);
        }

        // Kept in a variable because the log search and the table lookups need it after the
        // process has ended.
        const pid_t pid = element.pid();
        ASSERT_TRUE(element.signal(SIGKILL));
        // Unreaped, the element stays a zombie until wait_exit below.
        if (reap) {
            ASSERT_TRUE(element.wait_exit(20s));
        }
        const std::string found = "found dead process [" + std::to_string(pid) + "]";
        ASSERT_TRUE(m.server().wait_for(found, 10s)) << m.log();
        // Scans the process table under the segment's mutex, since the server changes the same
        // table while it reclaims.
        const auto registered = [&] {
            vorlix_matrix_lock(m.segment());
            bool found = false;
            for (const matrix_app &a : m.segment()->apps)
                found |= a.pid == pid;
            vorlix_matrix_unlock(m.segment());
            return found;
        };
        // The log line alone does not prove that the reclaiming is finished. Once the slot is
        // gone, the counts below can be compared without further waiting.
        ASSERT_TRUE(vorlix_test::wait_until([&] { return !registered(); }, 10s));
        EXPECT_EQ(m.refcount(black), 192);
        EXPECT_TRUE(m.server().wait_for("vorlix_matrix_frame_decref_int(" + std::to_string(black) +
                                            ", " + std::to_string(pid) + ")=-43",
                                        20s))
            << m.log();

        rpc_result d = m.rpc()->call("VorlixMatrix.GetDbg", "()");
        EXPECT_EQ(app_of(d, pid), nullptr);
        EXPECT_EQ(d.member_int("frames"), 7);
        // In the zombie round this is the call that reaps the child. In the other round it repeats
        // an earlier wait and must still return a status.
        ASSERT_TRUE(element.wait_exit(20s));
    }
    EXPECT_TRUE(m.wait_ticks(3)) << "the clock keeps running";
}

// A killed element that held two references on each of its pool frames,
// which nobody else holds: every reference is dropped, so the pool gets all
// of them back.
TEST(MatrixControl, KilledElementWithTwoReferencesPerFrameGivesThemAllBack) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.wait_frame_tick());
    auto rpc = m.rpc();
    const int free_before = *rpc->call("VorlixMatrix.GetStat", "()").member_int("frames");
    ASSERT_EQ(free_before, 7);

    process element(MATRIX_TEST_ELEMENT, {m.matrix_path(), "hold2", "3"});
    ASSERT_TRUE(element.start());
    ASSERT_TRUE(element.wait_for("holding", 20s)) << element.output();
    // One such line is expected for each of the three frames, showing that the second reference
    // was taken before the kill.
    EXPECT_EQ(element.count("incref=2"), 3) << element.output(); // the frame's new count
    // Free frames are counted, not references: six references on three frames lower the number by
    // 3.
    EXPECT_EQ(*rpc->call("VorlixMatrix.GetStat", "()").member_int("frames"), free_before - 3);
    // The element picks its own frames, so their indices are read back from its GetDbg entry.
    std::vector<int> held;
    {
        rpc_result d = rpc->call("VorlixMatrix.GetDbg", "()");
        xmlrpc_value *app = app_of(d, element.pid());
        ASSERT_NE(app, nullptr);
        auto refs = int_array(app, "refs");
        xmlrpc_DECREF(app);
        ASSERT_TRUE(refs);
        for (size_t f = 0; f < refs->size(); f++)
            if ((*refs)[f] != 0) {
                EXPECT_EQ((*refs)[f], 2) << f;
                held.push_back(int(f));
            }
    }
    ASSERT_EQ(held.size(), 3u);
    // The total equals the element's own count, so nobody else holds these frames. Dropping just
    // one reference for each would leave them at 1 and out of the pool.
    for (int f : held)
        EXPECT_EQ(m.refcount(f), 2) << f;

    const pid_t pid = element.pid();
    ASSERT_TRUE(element.signal(SIGKILL));
    ASSERT_TRUE(element.wait_exit(20s));
    ASSERT_TRUE(m.server().wait_for("found dead process [" + std::to_string(pid) + "]", 10s))
        << m.log();
    // Polled because the log line may appear before the last reference has been dropped.
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] { return rpc->call("VorlixMatrix.GetStat", "()").member_int("frames") == free_before; },
        10s))
        << m.log();
    rpc_result d = rpc->call("VorlixMatrix.GetDbg", "()");
    EXPECT_EQ(app_of(d, pid), nullptr);
    EXPECT_EQ(d.member_int("frames"), free_before);
    auto refs = int_array(d, "refs");
    ASSERT_TRUE(refs);
    for (int f : held) {
        EXPECT_EQ((*refs)[f], 0) << f;
        EXPECT_EQ(m.refcount(f), 0) << f;
    }
    // The frames are taken again by the next element.
    process next(MATRIX_TEST_ELEMENT, {m.matrix_path(), "hold", "7"});
    // Seven frames are all of the pool except black, so this can succeed only if the three
    // reclaimed ones can be taken again. A "pool=-" line would mean a negative result.
    ASSERT_TRUE(next.start());
    ASSERT_TRUE(next.wait_for("holding", 20s)) << next.output();
    EXPECT_EQ(next.count("pool=-"), 0) << next.output();
}

// Runs a Python script against the server's control port: `s` is a
// ServerProxy on "/RPC2". Expects it to end with status 0 and print
// "python ok".
void expect_python_ok(const matrix_fixture &m, const std::string &name, const std::string &body) {
    // The body is pasted in at top level, so its lines must start without indentation and end with
    // a line feed. A failed assert in it stops Python before the final print and gives a non-zero
    // status.
    const std::string script = "import xmlrpc.client\n"
                               "s = xmlrpc.client.ServerProxy('http://127.0.0.1:" +
                               std::to_string(m.port()) + "/RPC2')\n" + body +
                               "print('python ok')\n";
    // The script shares the directory with the server's state files, so its name must differ from
    // theirs.
    const std::string path = m.dir().file(name);
    ASSERT_TRUE(vorlix_test::write_file(path, script));
    process py("/usr/bin/env", {"python3", path});
    ASSERT_TRUE(py.start());
    const auto st = py.wait_exit(20s);
    ASSERT_TRUE(st) << py.output();
    EXPECT_EQ(*st, 0) << py.output();
    EXPECT_NE(py.output().find("python ok"), std::string::npos) << py.output();
}

TEST(MatrixControl, PythonClientRoutes) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    // The second SetLabels sends 70 inputs, of which the first 64 are kept, so the last is "x63".
    // The empty string clears input 0, and the empty list leaves the outputs as they were. "Kamera
    // Zürichü" is 16 bytes, so the 15-byte limit would split the final character and it is dropped
    // whole.
    expect_python_ok(m, "client.py",
                     "assert s.VorlixMatrix.SetOutput(5, 12) == 0\n"
                     "st = s.VorlixMatrix.GetStat()\n"
                     "assert st['inputs_src'][5] == 12, st\n"
                     "assert s.VorlixMatrix.SetLabels(['IN0'], ['OUT0', 'OUT1']) == 0\n"
                     "l = s.VorlixMatrix.GetLabels()\n"
                     "assert l['inputs'][0] == 'IN0' and l['outputs'][1] == 'OUT1', l\n"
                     "assert s.VorlixMatrix.SetLabels(['', 'Kamera Zürichü'] +\n"
                     "                                ['x%d' % i for i in range(2, 70)], []) == 0\n"
                     "l = s.VorlixMatrix.GetLabels()\n"
                     "assert l['inputs'][0] == '' and l['inputs'][63] == 'x63', l\n"
                     "assert l['inputs'][1] == 'Kamera Zürich', l['inputs'][1]\n"
                     "assert l['outputs'][0] == 'OUT0', l\n"
                     "d = s.VorlixMatrix.GetDbg()\n"
                     "assert d['cnt'] == 8 and len(d['refs']) == 8, d\n");
    EXPECT_EQ(m.route(5), 12);
}

// Labels loaded from a state file with control bytes still give replies
// that Python's strict XML parser accepts: the bytes XML cannot carry are
// replaced, tab, line feed and carriage return stay.
TEST(MatrixControl, LabelFileWithControlBytesReadsInPython) {
    matrix_fixture m;
    std::string table(1024, '\0');
    // The literal is split so that the "1" is not read as part of \x01. The length of 9 counts the
    // two control bytes as one each.
    const std::string a = std::string("Cam\x01" "1\x1b[2J", 9), b = "T\tL\nC\r";
    // Each replacement puts in as many bytes as it takes out, so the table keeps its 1024 bytes
    // and the slots stay aligned.
    table.replace(2 * 16, a.size(), a);
    table.replace(3 * 16, b.size(), b);
    table.replace(4 * 16, 4, "\x7f\x1f\x08Z");
    ASSERT_TRUE(vorlix_test::write_file(m.dir().file("inputs_label"), table));
    ASSERT_TRUE(m.start()) << m.log();
    // Both endings are accepted for label 3 because an XML parser may turn a bare carriage return
    // into a line feed. In label 4 the byte 7f is legal in XML and stays, while 1f and 08 each
    // become a question mark.
    expect_python_ok(m, "labels.py",
                     "l = s.VorlixMatrix.GetLabels()['inputs']\n"
                     "assert l[2] == 'Cam?1?[2J', repr(l[2])\n"
                     "assert l[3] == 'T\\tL\\nC\\n' or l[3] == 'T\\tL\\nC\\r', repr(l[3])\n"
                     "assert l[4] == '\\x7f??Z', repr(l[4])\n"
                     "s.VorlixMatrix.GetDbg()\n");
}

} // namespace
