// Command-line and option-file parsing shared by every program.
//
// A program describes itself with an opts_program: its name and version, its
// default port, which common options it has, and a table of its own options
// (opts_entry) that name fields of its instance by offset. opts_parse reads
// the common options into the instance's element_options and the program's
// options into the instance, then reads every non-option argument as an
// option file (one argument per line, '#' comments, "--opt=value").
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#define OPTS_TEXT_MAX 4096
// Argument lines read from one option file.
#define OPTS_FILE_ARGS_MAX 4095

// The options every program's instance holds.
struct element_options {
    int32_t port;
    char matrix_path[OPTS_TEXT_MAX];
    char state_save_path[OPTS_TEXT_MAX];
    char log_file_name[OPTS_TEXT_MAX];
    int32_t log_rotate_interval;
    int32_t demonize;
    int32_t nodemonize;
    int32_t realtime_io;
    int32_t cpu_affinity;
    int32_t debug;
    int32_t realtime_cpu;
    char options_file[OPTS_TEXT_MAX]; // last option file read successfully
    int32_t *stop;                    // the process's stop counter
};

// Values the parser switches on for the common options; a program's own
// options use 151..175 (151 only when it has no --state-save).
enum {
    OPTS_VAL_PORT = 'P',
    OPTS_VAL_MATRIX = 150,
    OPTS_VAL_STATE_SAVE = 151,
    OPTS_VAL_OWN_FIRST = 151,
    OPTS_VAL_OWN_LAST = 175,
    OPTS_VAL_LOG_FILE_NAME = '6',
    OPTS_VAL_LOG_ROTATE_INTERVAL = '7',
    OPTS_VAL_DEMONIZE = 'd',
    OPTS_VAL_NODEMONIZE = 'n',
    OPTS_VAL_HELP = 'h',
    OPTS_VAL_REALTIME_IO = 250,
    OPTS_VAL_CPU_AFFINITY = 249,
    OPTS_VAL_DEBUG = 248,
    OPTS_VAL_REALTIME_CPU = 247,
};

enum opts_type {
    OPTS_TYPE_INT,    // a decimal number within [min, max]; anything else is refused
    OPTS_TYPE_STRING, // text, cut to the field's size
    OPTS_TYPE_FLAG,   // no value; field = 1
    OPTS_TYPE_COUNT,  // no value; field += 1
    OPTS_TYPE_CALL,   // value (or null) handed to `call`
};

// One option of a program. Fields are int32 (INT, FLAG, COUNT) or char
// arrays (STRING) at `offset` in the program's instance.
struct opts_entry {
    const char *name; // long name without "--"; null ends the table
    int val;          // 151..175
    opts_type type;
    size_t offset;
    size_t size;                              // STRING: the array's size
    int (*call)(void *inst, const char *arg); // CALL: 0, or -1 to reject
    bool has_arg;                             // CALL: takes a value
    const char *arg;                          // usage placeholder, e.g. "<N>"
    const char *help;                         // usage description
    int32_t min = INT32_MIN;                  // INT: the accepted range
    int32_t max = INT32_MAX;
};

#define OPTS_INT(name, val, type, field, arg, help)                                                \
    opts_entry {                                                                                   \
        name, val, OPTS_TYPE_INT, offsetof(type, field), 0, nullptr, true, arg, help               \
    }
#define OPTS_INT_RANGE(name, val, type, field, arg, help, lo, hi)                                  \
    opts_entry {                                                                                   \
        name, val, OPTS_TYPE_INT, offsetof(type, field), 0, nullptr, true, arg, help, lo, hi       \
    }
// The range of a TCP port option.
#define OPTS_PORT_MIN 1
#define OPTS_PORT_MAX 65535
#define OPTS_STRING(name, val, type, field, arg, help)                                             \
    opts_entry {                                                                                   \
        name, val, OPTS_TYPE_STRING, offsetof(type, field), sizeof(((type *)nullptr)->field),      \
            nullptr, true, arg, help                                                               \
    }
#define OPTS_FLAG(name, val, type, field, help)                                                    \
    opts_entry {                                                                                   \
        name, val, OPTS_TYPE_FLAG, offsetof(type, field), 0, nullptr, false, nullptr, help         \
    }
