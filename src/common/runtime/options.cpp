/*
 * Turns an argument vector into values inside a program's instance record, driven by a table of
 * options, and prints the matching usage text. A pass of opts_parse builds a getopt table, stores
 * each option, then hands the leftover arguments to opts_from_file, which turns a file's lines
 * into a new vector and calls back into opts_parse. Passes therefore nest, and a per-thread stack
 * of open files both stops inclusion cycles and tells the command-line pass from the nested ones.
 * The remaining functions start the logger from the parsed options, allocate and release
 * instances, and parse a port that may be 0.
 */
#include "common/runtime/options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

namespace {

// Option files currently being read on this thread (device and inode), so a
// file that includes itself, directly or through others, is caught.
struct open_file {
    // Device and inode together identify the file itself, so another spelling of the path or a
    // link to it still matches.
    dev_t dev;
    ino_t ino;
};
// Empty means the command-line pass is running; opts_parse relies on this to set the defaults only
// once.
thread_local std::vector<open_file> t_open_files;

// Carries both arguments of opts_parse through the single untyped pointer that opts_from_file
// passes on.
struct parse_ctx {
    const opts_program *prog;
    void *inst;
};

int32_t *field_int(void *inst, size_t offset) {
    return reinterpret_cast<int32_t *>(static_cast<char *>(inst) + offset);
}

int opts_parse_cb(int argc, char **argv, void *arg) {
    auto *ctx = static_cast<parse_ctx *>(arg);
    return opts_parse(ctx->prog, ctx->inst, argc, argv);
}

// The rows borrow their name pointers from the program's table, which must outlive the parse.
// Without OPTS_HAS_STATE_SAVE the state-save row is left out, which frees value 151 for an option
// of the program.
std::vector<option> build_long_options(const opts_program *prog) {
    std::vector<option> o;
    if (!(prog->flags & OPTS_NO_PORT))
        o.push_back({"port", required_argument, nullptr, OPTS_VAL_PORT});
    o.push_back({"matrix", required_argument, nullptr, OPTS_VAL_MATRIX});
    if (prog->flags & OPTS_HAS_STATE_SAVE)
        o.push_back({"state-save", required_argument, nullptr, OPTS_VAL_STATE_SAVE});
    for (const opts_entry *e = prog->entries; e && e->name; ++e) {
        bool arg = e->type == OPTS_TYPE_INT || e->type == OPTS_TYPE_STRING ||
                   (e->type == OPTS_TYPE_CALL && e->has_arg);
        o.push_back({e->name, arg ? required_argument : no_argument, nullptr, e->val});
    }
    o.push_back({"log-file-name", required_argument, nullptr, OPTS_VAL_LOG_FILE_NAME});
    o.push_back({"log-rotate-interval", required_argument, nullptr, OPTS_VAL_LOG_ROTATE_INTERVAL});
    o.push_back({"demonize", no_argument, nullptr, OPTS_VAL_DEMONIZE});
    o.push_back({"nodemonize", no_argument, nullptr, OPTS_VAL_NODEMONIZE});
    o.push_back({"help", no_argument, nullptr, OPTS_VAL_HELP});
    o.push_back({"realtime-io", no_argument, nullptr, OPTS_VAL_REALTIME_IO});
    o.push_back({"cpu-affinity", required_argument, nullptr, OPTS_VAL_CPU_AFFINITY});
    o.push_back({"debug", no_argument, nullptr, OPTS_VAL_DEBUG});
    o.push_back({"realtime-cpu", required_argument, nullptr, OPTS_VAL_REALTIME_CPU});
    // getopt_long finds the end of the table by this zero row.
    o.push_back({nullptr, 0, nullptr, 0});
    return o;
}

const opts_entry *find_entry(const opts_program *prog, int val) {
    for (const opts_entry *e = prog->entries; e && e->name; ++e)
        if (e->val == val)
            return e;
    return nullptr;
}

// A whole decimal number within [min, max] (blanks around it allowed).
bool parse_int(const char *arg, int32_t min, int32_t max, int32_t *out) {
    if (!arg)
        return false;
    errno = 0;
    char *end = nullptr;
    // Parsed in 64 bits so that a number too big for the field is still seen whole: 3000000000
    // exceeds the int32 maximum 2147483647 and is refused instead of wrapping. On refusal *out
    // keeps its old value.
    const long long v = strtoll(arg, &end, 10);
    // No digits at all, as in "" or "abc", leaves end at the start.
    if (end == arg || errno == ERANGE)
        return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end || v < min || v > max)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// 0, or -1 when the value was refused.
int apply_entry(const opts_entry *e, void *inst, const char *arg) {
    switch (e->type) {
    case OPTS_TYPE_INT:
        return parse_int(arg, e->min, e->max, field_int(inst, e->offset)) ? 0 : -1;
    case OPTS_TYPE_STRING:
        // Text longer than the field is cut to size - 1 characters and still accepted.
        strlcpy(static_cast<char *>(inst) + e->offset, arg, e->size);
        return 0;
    case OPTS_TYPE_FLAG:
        *field_int(inst, e->offset) = 1;
        return 0;
    case OPTS_TYPE_COUNT:
        *field_int(inst, e->offset) += 1;
        return 0;
    case OPTS_TYPE_CALL:
        return e->call(inst, arg) == 0 ? 0 : -1;
    }
    return -1;
}

// Returns -1 so that callers can report and leave the pass in one statement.
int incorrect_argument(const opts_program *prog, const char *arg) {
    fprintf(stderr, "ERROR: Incorrect argument! [%s]\n", arg ? arg : "");
    opts_usage(prog);
    return -1;
}

// Strips trailing and then leading newline, tab, carriage return and blank.
char *trim(char *s) {
    static const char ws[] = "\n\t\r ";
    size_t n = strlen(s);
    while (n > 0 && strchr(ws, s[n - 1]))
        s[--n] = '\0';
    // The test for the terminator is needed: strchr also finds the '\0' that ends ws, so without
    // it the loop would run past the end of a blank line.
    while (*s && strchr(ws, *s))
        ++s;
    return s;
}

void usage_line(const char *opt, const char *arg, const char *help) {
    // Joined before printing so that the padding covers name and placeholder together and the help
    // texts line up.
    std::string o = std::string("--") + opt + (arg ? std::string("=") + arg : "");
    fprintf(stderr, "    %-39s%s\n", o.c_str(), help ? help : "");
}

} // namespace

