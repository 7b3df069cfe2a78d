// Node's ws client (tests/support/ws_node/ws_client.js) as a test process:
// the events it prints, one per line ("OPEN c", "MSG c <json>", "CLOSE c code").
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/proc/test_support.h"

namespace ws_test {

// Runs the Node WebSocket client as a child process and turns its captured output back into the
// texts it received. ws_client builds the command line, starts the process with the interpreter
// node_program finds, and hands ownership to the caller. messages parses the whole output afresh
// on each call, so a test can poll it while the client is still running.
inline std::string node_program() {
    for (const char *p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
        if (access(p, X_OK) == 0)
            return p;
    return "/usr/bin/node";
}

inline std::unique_ptr<vorlix_test::process> ws_client(const std::string &node_dir, int port,
                                                       const std::string &protocol,
                                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {node_dir + "/ws_client.js", "--url",
                                     "ws://127.0.0.1:" + std::to_string(port) + "/", "--protocol",
                                     protocol};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<vorlix_test::process>(
        node_program(), args,
        std::vector<std::pair<std::string, std::string>>{{"NODE_PATH", node_dir + "/node_modules"}});
    p->start();
    return p;
}

// The texts client c received, in order (JSON strings decoded for the
// escapes the tests use).
inline std::vector<std::string> messages(const vorlix_test::process &p, int c = 0) {
    std::vector<std::string> out;
    std::string all = p.output(), prefix = "MSG " + std::to_string(c) + " \"";
    size_t pos = 0;
    while ((pos = all.find(prefix, pos)) != std::string::npos) {
        // A match counts only at the start of a line, so the same characters inside another line
        // are stepped over.
        if (pos > 0 && all[pos - 1] != '\n') {
            pos++;
            continue;
        }
        size_t i = pos + prefix.size();
        std::string s;
        for (; i < all.size() && all[i] != '"'; i++) {
            if (all[i] == '\\' && i + 1 < all.size()) {
                char e = all[++i];
                if (e == 'u' && i + 4 < all.size()) {
                    unsigned v = unsigned(std::stoul(all.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    if (v < 0x80) {
                        s += char(v);
                    } else if (v < 0x800) {
                        s += char(0xC0 | (v >> 6));
                        s += char(0x80 | (v & 0x3F));
                    } else {
                        s += char(0xE0 | (v >> 12));
                        s += char(0x80 | ((v >> 6) & 0x3F));
                        s += char(0x80 | (v & 0x3F));
                    }
                } else {
                    s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                }
            } else {
                s += all[i];
            }
        }
        out.push_back(s);
        // The search resumes at the closing quote, so text already decoded is not scanned again.
        pos = i;
    }
    return out;
}

} // namespace ws_test