#define OPTS_COUNT(name, val, type, field, help)                                                   \
    opts_entry {                                                                                   \
        name, val, OPTS_TYPE_COUNT, offsetof(type, field), 0, nullptr, false, nullptr, help        \
    }
#define OPTS_CALL(name, val, fn, has_arg, arg, help)                                               \
    opts_entry {                                                                                   \
        name, val, OPTS_TYPE_CALL, 0, 0, fn, has_arg, arg, help                                    \
    }
#define OPTS_END                                                                                   \
    opts_entry {                                                                                   \
        nullptr, 0, OPTS_TYPE_FLAG, 0, 0, nullptr, false, nullptr, nullptr                         \
    }

// Which common options a program has.
enum {
    OPTS_HAS_STATE_SAVE = 1 << 0, // --state-save
    OPTS_NO_PORT = 1 << 1,        // no --port
    OPTS_OWN_USAGE = 1 << 2,      // usage_extra is the whole usage text after the version line
};

struct opts_program {
    const char *name;          // "VorlixMatrix": default log file name is name + ".log"
    const char *version;       // first line of the usage text, first line of the log
    int32_t default_port;      // set before parsing
    unsigned flags;            // OPTS_HAS_STATE_SAVE, OPTS_NO_PORT
    size_t options_offset;     // offset of the element_options in the instance
    const opts_entry *entries; // the program's own options (null: none)
    const char *port_help;     // usage text of --port (null: "xmlrpc control port")
    const char *usage_extra;   // printed after the option list (null: nothing)
    // A fixed usage text printed unchanged instead of the generated one.
    const char *usage_text = nullptr;
    // Called at the start of every pass, also the nested passes over option
    // files, for programs whose files start again from the defaults.
    void (*pass_defaults)(void *inst) = nullptr;
};

// The element_options of an instance.
inline element_options *opts_of(const opts_program *prog, void *inst) {
    return reinterpret_cast<element_options *>(static_cast<char *>(inst) + prog->options_offset);
}

// One pass over an argument vector (argv[0] is the program or option file).
// The command-line pass first sets port, log_file_name and
// log_rotate_interval to the program's defaults; passes over option files
// keep the values set so far. Every remaining argument is read, in order, as
// an option file; options_file keeps the last one that succeeded. 0, or -1
// after --help, an unknown option or a value that is refused (a number that
// is no number or out of its range, --port outside 1-65535), on the command
// line or in an option file (message and usage on standard error).
int opts_parse(const opts_program *prog, void *inst, int argc, char **argv);

// What every program does right after its options are parsed: when demonize
// is set and nodemonize is not, turns the logger's echo off and daemonizes;
// then starts the logger with the log options and logs the version string.
void opts_start_logger(const element_options *opts, const char *version);
// The first half of opts_start_logger on its own (idempotent: a process
// daemonizes once), for programs with a step between the two.
void opts_daemonize(const element_options *opts);

typedef int (*opts_parser_cb)(int argc, char **argv, void *arg);

// Reads an option file into an argument vector (first entry: the path) and
// calls cb with it when it gave at least one argument. The callback's result,
// 0 for a file without arguments, 1 when the file cannot be opened or is
// already being read (it includes itself); both are reported on standard
// error.
int opts_from_file(const char *path, void *arg, opts_parser_cb cb);

// A port option whose 0 means "none" (an OPTS_CALL handler's work): stores
// 0..65535 into *field and returns 0, or prints "<program>: bad port for
// --<option> [<arg>]" to standard error and returns -1.
int opts_parse_port_or_none(const char *program, const char *option, const char *arg,
                            int32_t *field);

// The program's usage text on standard error; 0.
int opts_usage(const opts_program *prog);

// A zeroed instance record of `size` bytes: -22 for a null out pointer, -12
// without memory, 0.
int instance_alloc(void **out, size_t size);
// -22 for a null address; clears *pp; -12 when it held no instance; frees; 0.
int instance_release_ptr(void **pp);

template <typename T> int instance_create(T **out) {
    static_assert(std::is_trivially_destructible_v<T>, "instances are zeroed C records");
    return instance_alloc(reinterpret_cast<void **>(out), sizeof(T));
}
template <typename T> int instance_release(T **pp) {
    return instance_release_ptr(reinterpret_cast<void **>(pp));
}
