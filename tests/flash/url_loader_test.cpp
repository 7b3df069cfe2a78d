// URL loading as the plug-in sees it: a message loop runs on a thread of the
// test as on an instance thread, Open is called on that thread, and every
// download goes to a real HTTP server on loopback. Local files, component
// ranges, downloads, POST and headers, redirects, the cross-domain rule,
// broken and slow transfers, Close, and what reaches the log.
#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flash/main/PPB/url_loader.h"
#include "flash/main/app.h"
#include "flash/main/if_table.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "http_server.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_url_loader.h"
#include "pepper/ppb_url_request_info.h"
#include "pepper/ppb_url_response_info.h"
#include "pepper/ppb_url_util.h"
#include "tests/support/proc/test_support.h"

namespace {

using namespace std::chrono_literals;
using vorlix_test::http_request;
using vorlix_test::http_response;
using vorlix_test::http_server;

const PPB_MessageLoop_1_0 *ml() {
    return static_cast<const PPB_MessageLoop_1_0 *>(ppb_messageloop_1_0_interface());
}
const PPB_URLLoader_1_0 *ul() {
    return static_cast<const PPB_URLLoader_1_0 *>(ppb_urlloader_1_0_interface());
}
const PPB_URLRequestInfo_1_0 *ri() {
    return static_cast<const PPB_URLRequestInfo_1_0 *>(ppb_urlrequestinfo_1_0_interface());
}
const PPB_URLResponseInfo_1_0 *rsp() {
    return static_cast<const PPB_URLResponseInfo_1_0 *>(ppb_urlresponseinfo_1_0_interface());
}
const PPB_URLUtil_Dev_0_7 *util() {
    return static_cast<const PPB_URLUtil_Dev_0_7 *>(ppb_urlutil_dev_0_7_interface());
}

PP_Var str(const std::string &s) {
    return PPB_Var_VarFromUtf8(s.data(), (uint32_t)s.size());
}
std::string text(PP_Var v) {
    uint32_t n = 0;
    const char *s = PPB_Var_VarToUtf8(v, &n);
    return s ? std::string(s, n) : std::string();
}

// Completion results and the threads they arrived on.
struct results {
    std::mutex m;
    std::condition_variable c;
    std::vector<int32_t> r;
    std::vector<std::thread::id> on;
    static void cb(void *user, int32_t result) {
        auto *self = static_cast<results *>(user);
        std::lock_guard<std::mutex> g(self->m);
        self->r.push_back(result);
        self->on.push_back(std::this_thread::get_id());
        self->c.notify_all();
    }
    PP_CompletionCallback callback() { return {cb, this, 0}; }
    bool wait(size_t n, std::chrono::milliseconds t = 30s) {
        std::unique_lock<std::mutex> g(m);
        return c.wait_for(g, t, [&] { return r.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return r.size();
    }
    int32_t at(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return i < r.size() ? r[i] : 1;
    }
};

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t e = s.find('\n', pos);
        if (e == std::string::npos)
            e = s.size();
        v.push_back(s.substr(pos, e - pos));
        pos = e + 1;
    }
    return v;
}

// Files the loader left in the spool directory.
int spool_files(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += strncmp(e->d_name, "PPB_URLLoader-", 14) == 0;
        closedir(d);
    }
    return n;
}

struct url_test : ::testing::Test {
    void SetUp() override {
        res_init();
        setenv("TMP", spool.path().c_str(), 1);
        inst = app_instance_create();
        app = app_from_instance(inst);
        ASSERT_NE(app, nullptr);
        loop = ml()->Create(inst);
        std::promise<void> attached;
        loop_thread = std::thread([&] {
            ml()->AttachToCurrentThread(loop);
            attached.set_value();
            ml()->Run(loop);
        });
        loop_id = loop_thread.get_id();
        attached.get_future().wait();
    }
    void TearDown() override {
        ml()->PostQuit(loop, PP_FALSE);
        loop_thread.join();
        res_release(loop);
        res_release(inst);
        res_end();
        unsetenv("TMP");
    }

