// The XML-RPC and Oxtel servers of the player in process, driven by real
// clients on loopback: the template calls reach a scriptable object of the
// test's own that records every call with its typed arguments.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <xmlrpc-c/base.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"
#include "flash/main/if_table.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_instance.h"
#include "pepper/ppb_var.h"
#include "flash_test_log.h"
#include "tests/oxtel/oxtel_test_util.h"
#include "tests/support/proc/test_support.h"

namespace {

using namespace std::chrono_literals;
using oxtel_test::raw_peer;
using vorlix_test::rpc_client;
using vorlix_test::rpc_result;

// The scriptable object: "METHOD i:1 s:text" per call.
struct recorder {
    // Guards calls, which are appended while a server handles a request and taken by the test. The
    // instance is set before the servers start and needs no lock.
    std::mutex m;
    std::vector<std::string> calls;
    PP_Instance instance = 0;

    // Hands over the recorded calls and leaves the list empty, so each check sees only what
    // happened since the previous one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        return std::exchange(calls, {});
    }

    // Turns one call into one line of text: the method name, then each argument with a letter for
    // its type. Since the type is part of the line, a number sent as a string fails the
    // comparison. The object pointer is the recorder given to CreateObject.
    static PP_Var call(void *object, PP_Var method, uint32_t argc, PP_Var *argv, PP_Var *) {
        auto *self = static_cast<recorder *>(object);
        uint32_t len = 0;
        const char *name = PPB_Var_VarToUtf8(method, &len);
        // The length goes with the pointer because a var's text is not promised to end in a NUL. A
        // method that is not a string is recorded as "?".
        std::string line(name ? name : "?", name ? len : 1);
        for (uint32_t i = 0; i < argc; ++i) {
            if (argv[i].type == PP_VARTYPE_INT32) {
                line += " i:" + std::to_string(argv[i].value.as_int);
            } else if (argv[i].type == PP_VARTYPE_STRING) {
                const char *t = PPB_Var_VarToUtf8(argv[i], &len);
                line += " s:" + std::string(t ? t : "", t ? len : 0);
            } else {
                // Other types are recorded by their type number, which makes an unexpected
                // argument visible in the failure message.
                line += " ?:" + std::to_string(argv[i].type);
            }
        }
        {
            // The guard ends with this block, so the recorder's lock is not held while the script
            // below runs.
            std::lock_guard<std::mutex> g(self->m);
            self->calls.push_back(line);
        }
        // A template may run a script from inside a call, on the calling
        // thread: "announce" makes it announce the names of the call's text.
        if (line.rfind("updateTextField i:99 s:", 0) == 0) {
            // Goes through the plug-in interface and not straight to app_execute_script, so the
            // test covers the path a real plug-in takes.
            const auto *ip = static_cast<const PPB_Instance_Private *>(
                ppb_instance_private_0_1_interface());
            const size_t from = strlen("updateTextField i:99 s:");
            // Takes what lies between the prefix and the last " i:", which starts the render
            // argument. From the line updateTextField i:99 s:A","B i:1 this leaves A","B, and the
            // quotes added below turn it into the two names "A" and "B".
            const std::string names = line.substr(from, line.rfind(" i:") - from);
            const std::string script = "try { __flash__toXML(ITextCtrl([\"" + names + "\"])) ; }";
            PP_Var text = PPB_Var_VarFromUtf8(script.data(), uint32_t(script.size()));
            PP_Var ex{};
            // ExecuteScript returns a var that belongs to the caller, so it is released at once;
            // the script text is released separately.
            PPB_Var_Release(ip->ExecuteScript(self->instance, text, &ex));
            PPB_Var_Release(text);
        }
        // The host releases what the call returns.
        return PPB_Var_VarFromUtf8("done", 4);
    }
};

