/*
 * Builds the element description that turns a device loop into a complete program: options, usage
 * text, defaults and start-up hooks. decklink_desc stores the caller's check in g_check and fills
 * in the hooks; the element shell then calls them with the instance as a plain pointer. Memory and
 * CPU binding belongs before the logger thread starts and the real-time priority after it, because
 * threads inherit both from the thread that creates them.
 */
#include "io/decklink/decklink_shell.h"

#include <numa.h>
#include <pthread.h>
#include <sched.h>

#include <cstdlib>

#include "common/runtime/logger.h"
#include "io/shell/io_shell.h"

const opts_entry decklink_options[] = {
    OPTS_INT("output", 152, instance, output, "<PATH>", "matrix output"),
    OPTS_INT("input", 153, instance, input, "<PATH>", "matrix input"),
    OPTS_INT("device", 154, instance, device, "<PATH>", "decklink device"),
    OPTS_INT("keyer", 155, instance, keyer, nullptr, nullptr),
    OPTS_INT("preroll", 156, instance, preroll, nullptr, nullptr),
    OPTS_INT("low-preroll", 157, instance, low_preroll, nullptr, nullptr),
    OPTS_INT("master-drift", 158, instance, master_drift, nullptr, nullptr),
    OPTS_COUNT("audio-callback", 159, instance, audio_callback, nullptr),
    OPTS_STRING("numa-node", 160, instance, numa_node, nullptr, nullptr),
    OPTS_COUNT("reprio", 161, instance, reprio, nullptr),
    OPTS_INT("prealloc", 162, instance, prealloc, nullptr, nullptr),
    OPTS_INT("rescale", 163, instance, rescale, nullptr, nullptr),
    OPTS_END,
};

// Fixed text that is not derived from the option table, so a change there has to be repeated here
// by hand. Options such as --keyer and --preroll are accepted without being listed, while --matrix
// and the log options are listed but are not in decklink_options.
const char decklink_usage[] = "Args:\n"
                              "    --matrix=<PATH>             path of shared mem key\n"
                              "    --output=<PATH>             matrix output\n"
                              "    --input=<PATH>              matrix input\n"
                              "    --device=<PATH>             decklink device\n"
                              "    --demonize                  Become daemon on executing\n"
                              "\n"
                              "                                Log file operation\n"
                              "    --log-file-name=<STR>\n"
                              "    --log-rotate-interval=<INT>\n"
                              "\n"
                              "    -h, --help                  Show this help and usage\n";

namespace {

// Held outside the instance because decklink_early_setup receives nothing but the instance
// pointer. There is one per process, and a second decklink_desc call replaces it.
int (*g_check)(instance *) = nullptr;

// Every pass, option files included, starts from these.
void decklink_pass_defaults(void *p) {
    auto *inst = static_cast<instance *>(p);
    inst->base.opts.log_rotate_interval = 86400;
    // 0 is a valid device position, so "not given" needs a value below it.
    inst->input = inst->output = inst->device = -1;
    inst->preroll = 6;
    inst->low_preroll = 4;
    inst->prealloc = 0;
}

// Memory and CPUs of one node for the whole process, logger thread included.
void decklink_numa_bind(void *p) {
    auto *inst = static_cast<instance *>(p);
    // Without a node given the process stays unbound. numa_available has to come before the other
    // libnuma calls, which are undefined when it returns a negative value.
    if (!inst->numa_node[0] || numa_available() < 0)
        return;
    struct bitmask *mask = numa_bitmask_alloc(unsigned(numa_num_possible_nodes()));
    if (!mask)
        return;
    // The text is read as one decimal number: "1" sets bit 1 and binds to node 1.
    numa_bitmask_setbit(mask, unsigned(atoi(inst->numa_node)));
    numa_bind(mask);
    numa_bitmask_free(mask);
}

// After the logger thread exists, so it keeps the normal policy; threads the
// main thread starts later inherit the real-time one.
int decklink_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (inst->reprio) {
        sched_param sp{};
        // One below the highest real-time priority; on Linux, where SCHED_FIFO ends at 99, this is
        // 98.
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
        // The pthread call returns its error number instead of setting errno, so e is what gets
        // logged. A failure is not fatal and start-up goes on under the old policy.
        if (int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp))
            logger_printf(LOGGER_ERROR, "%s:%d: pthread_setschedparam failed, errno=%d", "main",
                          __LINE__, e);
    }
    // Runs even when the priority change failed; without a check the result is 0.
    return g_check ? g_check(inst) : 0;
}

// Adapts the handler installer, which takes no argument, to the hook's signature.
int decklink_install_signals(void *) {
    return io_shell_sighandler_install();
}

} // namespace

element_desc decklink_desc(const char *name, const char *version, int (*run)(void *inst),
                           int (*check)(instance *inst)) {
    g_check = check;
    // Value-initialised, so members not assigned below keep their defaults.
    element_desc d{};
    d.name = name;
    d.version = version;
    d.flags = ELEMENT_NO_PORT;
    d.instance_size = sizeof(instance);
    d.options = decklink_options;
    d.usage_text = decklink_usage;
    d.pass_defaults = decklink_pass_defaults;
    d.pre_logger = decklink_numa_bind;
    d.install_signals = decklink_install_signals;
    d.early_setup = decklink_early_setup;
    d.run = run;
    return d;
}