    // Runs fn on the loop thread (where the plug-in calls Open) and waits.
    int32_t on_loop(std::function<int32_t()> fn) {
        struct job {
            std::function<int32_t()> fn;
            std::promise<int32_t> done;
        } j{std::move(fn), {}};
        PP_CompletionCallback cb = {[](void *u, int32_t) {
                                        auto *jj = static_cast<job *>(u);
                                        jj->done.set_value(jj->fn());
                                    },
                                    &j, 0};
        EXPECT_EQ(PPB_MessageLoop_push(loop, 0, 0, cb), 0);
        return j.done.get_future().get();
    }
    // A request for url with optional method and headers.
    PP_Resource request(const std::string &url, const std::string &method = "",
                        const std::string &headers = "") {
        PP_Resource r = ri()->Create(inst);
        PP_Var u = str(url);
        EXPECT_EQ(ri()->SetProperty(r, PP_URLREQUESTPROPERTY_URL, u), PP_TRUE);
        PPB_Var_Release(u);
        if (!method.empty()) {
            PP_Var m = str(method);
            ri()->SetProperty(r, PP_URLREQUESTPROPERTY_METHOD, m);
            PPB_Var_Release(m);
        }
        if (!headers.empty()) {
            PP_Var h = str(headers);
            ri()->SetProperty(r, PP_URLREQUESTPROPERTY_HEADERS, h);
            PPB_Var_Release(h);
        }
        return r;
    }
    int32_t open(PP_Resource loader, PP_Resource req, results &res) {
        return on_loop([&] { return ul()->Open(loader, req, res.callback()); });
    }
    // Opens and waits for the completion of a download; its result.
    int32_t fetch(PP_Resource loader, PP_Resource req) {
        results done;
        int32_t r = open(loader, req, done);
        if (r != PP_OK_COMPLETIONPENDING)
            return r;
        if (!done.wait(1))
            return 99;
        EXPECT_EQ(done.on[0], loop_id);
        return done.at(0);
    }
    // Reads the body to its end (waiting for callbacks when asked to); the
    // first failing result lands in *error.
    std::string read_all(PP_Resource loader, int32_t *error = nullptr) {
        std::string body;
        results reads;
        char buf[3000];
        for (;;) {
            int32_t r = ul()->ReadResponseBody(loader, buf, sizeof(buf), reads.callback());
            if (r > 0) {
                body.append(buf, (size_t)r);
                continue;
            }
            if (r == PP_OK_COMPLETIONPENDING) {
                size_t n = reads.count();
                EXPECT_TRUE(reads.wait(n + 1));
                EXPECT_EQ(reads.on[n], loop_id);
                if (reads.at(n) == PP_OK)
                    continue;
                r = reads.at(n);
            }
            if (error)
                *error = r;
            return body;
        }
    }
    int32_t status(PP_Resource loader) {
        PP_Var v = rsp()->GetProperty(loader, PP_URLRESPONSEPROPERTY_STATUSCODE);
        return v.type == PP_VARTYPE_INT32 ? v.value.as_int : -1000;
    }
    std::string headers(PP_Resource loader) {
        PP_Var v = rsp()->GetProperty(loader, PP_URLRESPONSEPROPERTY_HEADERS);
        std::string s = text(v);
        PPB_Var_Release(v);
        return s;
    }
    // Runs one empty item through the loop: every callback posted before
    // has run by then.
    void drain() {
        on_loop([] { return 0; });
    }

    vorlix_test::temp_dir spool{"flash-url-spool"};
    vorlix_test::temp_dir files{"flash-url-files"};
    PP_Instance inst = 0;
    struct app *app = nullptr;
    PP_Resource loop = 0;
    std::thread loop_thread;
    std::thread::id loop_id;
};

