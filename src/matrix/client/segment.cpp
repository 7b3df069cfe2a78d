// Segment life, attachment and registration.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_internal.h"
#include "matrix/client/vorlix_matrix.h"

namespace vorlix_matrix_detail {

int app_slot_of(const matrix_segment *seg, int64_t pid) {
    for (int i = 0; i < MATRIX_APPS; i++)
        if (seg->apps[i].pid == pid)
            return i;
    return -1;
}

bool process_ended(int64_t pid) {
    if (pid <= 0)
        return false;
    if (kill((pid_t)pid, 0) < 0 && errno == ESRCH)
        return true;
    // The state is readable for another user's process too.
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", (long)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    char buf[512];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (comm) S ...": the state follows the last ')'.
    const char *p = strrchr(buf, ')');
    return p && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X');
}

bool process_alive_as(int64_t pid, const char *name) {
    if (pid <= 0 || process_ended(pid))
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/exe", (long)pid);
    char exe[MATRIX_APP_NAME_LEN + 16];
    const ssize_t n = readlink(path, exe, sizeof(exe) - 1);
    if (n <= 0 || !name[0])
        return true;
    exe[n] = '\0';
    // A rebuilt binary still runs as "<path> (deleted)".
    static const char deleted[] = " (deleted)";
    size_t len = (size_t)n;
    if (len >= sizeof(deleted) - 1 && strcmp(exe + len - (sizeof(deleted) - 1), deleted) == 0)
        len -= sizeof(deleted) - 1;
    exe[len < MATRIX_APP_NAME_LEN - 1 ? len : MATRIX_APP_NAME_LEN - 1] = '\0';
    return strncmp(exe, name, MATRIX_APP_NAME_LEN) == 0;
}

int pool_count(const matrix_segment *seg) {
    const int n = seg->frame_count;
    if (n < 0)
        return 0;
    return n > MATRIX_FRAMES_MAX ? MATRIX_FRAMES_MAX : n;
}

void self_exe_name(char (&name)[MATRIX_APP_NAME_LEN]) {
    const ssize_t n = readlink("/proc/self/exe", name, sizeof(name) - 1);
    name[n > 0 ? n : 0] = '\0';
}

} // namespace vorlix_matrix_detail

using namespace vorlix_matrix_detail;

namespace {

// ftok of the matrix path with the project id; minus errno on failure.
int matrix_key(const char *func, const char *path, key_t *key) {
    *key = ftok(path, MATRIX_FTOK_PROJ_ID);
    if (*key == (key_t)-1) {
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s:%d ftok failed, r=%d (%s)", func, __LINE__, r,
                      strerror(-r));
        return r;
    }
    return 0;
}

// Maps the segment shmid read-write; minus errno on failure.
int map_segment(const char *func, int shmid, matrix_segment **seg) {
    void *p = shmat(shmid, nullptr, 0);
    if (p == (void *)-1) {
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s:%d shmat failed, r=%d (%s)", func, __LINE__, r,
                      strerror(-r));
        return r;
    }
    *seg = static_cast<matrix_segment *>(p);
    return 0;
}

void register_app(matrix_app *app) {
    app->pid = getpid();
    app->cnt = 0;
    memset(app->refs, 0, sizeof(app->refs));
    self_exe_name(app->name);
}

