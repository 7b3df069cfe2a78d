// "PPB_MessageLoop;1.0": one queue of completion callbacks per instance
// thread. One recursive mutex guards the loop registry and every loop's
// queue and quit flag, and is the mutex of every loop's condition.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/runtime/utils.h"
#include "flash/main/log.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "pepper/ppb_message_loop.h"

namespace {

// Callbacks are queued per loop, and Run calls them on whichever thread entered it. PostWork goes
// through PPB_MessageLoop_push, which appends a stamped item and wakes the loop's condition; Run
// unlinks one due item at a time, calls it with the mutex released, then frees it. PostQuit only
// raises a flag: Run then ignores delays, empties the queue and returns, while push refuses new
// work. The registry maps threads to attached loops, which is how loop id 0 resolves to the main
// thread's loop once msg_loop_set_main_thread has run.
struct msg_item {
    PP_CompletionCallback callback;
    int64_t delay_ms;
    int32_t result;
    int64_t posted_ms; // wall clock, for the log
    int64_t due_ms;    // monotonic: posting time plus delay
    msg_item *next;
};

struct msg_loop {
    PP_Instance instance;
    PP_Resource id;
    pthread_t thread;
    // Set once by AttachToCurrentThread and not cleared again, so a loop stays bound to its first
    // thread.
    bool attached;
    // Kept in posting order, not sorted by due time; head and tail are both null when the queue is
    // empty.
    msg_item *items; // head; taken from here
    msg_item *tail;  // appended here
    pthread_cond_t cond;
    // Nonzero once PostQuit was called; nothing resets it, so a later Run drains what is left and
    // returns.
    int32_t f_exit;
};

struct loop_entry {
    PP_Resource loop;
    pthread_t thread;
};

pthread_mutex_t g_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::vector<loop_entry> g_registry;
pthread_t g_main_thread;
bool g_has_main = false;

struct locked {
    locked() { pthread_mutex_lock(&g_mutex); }
    ~locked() { pthread_mutex_unlock(&g_mutex); }
};

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Declared ahead of its definition because its address is the type tag that loop_of and Create
// hand to the resource table.
extern const PPB_MessageLoop_1_0 g_interface;

msg_loop *loop_of(PP_Resource id) {
    return static_cast<msg_loop *>(res_private_of(id, &g_interface));
}

// Registry lookups, under the mutex.
PP_Resource loop_of_thread(pthread_t t) {
    // The earliest attached entry wins if a thread has attached several loops.
    for (const loop_entry &e : g_registry)
        if (pthread_equal(e.thread, t))
            return e.loop;
    return 0;
}

// Destructor given to res_create. Items still queued are freed without their callbacks being
// called.
void loop_destroy(void *priv) {
    auto *l = static_cast<msg_loop *>(priv);
    FLASH_LOG(20, "{%d}", l->id);
    locked lock;
    for (msg_item *it = l->items; it;) {
        msg_item *next = it->next;
        free(it);
        it = next;
    }
    l->items = l->tail = nullptr;
    for (size_t i = 0; i < g_registry.size(); ++i) {
        if (g_registry[i].loop == l->id) {
            FLASH_LOG(20, "{%d} removed from registry at [%d]", l->id, int(i));
            g_registry.erase(g_registry.begin() + long(i));
            // One entry at most can match, since attaching a loop twice is refused.
            break;
        }
    }
    pthread_cond_destroy(&l->cond);
}

PP_Resource Create(PP_Instance instance) {
    PP_Resource id = res_create(sizeof(msg_loop), &g_interface, loop_destroy);
    auto *l = static_cast<msg_loop *>(res_private(id));
    l->instance = instance;
    l->id = id;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Run computes its deadlines with mono_ms, so the condition must use the same clock. With the
    // default realtime clock, a deadline counted from boot would normally lie far in the past and
    // the timed wait would return at once, over and over.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&l->cond, &attr);
    pthread_condattr_destroy(&attr);
    return id;
}

PP_Resource GetForMainThread(void) {
    locked lock;
    // The result is 0 both before a main thread is set and when that thread has no loop attached.
    return g_has_main ? loop_of_thread(g_main_thread) : 0;
}

PP_Resource GetCurrent(void) {
    locked lock;
    return loop_of_thread(pthread_self());
}

int32_t AttachToCurrentThread(PP_Resource loop) {
    int32_t r;
    {
        locked lock;
        msg_loop *l = loop_of(loop);
        if (!l) {
            r = PP_ERROR_BADRESOURCE;
        } else if (l->attached) {
            r = PP_ERROR_INPROGRESS;
        } else {
            l->thread = pthread_self();
            l->attached = true;
            g_registry.push_back({loop, l->thread});
            r = PP_OK;
        }
    }
    FLASH_LOG(20, "{%d} r=%d", loop, r);
    return r;
}

// The first item in queue order that is due (all of them once the loop has
// been quit), unlinked; null when none is.
msg_item *take_due(msg_loop *l, int64_t now) {
    // With items due at 500 and 100 and now=200, the first is skipped and the second is unlinked
    // through prev->next. Once f_exit is set the first would be taken, whatever its due time.
    msg_item *prev = nullptr;
    for (msg_item *it = l->items; it; prev = it, it = it->next) {
        if (!l->f_exit && it->due_ms > now)
            continue;
        (prev ? prev->next : l->items) = it->next;
        // Removing the last item moves tail back to prev. For a sole item that is null, which push
        // reads as an empty queue.
        if (l->tail == it)
            l->tail = prev;
        return it;
    }
    return nullptr;
}

// Scans the whole list because delays differ from item to item. Run asks only when the queue is
// not empty, so INT64_MAX never becomes a deadline.
int64_t earliest_due(const msg_loop *l) {
    int64_t due = INT64_MAX;
    for (const msg_item *it = l->items; it; it = it->next)
        due = std::min(due, it->due_ms);
    return due;
}

int32_t Run(PP_Resource loop) {
    FLASH_LOG(20, "{%d}", loop);
    // The loop's own reference keeps it alive while it runs.
    if (res_add_ref(loop) < 0)
        return PP_ERROR_BADRESOURCE;
    msg_loop *l = loop_of(loop);
    if (!l) {
        // The id exists but is no message loop, so the reference just taken is given back.
        res_release(loop);
        return PP_ERROR_BADRESOURCE;
    }
    for (;;) {
        msg_item *item = nullptr;
        bool done = false;
        pthread_mutex_lock(&g_mutex);
        FLASH_LOG(30, "{%d} pthread_cond_wait msg_loop=%p, msg_loop->f_exit=%d, msg_loop->items=%p",
                  loop, static_cast<void *>(l), l->f_exit, static_cast<void *>(l->items));
        const int64_t started = mono_ms();
        for (;;) {
            const int64_t now = mono_ms();
            item = take_due(l, now);
            // Quitting alone does not end the wait: items still queued are handed out first, one
            // per outer pass.
            if (item || (l->f_exit && !l->items))
                break;
            if (!l->items) {
                pthread_cond_wait(&l->cond, &g_mutex);
                // Wakeups may be spurious, so the queue and the flag are looked at again each
                // time.
                continue;
            }
            const int64_t due = earliest_due(l);
            // Splits milliseconds into seconds and nanoseconds: 12345 becomes 12 s and 345000000
            // ns.
            timespec ts{time_t(due / 1000), long(due % 1000) * 1000000};
            pthread_cond_timedwait(&l->cond, &g_mutex, &ts);
        }
        FLASH_LOG(30, "{%d} pthread_cond_wait finished, idle in %d milisecs", loop,
                  int(mono_ms() - started));
        done = !item && l->f_exit && !l->items;
        // Released before the callback, so other threads can post or quit while it runs.
        pthread_mutex_unlock(&g_mutex);
        if (item) {
            FLASH_LOG(30, "{%d} callbacking item=%p, func=%p ...", loop, static_cast<void *>(item),
                      reinterpret_cast<void *>(item->callback.func));
            const int64_t t0 = mono_ms();
            // A null function is skipped, but its item is still freed below.
            if (item->callback.func)
                item->callback.func(item->callback.user_data, item->result);
            FLASH_LOG(30, "{%d} done in %d milisecs", loop, int(mono_ms() - t0));
            free(item);
        }
        if (done)
            break;
    }
    res_release(loop);
    return PP_OK;
}

int32_t PostWork(PP_Resource loop, PP_CompletionCallback callback, int64_t delay_ms) {
    FLASH_LOG(30, "TODO");
    return PPB_MessageLoop_push(loop, delay_ms, 0, callback);
}

int32_t PostQuit(PP_Resource loop, PP_Bool /*should_destroy*/) {
    locked lock;
    if (loop == 0 && g_has_main)
        loop = loop_of_thread(g_main_thread);
    msg_loop *l = loop_of(loop);
    if (!l) {
        FLASH_LOG(0, "message loop not found");
        return PP_ERROR_BADRESOURCE;
    }
    l->f_exit = 1;
    // Wakes a Run that is waiting with no deadline or for an item due much later.
    pthread_cond_broadcast(&l->cond);
    return PP_OK;
}

const PPB_MessageLoop_1_0 g_interface = {Create, GetForMainThread, GetCurrent, AttachToCurrentThread,
                                         Run,    PostWork,         PostQuit};

} // namespace