TEST_F(url_test, local_files_are_answered_at_once) {
    const std::string body(70000, 'x');
    const std::string path = files.file("tpl.swf");
    ASSERT_TRUE(vorlix_test::write_file(path, body + "end"));
    struct row {
        std::string url;
        int32_t status;
    } rows[] = {
        {"file://" + path, 200},
        {path, 200},
        {"FILE://" + path, 200},
        {"file://" + files.file("missing.swf"), 404},
        {"file://" + files.path() + "/", 404}, // a directory is no file
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        PP_Resource loader = ul()->Create(inst);
        PP_Resource req = request(r.url);
        results never;
        ASSERT_EQ(open(loader, req, never), PP_OK);
        EXPECT_EQ(status(loader), r.status);
        int64_t got = -5, total = -5;
        char buf[16];
        if (r.status == 200) {
            EXPECT_EQ(ul()->GetDownloadProgress(loader, &got, &total), PP_TRUE);
            EXPECT_EQ(got, (int64_t)body.size() + 3);
            EXPECT_EQ(total, (int64_t)body.size() + 3);
            int32_t err = 1;
            EXPECT_EQ(read_all(loader, &err), body + "end");
            EXPECT_EQ(err, 0);
            EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), never.callback()), 0);
        } else {
            EXPECT_EQ(ul()->GetDownloadProgress(loader, &got, &total), PP_FALSE);
            EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), never.callback()),
                      PP_ERROR_FAILED);
        }
        PP_Var u = rsp()->GetProperty(loader, PP_URLRESPONSEPROPERTY_URL);
        EXPECT_EQ(text(u), r.url);
        PPB_Var_Release(u);
        results again;
        EXPECT_EQ(open(loader, req, again), PP_ERROR_INPROGRESS); // done, not closed
        drain();
        EXPECT_EQ(never.count() + again.count(), 0u);
        ul()->Close(loader);
        res_release(req);
        res_release(loader);
    }
}

TEST_F(url_test, urls_without_a_usable_scheme_are_refused_and_keep_nothing) {
    flash_test::log_capture log;
    for (const char *url :
         {"file:", "mailto:ops@example.com", "data:text/plain,hi", "about:blank"}) {
        SCOPED_TRACE(url);
        PP_Resource loader = ul()->Create(inst);
        PP_Resource req = request(url);
        results never;
        EXPECT_EQ(open(loader, req, never), PP_ERROR_BADARGUMENT);
        EXPECT_EQ(res_add_ref(req), 2); // the refused Open holds no reference
        res_release(req);
        res_release(req);
        // The loader stays idle: a good request opens afterwards.
        PP_Resource good = request(files.file("none"));
        EXPECT_EQ(open(loader, good, never), PP_OK);
        res_release(good);
        res_release(loader);
    }
    PP_Resource loader = ul()->Create(inst);
    PP_Resource req = ri()->Create(inst);
    PP_Var seven = {PP_VARTYPE_INT32, 0, {}};
    seven.value.as_int = 7;
    EXPECT_EQ(ri()->SetProperty(req, PP_URLREQUESTPROPERTY_URL, seven), PP_TRUE);
    results never;
    EXPECT_EQ(open(loader, req, never), PP_ERROR_BADARGUMENT);
    EXPECT_EQ(ri()->SetProperty(req, (PP_URLRequestProperty)14, seven), PP_FALSE);
    EXPECT_EQ(ri()->SetProperty(loader, PP_URLREQUESTPROPERTY_URL, seven), PP_FALSE);
    EXPECT_EQ(ri()->IsURLRequestInfo(req), PP_TRUE);
    EXPECT_EQ(ri()->IsURLRequestInfo(loader), PP_FALSE);
    EXPECT_EQ(ul()->IsURLLoader(loader), PP_TRUE);
    EXPECT_EQ(ul()->IsURLLoader(req), PP_FALSE);
    res_release(req);
    res_release(loader);
    drain();
    EXPECT_EQ(never.count(), 0u);
    const std::string t = log.text();
    EXPECT_NE(t.find("NOTHING"), std::string::npos);
    EXPECT_NE(t.find("url is not a string"), std::string::npos);
}

