// KorvaneLib listings: directories, items, the overlay tree and subclips.

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

namespace {

// "<dir>/<name>", without a doubled or leading separator.
void join_path(char *path, const char *dir, const char *name) {
    // Emptied first because the steps below append to whatever text path already holds.
    path[0] = '\0';
    dir = text_or_empty(dir);
    text_append(path, dir, KORVANE_TEXT_SIZE);
    size_t n = strlen(dir);
    // The separator is added only when dir has text that does not already end in one: dir "a" and
    // name "x" give "a/x", "a/" also gives "a/x", and an empty dir gives plain "x".
    if (n > 0 && dir[n - 1] != '/')
        text_append(path, "/", KORVANE_TEXT_SIZE);
    text_append(path, name, KORVANE_TEXT_SIZE);
}

// Per-element callback for records_call. ctx is the directory being listed, which the path needs
// because only the name is decoded from the element. A null return goes with a fault set in e, and
// the half-filled record is freed here, so the caller never sees it.
void *dir_element(const char *fn, xmlrpc_env *e, xmlrpc_value *elem, void *ctx) {
    auto *d = static_cast<korvane_lib_dir_entry *>(calloc(1, sizeof(korvane_lib_dir_entry)));
    if (!d) {
        xmlrpc_faultf(e, "out of memory");
        return nullptr;
    }
    decoder dec(e, elem);
    if (!dec.str("name", d->name, sizeof(d->name)).ok()) {
        msg_fault(fn, "xmlrpc_decompose_value", e);
        free(d);
        return nullptr;
    }
    dec.commit();
    join_path(d->path, static_cast<const char *>(ctx), d->name);
    return d;
}

// The record comes from korvane_lib_meta_item_decompose. Its -12 is turned into a fault here,
// because the callback can hand back only a pointer and e. The path is then rebuilt from the
// listed directory and the item's name.
void *item_element(const char *, xmlrpc_env *e, xmlrpc_value *elem, void *ctx) {
    korvane_lib_item *it = nullptr;
    if (korvane_lib_meta_item_decompose(e, elem, &it) == -12)
        xmlrpc_faultf(e, "out of memory");
    if (it)
        join_path(it->path, static_cast<const char *>(ctx), it->name);
    return it;
}

} // namespace

// dir serves twice: as the call's argument and as the ctx from which dir_element builds paths. The
// const_cast is there only because ctx is a plain void pointer; the callback reads it as const
// again.
int korvane_lib_list_dirs(const char *url, const char *dir, korvane_lib_dir_entry ***list) {
    if (!list)
        return -22;
    *list = nullptr;
    int n = records_call(__func__, url, "KorvaneLib.LibListDirs", true, dir_element,
                         const_cast<char *>(dir), list, "(s)", dir);
    if (n > 0) // descending
        select_sort(*list, n, [](const korvane_lib_dir_entry *a, const korvane_lib_dir_entry *b) {
            // True puts a ahead of b, so "news" comes before "Ads". Letter case is ignored.
            return strcasecmp(a->name, b->name) > 0;
        });
    return n;
}

int korvane_lib_list_items2(const char *url, const char *dir, korvane_lib_item ***list, int a,
                            int b) {
    if (!list)
        return -22;
    *list = nullptr;
    // -1 in both a and b selects the one-argument form of the call; the two numbers are still
    // passed below, but the format has no place for them. With a single -1, such as a = 0 and b =
    // -1, both are sent.
    const char *format = a == -1 && b == -1 ? "(s)" : "(sii)";
    int n = records_call(__func__, url, "KorvaneLib.LibListItems", false, item_element,
                         const_cast<char *>(dir), list, format, dir, a, b);
    if (n > 0) // ascending
        select_sort(*list, n, [](const korvane_lib_item *x, const korvane_lib_item *y) {
            return strcasecmp(x->name, y->name) < 0;
        });
    return n;
}

int korvane_lib_list_items(const char *url, const char *dir, korvane_lib_item ***list) {
    return korvane_lib_list_items2(url, dir, list, -1, -1);
}

// ---- overlay tree

namespace {

// Grows a null-terminated node list by one slot; false without memory.
template <class T> bool grow(T ***list, int count) {
    // Two slots beyond count: one for the new entry, one for the terminator. With count 0 that is
    // room for two pointers. When realloc fails the old block stays valid and *list still points
    // to it.
    T **g = static_cast<T **>(realloc(*list, (static_cast<size_t>(count) + 2) * sizeof(T *)));
    if (!g)
        return false;
    // Both slots are cleared, so the list is properly terminated even before the caller stores its
    // entry.
    g[count] = nullptr;
    g[count + 1] = nullptr;
    *list = g;
    return true;
}

// Frees depth first: a node's children must go before the node that points to them. A null list
// ends the recursion, which is how nodes without files are handled.
void overlays_free(korvane_lib_overlay **list) {
    if (!list)
        return;
    for (korvane_lib_overlay **n = list; *n; n++) {
        overlays_free((*n)->children);
        free(*n);
    }
    free(list);
}

} // namespace

