/*
 * Plays keyframe animations: a loader thread reads a text file into a fixed array of keyframes,
 * and sequencer_pop_frame turns the current position into two interpolated fields per call. Loads
 * and unloads go through the request_loader functions, while play, restart and frame selection
 * change the current animation directly under the loader's mutex and return -2 when there is none.
 * sequencer_create must come first and sequencer_destroy last, since the latter stops the loader
 * before freeing what it uses.
 */
#include "elements/dve/sequencer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "client/oxtel/oxtel_layer.h"
#include "common/loader/request_loader.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

namespace {

// Holds the mutex until the scope ends, so the early -2 returns below unlock it too. Copying is
// deleted because a copy would unlock the same mutex a second time.
struct lock_guard {
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
    pthread_mutex_t *m_;
};

int open_animation(sequencer_loader *, const char *path, sequencer_animation **out) {
    if (int r = sequencer_animation_alloc(out, path))
        return r;
    // A failed load leaves the allocated object in *out, so the caller still has it to free.
    return sequencer_animation_load(*out);
}

void free_animation(sequencer_animation **an) {
    sequencer_animation_free(an);
}

void *sequencer_animation_loader_proc(void *arg) {
    auto *ctx = static_cast<sequencer_loader *>(arg);
    logger_printf(LOGGER_INFO, "%s: started", __func__);
    request_loader_run<sequencer_loader, sequencer_animation>(ctx, __func__, open_animation,
                                                              free_animation);
    return nullptr;
}

int op_load(void *t, const char *path) {
    return sequencer_trigger_load(static_cast<sequencer_loader *>(t), path);
}
int op_unload(void *t) {
    return sequencer_trigger_unload(static_cast<sequencer_loader *>(t));
}
int op_set_playing(void *t, int v) {
    return sequencer_set_playing(static_cast<sequencer_loader *>(t), v);
}
int op_restart(void *t) {
    return sequencer_restart(static_cast<sequencer_loader *>(t));
}
int op_select_frame(void *t, int f) {
    return sequencer_select_frame(static_cast<sequencer_loader *>(t), f);
}

} // namespace

const oxtel_layer_ops sequencer_layer_ops = {op_load, op_unload, op_set_playing, op_restart,
                                             op_select_frame};

int sequencer_create(sequencer_loader **out) {
    if (!out)
        return -22;
    // Zeroed memory means no pending load, no exit request and no current animation.
    auto *ctx = static_cast<sequencer_loader *>(calloc(1, sizeof(sequencer_loader)));
    if (!ctx)
        return -12;
    pthread_mutex_init(&ctx->mutex, nullptr);
    pthread_cond_init(&ctx->cond, nullptr);
    // The thread gets ctx at once, so the mutex and condition are initialised before it.
    // pthread_create returns its error as a positive number, hence the minus.
    if (int e = pthread_create(&ctx->thread, nullptr, sequencer_animation_loader_proc, ctx)) {
        pthread_cond_destroy(&ctx->cond);
        pthread_mutex_destroy(&ctx->mutex);
        free(ctx);
        return -e;
    }
    *out = ctx;
    return 0;
}

int sequencer_destroy(sequencer_loader **pctx) {
    if (!pctx || !*pctx)
        return -22;
    sequencer_loader *ctx = *pctx;
    *pctx = nullptr;
    request_loader_stop(ctx);
    sequencer_animation_free(&ctx->current);
    pthread_cond_destroy(&ctx->cond);
    pthread_mutex_destroy(&ctx->mutex);
    free(ctx);
    return 0;
}

int sequencer_trigger_load(sequencer_loader *ctx, const char *path) {
    if (!ctx || !path)
        return -22;
    return request_loader_load(ctx, path);
}

int sequencer_trigger_unload(sequencer_loader *ctx) {
    if (!ctx)
        return -22;
    return request_loader_unload(ctx);
}

// Any nonzero value plays. The position is kept, so play after pause goes on from the same frame.
int sequencer_set_playing(sequencer_loader *ctx, int value) {
    if (!ctx)
        return -22;
    lock_guard g(&ctx->mutex);
    if (!ctx->current)
        return -2;
    ctx->current->playing = value;
    return 0;
}

int sequencer_restart(sequencer_loader *ctx) {
    if (!ctx)
        return -22;
    lock_guard g(&ctx->mutex);
    if (!ctx->current)
        return -2;
    ctx->current->playing = 1;
    // Position 0 may lie before the first keyframe: with that at frame 10, sequencer_pop_frame
    // returns -34 for frames 0 to 9 while the position moves on.
    ctx->current->position = 0;
    return 0;
}

int sequencer_select_frame(sequencer_loader *ctx, int frame) {
    if (!ctx)
        return -22;
    lock_guard g(&ctx->mutex);
    if (!ctx->current)
        return -2;
    ctx->current->position = frame;
    return 0;
}

// Computes v1 + b * (v2 - v1) / a for each value, so a must not be 0. The pair search in
// sequencer_pop_frame ensures that.
void sequencer_keyframe_lerp(const sequencer_keyframe *k1, const sequencer_keyframe *k2,
                             flash_remote_field *out, float a, float b) {
    // The product first, then the division, then the sum, all in float.
    auto lerp = [a, b](float v1, float v2) {
        const float p = b * (v2 - v1);
        const float q = p / a;
        return v1 + q;
    };
    out->x = lerp(k1->x, k2->x);
    out->y = lerp(k1->y, k2->y);
    out->w = lerp(k1->w, k2->w);
    out->h = lerp(k1->h, k2->h);
    out->alpha = lerp(k1->alpha, k2->alpha);
}

