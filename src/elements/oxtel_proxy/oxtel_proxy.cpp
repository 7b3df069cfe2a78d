// The router's options, start-up, matrix thread, WebSocket service on the
// main thread and shutdown.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cuda.h>
#include <cuda_runtime.h>

#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "common/runtime/utils.h"
#include "elements/oxtel_proxy/oxtel_proxy.h"
#include "io/shell/io_shell.h"
#include "matrix/client/matrix_pacer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kName = "VorlixOxtelProxy";
const char *const kVersion = "VorlixOxtelProxy 1.0 (Oxtel router)";

// Option callback: inst is the proxy_instance given to opts_parse, and the parsed port overwrites
// the default that proxy_main stored beforehand.
int opt_oxtel(void *inst, const char *arg) {
    return opts_parse_port_or_none(kName, "oxtel", arg,
                                   &static_cast<proxy_instance *>(inst)->oxtel_port);
}
int opt_port(void *inst, const char *arg) {
    return opts_parse_port_or_none(kName, "port", arg,
                                   &static_cast<proxy_instance *>(inst)->ws_port);
}

// Stores the option text in peers[idx].address. The name must be a string literal, because the
// help text is joined to it at compile time.
#define PEER(name, val, idx)                                                                       \
    OPTS_STRING(name, val, proxy_instance, peers[idx].address, "<IP:PORT>", "Oxtel peer " name)

// CG-n is stored at index n, so a layer number serves directly as a peer index in send_layer;
// renumbering a row would send a layer's commands to another player.
const opts_entry kOptions[] = {
    OPTS_CALL("port", 171, opt_port, true, "<N>", "WebSocket port (38001; 0: none)"),
    OPTS_CALL("oxtel", 170, opt_oxtel, true, "<N>", "TCP port of the Oxtel server (5007)"),
    PEER("CG-0", 151, 0),   PEER("CG-1", 152, 1),   PEER("CG-2", 153, 2),   PEER("CG-3", 154, 3),
    PEER("CG-4", 155, 4),   PEER("CG-5", 156, 5),   PEER("CG-6", 157, 6),   PEER("CG-7", 158, 7),
    PEER("CG-8", 159, 8),   PEER("CG-9", 160, 9),   PEER("CG-10", 161, 10), PEER("CG-11", 162, 11),
    PEER("CG-12", 163, 12), PEER("CG-13", 164, 13), PEER("CG-14", 165, 14), PEER("CG-15", 166, 15),
    PEER("ABMIX", 167, PROXY_ABMIX),
    PEER("PASS", 168, PROXY_PASS),
    OPTS_INT("matrix-output-pin", 169, proxy_instance, output_pin, "<N>",
             "matrix output whose frames carry embedded commands (0: none)"),
    OPTS_END,
};

bool stopping(const proxy_instance *inst) {
    return stop_count(inst->opts.stop) != 0;
}

// The 7-second start-up delay, cut short by a stop signal.
bool predelay(const proxy_instance *inst) {
    // The counter is read every 100 ms, so a stop during the delay is noticed after one slice at
    // most.
    for (int i = 0; i < 70 && !stopping(inst); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The counter is read once more, so a stop that arrives in the last slice still counts.
    return !stopping(inst);
}

} // namespace

