// The player's service interfaces from a real plug-in in a real host: the
// test plug-in's document keys open TCP connections to loopback peers of
// this test, work in the module-local file area, ask for fonts, settings and
// cameras, and look up every interface name, on a real matrix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>

#include "flash/main/if_table.h"
#include "flash_test_host.h"
#include "flash_test_peer.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using flash_test::host;
using flash_test::listener;
using flash_test::peer;

namespace {

TEST(FlashServices, SocketsFilesFontsSettingsCamerasAndTables) {
    vorlix_test::matrix_fixture m;
    host h;
    listener echo(peer::echo), closing(peer::close, true), resetting(peer::reset, true), silent(peer::silent);
    const int dead = vorlix_test::free_tcp_port();
    const std::string lo = "127.0.0.1:";
    ASSERT_EQ(mkdir((h.local() + "/keep").c_str(), 0700), 0);
    ASSERT_TRUE(vorlix_test::write_file(h.dir().file("outside"), "keep me"));
    ASSERT_EQ(symlink(h.dir().file("outside").c_str(), (h.local() + "/link").c_str()), 0);
    const std::string doc = "colour=FF102030\n"
                            "send=ping\n"
                            "tcp=" + lo + std::to_string(echo.port()) + "\n"
                            "tcp=" + lo + std::to_string(dead) + "\n"
                            "tcp=nohost.vorlix.invalid:80\n"
                            "tcp=" + lo + std::to_string(closing.port()) + "\n"
                            "tcp=" + lo + std::to_string(resetting.port()) + "\n"
                            "tcp_early=1\n"
                            "tcp_release=" + lo + std::to_string(silent.port()) + "\n"
                            "mkdir=a/b/c\n"
                            "write=a/b/c/f.txt:hello\n"
                            "query=a/b/c/f.txt\n"
                            "list=a/b/c\n"
                            "rename=a/b/c/f.txt:a/g.txt\n"
                            "delete=a/b\n"
                            "write=../escape:x\n"
                            "write=link:overwritten\n"
                            "query=a/b\n"
                            "fonts=1\n"
                            "flash=1\n"
                            "cameras=1\n"
                            "tables=1\n";
    ASSERT_TRUE(vorlix_test::write_file(h.template_path("empty.png"), doc));
    ASSERT_TRUE(h.start_args(h.args(m.matrix_path(), {"--input-idx=3"}), {{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(h.wait_trace("services done", 90s)) << h.trace() << h.output();

    const std::string echo_port = std::to_string(echo.port());
    const char *const expect[] = {
        // Sockets: the echo with both addresses, then every failure.
        "Connect 127.0.0.1 %ECHO% = 0",
        "Write ping = 4",
        "Read 4096 = 4 ping",
        "Disconnect = ",
        "Connect 127.0.0.1 %DEAD% = -102",
        "Connect nohost.vorlix.invalid 80 = -110",
        "Read 4096 = -100",
        "Read 4096 = -101",
        "Read 4096 = -106",
        "Write x = -100",
        // Files, inside the area only.
        "CreateDir a/b/c = 0",
        "OpenFile a/b/c/f.txt 14 = 0",
        "write hello = 5",
        "QueryFile a/b/c/f.txt = 0 5 0",
        "GetDirContents a/b/c = 0 ../ ./ f.txt",
        "RenameFile a/b/c/f.txt a/g.txt = 0",
        "DeleteFileOrDir a/b 1 = 0",
        "OpenFile ../escape 14 = -7",
        "OpenFile link 14 = -7",
        "QueryFile a/b = -20 0 0",
        // Fonts and character sets.
        "Create DejaVu Sans 20 6 = 1",
        "Describe = 1 DejaVu Sans 20 6 1",
        "MeasureText Vorlix = positive",
        "CharSetToUTF16 Vorlix UTF-8 = 14",
        "UTF16ToCharSet ISO-8859-1 = 6 Vorlix",
        // Settings.
        "GetSetting 1 = true",
        "GetSetting 2 = false",
        "GetSetting 3 = true",
        "GetSetting 4 = en-US",
        "GetSetting 5 = 8",
        "GetSetting 6 = 1",
        "GetSetting 7 = true",
        "GetSetting 8 = undefined",
        "GetLocalTimeZoneOffset 1705320000 = 3600",
        "GetLocalTimeZoneOffset 1721044800 = 7200",
        // Cameras.
        "EnumerateVideoCaptureDevices = 0 5",
        "GetName = demo0",
        "GetName = demo4",
    };
    const std::string trace = h.trace();
    for (std::string line : expect) {
        for (auto [tag, value] : {std::pair{"%ECHO%", echo_port}, {"%DEAD%", std::to_string(dead)}})
            if (size_t p = line.find(tag); p != std::string::npos)
                line.replace(p, strlen(tag), value);
        EXPECT_GE(h.trace_count(line), 1) << line << "\n" << trace;
    }
    // A release while a read waits: the release returns, the read ends with
    // an error, and no socket of the process is left open (the renderer's
    // swap lines may come between).
    EXPECT_TRUE(std::regex_search(trace, std::regex("\nReleaseResource = \n(swap [0-9]+\n)*Read 4096 = -[0-9]+\n(swap [0-9]+\n)*sockets back\n")))
        << trace;
    EXPECT_TRUE(std::regex_search(trace, std::regex("\nGetLocalAddress = 1 127\\.0\\.0\\.1:[1-9][0-9]*\n")));
    EXPECT_EQ(h.trace_count("GetRemoteAddress = 1 127.0.0.1:" + echo_port), 1) << trace;
    EXPECT_EQ(h.trace_count("GetScreenSize = 1 " + std::to_string(m.width()) + " " + std::to_string(m.height())), 1);
    // The plug-in hears of each camera before the enumeration returns.
    const size_t listed = trace.find("EnumerateVideoCaptureDevices = ");
    for (const char *call : {"OnDeviceInfo 1920 1080 50 3", "OnStatus 3", "OnBufferReady 0"}) {
        EXPECT_EQ(h.trace_count(call), 5) << call;
        EXPECT_LT(trace.rfind(call), listed) << call;
    }
    // Every name the host lists is found; another version is not.
    for (const auto &row : if_table_rows)
        EXPECT_EQ(h.trace_count(std::string("GetInterface ") + row.name + " = " + (row.get ? "1" : "0")), 1)
            << row.name;
    EXPECT_EQ(h.trace_count("GetInterface PPB_Var;1.1 = 0"), 1);

    // What the file keys left in --Local, and nothing outside it.
    EXPECT_EQ(vorlix_test::read_file(h.local() + "/a/g.txt"), "hello");
    struct stat st;
    EXPECT_NE(stat((h.local() + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(stat((h.local() + "/keep").c_str(), &st), 0);
    EXPECT_EQ(vorlix_test::read_file(h.dir().file("outside")), "keep me");
    EXPECT_NE(stat(h.dir().file("escape").c_str(), &st), 0);

    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(30s), std::optional<int>(0)) << h.output();
}

} // namespace