int opts_parse(const opts_program *prog, void *inst, int argc, char **argv) {
    element_options *opts = opts_of(prog, inst);
    if (t_open_files.empty()) {
        opts->port = prog->default_port;
        snprintf(opts->log_file_name, sizeof opts->log_file_name, "%s.log", prog->name);
        opts->log_rotate_interval = 86400;
    }
    if (prog->pass_defaults)
        prog->pass_defaults(inst);

    std::vector<option> longopts = build_long_options(prog);
    // Silences getopt's own messages; incorrect_argument reports instead.
    opterr = 0;
    optind = 0; // full re-initialisation: passes nest and each has its own vector
    int c;
    // The short option -h returns 'h', the value of OPTS_VAL_HELP, so it shares the case of
    // --help.
    while ((c = getopt_long(argc, argv, "h", longopts.data(), nullptr)) != -1) {
        switch (c) {
        case OPTS_VAL_PORT:
            // The argument consumed last is the one reported: the whole "--port=x", or just "x"
            // when the value was given separately.
            if (!parse_int(optarg, OPTS_PORT_MIN, OPTS_PORT_MAX, &opts->port))
                return incorrect_argument(prog, argv[optind - 1]);
            break;
        case OPTS_VAL_MATRIX:
            strlcpy(opts->matrix_path, optarg, sizeof opts->matrix_path);
            break;
        case OPTS_VAL_LOG_FILE_NAME:
            strlcpy(opts->log_file_name, optarg, sizeof opts->log_file_name);
            break;
        case OPTS_VAL_LOG_ROTATE_INTERVAL:
            if (!parse_int(optarg, INT32_MIN, INT32_MAX, &opts->log_rotate_interval))
                return incorrect_argument(prog, argv[optind - 1]);
            break;
        case OPTS_VAL_DEMONIZE:
            opts->demonize = 1;
            break;
        case OPTS_VAL_NODEMONIZE:
            opts->nodemonize = 1;
            break;
        case OPTS_VAL_HELP:
            opts_usage(prog);
            return -1;
        case OPTS_VAL_REALTIME_IO:
            opts->realtime_io = 1;
            break;
        case OPTS_VAL_CPU_AFFINITY:
            if (!parse_int(optarg, INT32_MIN, INT32_MAX, &opts->cpu_affinity))
                return incorrect_argument(prog, argv[optind - 1]);
            break;
        case OPTS_VAL_DEBUG:
            opts->debug += 1;
            break;
        case OPTS_VAL_REALTIME_CPU:
            if (!parse_int(optarg, INT32_MIN, INT32_MAX, &opts->realtime_cpu))
                return incorrect_argument(prog, argv[optind - 1]);
            break;
        default: {
            // 151 is also the first value open to a program's own options, so the flag decides
            // which of the two is meant.
            if (c == OPTS_VAL_STATE_SAVE && (prog->flags & OPTS_HAS_STATE_SAVE)) {
                strlcpy(opts->state_save_path, optarg, sizeof opts->state_save_path);
                break;
            }
            // getopt returns '?' for an unknown option or a missing value.
            const opts_entry *e = c == '?' ? nullptr : find_entry(prog, c);
            if (!e || apply_entry(e, inst, optarg) != 0)
                return incorrect_argument(prog, argv[optind - 1]);
        }
        }
    }

    // Copied first: reading a file runs a nested pass that reuses getopt.
    std::vector<std::string> files(argv + optind, argv + argc);
    parse_ctx ctx{prog, inst};
    // Files are read after every option of this pass, so they win wherever they stand: "a.conf
    // --port=5000" ends with port 6000 if a.conf sets 6000.
    for (const std::string &f : files) {
        const int r = opts_from_file(f.c_str(), &ctx, opts_parse_cb);
        if (r < 0) // a line the parser refused: as on the command line
            return r;
        // A result of 1 (not opened, or including itself) is skipped without failing the pass.
        // When a.conf names b.conf, b.conf is recorded first and a.conf replaces it on return.
        if (r == 0)
            strlcpy(opts->options_file, f.c_str(), sizeof opts->options_file);
    }
    return 0;
}