// Thread body: waits out the delay, attaches to the matrix, then once per paced turn scans the
// metadata of the chosen output frame and routes the commands found. An early return ends just
// this thread; the TCP and WebSocket services go on, and proxy_main can still join it.
void *matrix_meta_oxtel_proc(void *p) {
    auto *inst = static_cast<proxy_instance *>(p);
    const char *fn = "matrix_meta_oxtel_proc";
    inst->device = vorlix_cuda_select_device();
    CUcontext ctx = nullptr;
    if (vorlix_cuda_context_create(inst->device, &ctx) != 0)
        return nullptr;
    if (!predelay(inst)) {
        vorlix_cuda_context_destroy(ctx);
        return nullptr;
    }
    // The result is handled as a negative errno value, hence strerror(-r). This path has to give
    // back the CUDA context itself, because the clean-up after the main loop is not reached.
    if (int r = vorlix_matrix_attach(&inst->segment, inst->opts.matrix_path); r != 0) {
        logger_printf(LOGGER_ERROR, "%s: failed to attach to matrix %d (%s)", fn, r, strerror(-r));
        inst->segment = nullptr;
        vorlix_cuda_context_destroy(ctx);
        return nullptr;
    }
    cudaStream_t stream = nullptr;
    cudaStreamCreate(&stream);
    vorlix_matrix_map(inst->segment, inst->frames);
    vorlix_matrix_cuda_threads_init(0);
    logger_printf(LOGGER_INFO, "%s: entering main loop...", fn);
    matrix_pacer pace{inst->segment, fn};
    if (inst->opts.debug)
        pace.flags |= MATRIX_PACER_EVERY_OVERRUN;
    while (!stopping(inst)) {
        int r = vorlix_matrix_pacer_wait(&pace);
        // A lost server ends the loop and leads to the normal detach below; other negative results
        // just lead to the next wait.
        if (r == MATRIX_ERR_SERVER_GONE)
            break;
        if (r < 0)
            continue;
        // Tested after the pacer wait, so a router without an output pin still runs at the matrix
        // pace instead of spinning.
        if (inst->output_pin == 0)
            continue;
        // A negative result means there is no frame to read. Otherwise f carries a reference that
        // has to be dropped once the slots have been read.
        int f = vorlix_matrix_get_output(inst->segment, inst->output_pin);
        if (f < 0)
            continue;
        const matrix_frame &fr = inst->segment->frames[f];
        for (int i = 0; i < MATRIX_META_SLOTS; i++) {
            if (fr.meta[i].type != MATRIX_META_OXTEL)
                continue;
            // A record without a NUL is its 4,096 bytes.
            size_t n = utils_strnlen(fr.meta[i].data, MATRIX_META_DATA_LEN);
            // The record is copied out because it may fill its slot without a terminator; work has
            // 4,097 bytes, so even 4,096 bytes of data leave room for the NUL.
            memcpy(inst->work, fr.meta[i].data, n);
            inst->work[n] = '\0';
            logger_printf(LOGGER_ERROR, "%s:%d: [%d]=[%s]", fn, __LINE__, i, inst->work);
            if (n)
                proxy_route_pieces(inst, inst->work, n, "MTX", fn);
        }
        // Dropped after the last slot, since fr points into the frame. The skips inside the slot
        // loop go to the next slot and cannot bypass this line.
        vorlix_matrix_frame_decref(inst->segment, f);
    }
    logger_printf(LOGGER_INFO, "%s: exited from main loop", fn);
    if (stream)
        cudaStreamDestroy(stream);
    // Teardown runs in reverse order of set-up: stream, frame mappings, segment and finally the
    // CUDA context they were set up under.
    vorlix_matrix_unmap(inst->segment, inst->frames);
    vorlix_matrix_detach(inst->segment);
    inst->segment = nullptr;
    logger_printf(LOGGER_INFO, "%s: Matrix detached", fn);
    vorlix_cuda_context_destroy(ctx);
    return nullptr;
}

