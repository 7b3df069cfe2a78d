// VorlixOxtelMacros: watches the embedded commands of one matrix output,
// loads the macro a TriggerMacro names (also over its own Oxtel server),
// passes every other command on, and publishes on every frame a transparent
// black frame with silent audio whose record 0 carries the passed-on
// commands and then the commands the current macro schedules for the frame.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <cuda.h>
#include <cuda_runtime.h>

#include "client/oxtel/oxtel_cmd.h"
#include "client/oxtel/oxtel_net.h"
#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "common/runtime/options.h"
#include "common/runtime/signals.h"
#include "common/runtime/utils.h"
#include "elements/oxtel_macros/macros.h"
#include "matrix/client/matrix_pacer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kName = "VorlixOxtelMacros";
const char *const kVersion = "VorlixOxtelMacros 1.0 (Oxtel macro runner)";
const char *const kMain = "main";
// One byte less than a record holds, so the text in it still ends with a NUL.
constexpr size_t kPendingMax = 4095; // text bytes of the output record
// Limits the memory the queue can take when commands arrive faster than the records can carry
// them.
constexpr size_t kWaitMax = 256;     // commands that wait for a later frame

// The output text of one frame: whole ':'-terminated commands only; what
// does not fit waits, in order, for the next frames.
struct pending_out {
    std::string text;
    std::deque<std::string> wait;

    // Takes a command without its ':' and adds one, hence the + 1 in the sizes.
    void add(const std::string &cmd) {
        if (cmd.size() + 1 > kPendingMax) {
            logger_printf(LOGGER_ERROR, "%s: a command of %zu bytes never fits a record, dropped",
                          kMain, cmd.size());
            return;
        }
        // New text may join the record only while nothing waits, or a short command would overtake
        // a longer one that came before it. With 4,000 bytes in text a command of 94 still fits,
        // giving 4,095, and one of 95 waits.
        if (wait.empty() && text.size() + cmd.size() + 1 <= kPendingMax) {
            text += cmd;
            text += ':';
        } else if (wait.size() < kWaitMax) {
            wait.push_back(cmd);
        } else {
            logger_printf(LOGGER_ERROR, "%s: %zu commands wait already, dropped [%.64s]", kMain,
                          wait.size(), cmd.c_str());
        }
    }
    // A new frame: the waiting commands first, as far as they fit.
    void begin() {
        text.clear();
        // Stops at the first command that doesn't fit, to keep the order. add refuses commands
        // longer than a record, so the front one fits an empty text and the queue can't get stuck.
        while (!wait.empty() && text.size() + wait.front().size() + 1 <= kPendingMax) {
            text += wait.front();
            text += ':';
            wait.pop_front();
        }
    }
    // Every ':'-terminated command of a macro's text; a rest without ':'
    // (such as a line cut by the line buffer) is no whole command.
    void add_text(const char *t) {
        // "A:B:C" adds A and B and leaves out C.
        for (const char *a = t, *c; (c = strchr(a, ':')); a = c + 1)
            add(std::string(a, size_t(c - a)));
    }
};

struct instance {
    element_options opts;
    int32_t device;
    CUcontext cu_ctx;
    int32_t oxtel_port;
    int32_t oxtel_running;
    oxtel_endpoint oxtel;
    // Points to a local of macros_main and is used only by its frame loop; the Oxtel callback
    // doesn't touch it, so it needs no lock.
    pending_out *pending;
    matrix_segment *segment;
    void *frames[MATRIX_FRAMES_MAX];
    int32_t input_pin;
    int32_t output_pin;
    char root[4096];
    macros_loader *loader;
};

// Called through the parser for commands from the watched output and from the Oxtel server. It
// only posts the id, so the caller doesn't wait for the file.
int _TriggerMacro(void *user, int macro_id) {
    auto *inst = static_cast<instance *>(user);
    macros_trigger(inst->loader, macro_id);
    logger_printf(LOGGER_INFO, "%s: macro_id=[%d]", "_TriggerMacro", macro_id);
    return 0;
}

// The other callbacks stay null: TriggerMacro is the one command this program handles itself.
oxtel_cmd_callbacks make_table() {
    oxtel_cmd_callbacks t{};
    t.TriggerMacro = _TriggerMacro;
    return t;
}
const oxtel_cmd_callbacks kTable = make_table();

