// VorlixFlash: hosts the template plug-in, one instance at a time, and
// publishes what it renders on one matrix input.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "common/runtime/logger.h"
#include "common/runtime/options.h"
#include "common/runtime/signals.h"
#include "common/runtime/utils.h"
#include "flash/main/PPB/url_loader.h"
#include "flash/main/app.h"
#include "flash/main/app_parts.h"
#include "flash/main/if.h"
#include "flash/main/instantiate.h"
#include "flash/main/log.h"
#include "flash/main/mod.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "matrix/client/vorlix_matrix.h"
#include "pepper/ppb_message_loop.h"

namespace {

const char kName[] = "VorlixFlash";
const char kVersion[] = "VorlixFlash 1.0 (Flash template player)";

// What the command line and option files fill: the runtime's common options
// and the player's own, copied into flash_options after parsing.
struct flash_parse {
    // kProgram gives the parser the offset of this member, so the runtime's own options land here
    // while the entries of kOptions write into flash.
    element_options common;
    flash_options flash;
};

enum {
    // The ids count on from 151, so the last one, OPT_LOG_LEVEL, is 159. Each must stay distinct
    // for the parser to tell the options apart.
    OPT_XMLRPC_PORT = 151,
    OPT_PLUGIN,
    OPT_LOCAL,
    OPT_ROOT,
    OPT_CROSSDOMAIN,
    OPT_INPUT_IDX,
    OPT_OXTEL_PORT,
    OPT_OXTEL_LAYER,
    OPT_LOG_LEVEL,
};

// Each entry names the field it fills, so a new option needs an id, a field and a row before
// OPTS_END. The ranges are only the first check: xmlrpc-port accepts 0 here, but parse_options()
// then refuses it as missing.
const opts_entry kOptions[] = {
    OPTS_INT_RANGE("xmlrpc-port", OPT_XMLRPC_PORT, flash_parse, flash.xmlrpc_port, "<NUM>",
                   "TCP port of the XML-RPC control server", 0, 65535),
    OPTS_STRING("libpepflashplayer_so", OPT_PLUGIN, flash_parse, flash.libpepflashplayer_so, "<STR>",
                "plug-in library (relative: beside the executable)"),
    OPTS_STRING("Local", OPT_LOCAL, flash_parse, flash.Local, "<STR>", "runtime directory of the plug-in"),
    OPTS_STRING("Root", OPT_ROOT, flash_parse, flash.Root, "<STR>",
                "document root of the templates (file:// URL)"),
    OPTS_STRING("crossdomain", OPT_CROSSDOMAIN, flash_parse, flash.crossdomain, "<URL>",
                "URL answering requests for cross-domain policy files"),
    OPTS_INT_RANGE("input-idx", OPT_INPUT_IDX, flash_parse, flash.input_idx, "<NUM>",
                   "matrix input the frames are published on", 0, MATRIX_INPUTS - 1),
    OPTS_INT_RANGE("oxtel-port", OPT_OXTEL_PORT, flash_parse, flash.oxtel_port, "<NUM>",
                   "TCP port of the Oxtel server (0: none)", 0, 65535),
    OPTS_INT("oxtel-layer", OPT_OXTEL_LAYER, flash_parse, flash.oxtel_layer, "<NUM>",
             "layer digit of the tally reply"),
    OPTS_INT("log-level", OPT_LOG_LEVEL, flash_parse, flash.log_level, "<NUM>",
             "logger threshold (0: the logger's own)"),
    OPTS_END,
};

const opts_program kProgram{kName, kVersion, 0, OPTS_NO_PORT, offsetof(flash_parse, common), kOptions,
                            nullptr, nullptr};

// parse_options() answers -1 both for help and for a bad option, so main() scans the arguments
// again to choose the exit status: "--help" ends with 0, an unknown option with 1.
bool asks_help(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help"))
            return true;
    return false;
}

// The command line and its option files into options: 0, -1 after usage
// (help or a bad option), -22 for a missing required option.
int parse_options(flash_options *options, int argc, char **argv) {
    // Zeroed memory makes an option that was not given read as 0 or an empty string, which the
    // required check below relies on.
    auto *p = static_cast<flash_parse *>(calloc(1, sizeof(flash_parse)));
    if (!p)
        return -12;
    // Defaults go in before parsing so that the command line and option files can override them.
    p->flash.xmlrpc_port = 10001;
    strlcpy(p->flash.libpepflashplayer_so, "libpepflashplayer.so-29.0.0.113-release",
            sizeof p->flash.libpepflashplayer_so);
    const int r = opts_parse(&kProgram, p, argc, argv);
    if (r != 0) {
        free(p);
        return -1;
    }
    *options = p->flash;
    // The common fields are copied one by one after the whole-struct assignment above; done
    // earlier, they would be overwritten by it. A new common option reaches the player only if it
    // gets a line here.
    const element_options &c = p->common;
    strlcpy(options->matrix_path, c.matrix_path, sizeof options->matrix_path);
    strlcpy(options->log_file_name, c.log_file_name, sizeof options->log_file_name);
    strlcpy(options->options_file, c.options_file, sizeof options->options_file);
    options->log_rotate_interval = c.log_rotate_interval;
    options->demonize = c.demonize;
    options->nodemonize = c.nodemonize;
    options->realtime_io = c.realtime_io;
    options->cpu_affinity = c.cpu_affinity;
    options->debug = c.debug;
    options->realtime_cpu = c.realtime_cpu;
    free(p);

    // The port and the plug-in library have defaults, so they count as missing only when set
    // explicitly to 0 or to an empty string. The loop reports just the first missing option.
    const struct {
        bool missing;
        const char *name;
    } required[] = {
        {options->xmlrpc_port == 0, "--xmlrpc-port"},
        {!options->libpepflashplayer_so[0], "--libpepflashplayer_so"},
        {!options->Root[0], "--Root"},
        {!options->matrix_path[0], "--matrix"},
    };
    for (const auto &q : required) {
        if (q.missing) {
            fprintf(stderr, "ERROR: argument '%s' required\n", q.name);
            return -22;
        }
    }
    return 0;
}

// The default runtime directory: new, private and never an existing path.
bool make_default_local(flash_options *o) {
    // mkdtemp replaces the six X characters in place and creates the directory with mode 0700, so
    // path holds the real name afterwards. The process id is read after any daemonizing and is
    // that of the running player.
    char path[FLASH_TEXT_MAX];
    snprintf(path, sizeof path, "%s/VorlixFlash.%ld.%ld.XXXXXX", "/tmp", long(time(nullptr)),
             long(getpid()));
    if (!mkdtemp(path)) {
        FLASH_LOG(0, "cannot make a runtime directory [%s], errno=%d", path, errno);
        return false;
    }
    strlcpy(o->Local, path, sizeof o->Local);
    return true;
}

// Writes text into path (never through a link); exclusive: only when the
// file does not exist. A file that cannot be opened is skipped.
void write_config(const std::string &path, const char *text, bool exclusive) {
    struct stat st;
    // An existing file is left as it is, so edits to it survive a restart. O_EXCL below makes the
    // same rule hold if the file appears between this test and the open.
    if (exclusive && stat(path.c_str(), &st) == 0)
        return;
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        return;
    // On success the stream owns the descriptor and fclose closes both. Only when fdopen fails
    // must the descriptor be closed by hand.
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return;
    }
    fputs(text, f);
    fclose(f);
}