void opts_daemonize(const element_options *opts) {
    static bool done = false;
    if (!done && opts->demonize && !opts->nodemonize) {
        done = true;
        logger_set_stderr(0);
        utils_daemonize();
    }
}

void opts_start_logger(const element_options *opts, const char *version) {
    // Comes before logger_init because that starts the writer thread, and threads do not survive a
    // fork.
    opts_daemonize(opts);
    logger_init(opts->log_file_name, opts->log_rotate_interval);
    // Passed as an argument, not as the format, so a percent sign in the version is printed as it
    // is.
    logger_printf(LOGGER_INFO, "%s", version);
}

int opts_from_file(const char *path, void *arg, opts_parser_cb cb) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "r"), fclose);
    if (!f) {
        fprintf(stderr, "%s: failed to open [%s]\n", "opts_from_file", path);
        return 1;
    }
    // Zeroed because it is pushed onto the stack below even when fstat fails.
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0) {
        for (const open_file &o : t_open_files) {
            if (o.dev == st.st_dev && o.ino == st.st_ino) {
                fprintf(stderr, "%s: [%s] includes itself, not read again\n", "opts_from_file",
                        path);
                return 1;
            }
        }
    }

    // The path takes the place of argv[0], which getopt skips.
    std::vector<std::string> args{path};
    char line[OPTS_TEXT_MAX];
    int count = 0;
    while (fgets(line, sizeof line, f.get())) {
        char *s = trim(line);
        // A '#' starts a comment only as the first character after blanks; later in a line it
        // belongs to the argument.
        if (!*s || *s == '#')
            continue;
        // Checked before adding, so 4095 arguments fit and the next one ends the reading. Blank
        // and comment lines do not count.
        if (count == OPTS_FILE_ARGS_MAX) {
            fprintf(stderr, "%s: [%s] has more than %d arguments, the rest is ignored\n",
                    "opts_from_file", path, OPTS_FILE_ARGS_MAX);
            break;
        }
        args.emplace_back(s);
        ++count;
    }
    // Closed before the callback, so nested files do not pile up open descriptors.
    f.reset();
    if (count == 0)
        return 0;

    // Collected only once args is complete, since growing that vector could move the strings these
    // pointers refer to.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Pushed even without a valid identity: the nested pass must find the stack non-empty, or it
    // would reset the defaults.
    t_open_files.push_back({st.st_dev, st.st_ino});
    int r = cb(static_cast<int>(args.size()), argv.data(), arg);
    // Popped after a refusal too, so the stack is balanced for the next file.
    t_open_files.pop_back();
    return r;
}

