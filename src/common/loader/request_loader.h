// A loader thread serving load and unload requests for one current item
// (a keyframe animation, a clip). The loader record has the members
//
//   struct { char load_animation[N]; int32_t unload_animation; } trig;
//   int32_t f_exit; pthread_mutex_t mutex; pthread_cond_t cond; Item *current;
//
// A load is served before an unload pending at the same time (which then
// unloads what was just loaded); the file is opened without the lock, and a
// failed load leaves the current item in place.
#pragma once

#include <pthread.h>

#include <string>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

// Posts a load of path (cut to the request's size); 0.
template <typename Loader> int request_loader_load(Loader *ctx, const char *path) {
    pthread_mutex_lock(&ctx->mutex);
    strlcpy(ctx->trig.load_animation, path, sizeof ctx->trig.load_animation);
    pthread_cond_broadcast(&ctx->cond);
    pthread_mutex_unlock(&ctx->mutex);
    return 0;
}

// Posts an unload; 0.
template <typename Loader> int request_loader_unload(Loader *ctx) {
    pthread_mutex_lock(&ctx->mutex);
    ctx->trig.unload_animation = 1;
    pthread_cond_broadcast(&ctx->cond);
    pthread_mutex_unlock(&ctx->mutex);
    return 0;
}

// Asks the loader thread to end and joins it (its `thread` member).
template <typename Loader> void request_loader_stop(Loader *ctx) {
    pthread_mutex_lock(&ctx->mutex);
    ctx->f_exit = 1;
    pthread_cond_broadcast(&ctx->cond);
    pthread_mutex_unlock(&ctx->mutex);
    pthread_join(ctx->thread, nullptr);
}

// The thread's body, until f_exit: open(ctx, path, &item) makes a new item
// (0, or negative with *item possibly set), destroy(&item) frees one (null
// allowed). `func` names the thread in its log line.
template <typename Loader, typename Item, typename Open, typename Destroy>
void request_loader_run(Loader *ctx, const char *func, Open open, Destroy destroy) {
    int r = 0;
    for (;;) {
        pthread_mutex_lock(&ctx->mutex);
        while (!ctx->f_exit && !ctx->trig.load_animation[0] && !ctx->trig.unload_animation)
            r = pthread_cond_wait(&ctx->cond, &ctx->mutex);
        logger_printf(LOGGER_INFO,
                      "%s: ctx->f_exit=%d, ctx->trig.load_animation=[%s], "
                      "ctx->trig.unload_animation=%d, r=%d",
                      func, ctx->f_exit, ctx->trig.load_animation, ctx->trig.unload_animation, r);
        if (ctx->f_exit) {
            pthread_mutex_unlock(&ctx->mutex);
            return;
        }
        Item *old = nullptr;
        if (ctx->trig.load_animation[0]) {
            const std::string path = ctx->trig.load_animation;
            ctx->trig.load_animation[0] = '\0';
            pthread_mutex_unlock(&ctx->mutex);
            Item *next = nullptr;
            if (open(ctx, path.c_str(), &next) != 0) {
                destroy(&next);
                continue;
            }
            pthread_mutex_lock(&ctx->mutex);
            old = ctx->current;
            ctx->current = next;
        } else {
            old = ctx->current;
            ctx->current = nullptr;
            ctx->trig.unload_animation = 0;
        }
        pthread_mutex_unlock(&ctx->mutex);
        destroy(&old);
    }
}