void write_config_files(const flash_options *o) {
    const std::string system = std::string(o->Local) + "/System";
    // Never world-writable, whatever the umask (0 after --demonize).
    utils_mkdir_p((system + "/FlashPlayerTrust").c_str(), 0700);
    // The directory call above creates System on the way to FlashPlayerTrust, so every file
    // written from here on has its directory.
    write_config(system + "/FlashAuthor.cfg", "LocalSecurityPrompt=Author\n", true);
    write_config(system + "/mm.cfg",
                 "SuppressDebuggerExceptionDialogs=1\n"
                 "TraceOutputBuffered=0\n"
                 "ErrorReportingEnable=1\n"
                 "TraceOutputFileEnable=1\n"
                 "PolicyFileLog=1\n"
                 "PolicyFileLogAppend=1\n"
                 "MaxWarnings=500000\n"
                 "#ProfileFunctionEnable=1\n"
                 "#ProfilingOutputFileEnable=1\n"
                 "#RendererProfilingEnable=1\n"
                 "#AS3Verbose=1\n"
                 "#AS3StaticProfile=1\n"
                 "#AS3Trace=1\n",
                 true);
    write_config(system + "/mms.cfg", "EnableInsecureJunctionBehavior=yes\nAllowUserLocalTrust=1\n", true);
    const char *root = o->Root;
    const char *trusted = strlen(root) > 7 ? root + 7 : "";
    const std::string security = std::string(trusted) + "\n" + trusted + "/\n";
    // Unlike the others this file is rewritten at each start, because it has to follow the current
    // Root.
    write_config(system + "/FlashPlayerTrust/security.cfg", security.c_str(), false);
}