// The seventh entry is Call, the only operation the recorder offers. Deallocate stays null because
// the recorder is a member of the fixture and must not be freed with the last reference.
const PPP_Class_Deprecated k_recorder_class = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, recorder::call, nullptr, nullptr,
};

const PPB_Var_Deprecated *vars() {
    return static_cast<const PPB_Var_Deprecated *>(ppb_var_deprecated_0_3_interface());
}

// One app record with a template directory of two files and a sub
// directory, a running "instance" whose scriptable object is a recorder,
// and the XML-RPC and Oxtel servers on free ports.
class servers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Every load request sends SIGHUP to the process.
        signal(SIGHUP, SIG_IGN);
        // The resource table has to exist before SetUp creates an instance in it, and it outlives
        // each test's instance until the suite ends.
        res_init();
    }
    static void TearDownTestSuite() { res_end(); }

    // The order matters: options, template directory and scriptable object are complete and
    // running is set before either server starts, so the first request already finds a usable
    // record. The client comes last, when its port is being served.
    void SetUp() override {
        opts.reset(new flash_options{});
        instance = app_instance_create();
        a = app_from_instance(instance);
        ASSERT_NE(a, nullptr);
        a->execute_script = app_execute_script;
        a->options = opts.get();
        // Ports are chosen per test, so no fixed number has to be free on the machine.
        opts->xmlrpc_port = vorlix_test::free_tcp_port();
        opts->oxtel_port = vorlix_test::free_tcp_port();
        opts->oxtel_layer = 2;
        ASSERT_TRUE(vorlix_test::write_file(dir.file("a.swf"), "A"));
        ASSERT_TRUE(vorlix_test::write_file(dir.file("b.swf"), "B"));
        snprintf(a->paths.DocumentURL, sizeof a->paths.DocumentURL, "file://%s",
                 dir.path().c_str());
        // The app record holds this reference and TearDown gives it back. The object carries the
        // address of rec, so rec must live until the servers have stopped.
        a->private_instance_object = vars()->CreateObject(instance, &k_recorder_class, &rec);
        rec.instance = instance;
        a->running = 1;
        ASSERT_EQ(app_xmlrpc_run(a), 0);
        ASSERT_EQ(app_oxtel_start(a), 0);
        rpc.reset(new rpc_client(opts->xmlrpc_port));
    }

    // Undoes SetUp from the outside in. Both servers stop before the object and the instance are
    // released, since a request still being handled could otherwise call into an object that is
    // gone.
    void TearDown() override {
        rpc.reset();
        app_oxtel_stop(a);
        app_xmlrpc_stop(a);
        PPB_Var_Release(a->private_instance_object);
        res_release(instance);
    }

    // Reads the name of the requested load under app_mutex, because a server may replace it at the
    // same time. The "(none)" text keeps a missing name apart from an empty one.
    std::string pending() {
        oxtel_test::pthread_guard g(&a->app_mutex);
        return a->pending_name ? a->pending_name : "(none)";
    }
    // Stands in for a finished load, which does not happen here: load requests only leave a
    // pending name.
    void set_loaded(const char *name) {
        oxtel_test::pthread_guard g(&a->app_mutex);
        snprintf(a->loaded_name, sizeof a->loaded_name, "%s", name);
    }

    // An Oxtel peer, connected once the server has taken it into a slot.
    std::unique_ptr<raw_peer> oxtel_peer() {
        auto p = std::make_unique<raw_peer>();
        // A connection can succeed before the server has accepted it, so this alone does not show
        // that the server knows the client.
        EXPECT_TRUE(oxtel_test::wait_until([&] { return p->connect_to(opts->oxtel_port); }));
        EXPECT_TRUE(oxtel_test::wait_until([&] {
            // The client slots have their own mutex, separate from app_mutex. Waiting for a slot
            // in use matters to the tally test, where the server sends without being asked.
            oxtel_test::pthread_guard g(&a->oxtel.mutex);
            for (const oxtel_client &c : a->oxtel.tcp.clients)
                if (c.fd > 0)
                    return true;
            return false;
        }));
        return p;
    }
    // Reads one ':'-terminated reply.
    static std::string reply(raw_peer &p) {
        std::string got;
        for (;;) {
            // The five seconds apply to each byte, not to the whole reply. If the peer goes silent
            // midway, the bytes read so far are dropped and "(nothing)" is returned.
            const std::string c = p.recv_bytes(1, 5000ms);
            if (c.empty() || c == ":")
                return c.empty() ? "(nothing)" : got;
            got += c;
        }
    }
    // Sends a command and waits until the server has handled it: a
    // following enquiry is answered only after it.
    void command(raw_peer &p, const std::string &cmd) {
        // The directory holds no file called sync, so the enquiry answers R30sync. If the command
        // itself sent a reply, that would be read first and fail the check; this helper therefore
        // also proves that a command is silent. Commands with replies are sent with send_text
        // instead.
        ASSERT_TRUE(p.send_text(cmd + ":R3sync:"));
        ASSERT_EQ(reply(p), "R30sync") << cmd;
    }

    vorlix_test::temp_dir dir{"flash-servers"};
    std::unique_ptr<flash_options> opts;
    PP_Instance instance = 0;
    // Belongs to the instance and is not used after TearDown releases that.
    struct app *a = nullptr;
    recorder rec;
    std::unique_ptr<rpc_client> rpc;
};