// Removes the segment of key when the server that made it is gone, judged as
// the waits judge it. True when it was removed (the caller creates anew).
bool remove_stale_segment(key_t key) {
    const int shmid = shmget(key, 0, 0);
    if (shmid < 0)
        return false;
    shmid_ds ds{};
    if (shmctl(shmid, IPC_STAT, &ds) < 0 || ds.shm_segsz < MATRIX_SEGMENT_SIZE)
        return false; // not a matrix segment of this layout: not ours to judge
    void *p = shmat(shmid, nullptr, SHM_RDONLY);
    if (p == (void *)-1)
        return false;
    const auto *seg = static_cast<const matrix_segment *>(p);
    // A server still writing its segment has not recorded its pid yet: the
    // creator's pid stands for it.
    const int64_t pid = seg->pid > 0 ? seg->pid : (int64_t)ds.shm_cpid;
    char name[MATRIX_APP_NAME_LEN] = "";
    if (seg->pid > 0)
        memcpy(name, seg->apps[0].name, sizeof(name) - 1);
    shmdt(p);
    if (process_alive_as(pid, name))
        return false;
    if (shmctl(shmid, IPC_RMID, nullptr) < 0) {
        logger_printf(LOGGER_ERROR, "%s:%d shmctl(shmid=%d, IPC_RMID) failed, r=%d (%s)",
                      "vorlix_matrix_create", __LINE__, shmid, -errno, strerror(errno));
        return false;
    }
    logger_printf(LOGGER_INFO, "%s: removed the segment 0x%.8X of matrix server pid %ld, which is gone",
                  "vorlix_matrix_create", (unsigned)key, (long)pid);
    return true;
}

} // namespace

int vorlix_matrix_create(matrix_segment **out, const char *matrix_path) {
    if (!out || !matrix_path)
        return -22;
    key_t key;
    int r = matrix_key(__func__, matrix_path, &key);
    if (r)
        return r;
    int shmid = shmget(key, MATRIX_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0666);
    if (shmid < 0 && errno == EEXIST && remove_stale_segment(key))
        shmid = shmget(key, MATRIX_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0666);
    if (shmid < 0) {
        r = -errno;
        logger_printf(LOGGER_ERROR, "%s:%d shmget(0x%.8X) failed, r=%d (%s)", __func__, __LINE__,
                      (unsigned)key, r, strerror(-r));
        return r;
    }
    matrix_segment *seg = nullptr;
    r = map_segment(__func__, shmid, &seg);
    if (r) {
        // Nobody can use a segment its creator could not map: do not leave it
        // behind to block the next start.
        shmctl(shmid, IPC_RMID, nullptr);
        return r;
    }
    memset(seg, 0, sizeof(*seg));
    seg->shmid = shmid;
    seg->pid = getpid();
    register_app(&seg->apps[0]);
    // Written last: an element attaching while the segment is still being
    // cleared sees size 0 and is refused instead of registering in memory
    // that is about to be zeroed.
    std::atomic_ref<int64_t>(seg->size).store(MATRIX_SEGMENT_SIZE, std::memory_order_release);
    *out = seg;
    return 0;
}

