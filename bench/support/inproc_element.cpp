/*
 * Sets up a private segment in a fresh temporary directory, gives it a small pool of frames and
 * hangs a zeroed instance on it, so an element's frame hook can be called directly. The
 * constructor does all the set-up and returns early on failure, leaving the instance null, which
 * ok() reports. The instance points at this object's stop counter and segment, so it must not be
 * used after the destructor has run.
 */
#include "bench/support/inproc_element.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

inproc_element::inproc_element(const char *name, size_t instance_size, int frames) {
    char tmpl[] = "/tmp/vorlix-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    dir_ = tmpl;
    path_ = dir_ + "/matrix";
    log_ = dir_ + "/" + name + ".log";
    if (FILE *f = fopen(path_.c_str(), "w"))
        fclose(f);
    // The frame's log lines go to a file, as in the program.
    logger_set_stderr(0);
    logger_init(log_.c_str(), 86400);
    if (vorlix_matrix_create(&seg_, path_.c_str()) || vorlix_matrix_init(seg_)) {
        seg_ = nullptr;
        return;
    }
    seg_->width = 1920;
    seg_->height = 1080;
    seg_->interlaced = 1;
    seg_->rate_num = 25;
    seg_->rate_den = 1;
    seg_->pixel_format = MATRIX_PIXEL_FORMAT_YUVA;
    seg_->frame_count = frames;
    inst_ = calloc(1, instance_size);
    element_base *b = base();
    b->segment = seg_;
    b->opts.stop = &stop_;
    snprintf(b->opts.log_file_name, sizeof b->opts.log_file_name, "%s", log_.c_str());
    pthread_mutex_init(&b->lock, nullptr);
    // A yuva pixel takes 8 bytes: 1920 x 8 = 15360 bytes a line, and 15360 x 1080 = 16588800 bytes
    // a frame.
    const size_t stride = 1920 * 8, bytes = stride * 1080;
    for (int f = 0; f < frames; ++f) {
        void *p = nullptr;
        cudaMalloc(&p, bytes);
        memset(p, 0x40, bytes);
        seg_->frames[f].dev_ptr = p;
        seg_->frames[f].stride = static_cast<int32_t>(stride);
        b->frames[f] = p;
    }
    vorlix_matrix_cuda_threads_init(0);
    src_ = vorlix_matrix_frame_pool(seg_);
    vorlix_matrix_set_input(seg_, 5, src_);
    vorlix_matrix_lock(seg_);
    seg_->inputs_latched[5] = src_;
    vorlix_matrix_unlock(seg_);
}

void inproc_element::stop() {
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
}

inproc_element::~inproc_element() {
    if (seg_) {
        if (src_ >= 0)
            vorlix_matrix_frame_decref(seg_, src_);
        // The loop bound is read from the segment, so the frames go before the segment is released
        // and detached.
        for (int f = 0; f < seg_->frame_count; ++f)
            if (inst_)
                cudaFree(base()->frames[f]);
        vorlix_matrix_release(seg_);
        shmdt(seg_);
    }
    if (inst_) {
        pthread_mutex_destroy(&base()->lock);
        free(inst_);
    }
    logger_release();
    remove(path_.c_str());
    remove(log_.c_str());
    rmdir(dir_.c_str());
}
