// VorlixMatrix: creates the matrix segment and its frame pool, publishes
// black and the test patterns, serves the control methods and runs the frame
// clock on the main thread until a stop signal.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>

#include <cuda.h>
#include <cuda_runtime.h>

#include "common/runtime/ctl.h"
#include "matrix/client/matrix_labels.h"
#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "common/runtime/utils.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/server/matrix_clock.h"
#include "matrix/server/matrix_ctl.h"
#include "matrix/server/matrix_leak.h"
#include "matrix/server/matrix_server.h"
#include "matrix/server/matrix_state.h"
#include "matrix/server/test_pattern.h"

namespace {

// run() joins this thread before it returns, and serve() frees the pool only after that, so inst
// and the segment stay valid for as long as the thread uses them.
void *state_thread(void *arg) {
    auto *inst = static_cast<instance *>(arg);
    matrix_state_run(inst->segment, inst->opts.matrix_path, inst->opts.stop);
    return nullptr;
}

void *leak_thread(void *arg) {
    auto *inst = static_cast<instance *>(arg);
    matrix_leak_run(inst->segment, inst->opts.stop);
    return nullptr;
}

// The runtime's stop handlers plus the trace toggle on SIGUSR1 and SIGUSR2.
void matrix_sighandler_install() {
    // Both signals share one handler that flips a single flag: either signal turns the clock trace
    // on, and the next one of either kind turns it off.
    sighandler_install();
    sighandler_set(SIGUSR1, sighandler_trace_toggle);
    sighandler_set(SIGUSR2, sighandler_trace_toggle);
}

// Writes the video format of the mode (or of the instance) into the segment.
void write_format(instance *inst, matrix_segment *seg) {
    // A null result selects the instance's own format. The local `own` must stay in scope for as
    // long as m is used, because m may point at it.
    const matrix_mode *m = matrix_mode_find(inst->mode);
    const matrix_mode own = {"",
                             inst->width,
                             inst->height,
                             inst->interlaced,
                             inst->rate_num,
                             inst->rate_den,
                             inst->par_num,
                             inst->par_den,
                             inst->dar_num,
                             inst->dar_den,
                             inst->colorimetry};
    if (!m)
        m = &own;
    // Called before vorlix_matrix_init has set up the mutex, so the fields are written without
    // locking.
    seg->width = m->width;
    seg->height = m->height;
    seg->interlaced = m->interlaced;
    seg->rate_num = m->rate_num;
    seg->rate_den = m->rate_den;
    seg->par_num = m->par_num;
    seg->par_den = m->par_den;
    seg->dar_num = m->dar_num;
    seg->dar_den = m->dar_den;
    seg->colorimetry = m->colorimetry;
    // Pixel format and pool size come from the instance whatever the mode; allocate_pool takes
    // both from the segment.
    seg->pixel_format = inst->pixel_format;
    seg->frame_count = inst->pool_cnt;
    // Needs the rate and interlaced fields stored above. For 25/1 interlaced the result is
    // 1000000000 / 25 / 2 = 20000000 ns, one tick per field.
    seg->tick.period = matrix_tick_period(seg->rate_num, seg->rate_den, seg->interlaced);
    logger_printf(LOGGER_INFO, "%s: mode %s: %dx%d %s, %d/%d frames/s", "main",
                  m->name[0] ? m->name : "1080i25", m->width, m->height,
                  m->interlaced ? "interlaced" : "progressive", m->rate_num, m->rate_den);
    logger_printf(LOGGER_INFO, "%s: tick.period=%ld ns", "main",
                  static_cast<long>(seg->tick.period));
}

// Allocates every pool frame and its IPC handle; false at the first failure.
bool allocate_pool(matrix_segment *seg) {
    const bool is_yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    // YUVA takes 8 bytes per pixel with rows rounded up to a multiple of 32, other formats 4 bytes
    // with rows rounded up to 16. A width of 1918 gives 15344, rounded to 15360, for YUVA and
    // 7672, rounded to 7680, otherwise.
    const int stride = is_yuva ? (seg->width * 8 + 31) / 32 * 32 : (seg->width * 4 + 15) / 16 * 16;
    logger_printf(LOGGER_INFO, "%s: stride=%d bytes", "main", stride);
    // One row more than the picture height. The cast comes before the multiplication so that the
    // product is computed as size_t: 1080 rows of 7680 bytes give 1081 * 7680 = 8302080.
    const size_t size = static_cast<size_t>(seg->height + 1) * stride;
    for (int i = 0; i < seg->frame_count; i++) {
        matrix_frame &f = seg->frames[i];
        cudaError_t e = cudaMalloc(&f.dev_ptr, size);
        if (e != cudaSuccess) {
            // A null dev_ptr makes the free loop in serve() skip this frame. Frames allocated
            // earlier keep their pointers and are freed there, so nothing is undone here.
            f.dev_ptr = nullptr;
            logger_printf(LOGGER_ERROR, "%s: cudaMalloc[%d] failed: %s", "main", i,
                          cuda_error_name(e));
            return false;
        }
        f.stride = stride;
        // The handle is what other processes open through vorlix_matrix_map. If this call fails,
        // dev_ptr stays set and serve() still frees the memory.
        e = cudaIpcGetMemHandle(&f.ipc_handle, f.dev_ptr);
        if (e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s: cudaIpcGetMemHandle[%d] failed: %s", "main", i,
                          cuda_error_name(e));
            return false;
        }
    }
    return true;
}