// Decodes one level of the tree and calls itself for the next. Level 0 elements carry a path and a
// nested list; level 1 elements are files with name, path and size. Returns the number of nodes or
// a negative code, with a decoding fault left in env. Nodes added before a failure stay in *list,
// which remains null-terminated.
int korvane_lib_list_overlays_level(xmlrpc_env *env, xmlrpc_value *array,
                                    korvane_lib_overlay ***list, int level) {
    static const char fn[] = "korvane_lib_list_overlays_level";
    if (!list)
        return -22;
    *list = nullptr;
    int size = xmlrpc_array_size(env, array);
    if (env->fault_occurred) {
        msg_fault(fn, "xmlrpc_array_size", env);
        return -14;
    }
    int count = 0, code = 0;
    for (int i = 0; i < size && !env->fault_occurred && code >= 0; i++) {
        value elem = array_item(env, array, i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", env);
            code = -14;
            break;
        }
        // Zero-filled, so children is null and size is 0 until the nested list has been read, and
        // the node can be freed at any point before that.
        auto *node = static_cast<korvane_lib_overlay *>(calloc(1, sizeof(korvane_lib_overlay)));
        if (!node) {
            code = -12;
            break;
        }
        value files;
        decoder d(env, elem.get());
        if (level == 0)
            d.str("path", node->path, sizeof(node->path)).arr("list", files);
        else
            d.str("name", node->name, sizeof(node->name))
                .str("path", node->path, sizeof(node->path))
                .i8("size", &node->size);
        if (!d.ok()) {
            msg_fault(fn, "xmlrpc_decompose_value", env);
            free(node);
            code = -14;
            break;
        }
        // The slot is secured before the node is attached; until then the node belongs to this
        // loop and must be freed here on failure.
        if (!grow(list, count)) {
            free(node);
            code = -12;
            break;
        }
        d.commit();
        (*list)[count++] = node;
        // The node is already in the list at this point, so children gathered before a failure can
        // still be reached and freed through it. A directory with 3 files gets size 3; one without
        // files keeps null children and size 0.
        if (level == 0) {
            int n = korvane_lib_list_overlays_level(env, files.get(), &node->children, 1);
            if (n < 0)
                code = n;
            else
                node->size = n;
        }
    }
    return code < 0 ? code : count;
}

int korvane_lib_list_overlays(const char *url, korvane_lib_overlay ***list) {
    static const char fn[] = "korvane_lib_list_overlays";
    static const char method[] = "KorvaneLib.LibListOverlays";
    if (!list)
        return -22;
    *list = nullptr;
    env e;
    listing l;
    if (!list_call(fn, e, l, true, url, method, "()"))
        return l.result;
    int n = korvane_lib_list_overlays_level(e, l.list.get(), list, 0);
    // A fault at either level discards the whole tree: the nodes are freed and *list is null again
    // when -14 is returned.
    if (e.fault()) {
        msg_fault(fn, "xmlrpc_array_size", e);
        korvane_lib_overlays_free(list);
        return -14;
    }
    return n;
}

// Clears the caller's pointer before freeing, so a repeated call finds null and does nothing.
int korvane_lib_overlays_free(korvane_lib_overlay ***list) {
    if (!list)
        return -22;
    korvane_lib_overlay **l = *list;
    *list = nullptr;
    overlays_free(l);
    return 0;
}

// ---- subclips

namespace {

// Members read from the server. index and user are absent because the listing fills them in
// itself.
const field subclip_fields[] = {
    KORVANE_FIELD(korvane_lib_subclip, mark_in, "mark_in", i4),
    KORVANE_FIELD(korvane_lib_subclip, duration, "duration", i4),
    KORVANE_FIELD(korvane_lib_subclip, title, "title", str),
};

} // namespace

int korvane_lib_list_subclips(const char *url, const char *name, korvane_lib_subclip ***list,
                              void *user) {
    static const char fn[] = "korvane_lib_list_subclips";
    static const char method[] = "KorvaneLib.LibListSubclips";
    if (!list)
        return -22;
    *list = nullptr;
    env e;
    listing l;
    if (!list_call(fn, e, l, true, url, method, "(s)", name))
        return l.result;
    // Collected in a local list, so *list stays null while elements are still being decoded.
    korvane_lib_subclip **got = nullptr;
    int count = 0, code = 0;
    for (int i = 0; i < l.size && !e.fault() && code >= 0; i++) {
        value elem = array_item(e, l.list.get(), i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            break;
        }
        auto *s = static_cast<korvane_lib_subclip *>(calloc(1, sizeof(korvane_lib_subclip)));
        if (!s) {
            code = -12;
            break;
        }
        decoder d(e, elem.get());
        if (!d.fields(subclip_fields, s).ok()) {
            msg_fault(fn, "xmlrpc_decompose_value", e);
            free(s);
            break;
        }
        if (!grow(&got, count)) {
            free(s);
            code = -12;
            break;
        }
        d.commit();
        // The index is the element's position in the server's array, counted from 0. The same user
        // pointer goes into each record and stays the caller's: korvane_lib_subclips_free does not
        // free it.
        s->index = i;
        s->user = user;
        got[count++] = s;
    }
    // The read and decode breaks above set no code of their own; the fault in e is what turns them
    // into -14.
    if (e.fault()) {
        msg_fault(fn, "xmlrpc_array_size", e);
        korvane_lib_subclips_free(&got);
        return -14;
    }
    *list = got;
    // An empty answer gives 0 with a null *list, because grow has not run.
    return code < 0 ? code : count;
}

// Walks to the null terminator, so the array must still be terminated as grow left it.
int korvane_lib_subclips_free(korvane_lib_subclip ***list) {
    if (!list)
        return -22;
    korvane_lib_subclip **l = *list;
    *list = nullptr;
    if (l) {
        for (korvane_lib_subclip **s = l; *s; s++)
            free(*s);
        free(l);
    }
    return 0;
}