// The request is kept as a function so that one table can be run more than once, under different
// conditions.
struct rpc_row {
    const char *what;
    std::function<rpc_result(rpc_client &)> call;
    std::vector<std::string> calls;
};

// Used with and without a running instance, so a template method added here is checked for both.
std::vector<rpc_row> rpc_template_rows() {
    return {
        {"RenderBox 255", [](rpc_client &c) { return c.call("VorlixFlash.RenderBox", "(i)", 255); },
         {"renderAllFields"}},
        {"RenderBox 3", [](rpc_client &c) { return c.call("VorlixFlash.RenderBox", "(i)", 3); },
         {"renderField i:3"}},
        {"RestartAnimation",
         [](rpc_client &c) { return c.call("VorlixFlash.RestartAnimation", "()"); },
         {"restartTemplateAnimation"}},
        {"SelectAnimationFrame",
         [](rpc_client &c) { return c.call("VorlixFlash.SelectAnimationFrame", "(i)", 120); },
         {"gotoFrame i:120"}},
        {"StartAnimation", [](rpc_client &c) { return c.call("VorlixFlash.StartAnimation", "()"); },
         {"startTemplateAnimation"}},
        {"StopAnimation",
         [](rpc_client &c) { return c.call("VorlixFlash.StopAnimation", "(i)", 1); },
         {"stopTemplateAnimation i:1"}},
        {"UpdateTextField replace",
         [](rpc_client &c) {
             // The four values are field, text, render and append. Append 0 picks updateTextField
             // and append 1 picks appendTextField; that flag chooses the method and is not passed
             // on, while render arrives as the last argument.
             return c.call("VorlixFlash.UpdateTextField", "(isii)", 2, "Hello", 1, 0);
         },
         {"updateTextField i:2 s:Hello i:1"}},
        {"UpdateTextField append",
         [](rpc_client &c) {
             // The two bytes of the accented letter must reach the object unchanged after the trip
             // through XML.
             return c.call("VorlixFlash.UpdateTextField", "(isii)", 2, "caf\xC3\xA9", 0, 1);
         },
         {"appendTextField i:2 s:caf\xC3\xA9 i:0"}},
        {"SetGlobalDatasource",
         [](rpc_client &c) {
             return c.call("VorlixFlash.SetGlobalDatasource", "(iss)", 3, "clock", "12:00");
         },
         {"setGlobalDatasource i:3 s:clock s:12:00"}},
    };
}