// Publishes pattern n on the inputs [first, last] and drops the pool reference.
void publish_pattern(matrix_segment *seg, int n, int first, int last) {
    const int f = load_test_pattern(seg, n);
    for (int i = first; i <= last; i++) {
        const int r = vorlix_matrix_set_input(seg, i, f);
        if (r < 0)
            logger_printf(LOGGER_ERROR, "%s: vorlix_matrix_set_input(%d, %d)=%d", "main", i, f, r);
    }
    // Each input that accepted the frame holds a server reference of its own, so the frame stays
    // in use after this one is dropped.
    if (f >= 0)
        vorlix_matrix_frame_decref(seg, f);
}

void publish_patterns(instance *inst) {
    matrix_segment *seg = inst->segment;
    // Black goes first, on every input, so that no input starts without a frame. A pattern
    // published later replaces it on its own input only; the single black frame lives on through
    // the references of the others.
    publish_pattern(seg, TEST_PATTERN_BLACK, 0, MATRIX_INPUTS - 1);
    if (seg->pixel_format != MATRIX_PIXEL_FORMAT_YUVA)
        yuv_self_test(seg);
    // An entry is the input that shows pattern k, and 0 means unused, so input 0 keeps black. With
    // the value 5 the range is [5, 5]. If two entries name the same input, the later one wins.
    for (int k = 0; k < MATRIX_TEST_PATTERNS; k++)
        if (inst->test_pattern[k] != 0)
            publish_pattern(seg, matrix_test_pattern_number(k), inst->test_pattern[k],
                            inst->test_pattern[k]);
}

void raise_priority() {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    // The call returns the error number itself rather than setting errno. Failure, for example for
    // lack of privilege, is only logged and the clock runs on with its current scheduling.
    const int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (r != 0)
        logger_printf(LOGGER_ERROR, "%s:%d: pthread_setschedparam failed, errno=%d", "main",
                      __LINE__, r);
}

// Starts the threads, runs the clock until the stop counter is set, wakes
// and joins the threads.
void run(instance *inst) {
    matrix_segment *seg = inst->segment;
    pthread_t state, leak;
    // Set before the control thread starts and cleared only after the joins, so the registration
    // covers that thread's whole life.
    sighandler_set_ctl(inst);
    // Each flag records whether its thread id is valid, since an id that was never created must
    // not be joined. A failed start is logged and the clock runs without that thread.
    const bool have_ctl = pthread_create(&inst->ctl_thread, nullptr, ctl_thread, inst) == 0;
    const bool have_state = pthread_create(&state, nullptr, state_thread, inst) == 0;
    const bool have_leak = pthread_create(&leak, nullptr, leak_thread, inst) == 0;
    if (!have_ctl || !have_state || !have_leak)
        logger_printf(LOGGER_ERROR, "%s: pthread_create failed", "main");
    // Raised only after the other threads exist: threads inherit the creator's scheduling by
    // default, and they would otherwise run at real-time priority too.
    raise_priority();

    matrix_clock_run(seg, inst->opts.stop, &matrix_trace);

    logger_printf(LOGGER_INFO, "%s: waiting for aux thread finished [1]", "main");
    // No tick follows once the clock has returned. The wake lets a thread asleep in
    // vorlix_matrix_wait_field_stop see the stop flag at once instead of at the end of its slice.
    vorlix_matrix_wake(seg);
    logger_printf(LOGGER_INFO, "%s: waiting for aux thread finished [2]", "main");
    // The joins must finish before run() returns, because serve() then frees the frames and
    // removes the segment.
    if (have_ctl)
        pthread_join(inst->ctl_thread, nullptr);
    if (have_state)
        pthread_join(state, nullptr);
    if (have_leak)
        pthread_join(leak, nullptr);
    sighandler_set_ctl(nullptr);
    logger_printf(LOGGER_INFO, "%s: all threads finished", "main");
}

