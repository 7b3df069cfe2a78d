/*
 * Runs a complete element program from its descriptor: options, logger, signals, saved state,
 * control server, CUDA context and matrix attach, then the worker threads and the frame loop, and
 * at the end the teardown. Descriptor flags and optional callbacks choose the steps. The main,
 * control and saver threads share the instance and one stop counter, which ends them all. A
 * start-up failure jumps to the label that undoes what exists so far.
 */
#include "common/element/element.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/runtime/logger.h"
#include "common/runtime/state.h"
#include "common/runtime/utils.h"
#include "matrix/client/matrix_pacer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kMain = "main";

// The descriptor gives record positions as byte offsets from the start of the instance, hence the
// char arithmetic.
template <typename T> T *member(void *inst, size_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(inst) + offset);
}

bool has(const element_desc *d, unsigned flag) {
    return (d->flags & flag) != 0;
}

// Raises the stop counter so every thread ends when the loop ends for a
// reason other than a signal.
void raise_stop(element_base *b) {
    // A count already raised by a signal is left as it is.
    if (stop_count(b->opts.stop) == 0)
        __atomic_add_fetch(b->opts.stop, 1, __ATOMIC_ACQ_REL);
}

// The element's control server on --port (not serving yet); false after a
// logged failure.
bool init_control(void *inst) {
    element_base *b = element_of(inst);
    const element_desc *d = b->desc;
    // The address of the segment pointer is passed, not its value, because this can run before the
    // matrix is attached.
    ctl_config cfg{d->name, d->version, b->opts.port, d->methods, &b->segment};
    if (ctl_init(inst, &cfg) != 0) {
        logger_printf(LOGGER_ERROR, "Failed to init control interface");
        return false;
    }
    return true;
}

void control_thread_main(void *inst) {
    // A failure here ends only this thread; the element goes on running without a control server.
    if (has(element_of(inst)->desc, ELEMENT_CTL_IN_THREAD) && !init_control(inst))
        return;
    ctl_thread(inst);
}

// 0, or MATRIX_ERR_SERVER_GONE when the matrix server ended.
int frame_loop(void *inst) {
    element_base *b = element_of(inst);
    const element_desc *d = b->desc;
    matrix_pacer pace{b->segment, kMain, MATRIX_PACER_GONE_PID};
    if (has(d, ELEMENT_NO_OVERRUN))
        pace.flags |= MATRIX_PACER_NO_OVERRUN;
    if (has(d, ELEMENT_PER_FIELD))
        pace.flags |= MATRIX_PACER_FIELD;
    // The tick position lives in the instance and is copied back after each wait, before the frame
    // callback, so the callback sees the current tick.
    pace.tick_count = b->tick_count;
    pace.tick_time = b->tick_time;
    while (!element_stopping(inst)) {
        // Only a lost server ends the loop here; after another result the frame callback still
        // runs.
        int r = vorlix_matrix_pacer_wait(&pace);
        b->tick_count = pace.tick_count;
        b->tick_time = pace.tick_time;
        // Going on would serve the last pictures of a dead matrix as live.
        if (r == MATRIX_ERR_SERVER_GONE)
            return r;
        // A failing frame stops the element, but the loop still returns 0, so the exit status does
        // not show it.
        if (d->frame && d->frame(inst) < 0) {
            raise_stop(b);
            break;
        }
    }
    return 0;
}

} // namespace

// Passes on the flags that concern option parsing. The offset of opts tells the parser where the
// common options lie inside the instance.
void element_opts_program(const element_desc *d, opts_program *out) {
    unsigned flags = 0;
    if (has(d, ELEMENT_STATE))
        flags |= OPTS_HAS_STATE_SAVE;
    if (has(d, ELEMENT_NO_PORT))
        flags |= OPTS_NO_PORT;
    if (has(d, ELEMENT_OWN_USAGE))
        flags |= OPTS_OWN_USAGE;
    *out =
        opts_program{d->name,    d->version, d->default_port, flags, offsetof(element_base, opts),
                     d->options, nullptr,    d->usage_extra};
    out->usage_text = d->usage_text;
    out->pass_defaults = d->pass_defaults;
}