// The parser's result is dropped, so a command from the network can trigger a macro but is not
// passed on to the output as in read_watched.
int oxtel_recv_cb(oxtel_endpoint *, int, void *user, char *text, int len) {
    logger_printf(LOGGER_ERROR, "%s: |%s|", "oxtel_recv_cb", text);
    oxtel_cmd_parser_cb(&kTable, user, text, len);
    return 0;
}

int opt_oxtel_port(void *inst, const char *arg) {
    return opts_parse_port_or_none(kName, "oxtel-port", arg,
                                   &static_cast<instance *>(inst)->oxtel_port);
}

// A pin of 0 switches its half of the frame loop off: read_watched for the output, publish for the
// input.
const opts_entry kOptions[] = {
    OPTS_STRING("root", 151, instance, root, "<DIR>", "directory of the macro files"),
    OPTS_INT("matrix-input-pin", 152, instance, input_pin, "<N>",
             "matrix input the frames are published on (0: none)"),
    OPTS_INT("matrix-output-pin", 153, instance, output_pin, "<N>",
             "matrix output whose embedded commands are read (0: none)"),
    OPTS_CALL("oxtel-port", 154, opt_oxtel_port, true, "<N>",
              "TCP port of the Oxtel server (0: none)"),
    OPTS_END,
};

// Goes through the Oxtel records of the watched output's current frame in slot order and collects
// the commands to pass on. The frame must be given back at the end, after the last use of its
// records.
void read_watched(instance *inst) {
    int f = vorlix_matrix_get_output(inst->segment, inst->output_pin);
    if (f < 0)
        return;
    const matrix_frame &fr = inst->segment->frames[f];
    for (int i = 0; i < MATRIX_META_SLOTS; i++) {
        if (fr.meta[i].type != MATRIX_META_OXTEL)
            continue;
        // A record without a NUL is its 4,096 bytes.
        std::string text(fr.meta[i].data, utils_strnlen(fr.meta[i].data, MATRIX_META_DATA_LEN));
        logger_printf(LOGGER_ERROR, "%s:%d: [%d]=[%s]", kMain, __LINE__, i, text.c_str());
        size_t a = 0, c;
        // Cuts at each ':'; a rest without one is not treated as a command.
        while ((c = text.find(':', a)) != std::string::npos) {
            std::string cmd = text.substr(a, c - a);
            a = c + 1;
            logger_printf(LOGGER_ERROR, "%s:%d: [%s], r=%d", kMain, __LINE__, cmd.c_str(),
                          int(cmd.size()));
            int r = oxtel_cmd_parser_cb(&kTable, inst, cmd.c_str(), int(cmd.size()));
            // A non-zero result marks a command that wasn't handled here, so it goes on to the
            // output; a handled TriggerMacro is kept back.
            if (r != 0) {
                logger_printf(LOGGER_ERROR, "%s:%d: bypassing %d", kMain, __LINE__, r);
                inst->pending->add(cmd);
            }
        }
    }
    vorlix_matrix_frame_decref(inst->segment, f);
}

// Builds and publishes one frame. read_watched must have run before, so that the passed-on
// commands stand ahead of the macro's own.
void publish(instance *inst, cudaStream_t stream) {
    matrix_segment *seg = inst->segment;
    int f = vorlix_matrix_frame_pool(seg);
    if (f < 0)
        return;
    matrix_frame &fr = seg->frames[f];
    if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA)
        cuda_pix_draw_bar_yuva(seg->width, seg->height, inst->frames[f], fr.stride, 0, 0,
                               seg->width, seg->height, 0x0000800080001000ull, stream);
    else
        cuda_pix_draw_bar_bgra(seg->width, seg->height, inst->frames[f], fr.stride, 0, 0,
                               seg->width, seg->height, 0, stream);
    memset(fr.audio, 0, sizeof(fr.audio));
    // Marks each slot free, so that no record left over in a reused pool frame is sent again.
    for (matrix_meta &m : fr.meta)
        m.type = MATRIX_META_FREE;
    char *text = nullptr;
    // This call, made once for each published frame, is what moves the macro forward.
    if (macros_get_current(inst->loader, &text) == 0 && text) {
        inst->pending->add_text(text);
        free(text);
    }
    const std::string &out = inst->pending->text;
    if (!out.empty()) {
        fr.meta[0].type = MATRIX_META_OXTEL;
        // Clearing first leaves zeros behind the text. pending_out keeps it within 4,095 bytes, so
        // the copy fits and a NUL follows.
        memset(fr.meta[0].data, 0, MATRIX_META_DATA_LEN);
        memcpy(fr.meta[0].data, out.data(), out.size());
        logger_printf(LOGGER_INFO, "%s:%d: sending [%s]", kMain, __LINE__, out.c_str());
    }
    // The fill is only queued until here; it must be complete before others can read the frame.
    cudaStreamSynchronize(stream);
    vorlix_matrix_set_input(seg, inst->input_pin, f);
    vorlix_matrix_frame_decref(seg, f);
}

} // namespace