int32_t PPB_MessageLoop_push(PP_Resource loop, int64_t delay_ms, int32_t result,
                             PP_CompletionCallback callback) {
    locked lock;
    FLASH_LOG(30, "message_loop=%d, callback.func=%p", loop,
              reinterpret_cast<void *>(callback.func));
    if (loop == 0) {
        loop = g_has_main ? loop_of_thread(g_main_thread) : 0;
        FLASH_LOG(30, "message_loop=%d", loop);
    }
    msg_loop *l = loop ? loop_of(loop) : nullptr;
    if (!l) {
        FLASH_LOG(0, "message loop not found");
        return PP_ERROR_BADRESOURCE;
    }
    // Refusing work after a quit lets the drain in Run come to an end.
    if (l->f_exit)
        return PP_ERROR_FAILED;
    // Zeroed memory leaves next null, as the new tail needs.
    auto *it = static_cast<msg_item *>(calloc(1, sizeof(msg_item)));
    if (!it)
        return PP_ERROR_NOMEMORY;
    it->callback = callback;
    it->delay_ms = delay_ms;
    it->result = result;
    it->posted_ms = utils_now_us() / 1000;
    // A negative delay counts as none: posted at 5000, a delay of 250 is due at 5250 and one of
    // -10 at 5000.
    it->due_ms = mono_ms() + std::max<int64_t>(delay_ms, 0);
    (l->tail ? l->tail->next : l->items) = it;
    l->tail = it;
    FLASH_LOG(30, "{%d} msg_loop=%p, msg_loop->f_exit=%d, msg_loop->items=%p", loop,
              static_cast<void *>(l), l->f_exit, static_cast<void *>(l->items));
    // The new item may be due before the deadline Run is sleeping towards, so Run has to wake and
    // compute it again.
    pthread_cond_broadcast(&l->cond);
    FLASH_LOG(30, "{%d} signalled", loop);
    return PP_OK;
}

void msg_loop_set_main_thread(void) {
    locked lock;
    // The calling thread becomes the main thread; a later call from another thread replaces it.
    g_main_thread = pthread_self();
    g_has_main = true;
}

bool msg_loop_is_main_thread(void) {
    locked lock;
    return g_has_main && pthread_equal(g_main_thread, pthread_self());
}

const void *ppb_messageloop_1_0_interface(void) {
    return &g_interface;
}