TEST_F(url_test, component_ranges) {
    struct range {
        int32_t b, l;
    };
    const range none = {0, -1};
    struct row {
        const char *url;
        range scheme, username, password, host, port, path, query, ref;
    } rows[] = {
        {"http://user:pw@example.com:8080/dir/file.swf?a=1#top",
         {0, 4},
         {7, 4},
         {12, 2},
         {15, 11},
         {27, 4},
         {31, 13},
         {45, 3},
         {49, 3}},
        {"https://example.com/", {0, 5}, none, none, {8, 11}, none, none, none, none},
        {"http://example.com/dir/?q", {0, 4}, none, none, {7, 11}, none, {18, 5}, {24, 1}, none},
        {"http://example.com/dir/", {0, 4}, none, none, {7, 11}, none, {18, 5}, none, none},
        {"file:///tmp/a.swf", {0, 4}, none, none, none, none, {7, 10}, none, none},
        {"/tmp/a.swf", none, none, none, none, none, {0, 10}, none, none},
        {"templates/a.swf", none, none, none, none, none, {0, 15}, none, none},
        {"ftp://anon@host/x", {0, 3}, {6, 4}, none, {11, 4}, none, {15, 2}, none, none},
        {"http://a b/", none, none, none, none, none, none, none, none}, // does not parse
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        PP_URLComponents_Dev c;
        uriparser_parse(r.url, &c);
        const PP_URLComponent_Dev got[] = {c.scheme, c.username, c.password, c.host,
                                           c.port,   c.path,     c.query,    c.ref};
        const range want[] = {r.scheme, r.username, r.password, r.host,
                              r.port,   r.path,     r.query,    r.ref};
        const char *names[] = {"scheme", "username", "password", "host",
                               "port",   "path",     "query",    "ref"};
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(got[i].begin, want[i].b) << names[i];
            EXPECT_EQ(got[i].len, want[i].l) << names[i];
        }
    }
    // The document and template URLs come with their components.
    snprintf(app->paths.DocumentURL, sizeof(app->paths.DocumentURL), "http://127.0.0.1/root/");
    snprintf(app->paths.PluginInstanceURL, sizeof(app->paths.PluginInstanceURL),
             "http://127.0.0.1/root/t.swf?x=1");
    PP_URLComponents_Dev c;
    PP_Var d = util()->GetDocumentURL(inst, &c);
    EXPECT_EQ(text(d), "http://127.0.0.1/root/");
    EXPECT_EQ(c.host.begin, 7);
    EXPECT_EQ(c.host.len, 9);
    PPB_Var_Release(d);
    PP_Var p = util()->GetPluginInstanceURL(inst, &c);
    EXPECT_EQ(text(p), "http://127.0.0.1/root/t.swf?x=1");
    EXPECT_EQ(c.query.begin, 28);
    EXPECT_EQ(c.query.len, 3);
    PPB_Var_Release(p);
    EXPECT_EQ(util()->GetDocumentURL(inst + 1000, nullptr).type, PP_VARTYPE_UNDEFINED);
}