TEST_F(servers, XmlRpcTemplateCalls) {
    for (const rpc_row &r : rpc_template_rows()) {
        rpc_result res = r.call(*rpc);
        ASSERT_TRUE(res.ok) << r.what << ": " << res.fault_string;
        EXPECT_EQ(res.as_int(), 0) << r.what;
        // No waiting is needed: the reply comes after the template call has returned, so its line
        // is already recorded.
        EXPECT_EQ(rec.take(), r.calls) << r.what;
    }
    // Without a running instance every template call answers -16 and
    // nothing reaches the object.
    {
        // The flag is changed under app_mutex because the server is live and reads the record.
        oxtel_test::pthread_guard g(&a->app_mutex);
        a->running = 0;
    }
    for (const rpc_row &r : rpc_template_rows()) {
        rpc_result res = r.call(*rpc);
        ASSERT_TRUE(res.ok) << r.what << ": " << res.fault_string;
        // This is an ordinary result and not a fault, so a client has to look at the value to
        // notice that nothing was done.
        EXPECT_EQ(res.as_int(), -16) << r.what;
    }
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(servers, XmlRpcParameterFaults) {
    // The text is the part of the fault string that names the expected parameters. Only that part
    // is compared, which leaves room for whatever else the message contains.
    struct row {
        const char *what;
        std::function<rpc_result(rpc_client &)> call;
        const char *text;
    } rows[] = {
        {"RenderBox string", [](rpc_client &c) { return c.call("VorlixFlash.RenderBox", "(s)", "x"); },
         "xmlrpc_decompose_value(i): &field"},
        {"RenderBox none", [](rpc_client &c) { return c.call("VorlixFlash.RenderBox", "()"); },
         "xmlrpc_decompose_value(i): &field"},
        {"SelectAnimationFrame double",
         [](rpc_client &c) { return c.call("VorlixFlash.SelectAnimationFrame", "(d)", 1.5); },
         "xmlrpc_decompose_value('frame'"},
        {"StopAnimation string",
         [](rpc_client &c) { return c.call("VorlixFlash.StopAnimation", "(s)", "now"); },
         "xmlrpc_decompose_value('immediate'"},
        {"UpdateTextField short",
         [](rpc_client &c) { return c.call("VorlixFlash.UpdateTextField", "(isi)", 1, "t", 1); },
         "xmlrpc_decompose_value(isii): &fieldNum, &text, &render, &append"},
        {"UpdateTextField types",
         [](rpc_client &c) {
             return c.call("VorlixFlash.UpdateTextField", "(siii)", "1", 2, 3, 4);
         },
         "xmlrpc_decompose_value(isii): &fieldNum, &text, &render, &append"},
        {"UpdateTextField last wrong",
         [](rpc_client &c) {
             // The first three parameters are valid here. The fault must come before any of them
             // is used, so a wrong last value leaves the field untouched.
             return c.call("VorlixFlash.UpdateTextField", "(isis)", 1, "t", 1, "x");
         },
         "xmlrpc_decompose_value(isii): &fieldNum, &text, &render, &append"},
        {"SetGlobalDatasource last wrong",
         [](rpc_client &c) {
             return c.call("VorlixFlash.SetGlobalDatasource", "(isi)", 1, "n", 2);
         },
         "xmlrpc_decompose_value(iss): flags, name, text"},
        {"SetGlobalDatasource types",
         [](rpc_client &c) {
             return c.call("VorlixFlash.SetGlobalDatasource", "(sss)", "1", "n", "t");
         },
         "xmlrpc_decompose_value(iss): flags, name, text"},
        {"LoadImage int", [](rpc_client &c) { return c.call("VorlixFlash.LoadImage", "(i)", 1); },
         "xmlrpc_decompose_value('name'[,'args']"},
        {"LoadImage string and int",
         [](rpc_client &c) { return c.call("VorlixFlash.LoadImage", "(si)", "a.swf", 1); },
         "xmlrpc_decompose_value('name'[,'args']"},
    };
    for (const row &r : rows) {
        rpc_result res = r.call(*rpc);
        EXPECT_FALSE(res.ok) << r.what;
        EXPECT_NE(res.fault_code, 0) << r.what;
        EXPECT_NE(res.fault_string.find(r.text), std::string::npos)
            << r.what << ": " << res.fault_string;
    }
    // One check after the whole table is enough, since the recorder keeps its lines until they are
    // taken and no row is expected to add one.
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(pending(), "(none)");

    // A method name that is not registered reaches the default handler, which names it in the
    // fault.
    rpc_result res = rpc->call("VorlixFlash.Reload", "()");
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.fault_code, 1);
    EXPECT_EQ(res.fault_string, "ctl_method_default: method VorlixFlash.Reload not bypassed");
}