// A path without a leading '/' names a file beside the executable.
void plugin_path(const char *value, char *out, size_t size) {
    // Only the first character decides, so "lib/p.so" is also taken from the executable's
    // directory and not from the working directory.
    if (value[0] == '/') {
        strlcpy(out, value, size);
        return;
    }
    char exe[FLASH_TEXT_MAX];
    // readlink adds no terminator; one byte is held back for the zero stored below. If the link
    // cannot be read, the value is passed on unchanged.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        strlcpy(out, value, size);
        return;
    }
    exe[n] = '\0';
    std::string dir(exe);
    const size_t slash = dir.rfind('/');
    // Keeps the slash, so the value can simply be appended: for "/opt/v/player" slash is 6, the
    // first 7 characters give "/opt/v/", and "p.so" becomes "/opt/v/p.so".
    dir = slash == std::string::npos ? dir + "/" : dir.substr(0, slash + 1);
    strlcpy(out, (dir + value).c_str(), size);
}

int32_t count(const int32_t *c) {
    return __atomic_load_n(c, __ATOMIC_ACQUIRE);
}

} // namespace

// Failures after the options are parsed do not return at once. They set status to 1, skip the
// instance part and fall through to the shared end, which closes the registry and the logger and
// frees the options.
int main(int argc, char **argv) {
    // 1. Options.
    auto *options = static_cast<flash_options *>(calloc(1, sizeof(flash_options)));
    if (!options)
        return 1;
    const int parsed = parse_options(options, argc, argv);
    if (parsed != 0) {
        free(options);
        return parsed == -1 && asks_help(argc, argv) ? 0 : 1;
    }
    int status = 0;
    int32_t *exit_counter = stop_counter();
    // A peer that has gone fails its write; it never ends the player.
    signal(SIGPIPE, SIG_IGN);

    // 2. Logger.
    if (options->log_level != 0)
        logger_set_level(options->log_level);
    // Done before the log file is opened and before the player starts its threads, because a fork
    // carries over only the calling thread.
    if (options->demonize) {
        logger_set_stderr(0);
        utils_daemonize();
    }
    logger_init(options->log_file_name, options->log_rotate_interval);
    FLASH_LOG(10, "%s", kVersion);

    // 3-5. Registry, runtime directory and its configuration files.
    res_init();
    url_loader_global_init(); // libcurl, once, before any transfer thread
    // Without a runtime directory only the configuration files are skipped; start-up goes on.
    bool local_ok = true;
    if (!options->Local[0])
        local_ok = make_default_local(options);
    FLASH_LOG(10, "Local=[%s]", options->Local);
    if (local_ok)
        write_config_files(options);

    // 6, 7. The plug-in.
    char path[FLASH_TEXT_MAX];
    plugin_path(options->libpepflashplayer_so, path, sizeof path);
    FLASH_LOG(10, "libpepflashplayer_so=[%s]", path);
    struct mod *module = nullptr;
    matrix_segment *segment = nullptr;
    if (mod_load(&module, path) != 0) {
        FLASH_LOG(0, "Failed to load flash module [%s]", path);
        status = 1;
    } else {
        // 8. The matrix.
        vorlix_matrix_predelay();
        const int r = vorlix_matrix_attach(&segment, options->matrix_path);
        if (r != 0) {
            FLASH_LOG(0, "vorlix_matrix_attach failed with %d", r);
            segment = nullptr;
            // Releasing the module's resource gives back what mod_load took. Status 1 then keeps
            // the code below from using either pointer.
            res_release(module->id);
            module = nullptr;
            status = 1;
        }
    }

    if (status == 0) {
        // 9-11. The instance record.
        const PP_Instance instance = app_instance_create();
        FLASH_LOG(10, "instance_id=%d", instance);
        struct app *app = app_from_instance(instance);
        // The record borrows the segment, options and module, so all three must outlive it; the
        // teardown releases the instance before the module and frees the options last.
        app->matrix = segment;
        app->options = options;
        app->mod = module;
        options->exit_counter = exit_counter;
        vorlix_matrix_map(segment, app->frame_ptrs);
        vorlix_matrix_cuda_threads_init(0);
        strlcpy(app->paths.Local, options->Local, sizeof app->paths.Local);
        strlcpy(app->paths.DocumentURL, options->Root, sizeof app->paths.DocumentURL);
        strlcpy(app->paths.PluginInstanceURL, options->Root, sizeof app->paths.PluginInstanceURL);
        strlcpy(app->paths.crossdomain, options->crossdomain, sizeof app->paths.crossdomain);
        // The lock makes the size, rate and interlace flag one consistent set.
        vorlix_matrix_lock(segment);
        app->width = segment->width;
        app->height = segment->height;
        app->rate_num = segment->rate_num;
        app->rate_den = segment->rate_den;
        app->interlaced = segment->interlaced;
        vorlix_matrix_unlock(segment);
        app->is_full_screen = 0;
        app->is_full_frame = 1;
        app->oxtel_port = options->oxtel_port;
        app->oxtel_layer = options->oxtel_layer;
        // Must be heap memory, because the instance thread takes this pointer and frees it. The
        // first pass therefore loads "empty.png" below Root.
        app->pending_name = strdup("empty.png");
        app->buffer_swap = app_buffer_swap;
        app->vsync_wait = app_vsync_wait;
        app->execute_script = app_execute_script;
        sighandler_set(SIGHUP, sighandler_nothing);

        // 12, 13. Control servers and the interlacer.
        FLASH_LOG(10, "will run reader thread");
        // The condition tests the function's address, so a part whose entry point is null is
        // skipped. The record is filled in before this point, since these servers receive it.
        if (app_xmlrpc_run)
            app_xmlrpc_run(app);
        if (app->interlaced && app_interlacer_start)
            app_interlacer_start(app);
        if (app_proxy_843_run)
            app_proxy_843_run(app);
        if (app->oxtel_port != 0 && app_oxtel_start)
            app_oxtel_start(app);

        // 14. One instance per pass until a stop.
        int32_t *reload = reload_counter();
        // One pass is one instance. A reload ends the inner wait and starts another pass on the
        // same app record; a stop ends both loops.
        while (count(exit_counter) == 0) {
            std::thread instance_thread(instantiate, app);
            // Polls every 10 ms, so a stop or reload is noticed after about that long.
            while (count(exit_counter) == 0 && count(reload) == 0)
                usleep(10000);
            pthread_mutex_lock(&app->app_mutex);
            // Tested and acted on under the lock with which the instance thread sets and clears
            // running. If the loop has not been entered yet no quit is posted, and after a stop
            // the thread sees the exit counter itself and stays out of the loop.
            if (app->running == 1) {
                auto *loop_if = static_cast<const PPB_MessageLoop_1_0 *>(
                    get_browser_interface_proc(PPB_MESSAGELOOP_INTERFACE_1_0));
                // PP_FALSE asks for the loop not to be destroyed; the instance thread still holds
                // it and releases it during its own teardown.
                loop_if->PostQuit(app->message_loop_id, PP_FALSE);
            }
            app->running = 0;
            pthread_mutex_unlock(&app->app_mutex);
            instance_thread.join();
            // Reset only after the join, so requests that came in while the old instance was
            // ending are covered by the new one. Left nonzero, it would end the next pass's wait
            // at once.
            __atomic_store_n(reload, 0, __ATOMIC_RELEASE);
            // The instance has been torn down by now, so what the dump finds has outlived it.
            res_leaks_dump();
        }

        // Teardown.
        if (graphics3d_persistent_release)
            graphics3d_persistent_release();
        if (app->oxtel_port != 0) {
            if (app_oxtel_stop)
                app_oxtel_stop(app);
            // query_dir is closed after the Oxtel stop call and under its own mutex, and set to
            // null so that it cannot be closed twice.
            pthread_mutex_lock(&app->query_mutex);
            if (app->query_dir) {
                closedir(app->query_dir);
                app->query_dir = nullptr;
            }
            pthread_mutex_unlock(&app->query_mutex);
        }
        if (app_proxy_843_stop)
            app_proxy_843_stop(app);
        FLASH_LOG(10, "will STOP reader thread");
        // The interlacer thread runs until this counter is set, so it must be nonzero before the
        // interlacer is stopped.
        __atomic_store_n(exit_counter, 1, __ATOMIC_RELEASE);
        if (app_interlacer_stop)
            app_interlacer_stop(app);
        if (app_xmlrpc_stop)
            app_xmlrpc_stop(app);
        // Comes after the stop calls, because the interlacer works on the mapped frames. Unmapping
        // needs the segment, so detaching follows.
        vorlix_matrix_unmap(segment, app->frame_ptrs);
        vorlix_matrix_detach(segment);
        res_release(instance);
        res_release(module->id);
    }
    // The registry closes before the logger, so messages from its shutdown can still be written.
    res_end();
    logger_printf(LOGGER_INFO, "Bye");
    logger_release();
    free(options);
    return status;
}