// Sets up the instance, starts the endpoints and the matrix thread, then keeps the main thread in
// the WebSocket loop or a plain wait until a stop. Shutdown first ends whatever may still route
// commands, then frees what routing uses.
int proxy_main(int argc, char **argv) {
    proxy_instance *inst = nullptr;
    if (int r = instance_create(&inst))
        return r;
    inst->opts.stop = stop_counter();
    // Defaults go in before parsing, so an option given on the command line replaces them.
    inst->oxtel_port = 5007;
    inst->ws_port = 38001;
    opts_program prog{kName,    kVersion, 0,      OPTS_NO_PORT, offsetof(proxy_instance, opts),
                      kOptions, nullptr,  nullptr};
    if (int r = opts_parse(&prog, inst, argc, argv)) {
        instance_release(&inst);
        return r;
    }
    opts_start_logger(&inst->opts, kVersion);
    if (inst->opts.debug)
        logger_set_level(1000);
    // Has to be set before an endpoint or the matrix thread starts, because send_peer finds its
    // peers through this pointer.
    g_proxy = inst;
    // SIGINT, SIGTERM and SIGALRM stop; SIGHUP, SIGPIPE, SIGUSR1 and SIGUSR2
    // are logged and ignored.
    io_shell_sighandler_install();
    // With SIGPIPE handled, a write to a closed connection fails with an error instead of ending
    // the process.
    for (int sig : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2})
        sighandler_set(sig, sighandler_ignore);
    pthread_mutex_init(&inst->lock, nullptr);

    // Endpoints without an address are initialised too: routing may send to them, and the release
    // loop at the end covers the whole array.
    for (proxy_peer &p : inst->peers) {
        char address[4096];
        memcpy(address, p.address, sizeof(address));
        oxtel_net_init(&p.endpoint);
        memcpy(p.address, address, sizeof(address));
    }
    proxy_peer &srv = inst->peers[PROXY_SERVER];
    // The server's address is just its port as text, for example "5007". recv_net also uses it as
    // the source name on the monitoring feed.
    snprintf(srv.address, sizeof(srv.address), "%d", inst->oxtel_port);
    strlcpy(srv.endpoint.address, srv.address, sizeof(srv.endpoint.address));
    srv.endpoint.type = OXTEL_TYPE_SERVER;
    srv.endpoint.user = inst;
    srv.endpoint.recv_cb = recv_net;
    // A server that cannot start is logged and the router carries on with its other inputs;
    // running is set on success alone, which tells the shutdown what to stop.
    if (int r = oxtel_net_run(&srv.endpoint); r == 0)
        srv.running = 1;
    else
        logger_printf(LOGGER_ERROR, "main: oxtel_net_run(%s) failed, r=%d", srv.address, r);
    // Index 16 is left out because it is the server, started above. Clients report through
    // recv_slave, so what they receive is treated as a reply and not as a command.
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, PROXY_ABMIX, PROXY_PASS}) {
        proxy_peer &p = inst->peers[i];
        if (!p.address[0])
            continue;
        strlcpy(p.endpoint.address, p.address, sizeof(p.endpoint.address));
        p.endpoint.type = OXTEL_TYPE_CLIENT;
        p.endpoint.user = inst;
        p.endpoint.recv_cb = recv_slave;
        if (oxtel_net_run(&p.endpoint) == 0)
            p.running = 1;
    }
    // The flag guards the later join, which would be undefined on a thread that was never created.
    if (pthread_create(&inst->matrix_thread, nullptr, matrix_meta_oxtel_proc, inst) == 0)
        inst->matrix_thread_started = 1;

    if (inst->ws_port != 0) {
        inst->ws.instance = inst;
        inst->ws.lock = &inst->lock;
        inst->ws.stop = inst->opts.stop;
        inst->ws.recv = ws_cb_recv;
        // The two protocols are registered in the order of PROXY_WS_MAIN (0) and PROXY_WS_LOGGER
        // (1), the numbers used when texts are pushed.
        ws_server_protocol(&inst->ws, "http-only", ws_cb_main);
        ws_server_protocol(&inst->ws, "logger", ws_cb_logger);
        // Without a context the main thread goes on to join the matrix thread.
        if (ws_server_create(&inst->ws, inst->ws_port, "main") == 0) {
            // lws_service ignores its time-out: a watcher wakes the loop at
            // the stop so that it ends at once.
            std::thread waker([inst] {
                while (!stopping(inst))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ws_server_wake(&inst->ws);
            });
            ws_service_proc(&inst->ws);
            // The waker uses inst->ws, so it must have finished before the server is destroyed. It
            // ends on a stop alone, so this join also waits for one if the service loop returned
            // sooner.
            waker.join();
            ws_server_destroy(&inst->ws);
        }
    } else {
        while (!stopping(inst))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Joined before the endpoints are stopped, because the matrix thread sends through them.
    if (inst->matrix_thread_started)
        pthread_join(inst->matrix_thread, nullptr);
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, PROXY_ABMIX, PROXY_PASS,
                  PROXY_SERVER})
        if (inst->peers[i].running)
            oxtel_net_stop(&inst->peers[i].endpoint);
    // Releasing waits until the stop calls for the running endpoints are done, since a receive
    // callback of one endpoint sends through others.
    for (proxy_peer &p : inst->peers)
        oxtel_net_release(&p.endpoint);
    pthread_mutex_destroy(&inst->lock);
    g_proxy = nullptr;
    sighandler_uninstall();
    instance_release(&inst);
    logger_printf(LOGGER_INFO, "Bye!");
    // The logger goes last so that the closing message can still be written.
    logger_release();
    return 0;
}