// Everything between the logger and the instance release; the exit status.
int serve(instance *inst) {
    static const ctl_method methods[] = {
        {"VorlixMatrix.SetOutput", ctl_method_SetOutput},
        {"VorlixMatrix.GetStat", ctl_method_GetStat},
        {"VorlixMatrix.GetLabels", ctl_method_GetLabels},
        {"VorlixMatrix.SetLabels", ctl_method_SetLabels},
        {"VorlixMatrix.GetDbg", ctl_method_GetDbg},
        {nullptr, nullptr},
    };
    // The address of inst->segment is passed, not its value, because the segment is created only
    // further down.
    const ctl_config cfg = {matrix_program.name, matrix_program.version, inst->opts.port, methods,
                            &inst->segment};
    // Comes before the CUDA context and the segment, so a failure can return with neither to undo.
    const int ctl = ctl_init(inst, &cfg);
    if (ctl != 0) {
        logger_printf(LOGGER_ERROR, "Failed to init control interface");
        return ctl; // a matrix that never ran must not end with success
    }

    int status = 0;
    inst->device = vorlix_cuda_select_device();
    int dev = -1;
    cudaGetDevice(&dev);
    logger_printf(LOGGER_ERROR, "%s: cudaGetDevice=%d", "main", dev);
    if (vorlix_cuda_context_create(inst->device, &inst->cu_ctx) != 0) {
        status = -ENODEV;
    } else if ((status = vorlix_matrix_create(&inst->segment, inst->opts.matrix_path)) == 0) {
        matrix_segment *seg = inst->segment;
        // The order counts: allocate_pool needs the size, format and frame count written here, and
        // publishing needs the mutex and tables from vorlix_matrix_init. That call also precedes
        // state_load, or it would reset tables already loaded.
        write_format(inst, seg);
        vorlix_matrix_init(seg);
        state_load(seg, inst->opts.matrix_path);
        const bool pool_ok = allocate_pool(seg);
        if (pool_ok) {
            publish_patterns(inst);
            run(inst);
        }
        // Walks the whole table, not just frame_count. The segment was zeroed at creation, so
        // entries never allocated are null, and a pool that failed halfway is freed correctly.
        for (int i = 0; i < MATRIX_FRAMES_MAX; i++) {
            if (!seg->frames[i].dev_ptr)
                continue;
            const cudaError_t e = cudaFree(seg->frames[i].dev_ptr);
            if (e != cudaSuccess)
                logger_printf(LOGGER_ERROR, "%s: cudaFree[%d] failed: %s", "main", i,
                              cuda_error_name(e));
        }
        logger_printf(LOGGER_INFO, "%s: vorlix_matrix_release()...", "main");
        status = vorlix_matrix_release(seg);
        if (status != 0)
            logger_printf(LOGGER_ERROR, "%s: vorlix_matrix_release: %d", "main", status);
        // A server that never ticked must not end as if it had run normally.
        if (!pool_ok && status == 0)
            status = -12;
    }
    // Must follow the cudaFree loop, which needs the context alive. It is also reached when
    // creating the segment failed.
    if (inst->cu_ctx) {
        logger_printf(LOGGER_INFO, "%s: cuCtxDestroy()...", "main");
        vorlix_cuda_context_destroy(inst->cu_ctx);
        inst->cu_ctx = nullptr;
    }
    // Never served (start-up failed): the control server is released here.
    if (inst->ctl)
        ctl_release(inst);
    ctl_client_cleanup();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    instance *inst = nullptr;
    if (instance_create(&inst) != 0)
        return -12;
    inst->opts.stop = stop_counter();
    // Defaults go in before parsing, so that options given on the command line override them.
    matrix_instance_defaults(inst);
    const int parsed = opts_parse(inst, argc, argv);
    if (parsed != 0) {
        instance_release(&inst);
        return parsed;
    }
    // The logger starts before the signal handlers and serve(), and is released last because the
    // shutdown steps still log.
    opts_start_logger(&inst->opts, matrix_program.version);
    logger_printf(LOGGER_INFO, "PATH_MAX=%d", 4096);
    matrix_sighandler_install();

    const int status = serve(inst);

    logger_printf(LOGGER_INFO, "%s: instance_release()...", "main");
    instance_release(&inst);
    sighandler_uninstall();
    logger_printf(LOGGER_INFO, "Bye!");
    logger_release();
    // The system keeps only the low 8 bits of a negative status: -12 is seen by the parent process
    // as 244.
    return status;
}