int vorlix_matrix_init(matrix_segment *seg) {
    if (!seg)
        return -22;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    int r = pthread_mutex_init(&seg->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (r) {
        logger_printf(LOGGER_ERROR, "%s:%d pthread_mutex_init failed, r=%d (%s)", __func__,
                      __LINE__, r, strerror(r));
        return -r;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    r = pthread_cond_init(&seg->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (r) {
        logger_printf(LOGGER_ERROR, "%s:%d pthread_cond_init failed, r=%d (%s)", __func__, __LINE__,
                      r, strerror(r));
        return -r;
    }
    for (int i = 0; i < MATRIX_INPUTS; i++) {
        seg->inputs[i] = MATRIX_NO_FRAME;
        seg->inputs_latched[i] = MATRIX_NO_FRAME;
    }
    for (int o = 0; o < MATRIX_OUTPUTS; o++) {
        seg->outputs[o] = MATRIX_NO_FRAME;
        seg->inputs_src[o] = 0;
    }
    return 0;
}

int vorlix_matrix_release(matrix_segment *seg) {
    if (!seg)
        return -22;
    // Nobody waits on the condition (waits use the tick futex), so it can go.
    // The mutex stays as it is: attached elements keep locking it until they
    // detach, and a destroyed mutex would fail or hang them.
    logger_printf(LOGGER_TRACE, "%s:%d", __func__, __LINE__);
    pthread_cond_destroy(&seg->cond);
    logger_printf(LOGGER_TRACE, "%s:%d", __func__, __LINE__);
    int r = 0;
    if (shmctl(seg->shmid, IPC_RMID, nullptr) < 0) {
        r = -errno;
        logger_printf(LOGGER_ERROR, "%s:%d shmctl(shmid=%d, IPC_RMID) failed, r=%d (%s)", __func__,
                      __LINE__, seg->shmid, r, strerror(-r));
    }
    logger_printf(LOGGER_TRACE, "%s:%d", __func__, __LINE__);
    return r;
}

int vorlix_matrix_set_output(matrix_segment *seg, int output, int input) {
    if (!seg)
        return -22;
    if (output < 0 || output >= MATRIX_OUTPUTS || input < 0 || input >= MATRIX_INPUTS)
        return -34;
    const int l = vorlix_matrix_lock(seg);
    if (l)
        return -l;
    const int prev = seg->inputs_src[output];
    seg->inputs_src[output] = input;
    seg->amend++;
    vorlix_matrix_unlock(seg);
    return prev;
}

int vorlix_matrix_attach(matrix_segment **out, const char *matrix_path) {
    if (!out || !matrix_path)
        return -22;
    key_t key;
    int r = matrix_key(__func__, matrix_path, &key);
    if (r)
        return r;
    const int shmid = shmget(key, MATRIX_SEGMENT_SIZE, 0666);
    if (shmid < 0) {
        r = -errno;
        logger_printf(LOGGER_ERROR, "%s:%d shmget failed, r=%d (%s)", __func__, __LINE__, r,
                      strerror(-r));
        return r;
    }
    matrix_segment *seg = nullptr;
    r = map_segment(__func__, shmid, &seg);
    if (r)
        return r;
    const int64_t size = std::atomic_ref<int64_t>(seg->size).load(std::memory_order_acquire);
    if (size != MATRIX_SEGMENT_SIZE || seg->pid <= 0) {
        logger_printf(LOGGER_ERROR, "%s:%d segment not ready yet (size=%ld, pid=%ld)", __func__,
                      __LINE__, (long)size, (long)seg->pid);
        shmdt(seg);
        return -EAGAIN;
    }

    const int l = vorlix_matrix_lock(seg);
    if (l) {
        lock_depth_forget(seg);
        shmdt(seg);
        return -l;
    }
    int slot = -1;
    for (int i = 0; i < MATRIX_APPS && slot < 0; i++)
        if (seg->apps[i].pid == 0 && seg->apps[i].cnt == 0)
            slot = i;
    // A slot left with frames by a process that detached: only when nothing
    // cleaner is left.
    for (int i = 0; i < MATRIX_APPS && slot < 0; i++)
        if (seg->apps[i].pid == 0)
            slot = i;
    if (slot >= 0)
        register_app(&seg->apps[slot]);
    vorlix_matrix_unlock(seg);

    if (slot < 0) {
        // Unregistered, the process could never release its frames per
        // process: refuse the attachment rather than leak.
        logger_printf(LOGGER_ERROR, "%s:%d no more free slots for app registration", __func__,
                      __LINE__);
        lock_depth_forget(seg);
        shmdt(seg);
        *out = nullptr;
        return -28;
    }
    *out = seg;
    return 0;
}

int vorlix_matrix_detach(matrix_segment *seg) {
    if (!seg)
        return -22;
    if (vorlix_matrix_lock(seg) == 0) {
        const int slot = app_slot_of(seg, getpid());
        if (slot < 0) {
            logger_printf(LOGGER_ERROR, "%s:%d this app not found in registration table", __func__,
                          __LINE__);
        } else if (seg->apps[slot].cnt == 0) {
            seg->apps[slot].pid = 0;
            memset(seg->apps[slot].name, 0, sizeof(seg->apps[slot].name));
        } else {
            logger_printf(LOGGER_ERROR, "%s:%d this app (%s) has leaked %d frames", __func__,
                          __LINE__, seg->apps[slot].name, seg->apps[slot].cnt);
        }
        vorlix_matrix_unlock(seg);
    }
    lock_depth_forget(seg);
    if (shmdt(seg) < 0) {
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s:%d shmdt failed, r=%d (%s)", __func__, __LINE__, r,
                      strerror(-r));
        return r;
    }
    return 0;
}