TEST_F(url_test, downloads_give_status_headers_and_body_from_a_vanished_spool) {
    std::string big;
    for (int i = 0; big.size() < 300000; i++)
        big += std::to_string(i) + ",";
    http_server server([&](const http_request &q) {
        http_response r;
        r.headers = {{"X-Tag", "seven"}};
        if (q.target == "/missing") {
            r.status = 404;
            r.reason = "Not Found";
            r.body = "no such template";
        } else if (q.target == "/chunked") {
            r.headers.push_back({"Transfer-Encoding", "chunked"});
            r.body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
        } else if (q.target == "/empty") {
        } else if (q.target == "/nocontent") {
            r.status = 204;
            r.reason = "No Content";
        } else {
            r.body = big;
        }
        return r;
    });
    ASSERT_TRUE(server.ok());
    struct row {
        std::string path;
        int32_t status;
        std::string body;
        int64_t total;
    } rows[] = {
        {"/big", 200, big, (int64_t)big.size()},
        {"/missing", 404, "no such template", 16},
        {"/chunked", 200, "hello world", -1},
        {"/empty", 200, "", 0},
        {"/nocontent", 204, "", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        PP_Resource loader = ul()->Create(inst);
        PP_Resource req = request(server.url(r.path));
        ASSERT_EQ(fetch(loader, req), PP_OK);
        EXPECT_EQ(status(loader), r.status);
        const std::string h = headers(loader);
        EXPECT_EQ(h.rfind("HTTP/1.1 " + std::to_string(r.status) + " ", 0), 0u) << h;
        EXPECT_NE(h.find("X-Tag: seven\r\n"), std::string::npos) << h;
        EXPECT_EQ(spool_files(spool.path()), 0); // unlinked while both streams are open
        int64_t got = 0, total = 0;
        if (!r.body.empty()) {
            EXPECT_EQ(ul()->GetDownloadProgress(loader, &got, &total), PP_TRUE);
            EXPECT_EQ(got, (int64_t)r.body.size());
            EXPECT_EQ(total, r.total);
        }
        int32_t err = 1;
        EXPECT_EQ(read_all(loader, &err), r.body);
        EXPECT_EQ(err, 0);
        PP_Var u = rsp()->GetProperty(loader, PP_URLRESPONSEPROPERTY_URL);
        EXPECT_EQ(text(u), server.url(r.path));
        PPB_Var_Release(u);
        results again;
        EXPECT_EQ(open(loader, req, again), PP_ERROR_INPROGRESS);
        ul()->Close(loader);
        // Closed, the loader is idle again and fetches anew.
        EXPECT_EQ(fetch(loader, req), PP_OK);
        EXPECT_EQ(read_all(loader), r.body);
        res_release(req);
        res_release(loader);
    }
    EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(url_test, method_headers_and_body_reach_the_server) {
    http_server server([](const http_request &) { return http_response{}; });
    ASSERT_TRUE(server.ok());
    struct row {
        std::string method, headers, body;
        std::string sent_method;
        std::vector<std::string> present, absent;
    } rows[] = {
        {"POST", "", "a=1&b=two", "POST", {}, {}},
        {"post", "X-A: 1\nX-B: 2", std::string(5000, 'p'), "POST", {"X-A", "X-B"}, {}},
        {"", "X-A: 1\n\nX-B: 2", "", "GET", {"X-A"}, {"X-B"}},
        {"GET", "X-A: 1\r\nX-B: 2\r\n", "", "GET", {"X-A"}, {"X-B"}},
        {"PUT", "X-A: 1\rX-B: 2", "", "GET", {"X-A", "X-B"}, {}},
        {"DELETE", "X-A: 1\nX-B: 2\n", "", "GET", {"X-A", "X-B"}, {}},
        {"POST", "", "", "POST", {}, {}}, // an empty body, never standard input
    };
    size_t n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.method + " " + r.headers);
        PP_Resource loader = ul()->Create(inst);
        PP_Resource req = request(server.url("/svc"), r.method, r.headers);
        if (!r.body.empty()) {
            EXPECT_EQ(ri()->AppendDataToBody(req, r.body.data(), (uint32_t)r.body.size()), PP_TRUE);
        }
        ASSERT_EQ(fetch(loader, req), PP_OK);
        ASSERT_TRUE(server.wait_requests(++n, 10s));
        const http_request q = server.requests().back();
        EXPECT_EQ(q.method, r.sent_method);
        if (r.sent_method == "POST") {
            EXPECT_EQ(q.body, r.body);
        }
        for (const auto &h : r.present)
            EXPECT_EQ(q.header(h), h == "X-A" ? "1" : "2") << h;
        for (const auto &h : r.absent)
            EXPECT_FALSE(q.has_header(h)) << h;
        res_release(req);
        res_release(loader);
    }
}