int sequencer_pop_frame(sequencer_loader *ctx, flash_remote_sample *slice) {
    if (!ctx || !slice)
        return -22;
    lock_guard g(&ctx->mutex);
    sequencer_animation *an = ctx->current;
    if (!an)
        return -2;
    slice->idx = an->position;
    const int64_t pos = an->position;
    int r = 0;
    int found = -1;
    // Takes the first pair with k1.frame <= pos < k2.frame. Two keyframes on one frame make an
    // empty pair that never matches: with frames 0, 10, 10, 20, position 10 starts from the second
    // 10, which gives a jump.
    for (int i = 0; i + 1 < an->count; i++)
        if (an->keyframes[i].frame <= pos && pos < an->keyframes[i + 1].frame) {
            found = i;
            break;
        }
    if (found >= 0) {
        const sequencer_keyframe &k1 = an->keyframes[found], &k2 = an->keyframes[found + 1];
        // Counted in fields; int64 so far-apart keyframes cannot overflow.
        const float a = float(2 * (int64_t(k2.frame) - k1.frame));
        // Between x=0 at frame 10 and x=100 at frame 20, position 15 gives a=20 and b=10, so
        // field1 has x=50. While playing, field2 uses b=11 and has x=55; when paused it repeats
        // field1, so a still picture does not flicker between fields.
        const float b = float(2 * (pos - k1.frame));
        sequencer_keyframe_lerp(&k1, &k2, &slice->field1, a, b);
        if (an->playing)
            sequencer_keyframe_lerp(&k1, &k2, &slice->field2, a, b + 1.0f);
        else
            slice->field2 = slice->field1;
    } else if (an->count > 0 && pos >= an->keyframes[0].frame) {
        const sequencer_keyframe &k = an->keyframes[an->count - 1];
        slice->field1 = flash_remote_field{k.x, k.y, k.w, k.h, k.alpha};
        slice->field2 = slice->field1;
    } else {
        // No keyframes, or the position is before the first: idx is set but the fields stay
        // untouched.
        r = -34;
    }
    // Runs after a -34 too, or playback would never reach a late first keyframe. It stops at
    // INT32_MAX instead of overflowing.
    if (an->playing && an->position < INT32_MAX)
        an->position++;
    return r;
}

int sequencer_animation_alloc(sequencer_animation **out, const char *path) {
    if (!out)
        return -22;
    auto *an = static_cast<sequencer_animation *>(calloc(1, sizeof(sequencer_animation)));
    if (!an)
        return -12;
    strlcpy(an->path, path ? path : "", sizeof an->path);
    *out = an;
    return 0;
}

int sequencer_animation_free(sequencer_animation **an) {
    if (!an || !*an)
        return -22;
    free(*an);
    *an = nullptr;
    return 0;
}

int sequencer_keyframe_parse(const char *text, int32_t *frame, sequencer_keyframe *out) {
    int f = 0;
    float x, y, w, h, alpha;
    // The frame number is read as a wider integer first: "%d" on a number
    // past int32 would be undefined.
    long long lf = 0;
    if (sscanf(text, "%lld %f,%f,%f,%f,%f", &lf, &x, &y, &w, &h, &alpha) != 6)
        return -22;
    if (lf < INT32_MIN || lf > INT32_MAX)
        return -22;
    f = int(lf);
    // "%f" also reads nan and inf, so those are refused here, before either output is written.
    for (float v : {x, y, w, h, alpha})
        if (!std::isfinite(v) || !dve_number_ok(v))
            return -22;
    *frame = f;
    *out = sequencer_keyframe{f, x, y, w, h, alpha / 100.0f};
    return 0;
}

int sequencer_animation_load(sequencer_animation *an) {
    FILE *fp = fopen(an->path, "r");
    if (!fp) {
        // errno is saved before the logger can change it.
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: failed to open(%s), r=%d", __func__, an->path, r);
        return r;
    }
    int ignored = 0;
    while (fgets(an->line, sizeof an->line, fp)) {
        if (an->line[0] != '+' && an->line[0] != '@')
            continue;
        int32_t frame = 0;
        sequencer_keyframe k;
        if (sequencer_keyframe_parse(an->line + 1, &frame, &k) != 0) {
            an->line[strcspn(an->line, "\r\n")] = '\0';
            logger_printf(LOGGER_ERROR, "%s: failed to parse [%s]", __func__, an->line + 1);
            continue;
        }
        if (an->count >= SEQUENCER_KEYFRAMES_MAX) {
            ignored++;
            continue;
        }
        // Adds to the last stored keyframe, clamped to int32: @10, +5, +5 gives frames 10, 15, 20.
        // A '+' on the first keyframe keeps its number as written.
        if (an->line[0] == '+' && an->count > 0) {
            const int64_t f = int64_t(an->keyframes[an->count - 1].frame) + frame;
            k.frame = f > INT32_MAX ? INT32_MAX : f < INT32_MIN ? INT32_MIN : int32_t(f);
        }
        an->keyframes[an->count++] = k;
    }
    fclose(fp);
    if (ignored)
        logger_printf(LOGGER_ERROR, "%s: %d keyframes past the first %d ignored in [%s]", __func__,
                      ignored, SEQUENCER_KEYFRAMES_MAX, an->path);
    logger_printf(LOGGER_INFO, "%s: loaded %d keyframes from [%s]", __func__, an->count, an->path);
    // A readable file without a single valid keyframe counts as a failed load.
    return an->count == 0 ? -61 : 0;
}