int element_main(const element_desc *d, int argc, char **argv) {
    // 1. The instance.
    void *inst = nullptr;
    if (int r = instance_alloc(&inst, d->instance_size))
        return r;
    element_base *b = element_of(inst);
    b->desc = d;
    b->opts.stop = stop_counter();
    // Runs before the options are parsed, so the command line overrides these defaults.
    if (d->defaults)
        d->defaults(inst);

    // 2. Options.
    opts_program prog;
    element_opts_program(d, &prog);
    if (int r = opts_parse(&prog, inst, argc, argv)) {
        instance_release_ptr(&inst);
        return r;
    }

    // 3, 4. Daemon and logger.
    opts_daemonize(&b->opts);
    if (d->pre_logger)
        d->pre_logger(inst);
    opts_start_logger(&b->opts, d->version ? d->version : d->name);

    // 5. Signals.
    if (d->install_signals)
        d->install_signals(inst);
    else
        sighandler_install();

    int status = 0;
    bool mutex = has(d, ELEMENT_MUTEX) || has(d, ELEMENT_MUTEX_RECURSIVE);
    // These flags record how far start-up got, and the clean-up undoes only what they mark. They
    // are declared before the first goto because C++ does not allow a jump past an initialisation
    // into its scope.
    bool mutex_ready = false;
    bool early_done = false;
    bool ctl_ready = false;
    bool cuda_ready = false;
    // Saving state takes both the flag and a connections record of at least four bytes.
    bool state = has(d, ELEMENT_STATE) && d->connections_size >= sizeof(int32_t);

    // 6. State directory and records.
    if (state) {
        state_files &f = b->saver.files;
        f.dir = b->opts.state_save_path;
        f.connections = member<void>(inst, d->connections_offset);
        f.connections_size = d->connections_size;
        // The second record is optional: with size 0 only the connections are kept.
        f.state = d->state_size ? member<void>(inst, d->state_offset) : nullptr;
        f.state_size = d->state_size;
        f.lock = mutex ? &b->lock : nullptr;
        b->saver.stop = b->opts.stop;
        if (!b->opts.state_save_path[0]) {
            // Without a directory the records would land in "/".
            logger_printf(LOGGER_ERROR, "%s: no --state-save directory, settings are not kept",
                          kMain);
            // Also keeps the saver thread from being started further down; the element itself goes
            // on.
            state = false;
        } else {
            // A directory that cannot be created is only logged, and loading is still tried.
            if (!has(d, ELEMENT_NO_STATE_MKDIR))
                if (int r = utils_mkdir_p(b->opts.state_save_path, 0777))
                    logger_printf(LOGGER_ERROR, "%s: utils_mkdir_p(%s) failed, r=%d", kMain,
                                  b->opts.state_save_path, r);
            // The exact variant wins over ELEMENT_NO_LOAD_CONNECTIONS when both are set. That flag
            // leaves out the connections only; the state record below is loaded regardless.
            if (has(d, ELEMENT_EXACT_CONNECTIONS))
                state_load_connections_exact(&f);
            else if (!has(d, ELEMENT_NO_LOAD_CONNECTIONS))
                state_load_connections(&f);
            if (f.state)
                state_load_state(&f);
        }
    }

    // 7. The program's early set-up.
    if (d->early_setup) {
        // Only a negative result is a failure. It leaves early_done false, so late_teardown is not
        // called for a set-up that did not finish.
        if (int r = d->early_setup(inst); r < 0) {
            status = r;
            goto release_instance;
        }
    }
    early_done = true;

    // 8. The instance mutex.
    if (mutex) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Either mutex flag creates the lock; the recursive one decides its kind when both are
        // set.
        if (has(d, ELEMENT_MUTEX_RECURSIVE))
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&b->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        mutex_ready = true;
    }

    // 9. The control server (not serving yet).
    if (has(d, ELEMENT_XMLRPC) && !has(d, ELEMENT_CTL_IN_THREAD)) {
        // A failure ends the program before CUDA or the matrix is touched.
        if (!init_control(inst)) {
            status = -1;
            goto release_instance;
        }
        ctl_ready = true;
    }

    // 10. CUDA device and context.
    b->device = vorlix_cuda_select_device();
    if (int r = vorlix_cuda_context_create(b->device, &b->cu_ctx); r != 0) {
        status = r;
        goto release_instance;
    }
    cuda_ready = true;

    // 11, 12. Predelay and attach.
    if (has(d, ELEMENT_LOG_ATTACH))
        logger_printf(LOGGER_INFO, "%s: vorlix_matrix_predelay()...", kMain);
    vorlix_matrix_predelay();
    if (has(d, ELEMENT_LOG_ATTACH))
        logger_printf(LOGGER_INFO, "%s: vorlix_matrix_attach()...", kMain);
    if (int r = vorlix_matrix_attach(&b->segment, b->opts.matrix_path); r != 0) {
        if (has(d, ELEMENT_LOG_ATTACH))
            logger_printf(LOGGER_INFO, "%s: vorlix_matrix_attach()=%d", kMain, r);
        // The attach result is handled as a negative errno, hence the sign change for strerror.
        logger_printf(LOGGER_ERROR, "%s: failed to attach to matrix %d (%s)", kMain, r,
                      strerror(-r));
        b->segment = nullptr;
        status = r;
        goto destroy_context;
    }

    if (has(d, ELEMENT_LOG_ATTACH))
        logger_printf(LOGGER_INFO, "%s: vorlix_matrix_attach()=%d", kMain, 0);

    // 13-18. Map, threads, the program's set-up and the frame loop.
    {
        // The braces are needed: the gotos above jump past this block, which C++ forbids if the
        // threads and setup were declared in the same scope as the labels.
        vorlix_matrix_map(b->segment, b->frames);
        vorlix_matrix_cuda_threads_init(0);

        std::thread control, saver;
        if (has(d, ELEMENT_XMLRPC) && (ctl_ready || has(d, ELEMENT_CTL_IN_THREAD))) {
            control = std::thread(control_thread_main, inst);
            ctl_ready = false; // the thread releases it
        }
        if (state) {
            // The segment is known only after the attach, so it is filled in just before the
            // thread that uses it starts.
            b->saver.segment = b->segment;
            saver = std::thread(state_thread, &b->saver);
        }

        // After a failed setup the run step is skipped but teardown is still called, so teardown
        // must cope with a set-up that is only partly done.
        int setup = d->setup ? d->setup(inst) : 0;
        if (setup < 0) {
            status = setup;
            raise_stop(b);
        } else if (d->run) {
            // A program's own loop replaces frame_loop, and its outcome does not change the exit
            // status.
            d->run(inst);
        } else {
            status = frame_loop(inst);
        }

        // 19. Teardown in reverse order.
        raise_stop(b);
        // Runs while the matrix is still mapped and the control and saver threads may still be
        // working.
        if (d->teardown)
            d->teardown(inst);
        // Both threads were given access to the segment, so they are joined before it is unmapped
        // and detached.
        if (control.joinable() || saver.joinable()) {
            if (control.joinable()) {
                sighandler_terminate_ctl();
                control.join();
            }
            if (saver.joinable())
                saver.join();
            logger_printf(LOGGER_INFO, "%s: Controls finished", kMain);
        }
        vorlix_matrix_unmap(b->segment, b->frames);
        vorlix_matrix_detach(b->segment);
        b->segment = nullptr;
        if (has(d, ELEMENT_XMLRPC) || state)
            logger_printf(LOGGER_INFO, "%s: Matrix detached", kMain);
    }

// Entered by jump when the attach failed, otherwise reached after the normal teardown.
destroy_context:
    // 20. CUDA context.
    if (cuda_ready)
        vorlix_cuda_context_destroy(b->cu_ctx);

// Entered by jump when the early set-up, the control server or the CUDA context failed.
release_instance:
    // 21, 22. What start-up left behind, the instance, the logger.
    if (ctl_ready)
        ctl_release(inst); // set up but never served
    if (early_done && d->late_teardown)
        d->late_teardown(inst);
    if (mutex_ready)
        pthread_mutex_destroy(&b->lock);
    sighandler_uninstall();
    ctl_client_cleanup();
    // The mutex and the data used by the calls above live in the instance, so it is released after
    // them. The logger goes last because the closing line still needs it.
    instance_release_ptr(&inst);
    logger_printf(LOGGER_INFO, "Bye!");
    logger_release();
    return status;
}
