// An operator drives the real VorlixFlash with the test plug-in on a real
// matrix: templates loaded and driven over XML-RPC and Oxtel, the text
// fields a template announces, the tally, and the socket-policy server of
// two players on one machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "common/picture/cuda_pix_conv.h"
#include "flash_test_host.h"
#include "tests/oxtel/oxtel_test_util.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using flash_test::host;
using oxtel_test::raw_peer;
using vorlix_test::rpc_client;
using vorlix_test::rpc_result;

namespace {

// Reads one ':'-terminated Oxtel message.
std::string reply(raw_peer &p, std::chrono::milliseconds limit = 30s) {
    std::string got;
    for (;;) {
        const std::string c = p.recv_bytes(1, limit);
        if (c.empty())
            return "(nothing after [" + got + "])";
        if (c == ":")
            return got;
        got += c;
    }
}

// Sends a command and returns once the player has handled it: the enquiry
// behind it is answered only after it.
void command(raw_peer &p, const std::string &cmd) {
    ASSERT_TRUE(p.send_text(cmd + ":R3sync:"));
    ASSERT_EQ(reply(p), "R30sync") << cmd;
}

TEST(FlashControl, OperatorDrivesTemplatesOverXmlRpcAndOxtel) {
    vorlix_test::matrix_fixture m;
    host a, b;
    const int oxtel_port = vorlix_test::free_tcp_port();
    vorlix_test::write_file(a.template_path("empty.png"), "colour=FF102030\n");
    // The template announces two fields, and holds its document load a
    // while, so that commands can be seen to meet a reload.
    vorlix_test::write_file(a.template_path("news.swf"),
                            "fields=Field1_title,Field2_sub\nhold_ms=3000\ncolour=FF2040C0\n"
                            "draw=counter\n");
    vorlix_test::write_file(a.template_path("lower.swf"), "colour=FF00FF00\n");
    vorlix_test::write_file(b.template_path("empty.png"), "colour=FF102030\n");
    ASSERT_TRUE(a.start(m.matrix_path(), {"--input-idx=3", "--oxtel-port=" + std::to_string(oxtel_port),
                                          "--oxtel-layer=2"}));
    ASSERT_TRUE(b.start(m.matrix_path(), {"--input-idx=4"}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(a.proc().wait_for("Run main loop...", 60s)) << a.output();
    ASSERT_TRUE(b.proc().wait_for("Run main loop...", 60s)) << b.output();
    rpc_client rpc(a.xmlrpc_port());

    // Two players on one machine: port 843 goes to one of them (or to a
    // player of another test); every other one logs the bind failure and
    // runs on, and a client on the port gets the policy document.
    EXPECT_GE(a.proc().count("bind() failed") + b.proc().count("bind() failed"), 1)
        << a.output() << b.output();
    EXPECT_TRUE(rpc_client(b.xmlrpc_port()).call("VorlixFlash.GetImage", "()").ok);
    {
        raw_peer policy;
        ASSERT_TRUE(oxtel_test::wait_until([&] { return policy.connect_to(843); }, 10s));
        EXPECT_EQ(policy.recv_bytes(200).size(), 109u);
        EXPECT_TRUE(policy.sees_eof());
    }

    raw_peer ox;
    ASSERT_TRUE(oxtel_test::wait_until([&] { return ox.connect_to(oxtel_port); }, 10s));
    ASSERT_TRUE(ox.send_text("R3sync:"));
    ASSERT_EQ(reply(ox), "R30sync"); // connected and served

    // The first instance loaded empty.png, which the replies call empty.
    EXPECT_EQ(rpc.call("VorlixFlash.GetImage", "()").as_string(), "empty.png");
    ASSERT_TRUE(ox.send_text("Y61:"));
    EXPECT_EQ(reply(ox), "Y92> Empty <");

    // LoadImage with arguments: a reload into the new template.
    rpc_result r = rpc.call("VorlixFlash.LoadImage", "(s{s:s,s:s})", "news.swf", "title", "A&B", "id",
                            "7");
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_EQ(r.as_int(), 0);
    EXPECT_EQ(reply(ox), "Y92> Empty <") << "tally as the old instance stops";
    const std::string doc = "document " + a.root_url() + "/news.swf?title=A%26B&id=7 200 ";
    ASSERT_TRUE(vorlix_test::wait_until([&] { return a.trace().find(doc) != std::string::npos; }, 30s))
        << a.trace();
    // The new instance is still loading its document: no template call yet,
    // and the loaded template is still none.
    EXPECT_EQ(rpc.call("VorlixFlash.RenderBox", "(i)", 255).as_int(), -16);
    ASSERT_TRUE(ox.send_text("R01:"));
    EXPECT_EQ(reply(ox), "R01> Empty <");
    EXPECT_EQ(reply(ox), "Y92news.swf?title=A%26B&id=7") << "tally as the new instance runs";
    ASSERT_TRUE(a.proc().wait_for("Run main loop...", 30s, 2));
    EXPECT_EQ(rpc.call("VorlixFlash.GetImage", "()").as_string(), "news.swf?title=A%26B&id=7");
    ASSERT_TRUE(ox.send_text("R01:"));
    EXPECT_EQ(reply(ox), "R01news.swf?title=A%26B&id=7");
    EXPECT_EQ(a.trace_count("announced Field1_title,Field2_sub"), 1);

    // Template calls over both protocols reach the plug-in's object.
    struct xrow {
        std::function<rpc_result()> call;
        std::string trace;
    } xrows[] = {
        {[&] { return rpc.call("VorlixFlash.RenderBox", "(i)", 255); }, "call renderAllFields()"},
        {[&] { return rpc.call("VorlixFlash.RenderBox", "(i)", 3); }, "call renderField(3)"},
        {[&] { return rpc.call("VorlixFlash.UpdateTextField", "(isii)", 1, "AARRGGBB", 1, 0); },
         "call updateTextField(1,AARRGGBB,1)"},
        {[&] { return rpc.call("VorlixFlash.UpdateTextField", "(isii)", 2, "caf\xC3\xA9", 0, 1); },
         "call appendTextField(2,caf\xC3\xA9,0)"},
        {[&] { return rpc.call("VorlixFlash.SelectAnimationFrame", "(i)", 120); },
         "call gotoFrame(120)"},
        {[&] { return rpc.call("VorlixFlash.StartAnimation", "()"); }, "call startTemplateAnimation()"},
        {[&] { return rpc.call("VorlixFlash.StopAnimation", "(i)", 1); }, "call stopTemplateAnimation(1)"},
        {[&] { return rpc.call("VorlixFlash.RestartAnimation", "()"); },
         "call restartTemplateAnimation()"},
        {[&] { return rpc.call("VorlixFlash.SetGlobalDatasource", "(iss)", 3, "clock", "12"); },
         "call setGlobalDatasource(3,clock,12)"},
    };
    for (const xrow &x : xrows) {
        const int before = a.trace_count(x.trace);
        rpc_result res = x.call();
        ASSERT_TRUE(res.ok) << x.trace << ": " << res.fault_string;
        EXPECT_EQ(res.as_int(), 0) << x.trace;
        EXPECT_EQ(a.trace_count(x.trace), before + 1) << x.trace << "\n" << a.trace();
    }
    struct orow {
        const char *cmd;
        std::string trace;
    } orows[] = {
        {"S22000A", "call gotoFrame(10)"},
        {"S02", "call startTemplateAnimation()"},
        {"S120", "call stopTemplateAnimation(0)"},
        {"S42", "call restartTemplateAnimation()"},
        {"Z3205", "call renderField(5)"},
        {"Z0201" "1Hello", "call updateTextField(1,Hello,1)"},
        {"Z0202" "2 world", "call appendTextField(2, world,0)"},
        {"m2032title|Breaking", "call updateTextField(1,Breaking,1)"},
        {"m2022sub|, more", "call appendTextField(2,, more,1)"},
    };
    for (const orow &o : orows) {
        const int before = a.trace_count(o.trace);
        command(ox, o.cmd);
        EXPECT_EQ(a.trace_count(o.trace), before + 1) << o.cmd << "\n" << a.trace();
    }
    ASSERT_TRUE(ox.send_text("m62:"));
    EXPECT_EQ(reply(ox), "m62title|sub");
    EXPECT_EQ(a.trace_count("offthread"), int(std::size(xrows) + std::size(orows)))
        << "template calls run on the calling server's thread";

    // What the calls did to the picture on the matrix input: field 1 sets
    // the background, a selected frame holds the counter bar, a start lets
    // it run again; over each protocol.
    const int w = m.width(), ht = m.height();
    auto word = [](uint32_t argb) { return pix_conv_bgra_to_yuva(argb); };
    // The background at the bottom, and the one slot of the bar (-1: none
    // or more than one) along the middle row.
    auto picture = [&](uint64_t *back, int *slot) {
        auto f = m.fetch_input(3);
        if (!f)
            return false;
        *back = f->pixel_yuva(0, ht - 1);
        *slot = -1;
        for (int s = 0; s < 16; s++) {
            if (f->pixel_yuva(s * w / 16 + w / 32, ht / 2) != word(0xFFFFFFFF))
                continue;
            if (*slot >= 0) {
                *slot = -1;
                break;
            }
            *slot = s;
        }
        return true;
    };
    auto shows = [&](uint32_t argb, int want_slot) {
        return vorlix_test::wait_until(
            [&] {
                uint64_t back = 0;
                int slot = -1;
                return picture(&back, &slot) && back == word(argb) &&
                       (want_slot < 0 || slot == want_slot);
            },
            30s);
    };
    ASSERT_TRUE(rpc.call("VorlixFlash.UpdateTextField", "(isii)", 1, "FF00C000", 1, 0).ok);
    ASSERT_TRUE(rpc.call("VorlixFlash.SelectAnimationFrame", "(i)", 21).ok);
    EXPECT_TRUE(shows(0xFF00C000, 5)) << "XML-RPC: green, bar held at 21 mod 16";
    command(ox, "Z02011FF0000C0");
    command(ox, "S220013");
    EXPECT_TRUE(shows(0xFF0000C0, 3)) << "Oxtel: blue, bar held at 0x13 mod 16";
    // Held means held: frames keep coming, the bar stays.
    const std::string trace_now = a.trace();
    const size_t held_from = trace_now.rfind("swap ");
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return a.trace().find("swap ", held_from + 1) != std::string::npos; }, 30s));
    EXPECT_TRUE(shows(0xFF0000C0, 3));
    command(ox, "S02");
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            uint64_t back = 0;
            int slot = -1;
            return picture(&back, &slot) && slot >= 0 && slot != 3;
        },
        30s))
        << "the bar runs again";

    // Tallies off: one more tally now, none at the reload that follows; the
    // Oxtel LoadImage takes the name as it is.
    ASSERT_TRUE(ox.send_text("Y60:"));
    EXPECT_EQ(reply(ox), "Y92news.swf?title=A%26B&id=7");
    command(ox, "R02lower.swf");
    ASSERT_TRUE(a.proc().wait_for("Run main loop...", 30s, 3));
    ASSERT_TRUE(ox.send_text("R02:"));
    EXPECT_EQ(reply(ox), "R02lower.swf") << "no tally came before the answer";
    EXPECT_EQ(rpc.call("VorlixFlash.GetImage", "()").as_string(), "lower.swf");

    // Names outside the template directory are refused, the template stays.
    r = rpc.call("VorlixFlash.LoadImage", "(s)", "../../etc/passwd");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.fault_string.find("[../../etc/passwd] refused"), std::string::npos) << r.fault_string;
    command(ox, "R02/etc/passwd");
    ASSERT_TRUE(ox.send_text("R3../empty.png:"));
    EXPECT_EQ(reply(ox), "R30../empty.png");
    EXPECT_EQ(rpc.call("VorlixFlash.GetImage", "()").as_string(), "lower.swf");
    r = rpc.call("VorlixFlash.Reload", "()");
    EXPECT_EQ(r.fault_code, 1);

    // EraseStore over Oxtel loads empty.png again.
    command(ox, "A2");
    ASSERT_TRUE(a.proc().wait_for("Run main loop...", 30s, 4));
    ASSERT_TRUE(ox.send_text("R02:"));
    EXPECT_EQ(reply(ox), "R02> Empty <");
    EXPECT_EQ(a.proc().count("Run main loop..."), 4) << "refused names made no reload";

    ASSERT_TRUE(a.proc().signal(SIGINT));
    ASSERT_TRUE(b.proc().signal(SIGINT));
    EXPECT_EQ(a.proc().wait_exit(30s), std::optional<int>(0)) << a.output();
    EXPECT_EQ(b.proc().wait_exit(30s), std::optional<int>(0)) << b.output();
    EXPECT_TRUE(ox.sees_eof());
    const std::string out = a.output();
    EXPECT_NE(out.find("...xmlrpc_server_abyss_run_server exited"), std::string::npos);
    EXPECT_NE(out.rfind("Bye"), std::string::npos);
}

} // namespace
