// Frame time of VorlixDSP's per-frame work at 1920x1080 yuva (the picture of
// 1080i25), unpaced, in this process on a real matrix segment, with every
// feature on: the audio map, established LTC (a ring fed one consistent
// reading per frame), fill/key, and 64 metadata messages per frame to 8
// connected WebSocket clients (node's ws). Reported against the 40 ms frame
// period and against a memcpy over all cores of the same picture bytes: the
// copy (one picture read and written) and the kernel (one read, one write).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/ltc/ltc_ring.h"
#include "common/runtime/logger.h"
#include "common/runtime/options.h"
#include "common/runtime/utils.h"
#include "elements/dsp/dsp.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/ws/ws_client.h"

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

// Returns the fastest round in seconds, the hardest reference to beat. Starting and joining the
// threads is part of each round's time.
double memcpy_all_cores(size_t bytes, int rounds) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    // Filling both buffers touches their pages, so page faults don't fall into the first round.
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    double best = 1e9;
    for (int r = 0; r < rounds; r++) {
        auto t0 = clk::now();
        std::vector<std::thread> th;
        for (unsigned i = 0; i < n; i++)
            th.emplace_back([&, i] {
                // One part's end is the next part's start, so nothing is missed or copied twice:
                // 10 bytes over 4 threads split at 0, 2, 5, 7 and 10.
                size_t lo = bytes * i / n, hi = bytes * (i + 1) / n;
                memcpy(b.data() + lo, a.data() + lo, hi - lo);
            });
        for (auto &t : th)
            t.join();
        best = std::min(best, std::chrono::duration<double>(clk::now() - t0).count());
    }
    return best;
}

} // namespace

