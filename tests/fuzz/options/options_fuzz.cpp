// Fuzzes option files: the input is written as an option file (the token
// "@SELF" stands for the file's own path, "@OTHER" for a second file holding
// the same text) and parsed with a program table that has every kind of
// option.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/options.h"

namespace {

struct fuzz_instance {
    void *ctl;
    element_options opts;
    int32_t number;
    char text[8];
    int32_t count;
    int32_t flag;
};

int reject_odd(void *inst, const char *arg) {
    static_cast<fuzz_instance *>(inst)->number = static_cast<int32_t>(strlen(arg ? arg : ""));
    return arg && strlen(arg) % 2 ? -1 : 0;
}

const opts_entry entries[] = {
    OPTS_INT("number", 152, fuzz_instance, number, "<N>", "a number"),
    OPTS_STRING("text", 153, fuzz_instance, text, "<STR>", "a short text"),
    OPTS_COUNT("count", 154, fuzz_instance, count, "counted"),
    OPTS_FLAG("flag", 155, fuzz_instance, flag, "a flag"),
    OPTS_CALL("even", 156, reject_odd, true, "<STR>", "even-length text"),
    OPTS_END,
};

const opts_program program = {
    "VorlixFuzz", "VorlixFuzz", 1,      OPTS_HAS_STATE_SAVE, offsetof(fuzz_instance, opts),
    entries,      nullptr,      nullptr};

std::string g_dir;

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

void remove_dir() {
    unlink((g_dir + "/self.opts").c_str());
    unlink((g_dir + "/other.opts").c_str());
    rmdir(g_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/vorlix-options-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        g_dir = tmpl;
        atexit(remove_dir);
    }
    const std::string self = g_dir + "/self.opts", other = g_dir + "/other.opts";
    std::string text(reinterpret_cast<const char *>(data), size);
    replace_all(text, "@SELF", self);
    replace_all(text, "@OTHER", other);
    write_text(self, text);
    write_text(other, text);

    fuzz_instance inst;
    memset(&inst, 0, sizeof inst);
    std::string arg0 = "VorlixFuzz", arg1 = self;
    char *argv[] = {arg0.data(), arg1.data(), nullptr};
    // Usage texts of rejected files would flood the output; sanitizer
    // reports go to the files the run script names.
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    opts_parse(&program, &inst, 2, argv);
    dup2(saved, STDERR_FILENO);
    close(saved);
    if (inst.text[sizeof inst.text - 1] != '\0' ||
        inst.opts.matrix_path[OPTS_TEXT_MAX - 1] != '\0' ||
        inst.opts.options_file[OPTS_TEXT_MAX - 1] != '\0')
        abort();
    return 0;
}