TEST_F(url_test, only_a_301_to_a_network_url_is_followed) {
    http_server server([&](const http_request &q) {
        http_response r;
        if (q.target == "/old") {
            r.status = 301;
            r.reason = "Moved Permanently";
            r.headers = {{"Location", server.url("/new")}};
            r.body = "moved";
        } else if (q.target == "/found") {
            r.status = 302;
            r.reason = "Found";
            r.headers = {{"Location", server.url("/new")}};
        } else if (q.target == "/tofile") {
            r.status = 301;
            r.reason = "Moved Permanently";
            r.headers = {{"Location", "file:///etc/passwd"}};
        } else if (q.target == "/nolocation") {
            r.status = 301;
            r.reason = "Moved Permanently";
        } else {
            r.gate = "new";
            r.body = "the new place " + q.method + " " + q.body;
        }
        return r;
    });
    ASSERT_TRUE(server.ok());

    PP_Resource loader = ul()->Create(inst);
    PP_Resource req = request(server.url("/old"), "POST");
    ri()->AppendDataToBody(req, "k=v", 3);
    ASSERT_EQ(fetch(loader, req), PP_OK);
    EXPECT_EQ(status(loader), 301);
    results follow;
    ASSERT_EQ(ul()->FollowRedirect(loader, follow.callback()), PP_OK_COMPLETIONPENDING);
    results busy;
    EXPECT_EQ(ul()->FollowRedirect(loader, busy.callback()), PP_ERROR_INPROGRESS);
    server.open_gate("new");
    ASSERT_TRUE(follow.wait(1));
    EXPECT_EQ(follow.at(0), PP_OK);
    EXPECT_EQ(follow.on[0], loop_id); // the recorded loop, not the caller's thread
    EXPECT_EQ(status(loader), 200);
    EXPECT_EQ(read_all(loader), "the new place POST k=v"); // method and body apply again
    EXPECT_EQ(headers(loader).find("301"), std::string::npos);
    PP_Var u = rsp()->GetProperty(loader, PP_URLRESPONSEPROPERTY_URL);
    EXPECT_EQ(text(u), server.url("/old"));
    PPB_Var_Release(u);
    EXPECT_EQ(ul()->FollowRedirect(loader, busy.callback()), PP_ERROR_BADARGUMENT); // 200 now
    res_release(req);
    res_release(loader);

    for (const char *path : {"/found", "/tofile", "/nolocation"}) {
        SCOPED_TRACE(path);
        PP_Resource l = ul()->Create(inst);
        PP_Resource q = request(server.url(path));
        ASSERT_EQ(fetch(l, q), PP_OK);
        int32_t before = status(l);
        const std::string h = headers(l);
        EXPECT_EQ(ul()->FollowRedirect(l, busy.callback()), PP_ERROR_BADARGUMENT);
        EXPECT_EQ(status(l), before); // unchanged
        EXPECT_EQ(headers(l), h);
        res_release(q);
        res_release(l);
    }
    drain();
    EXPECT_EQ(busy.count(), 0u);
    size_t news = 0;
    for (const auto &q : server.requests())
        news += q.target == "/new";
    EXPECT_EQ(news, 1u);
}

TEST_F(url_test, crossdomain_policy_requests_go_to_the_configured_url) {
    http_server server([](const http_request &q) {
        http_response r;
        r.body = q.target;
        return r;
    });
    ASSERT_TRUE(server.ok());
    struct row {
        std::string option, path, fetched;
    } rows[] = {
        {server.url("/ours.xml"), "/crossdomain.xml", "/ours.xml"},
        {server.url("/ours.xml"), "/a/b/crossdomain.xml", "/ours.xml"},
        {server.url("/ours.xml"), "/crossdomain.xml?x=1", "/crossdomain.xml?x=1"},
        {server.url("/ours.xml"), "/crossdomain.xml/crossdomain.xml",
         "/crossdomain.xml/crossdomain.xml"},
        {"", "/crossdomain.xml", "/crossdomain.xml"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.option + " " + r.path);
        snprintf(app->paths.crossdomain, sizeof(app->paths.crossdomain), "%s", r.option.c_str());
        PP_Resource loader = ul()->Create(inst);
        PP_Resource req = request(server.url(r.path));
        ASSERT_EQ(fetch(loader, req), PP_OK);
        EXPECT_EQ(read_all(loader), r.fetched);
        res_release(req);
        res_release(loader);
    }
}