TEST_F(servers, XmlRpcLoadRequests) {
    // A LoadImage request becomes the name, a question mark and the struct members as key=value
    // joined by &. The question mark is there even without members, while EraseStore sets a bare
    // "empty.png".
    struct row {
        const char *what;
        std::function<rpc_result(rpc_client &)> call;
        const char *pending; // null: refused, the earlier name stays
    } rows[] = {
        {"one name", [](rpc_client &c) { return c.call("VorlixFlash.LoadImage", "(s)", "lower_third.swf"); },
         "lower_third.swf?"},
        {"name and struct",
         [](rpc_client &c) {
             // The ampersand in A&B is encoded as %26, so it cannot be taken for the one that
             // separates title from id.
             return c.call("VorlixFlash.LoadImage", "(s{s:s,s:s})", "news.swf", "title", "A&B",
                           "id", "7");
         },
         "news.swf?title=A%26B&id=7"},
        {"a UTF-8 value",
         [](rpc_client &c) {
             return c.call("VorlixFlash.LoadImage", "(s{s:s})", "n.swf", "name", "\xC3\xA9t\xC3\xA9");
         },
         "n.swf?name=%C3%A9t%C3%A9"},
        {"an integer member is left out",
         [](rpc_client &c) {
             // The skipped integer comes first, which shows that no stray & is left in front of
             // the member that follows.
             return c.call("VorlixFlash.LoadImage", "(s{s:i,s:s})", "n.swf", "count", 3, "k", "v");
         },
         "n.swf?k=v"},
        {"an empty struct",
         [](rpc_client &c) { return c.call("VorlixFlash.LoadImage", "(s{})", "e.swf"); }, "e.swf?"},
        {"EraseStore", [](rpc_client &c) { return c.call("VorlixFlash.EraseStore", "()"); },
         "empty.png"},
        {"an absolute name",
         [](rpc_client &c) { return c.call("VorlixFlash.LoadImage", "(s)", "/etc/passwd"); },
         nullptr},
        {"a parent component",
         [](rpc_client &c) { return c.call("VorlixFlash.LoadImage", "(s)", "sub/../../x.swf"); },
         nullptr},
    };
    // Carries the last accepted name from row to row, so a refused request is checked against a
    // real earlier name and not just against nothing.
    std::string last = "(none)";
    for (const row &r : rows) {
        rpc_result res = r.call(*rpc);
        if (r.pending) {
            ASSERT_TRUE(res.ok) << r.what << ": " << res.fault_string;
            EXPECT_EQ(res.as_int(), 0) << r.what;
            last = r.pending;
        } else {
            // Unlike a stopped instance, a refused name is reported as a fault.
            EXPECT_FALSE(res.ok) << r.what;
            EXPECT_NE(res.fault_string.find("refused"), std::string::npos) << res.fault_string;
        }
        EXPECT_EQ(pending(), last) << r.what;
    }
    // A load request empties the loaded name and the text-field table.
    set_loaded("news.swf");
    ASSERT_TRUE(rpc->call("VorlixFlash.LoadImage", "(s)", "b.swf").ok);
    EXPECT_EQ(rpc->call("VorlixFlash.GetImage", "()").as_string(), "");
}