// Three forms: a fixed text alone, the version line followed by the program's own text, or the
// generated list, whose conditions match those of build_long_options.
int opts_usage(const opts_program *prog) {
    if (prog->usage_text) {
        fputs(prog->usage_text, stderr);
        return 0;
    }
    fprintf(stderr, "%s\n", prog->version ? prog->version : prog->name);
    if (prog->flags & OPTS_OWN_USAGE) {
        fprintf(stderr, "%s", prog->usage_extra ? prog->usage_extra : "");
        return 0;
    }
    fprintf(stderr, "Usage:\n    %s [args]\nWhere args:\n", prog->name);
    if (!(prog->flags & OPTS_NO_PORT))
        usage_line("port", "<N>", prog->port_help ? prog->port_help : "xmlrpc control port");
    usage_line("matrix", "<PATH>", "path of shared mem key");
    if (prog->flags & OPTS_HAS_STATE_SAVE)
        usage_line("state-save", "<PATH>", "directory of the state files");
    for (const opts_entry *e = prog->entries; e && e->name; ++e)
        usage_line(e->name,
                   e->arg ? e->arg
                          : ((e->type == OPTS_TYPE_INT || e->type == OPTS_TYPE_STRING ||
                              (e->type == OPTS_TYPE_CALL && e->has_arg))
                                 ? "<VAL>"
                                 : nullptr),
                   e->help);
    usage_line("demonize", nullptr, "run in the background");
    usage_line("nodemonize", nullptr, "stay in the foreground (wins over --demonize)");
    usage_line("debug", nullptr, "more debug output (may be repeated)");
    if (prog->usage_extra)
        fprintf(stderr, "%s", prog->usage_extra);
    fprintf(stderr, "Log file operation\n");
    usage_line("log-file-name", "<STR>", "log file path");
    usage_line("log-rotate-interval", "<INT>", "seconds between log file rotations");
    fprintf(stderr, "    -h, --help                         Show this help and usage\n");
    return 0;
}

int instance_alloc(void **out, size_t size) {
    if (!out)
        return -22;
    void *p = calloc(1, size);
    if (!p)
        return -12;
    *out = p;
    return 0;
}

int instance_release_ptr(void **pp) {
    if (!pp)
        return -22;
    // The caller's pointer is cleared before the free, so a second release finds null and returns
    // -12 instead of freeing twice.
    void *p = *pp;
    *pp = nullptr;
    if (!p)
        return -12;
    free(p);
    return 0;
}

int opts_parse_port_or_none(const char *program, const char *option, const char *arg,
                            int32_t *field) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(arg ? arg : "", &end, 10);
    // The empty string needs its own test, as strtol turns it into 0 with nothing left over, which
    // would pass for "none". Unlike parse_int, trailing blanks are refused: "80 " fails.
    if (!arg || !*arg || *end || errno || v < 0 || v > 65535) {
        fprintf(stderr, "%s: bad port for --%s [%s]\n", program, option, arg ? arg : "");
        return -1;
    }
    *field = int32_t(v);
    return 0;
}