TEST_F(url_test, broken_transfers_never_read_as_complete) {
    http_server server([](const http_request &q) {
        http_response r;
        r.body = std::string(1000, 'd');
        if (q.target == "/drop")
            r.drop_after = 10;
        return r;
    });
    ASSERT_TRUE(server.ok());
    PP_Resource loader = ul()->Create(inst);
    PP_Resource req = request(server.url("/drop"));
    EXPECT_EQ(fetch(loader, req), PP_ERROR_FAILED);
    int32_t err = 0;
    EXPECT_EQ(read_all(loader, &err), std::string(10, 'd'));
    EXPECT_EQ(err, PP_ERROR_FAILED);
    res_release(req);

    // Nobody listens on this port.
    int port = vorlix_test::free_tcp_port();
    ul()->Close(loader);
    req = request("http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(fetch(loader, req), PP_ERROR_FAILED);
    char buf[8];
    results never;
    EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), never.callback()), PP_ERROR_FAILED);
    res_release(req);
    res_release(loader);
}

TEST_F(url_test, the_spool_goes_where_tmp_or_temp_say_and_its_failure_fails_the_transfer) {
    http_server server([](const http_request &) {
        http_response r;
        r.body = "spooled";
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string none = spool.file("no/such/dir");
    struct row {
        const char *tmp, *temp;
        int32_t result;
    } rows[] = {
        {none.c_str(), spool.path().c_str(), PP_ERROR_FAILED},
        {nullptr, none.c_str(), PP_ERROR_FAILED},
        {"", none.c_str(), PP_ERROR_FAILED},
        {nullptr, spool.path().c_str(), PP_OK},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.tmp ? r.tmp : "(unset)") + " " + r.temp);
        if (r.tmp)
            setenv("TMP", r.tmp, 1);
        else
            unsetenv("TMP");
        setenv("TEMP", r.temp, 1);
        PP_Resource loader = ul()->Create(inst);
        PP_Resource req = request(server.url("/x"));
        EXPECT_EQ(fetch(loader, req), r.result);
        if (r.result == PP_OK) {
            EXPECT_EQ(read_all(loader), "spooled");
        }
        res_release(req);
        res_release(loader);
    }
    unsetenv("TEMP");
    EXPECT_EQ(spool_files(spool.path()), 0);
}

