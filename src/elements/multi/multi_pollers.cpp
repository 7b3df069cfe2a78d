// Ten poller threads, one per playout-server port 8090..8099, that ask
// their server for its status only while a window asked for it within the
// last three seconds; the captions of the player states.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/runtime/logger.h"
#include "common/tiles/frame_tiles.h"
#include "elements/multi/multi.h"

namespace {

// The mutex guards result, status and last_asked, which the poller thread shares with the drawing
// code. stop is read and written atomically, port is fixed before the thread starts, and started
// belongs to the start and stop functions.
struct status_poller {
    int32_t stop;
    int32_t port;
    // Zero from the start, with a zeroed status, so a window shows IDLE until the first query has
    // ended.
    int32_t result;
    korvane_status status;
    // Time in whole seconds of the last status_poller_get; 0 leaves the poller idle.
    int64_t last_asked;
    pthread_mutex_t mutex;
    pthread_t thread;
    bool started;
};

status_poller g_pollers[MV_POLLERS];

// Queries into a local buffer without holding the mutex, so a slow server delays this thread but
// not the frame loop, which takes the same mutex.
void *status_poller_proc(void *arg) {
    auto *p = static_cast<status_poller *>(arg);
    char url[64];
    snprintf(url, sizeof url, "http://127.0.0.1:%d/RPC2", p->port);
    auto local = std::make_unique<korvane_status>();
    while (!__atomic_load_n(&p->stop, __ATOMIC_ACQUIRE)) {
        const int64_t now = time(nullptr);
        pthread_mutex_lock(&p->mutex);
        // Asked at second 100, the server is queried while the clock shows up to 102 and no more
        // from 103 on.
        const bool asked = now < p->last_asked + 3;
        pthread_mutex_unlock(&p->mutex);
        if (asked) {
            const int r = korvane_getstatus(url, local.get());
            pthread_mutex_lock(&p->mutex);
            // Tested again under the mutex, because stop may have been set during the query.
            // Without it a late answer could replace the -2 written by status_pollers_stop.
            if (!__atomic_load_n(&p->stop, __ATOMIC_ACQUIRE)) {
                p->result = r;
                // After a failed query the last good status stays in place and only the result
                // changes.
                if (r == 0)
                    p->status = *local;
            }
            pthread_mutex_unlock(&p->mutex);
        }
        usleep(300 * 1000);
    }
    return nullptr;
}

} // namespace

// A thread that can't be started is logged and marked, and the other ports go on; the result is 0
// in either case.
int status_pollers_start(void) {
    for (int i = 0; i < MV_POLLERS; i++) {
        status_poller &p = g_pollers[i];
        memset(&p.status, 0, sizeof p.status);
        p.stop = 0;
        p.result = 0;
        p.last_asked = 0;
        p.port = MV_POLLER_FIRST_PORT + i;
        pthread_mutex_init(&p.mutex, nullptr);
        p.started = pthread_create(&p.thread, nullptr, status_poller_proc, &p) == 0;
        if (!p.started)
            logger_printf(LOGGER_ERROR, "%s: pthread_create failed for port %d",
                          "status_pollers_start", p.port);
    }
    return 0;
}

// Tells all threads to stop before joining the first, so that their last sleeps and queries
// overlap and don't add up. The mutexes are destroyed here, so no status_poller_get may follow.
int status_pollers_stop(void) {
    for (status_poller &p : g_pollers) {
        __atomic_store_n(&p.stop, 1, __ATOMIC_RELEASE);
        pthread_mutex_lock(&p.mutex);
        p.result = -2;
        pthread_mutex_unlock(&p.mutex);
    }
    for (status_poller &p : g_pollers) {
        if (p.started)
            pthread_join(p.thread, nullptr);
        p.started = false;
        pthread_mutex_destroy(&p.mutex);
    }
    return 0;
}

// Returns the stored result and status without waiting for the server, and notes the time to keep
// the poller asking. After a pause the first call therefore gets the old state, and later ones the
// fresh state. For a port out of range, status is left untouched.
int status_poller_get(int port, korvane_status *status) {
    if (port < MV_POLLER_FIRST_PORT || port >= MV_POLLER_FIRST_PORT + MV_POLLERS)
        return -34;
    status_poller &p = g_pollers[port - MV_POLLER_FIRST_PORT];
    pthread_mutex_lock(&p.mutex);
    const int r = p.result;
    *status = p.status;
    p.last_asked = time(nullptr);
    pthread_mutex_unlock(&p.mutex);
    return r;
}

// The result is tested first, since after a failed query the status is only the last known one.
const char *player_state_caption(const korvane_status *s, int result) {
    if (result < 0)
        return "OFFLINE";
    if (s->status == 0)
        return "IDLE";
    if (s->status == -1)
        return "CUE RECORD";
    if (s->status > 0) {
        if (s->playlist_speed == 0)
            return "PAUSED";
        // Catches speeds below 1.0 other than 0, negative ones included; from 1.0 upward the
        // caption is PLAYING.
        if (s->playlist_speed < 1.0)
            return "VARI. PLAY";
        return "PLAYING";
    }
    if (s->status == -2)
        return s->rec_paused ? "REC. PAUSED" : "RECORDING";
    return "?";
}

int frame_draw_player_state(instance *inst, int frame, int32_t x, int32_t y,
                            const korvane_status *status, int result, cudaStream_t stream) {
    // The lambda runs once, on the first call; later calls reuse the font.
    static const std::unique_ptr<text_renderer_font> font = [] {
        auto f = std::make_unique<text_renderer_font>();
        strcpy(f->name, "Tahoma");
        f->size = 36;
        f->weight = 10;
        return f;
    }();
    return frame_draw_text_outlined(inst, frame, font.get(), x, y,
                                    player_state_caption(status, result), 15, 5, 0xFFFFFFFFu,
                                    0xFF000000u, 0xFF000000u, 2, stream);
}