int main() {
    vorlix_test::temp_dir dir("dsp-bench");
    logger_set_stderr(0);
    logger_init(dir.file("dsp.log").c_str(), 86400);
    vorlix_test::matrix_fixture m(vorlix_test::matrix_options().with_mode("1080p25").with_pool(8));
    if (!m.start()) {
        fprintf(stderr, "dsp_bench: the matrix server did not start\n");
        return 1;
    }
    vorlix_matrix_cuda_threads_init(0);
    dsp_instance *inst = nullptr;
    instance_create(&inst);
    int32_t stop = 0;
    // The instance is wired by hand to the fixture's segment, frame pointers and stop flag, and
    // this has to be done before dsp_setup gets it.
    inst->base.segment = m.segment();
    for (int f = 0; f < MATRIX_FRAMES_MAX; f++)
        inst->base.frames[f] = m.frame_ptr(f);
    inst->base.opts.stop = &stop;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // Recursive, so a thread that already holds the lock can take it again without deadlock.
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&inst->base.lock, &ma);
    inst->ws_port = vorlix_test::free_tcp_port();
    if (dsp_setup(inst) != 0) {
        fprintf(stderr, "dsp_bench: set-up failed\n");
        return 1;
    }
    auto clients = ws_test::ws_client(WS_NODE_DIR, inst->ws_port, "http-only", {"--clients", "8"});
    // The client count is read under the instance lock. Waiting for all eight means the timed
    // frames carry the full sending load.
    vorlix_test::wait_until(
        [&] {
            pthread_mutex_lock(&inst->base.lock);
            int n = inst->ws.queues[0].clients;
            pthread_mutex_unlock(&inst->base.lock);
            return n == 8;
        },
        20s);

    // Sources: main with a timecode and 31 names, aux with 32 names.
    int main_f = m.pool_frame(), aux_f = m.pool_frame();
    m.fill_yuva(main_f, 0xFFFF800080004000ull);
    m.fill_yuva(aux_f, 0xFFFF800080008000ull);
    // One timecode and 31 names here plus 32 names on aux make the 64 messages per frame.
    m.add_meta(main_f, MATRIX_META_TC, "10:00:00:00");
    for (int i = 0; i < 31; i++)
        m.add_meta(main_f, MATRIX_META_OBJECT_NAME, "clip name of the main source " + std::to_string(i));
    for (int i = 0; i < 32; i++)
        m.add_meta(aux_f, MATRIX_META_OBJECT_NAME, "clip name of the aux source " + std::to_string(i));
    // The frames are published first and the fixture's own hold is dropped after, so they are
    // never without an owner. The four ticks give the matrix time to take them up.
    m.publish(4, main_f);
    m.publish(6, aux_f);
    m.release(main_f);
    m.release(aux_f);
    m.wait_ticks(4);

    std::string ring = dir.file("ltc");
    // The file must exist, because ftok at the end derives the shared memory key from its path.
    vorlix_test::write_file(ring, "");
    ltc_ring *r = nullptr;
    ltc_ring_open(ring.c_str(), &r);
    dsp_connections &c = inst->connections;
    // Negative numbers select the published sources: -4 and -6 are the inputs 4 and 6 filled
    // above.
    c.inp = -4;
    c.aux = -6;
    c.out = 0;
    c.audio_embed_enabled = 1;
    int32_t map[8] = {8, 9, 16, 0, 1, 2, 3, 4};
    memcpy(c.audio_embed, map, sizeof(map));
    c.ltc_embed_enabled = 1;
    strlcpy(c.ltc_source, ring.c_str(), sizeof(c.ltc_source));
    c.fill_key_sync_enabled = 1;

    // The first 40 frames run untimed so that the LTC can establish and buffers settle; the mean
    // is over the 300 that follow.
    const int warm = 40, frames = 300;
    const int64_t t0 = vorlix_matrix_now();
    double total = 0;
    for (int k = 0; k < warm + frames; k++) {
        // Number and timestamp both advance by exactly one frame per step, which keeps the
        // readings consistent. At 25 fps, 900000 frames are 10:00:00:00, the same as the timecode
        // on main.
        ltc_entry e{utils_now_us(), ltc_frames_bcd(900000 + k), t0 + int64_t(k) * LTC_FRAME_NS};
        ltc_ring_push(r, &e);
        inst->base.tick_count = k * 2;
        // The tick falls half a frame after the reading just pushed, as far as possible from both
        // neighbouring readings, so the match is never ambiguous.
        inst->base.tick_time = t0 + int64_t(k) * LTC_FRAME_NS + LTC_FRAME_NS / 2;
        // Only dsp_frame lies between the two clock reads; pushing the reading and the sleep below
        // cost nothing in the result.
        auto a = clk::now();
        dsp_frame(inst);
        if (k >= warm)
            total += std::chrono::duration<double>(clk::now() - a).count();
        // Let the service thread drain the messages, as it would between frames.
        if (k % 8 == 0)
            std::this_thread::sleep_for(2ms);
    }
    const double frame_s = total / frames;
    const size_t pic = size_t(m.segment()->frames[0].stride) * size_t(m.height());
    // For example, 6 ms of frame work against a 3 ms copy is reported as 2x, and as 0.15 of the
    // period.
    const double copy_s = memcpy_all_cores(2 * pic, 20);
    // The LTC state is printed because without an established reference the run would not have
    // measured the full work.
    printf("dsp_bench: %dx%d yuva, %d frames, 64 messages per frame to 8 clients, LTC %s\n",
           m.width(), m.height(), frames, inst->ltc.ref_value ? "established" : "NOT established");
    printf("dsp_bench: frame work %.3f ms = %.3f of the 40 ms frame period\n", frame_s * 1e3,
           frame_s / 0.040);
    printf("dsp_bench: memcpy of %zu bytes over %u cores %.3f ms; frame work = %.2fx that memcpy "
           "(target at most 3x)\n",
           2 * pic, std::max(1u, std::thread::hardware_concurrency()), copy_s * 1e3,
           frame_s / copy_s);

    // The instance sees this flag through opts.stop, so it is raised before teardown begins.
    stop = 1;
    dsp_teardown(inst);
    ltc_ring_close(r);
    // System V shared memory outlives the process, so it is removed by hand while the file behind
    // the key still exists. Size 0 and no flags only look the segment up and never create one.
    key_t key = ftok(ring.c_str(), LTC_RING_FTOK_PROJ_ID);
    int id = shmget(key, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    // The mutex lies inside the instance, so it is destroyed after teardown has finished with it
    // and before the instance is released.
    pthread_mutex_destroy(&inst->base.lock);
    instance_release(&inst);
    logger_release();
    return 0;
}
