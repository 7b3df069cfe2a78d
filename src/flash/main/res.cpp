/*
 * Hands out small integer ids for reference-counted records and finds the records again through
 * one table guarded by one mutex. res_init has to run before other records are created, because it
 * takes id 0 as the placeholder. A record starts with one reference; the release that drops the
 * last one unlinks it under the mutex and runs its destructor after unlocking. res_end tears down
 * whatever is still live in the same two stages.
 */
#include "flash/main/res.h"

#include <sys/types.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "flash/main/log.h"

namespace {

struct res_record {
    int32_t ref;
    void *priv;
    int64_t size;
    const void *interface;
    res_destructor_fn destructor;
};

// Step by which both vectors grow: a table full at 1024 slots reserves 2048.
constexpr size_t kGrow = 1024;

std::recursive_mutex g_mutex;
std::vector<res_record *> g_table; // indexed by id; null for free ids
std::vector<int32_t> g_free;       // freed ids, most recent last
int32_t g_live = 0;
bool g_ready = false;

// Null for a negative, too large or freed id. The caller must hold g_mutex.
res_record *lookup_locked(int32_t id) {
    if (id < 0 || size_t(id) >= g_table.size())
        return nullptr;
    return g_table[size_t(id)];
}

// The destructor still sees the private block intact; block and record go after it.
void free_record(res_record *r) {
    if (r->destructor)
        r->destructor(r->priv);
    free(r->priv);
    delete r;
}

// Takes the record out of the table; the caller frees it without the mutex.
res_record *unlink_locked(int32_t id) {
    res_record *r = g_table[size_t(id)];
    if (g_free.size() == g_free.capacity())
        g_free.reserve(g_free.capacity() + kGrow);
    g_free.push_back(id);
    g_table[size_t(id)] = nullptr;
    --g_live;
    return r;
}

void dump_locked() {
    FLASH_LOG(10, "------------------------ leaked resources ------------------");
    int n = 0;
    for (size_t i = 0; i < g_table.size(); ++i) {
        const res_record *r = g_table[i];
        if (!r)
            continue;
        FLASH_LOG(10, "res=%d, ref=%d, size=%d, priv=%p", int(i), r->ref, int(r->size), r->priv);
        ++n;
    }
    FLASH_LOG(10, "leaked: %d", n);
    FLASH_LOG(10, "------------------------ /leaked resources -----------------");
}

} // namespace

int res_init(void) {
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (g_ready)
            return 0;
        g_table.clear();
        g_table.reserve(kGrow);
        g_free.clear();
        g_free.reserve(kGrow);
        g_live = 0;
        g_ready = true;
    }
    res_create(0, nullptr, nullptr); // id 0: "none"
    return 0;
}

int32_t res_create(size_t private_size, const void *interface, res_destructor_fn destructor) {
    FLASH_LOG(30, "private_size=%zd", ssize_t(private_size));
    // A size of 0 still allocates one byte, while the recorded size stays 0. The count of 1 is the
    // creator's reference.
    auto *r = new res_record{1, calloc(1, private_size ? private_size : 1), int64_t(private_size),
                             interface, destructor};
    int32_t id;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // The id freed last is reused first: with 0 to 3 live, releasing 2 and then 1 makes the
        // next two ids 1 and 2.
        if (!g_free.empty()) {
            id = g_free.back();
            g_free.pop_back();
        } else {
            // With no free id every slot is occupied, so g_live equals the table size and is the
            // index push_back is about to add. With 0 to 3 live that is 4.
            id = g_live;
            if (g_table.size() == g_table.capacity())
                g_table.reserve(g_table.capacity() + kGrow);
            g_table.push_back(nullptr);
        }
        g_table[size_t(id)] = r;
        ++g_live;
    }
    FLASH_LOG(30, "private_size=%zd, res=%d", ssize_t(private_size), id);
    return id;
}

int32_t res_add_ref(int32_t id) {
    FLASH_LOG(30, "{%d}", id);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    res_record *r = lookup_locked(id);
    return r ? ++r->ref : -2;
}

int32_t res_release(int32_t id) {
    FLASH_LOG(30, "{%d}", id);
    res_record *dead = nullptr;
    int32_t ref;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        res_record *r = lookup_locked(id);
        if (!r)
            return -2;
        // Copied out under the lock, because the record is already gone at the return when this
        // was the last reference.
        ref = --r->ref;
        if (ref == 0)
            dead = unlink_locked(id);
    }
    // The destructor may create or release other resources.
    if (dead)
        free_record(dead);
    return ref;
}

// The pointer outlives the lock but not the record, so the caller needs a reference for as long as
// it uses it.
void *res_private(int32_t id) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    res_record *r = lookup_locked(id);
    return r ? r->priv : nullptr;
}

void *res_private_of(int32_t id, const void *interface) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    res_record *r = lookup_locked(id);
    // A null interface never matches, so a record created without one, such as the module's,
    // cannot be reached this way.
    return r && interface && r->interface == interface ? r->priv : nullptr;
}

int64_t res_size(int32_t id) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    res_record *r = lookup_locked(id);
    return r ? r->size : -2;
}

const void *res_interface(int32_t id) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    res_record *r = lookup_locked(id);
    return r ? r->interface : nullptr;
}

void res_leaks_dump(void) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    dump_locked();
}

void res_end(void) {
    // Drops the placeholder so that the dump below does not count it as a leak. On a repeated call
    // this yields -2 and the g_ready test returns.
    res_release(0);
    std::vector<res_record *> left;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (!g_ready)
            return;
        dump_locked();
        for (res_record *r : g_table)
            if (r)
                left.push_back(r);
        // Emptied before any destructor runs: one that releases another leftover id then gets -2
        // instead of freeing a record that is still waiting in left.
        g_table.clear();
        g_table.shrink_to_fit();
        g_free.clear();
        g_free.shrink_to_fit();
        g_live = 0;
        g_ready = false;
    }
    for (res_record *r : left)
        free_record(r);
}