// Sets up the loader, CUDA, the matrix and the optional server in that order, runs the frame loop
// and takes them down again. If the context or the attach fails, the loop is skipped and the
// cleanup still runs for what was set up.
int macros_main(int argc, char **argv) {
    instance *inst = nullptr;
    if (int r = instance_create(&inst))
        return r;
    inst->opts.stop = stop_counter();
    opts_program prog{kName, kVersion, 0, OPTS_NO_PORT, offsetof(instance, opts), kOptions,
                      nullptr, nullptr};
    if (int r = opts_parse(&prog, inst, argc, argv)) {
        instance_release(&inst);
        return r;
    }
    opts_start_logger(&inst->opts, kVersion);
    sighandler_install_quiet();
    pending_out pending;
    inst->pending = &pending;
    // Created before the Oxtel server starts, as _TriggerMacro uses the loader from the server's
    // callback.
    macros_create(&inst->loader, inst->root);
    inst->device = vorlix_cuda_select_device();
    if (vorlix_cuda_context_create(inst->device, &inst->cu_ctx) == 0) {
        vorlix_matrix_predelay();
        int r = vorlix_matrix_attach(&inst->segment, inst->opts.matrix_path);
        if (r != 0) {
            logger_printf(LOGGER_ERROR, "%s: failed to attach to matrix %d (%s)", kMain, r,
                          strerror(-r));
        } else {
            cudaStream_t stream = nullptr;
            cudaStreamCreate(&stream);
            // Fills inst->frames, the pointers through which publish draws.
            vorlix_matrix_map(inst->segment, inst->frames);
            vorlix_matrix_cuda_threads_init(0);
            if (inst->oxtel_port != 0) {
                oxtel_net_init(&inst->oxtel);
                snprintf(inst->oxtel.address, sizeof(inst->oxtel.address), "%d", inst->oxtel_port);
                inst->oxtel.type = OXTEL_TYPE_SERVER;
                inst->oxtel.user = inst;
                // Callback and user pointer must be set before oxtel_net_run, from when text may
                // arrive.
                inst->oxtel.recv_cb = oxtel_recv_cb;
                oxtel_net_run(&inst->oxtel);
                inst->oxtel_running = 1;
            }
            logger_printf(LOGGER_INFO, "%s: entering main loop...", kMain);
            matrix_pacer pace{inst->segment, kMain};
            if (inst->opts.debug)
                pace.flags |= MATRIX_PACER_EVERY_OVERRUN;
            while (stop_count(inst->opts.stop) == 0) {
                int w = vorlix_matrix_pacer_wait(&pace);
                // A lost matrix server ends the program; other errors go back to the loop
                // condition, which tests for a stop again.
                if (w == MATRIX_ERR_SERVER_GONE)
                    break;
                if (w < 0)
                    continue;
                // Starts the frame's text with the commands that waited, so they go out before
                // those read now.
                pending.begin();
                if (inst->output_pin != 0)
                    read_watched(inst);
                if (inst->input_pin != 0)
                    publish(inst, stream);
            }
            logger_printf(LOGGER_INFO, "%s: exited from main loop", kMain);
            // The server goes down before the loader is destroyed, so no late command reaches a
            // freed loader.
            if (inst->oxtel_running) {
                oxtel_net_stop(&inst->oxtel);
                oxtel_net_release(&inst->oxtel);
            }
            if (stream)
                cudaStreamDestroy(stream);
            vorlix_matrix_unmap(inst->segment, inst->frames);
            vorlix_matrix_detach(inst->segment);
        }
        vorlix_cuda_context_destroy(inst->cu_ctx);
    }
    // Waits for a load in progress and frees the macro that is still current.
    macros_destroy(&inst->loader);
    sighandler_uninstall();
    instance_release(&inst);
    logger_printf(LOGGER_INFO, "Bye!");
    // Released last, since the line above still logs.
    logger_release();
    return 0;
}