TEST_F(url_test, early_reads_wait_for_the_first_bytes_and_close_aborts) {
    http_server server([](const http_request &q) {
        http_response r;
        r.gate = q.target;
        r.body = "rest of the body";
        if (q.target == "/slow")
            r.body_head = "head:";
        return r;
    });
    ASSERT_TRUE(server.ok());

    // A read before any body byte waits; the first bytes answer it.
    PP_Resource loader = ul()->Create(inst);
    PP_Resource req = request(server.url("/early"));
    results opened, read;
    ASSERT_EQ(open(loader, req, opened), PP_OK_COMPLETIONPENDING);
    char buf[64];
    EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), read.callback()),
              PP_OK_COMPLETIONPENDING);
    results second;
    EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), second.callback()),
              PP_ERROR_INPROGRESS);
    ASSERT_TRUE(server.wait_at_gate("/early", 10s));
    results busy;
    EXPECT_EQ(open(loader, req, busy), PP_ERROR_INPROGRESS); // loading
    EXPECT_EQ(read.count(), 0u);
    server.open_gate("/early");
    ASSERT_TRUE(read.wait(1));
    EXPECT_EQ(read.at(0), PP_OK);
    EXPECT_EQ(read.on[0], loop_id);
    ASSERT_TRUE(opened.wait(1));
    EXPECT_EQ(opened.at(0), PP_OK);
    EXPECT_EQ(read_all(loader), "rest of the body");
    drain();
    EXPECT_EQ(busy.count() + second.count(), 0u);
    EXPECT_EQ(server.requests().size(), 1u);
    res_release(req);
    res_release(loader);

    // Close in the middle of a transfer: Open's callback says aborted, the
    // server sees the connection go, no spool file stays behind.
    loader = ul()->Create(inst);
    req = request(server.url("/slow"));
    results slow;
    ASSERT_EQ(open(loader, req, slow), PP_OK_COMPLETIONPENDING);
    ASSERT_TRUE(server.wait_at_gate("/slow", 10s));
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            int64_t got = 0, total = 0;
            return ul()->GetDownloadProgress(loader, &got, &total) == PP_TRUE && got == 5;
        },
        10s));
    EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), read.callback()), 5);
    ul()->Close(loader);
    ASSERT_TRUE(slow.wait(1));
    EXPECT_EQ(slow.at(0), PP_ERROR_ABORTED);
    EXPECT_EQ(slow.on[0], loop_id);
    EXPECT_TRUE(vorlix_test::wait_until([&] { return server.gate_peers_gone() == 1; }, 10s));
    EXPECT_EQ(spool_files(spool.path()), 0);
    EXPECT_EQ(ul()->ReadResponseBody(loader, buf, sizeof(buf), read.callback()), PP_ERROR_FAILED);
    res_release(req);
    // Destroyed while loading: the destructor stops the transfer too.
    req = request(server.url("/slow"));
    results gone;
    ASSERT_EQ(open(loader, req, gone), PP_OK_COMPLETIONPENDING);
    ASSERT_TRUE(server.wait_at_gate("/slow", 10s));
    res_release(loader);
    ASSERT_TRUE(gone.wait(1));
    EXPECT_TRUE(gone.at(0) == PP_ERROR_ABORTED || gone.at(0) == PP_ERROR_FAILED) << gone.at(0);
    res_release(req);
}

TEST_F(url_test, credentials_never_reach_the_log) {
    http_server server([](const http_request &) {
        http_response r;
        r.headers = {{"Set-Cookie", "sid=servercookie9"}};
        r.body = "ok";
        return r;
    });
    ASSERT_TRUE(server.ok());
    flash_test::log_capture log(30);
    PP_Resource loader = ul()->Create(inst);
    std::string url = "http://op:hunter2pw@127.0.0.1:" + std::to_string(server.port()) + "/auth";
    PP_Resource req =
        request(url, "GET",
                "Authorization: Basic c2VjcmV0c2VjcmV0\nCookie: k=clientcookie7\nX-Plain: visible");
    ASSERT_EQ(fetch(loader, req), PP_OK);
    EXPECT_NE(headers(loader).find("Set-Cookie: sid=servercookie9"),
              std::string::npos); // the plug-in gets it all
    res_release(req);
    res_release(loader);
    ASSERT_TRUE(server.wait_requests(1, 10s));
    const http_request q = server.requests()[0];
    EXPECT_EQ(q.header("Authorization"), "Basic c2VjcmV0c2VjcmV0");
    EXPECT_EQ(q.header("Cookie"), "k=clientcookie7");
    // The entries the URL code wrote (an entry's text may run over lines).
    std::string t;
    bool ours = false;
    for (const std::string &line : lines(log.text())) {
        if (line.size() > 25 && line[4] == '-' && line[24] == '[')
            ours = line.find("/PPB/url_") != std::string::npos ||
                   line.find("/PPB/curl_") != std::string::npos;
        if (ours)
            t += line + "\n";
    }
    for (const char *secret : {"hunter2pw", "c2VjcmV0c2VjcmV0", "clientcookie7", "servercookie9"})
        EXPECT_EQ(t.find(secret), std::string::npos)
            << t.substr(t.rfind('\n', t.find(secret)) + 1, 200);
    EXPECT_NE(t.find("X-Plain: visible"), std::string::npos);
    EXPECT_NE(t.find("Authorization: ***"), std::string::npos);
    EXPECT_NE(t.find("op:***@127.0.0.1"), std::string::npos);
}

} // namespace