TEST_F(servers, XmlRpcNamesAndFiles) {
    // With nothing loaded the answer is an empty string, not a fault.
    EXPECT_EQ(rpc->call("VorlixFlash.GetImage", "()").as_string(), "");
    set_loaded("news.swf?title=A%26B");
    EXPECT_EQ(rpc->call("VorlixFlash.GetImage", "()").as_string(), "news.swf?title=A%26B");
    // A name from an Oxtel peer may hold bytes that XML cannot carry.
    set_loaded("bad\x01\xFFname");
    rpc_result bad = rpc->call("VorlixFlash.GetImage", "()");
    ASSERT_TRUE(bad.ok) << bad.fault_string;
    // Each of the two bytes is replaced by one question mark, so the name keeps its length and the
    // reply stays valid XML.
    EXPECT_EQ(bad.as_string(), "bad??name");

    // A subdirectory is listed by name like a file. The file whose name is not valid UTF-8 is left
    // out of the list, unlike the loaded name above, whose bad bytes are replaced.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_TRUE(vorlix_test::write_file(dir.file("bad\xFF.swf"), "x"));
    rpc_result files = rpc->call("VorlixFlash.QueryFiles", "()");
    ASSERT_TRUE(files.ok) << files.fault_string;
    EXPECT_EQ(files.member_int("result"), 0);
    auto list = files.member_strings("list");
    ASSERT_TRUE(list.has_value());
    // The order in which a directory is read is not defined, so both sides are compared sorted.
    std::sort(list->begin(), list->end());
    EXPECT_EQ(*list, (std::vector<std::string>{"a.swf", "b.swf", "sub"}));

    snprintf(a->paths.DocumentURL, sizeof a->paths.DocumentURL, "file://%s",
             dir.file("missing").c_str());
    files = rpc->call("VorlixFlash.QueryFiles", "()");
    ASSERT_TRUE(files.ok) << files.fault_string;
    // A template directory that does not exist counts as an empty one: the result is still 0.
    EXPECT_EQ(files.member_int("result"), 0);
    EXPECT_EQ(files.member_strings("list"), std::vector<std::string>{});
}

TEST_F(servers, OxtelTemplateCalls) {
    auto p = oxtel_peer();
    // The field is two hex digits and FF stands for all fields; the frame is hex too, so 0078 is
    // 120. In the Z0 rows the digit after the field holds two bits: 1 renders and 2 appends, so 3
    // does both. A colon ends a command, which is why one inside the text is written as \3A.
    struct row {
        const char *cmd;
        std::vector<std::string> calls;
    } rows[] = {
        {"Z01021Hello", {"updateTextField i:2 s:Hello i:1"}},
        {"Z01020Hi\\3Athere", {"updateTextField i:2 s:Hi:there i:0"}},
        {"Z01022 more", {"appendTextField i:2 s: more i:0"}},
        {"Z01023!", {"appendTextField i:2 s:! i:1"}},
        {"Z3102", {"renderField i:2"}},
        {"Z31FF", {"renderAllFields"}},
        {"S01", {"startTemplateAnimation"}},
        {"S111", {"stopTemplateAnimation i:1"}},
        {"S210078", {"gotoFrame i:120"}},
        {"S41", {"restartTemplateAnimation"}},
    };
    for (const row &r : rows) {
        command(*p, r.cmd);
        EXPECT_EQ(rec.take(), r.calls) << r.cmd;
    }
    {
        oxtel_test::pthread_guard g(&a->app_mutex);
        a->running = 0;
    }
    // The commands are dropped without an error reply, and the sync inside command() shows that
    // the connection still answers afterwards.
    for (const row &r : rows)
        command(*p, r.cmd);
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(servers, OxtelTextFieldsByName) {
    auto p = oxtel_peer();
    // Nothing announced: no list, no call.
    command(*p, "m62");
    command(*p, "m2032title|x");
    EXPECT_TRUE(rec.take().empty());

    // The count includes names that cannot be used later: one without a number, one without an
    // underscore.
    ASSERT_EQ(app_execute_script(a, "try { __flash__toXML(ITextCtrl([\"Field1_title\","
                                          "\"Field2_sub\",\"Fieldx_bad\",\"plain\",\"Field3_a|b\"])) ; }"),
              5);
    ASSERT_TRUE(p->send_text("m62:"));
    // The list holds the part after the underscore, in announced order. "plain" has no such part
    // and is missing, while "bad" is listed although it has no number. The bar in "a|b" is sent as
    // \7C because a bare bar separates names.
    EXPECT_EQ(reply(*p), "m62title|sub|bad|a\\7Cb");

    // The digit after m20 again holds two bits, but with other meanings than in the Z0 commands: 2
    // renders and 1 replaces the text. So 3 is update with render, 1 update only, 2 append with
    // render and 0 append only. The text follows the first bar and may be empty.
    struct row {
        const char *cmd;
        std::vector<std::string> calls;
    } rows[] = {
        {"m2032title|Hello", {"updateTextField i:1 s:Hello i:1"}},
        {"m2012sub|first", {"updateTextField i:2 s:first i:0"}},
        {"m2022sub|more", {"appendTextField i:2 s:more i:1"}},
        {"m2002sub|", {"appendTextField i:2 s: i:0"}},
        {"m2032a\\7Cb|v", {"updateTextField i:3 s:v i:1"}},
        {"m2032bad|x", {}},    // no field number where it should be
        {"m2032nosuch|x", {}}, // no such name
        {"m2032plain|x", {}},  // a name without an underscore matches nothing
    };
    for (const row &r : rows) {
        command(*p, r.cmd);
        EXPECT_EQ(rec.take(), r.calls) << r.cmd;
    }
}

TEST_F(servers, OxtelEnquiriesAndListing) {
    auto p = oxtel_peer();
    // R3 answers R31 for a file in the template directory and R30 otherwise; names that lead out
    // of the directory get R30 as well. R5 before any R4 has no listing to continue and answers as
    // at its end.
    struct row {
        const char *cmd;
        const char *reply;
    } rows[] = {
        {"R5$folder", "R51unknown"},
        {"R3a.swf", "R31a.swf"},
        {"R3missing.swf", "R30missing.swf"},
        {"R3../a.swf", "R30../a.swf"},
        {"R3/etc/passwd", "R30/etc/passwd"},
        {"R01", "R01> Empty <"},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(p->send_text(std::string(r.cmd) + ":"));
        EXPECT_EQ(reply(*p), r.reply) << r.cmd;
    }
    // The listing: both files in directory order, then the end, then the
    // end again.
    ASSERT_TRUE(p->send_text("R4$x:R5$x:R5$x:R5$x:"));
    // Four commands went out in one write, so the server has to split them at the colons and
    // answer in order. The two declarations are evaluated from left to right, which keeps first
    // and second apart.
    const std::string first = reply(*p), second = reply(*p);
    EXPECT_EQ(reply(*p), "R51unknown");
    EXPECT_EQ(reply(*p), "R51unknown");
    // R40 carries the first name and R50 the next one; the three characters are cut off below to
    // leave the bare names.
    EXPECT_EQ(first.substr(0, 3), "R40");
    EXPECT_EQ(second.substr(0, 3), "R50");
    std::vector<std::string> names{first.substr(3), second.substr(3)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.swf", "b.swf"}));
    // A new listing starts from the beginning.
    ASSERT_TRUE(p->send_text("R4$x:"));
    // The directory has not changed, so a restarted listing gives the same first name again.
    EXPECT_EQ(reply(*p), first);

    // The name that an erase request loads is shown to Oxtel peers as an empty store, not as a
    // file.
    set_loaded("empty.png");
    ASSERT_TRUE(p->send_text("R03:"));
    EXPECT_EQ(reply(*p), "R03> Empty <");
    set_loaded("news.swf");
    ASSERT_TRUE(p->send_text("R03:"));
    EXPECT_EQ(reply(*p), "R03news.swf");
}

// A1 asks for the same empty picture as EraseStore, and R01 with a name asks for that file. The
// pending name has no question mark added, unlike one from LoadImage.
TEST_F(servers, OxtelLoadRequestsAndTally) {
    auto p = oxtel_peer();
    command(*p, "A1");
    EXPECT_EQ(pending(), "empty.png");
    command(*p, "R01lower.swf");
    EXPECT_EQ(pending(), "lower.swf");
    // Both names are refused silently: command() would fail on any reply, and the earlier pending
    // name has to stay.
    command(*p, "R01/etc/passwd");
    command(*p, "R01../../x.swf");
    EXPECT_EQ(pending(), "lower.swf");

    set_loaded("news:1.swf");
    // Switching tallies on sends the current name straight away. Switching them off does the same
    // once more before the flag is clear, so each of the two commands produces one reply to read.
    ASSERT_TRUE(p->send_text("Y61:"));
    EXPECT_EQ(reply(*p), "Y92news\\3A1.swf");
    EXPECT_EQ(a->tallies_enabled, 1);
    ASSERT_TRUE(p->send_text("Y60:"));
    EXPECT_EQ(reply(*p), "Y92news\\3A1.swf");
    EXPECT_EQ(a->tallies_enabled, 0);
    set_loaded("");
    // A direct call sends even though the flag is now 0; the function itself does not check it. An
    // empty name becomes the same placeholder as in the enquiries.
    app_oxtel_tally_send(a);
    EXPECT_EQ(reply(*p), "Y92> Empty <");
}

// Field 99 is the recorder's signal to run a script. The text carries the inner quotes and comma
// of a list, so the single string sent by the client ends up as two announced names.
TEST_F(servers, ScriptRunFromInsideATemplateCall) {
    // The script takes app_mutex again on the thread that holds it for the
    // call; the names it announces are there when the call returns.
    rpc_result res = rpc->call("VorlixFlash.UpdateTextField", "(isii)", 99,
                               "Field1_title\",\"Field2_sub", 1, 0);
    ASSERT_TRUE(res.ok) << res.fault_string;
    EXPECT_EQ(res.as_int(), 0);
    // The client has its answer, but the server is still running, so the table is read under the
    // lock.
    oxtel_test::pthread_guard g(&a->app_mutex);
    ASSERT_EQ(a->text_field_count, 2);
    EXPECT_STREQ(a->text_fields[0], "Field1_title");
    EXPECT_STREQ(a->text_fields[1], "Field2_sub");
}

TEST_F(servers, InstanceWithoutScriptableObject) {
    flash_test::log_capture log(10);
    {
        oxtel_test::pthread_guard g(&a->app_mutex);
        // After the release the member is set to an undefined var. TearDown releases that member
        // again, and an old value left there would give up the same reference twice.
        PPB_Var_Release(a->private_instance_object);
        a->private_instance_object = PP_Var{};
    }
    // Called directly and not through a server. Both calls return 0 with no object to receive
    // them, so the log is the only place where the failure shows.
    EXPECT_EQ(app_call_gotoFrame(a, 120), 0);
    EXPECT_EQ(app_call_updateTextField(a, 2, "Hello", 1), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("var is not a PPB_Var_Deprecated_instance"), std::string::npos) << text;
    // The arguments have to be in the log as well, so that a lost call can be told from the
    // others.
    EXPECT_NE(text.find("frame=120"), std::string::npos) << text;
    EXPECT_NE(text.find("fieldNum=2, text=[Hello], render=1"), std::string::npos) << text;
}

} // namespace
