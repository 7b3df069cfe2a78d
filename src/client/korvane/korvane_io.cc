// KorvaneIO transport and playlist methods, and the UDP fast commands.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

// Offers the server's transport and playlist methods as plain functions, along with a few commands
// sent by UDP. Most functions only pair a method name with a format string and leave the call, the
// messages and the result to the shared helper. Item structs, text lists and variables are built
// first and must live until the call returns; a failed build shows up as a null parameter, which
// the call refuses. Reading the playlist goes the other way: the response is walked by an iterator
// that fills one array of records. The UDP commands skip XML-RPC and wait for no answer.
int korvane_play(const char *url) {
    return korvane_method_no_arg(url, "KorvaneIO.Play");
}
int korvane_pause(const char *url) {
    return korvane_method_no_arg(url, "KorvaneIO.Pause");
}
int korvane_stop(const char *url) {
    return korvane_method_no_arg(url, "KorvaneIO.Stop");
}
int korvane_cue_play(const char *url) {
    return korvane_method_no_arg(url, "KorvaneIO.CuePlay");
}
int korvane_playlist_clear(const char *url) {
    return korvane_method_no_arg(url, "KorvaneIO.PlaylistClear");
}

// Shares its wire name with korvane_play; only the added double tells the server that a speed is
// given.
int korvane_play_vari(const char *url, double speed) {
    return plain(__func__, url, "KorvaneIO.Play", "(d)", speed);
}
int korvane_cue_play_with_data(const char *url, int data) {
    return plain(__func__, url, "KorvaneIO.CuePlayWithData", "(i)", data);
}
// The format letters must match the arguments in order and type, as variadic arguments are not
// converted to fit. The overlay texts and the cookie may be null and go out empty, but a null name
// makes the call fail.
int korvane_playlist_append(const char *url, const char *name, int in, int dur,
                            const char *overlay_name, const char *overlay_pos, const char *cookie) {
    return plain(__func__, url, "KorvaneIO.PlaylistAppend", "(siisss)", name, in, dur,
                 text_or_empty(overlay_name), text_or_empty(overlay_pos), text_or_empty(cookie));
}
// The index comes first on the wire; the rest follows the order used for appending.
int korvane_playlist_insert(const char *url, int idx, const char *name, int in, int dur,
                            const char *overlay_name, const char *overlay_pos, const char *cookie) {
    return plain(__func__, url, "KorvaneIO.PlaylistInsert", "(isiisss)", idx, name, in, dur,
                 text_or_empty(overlay_name), text_or_empty(overlay_pos), text_or_empty(cookie));
}
int korvane_playlist_remove(const char *url, int idx) {
    return plain(__func__, url, "KorvaneIO.PlaylistRemove", "(i)", idx);
}
int korvane_playlist_repeat_clip(const char *url, int idx, int repeat) {
    return plain(__func__, url, "KorvaneIO.PlaylistRepeatClip", "(ii)", idx, repeat);
}
int korvane_playlist_resize_clip(const char *url, int idx, int in, int dur) {
    return plain(__func__, url, "KorvaneIO.PlaylistResizeClip", "(iii)", idx, in, dur);
}
int korvane_playlist_move(const char *url, int from, int to) {
    return plain(__func__, url, "KorvaneIO.PlaylistMove", "(ii)", from, to);
}
int korvane_playlist_loop(const char *url, int loop) {
    return plain(__func__, url, "KorvaneIO.PlaylistLoop", "(i)", loop);
}
int korvane_playlist_seek_to(const char *url, int idx, int pos) {
    return plain(__func__, url, "KorvaneIO.PlaylistSeekTo", "(ii)", idx, pos);
}
int korvane_playlist_seek(const char *url, int pos) {
    return plain(__func__, url, "KorvaneIO.PlaylistSeek", "(i)", pos);
}
int korvane_playlist_step(const char *url, int step) {
    return plain(__func__, url, "KorvaneIO.PlaylistStep", "(i)", step);
}

// A negative item_count or var_count makes the builders count the leading entries that are set. On
// the wire the list comes before the variables, as parameters 5 and 6, and a null one is refused
// by that number.
int korvane_playlist_insert_template(const char *url, int a, const char *text, int b, int c,
                                     int item_count, const char *const *items, int var_count,
                                     const char *const *keys, const char *const *values,
                                     const char *last) {
    env e;
    value vars = build_string_struct(e, var_count, keys, values);
    value list = build_string_array(e, item_count, items);
    return plain(__func__, url, "KorvaneIO.PlaylistInsertTemplate", "(isiiASs)", a, text, b, c,
                 list.get(), vars.get(), text_or_empty(last));
}

namespace {

// Members that go to the server. The others, such as length, idx and repeat, are ignored when an
// item is sent.
const field playlist_item_sent[] = {
    KORVANE_FIELD(korvane_playlist_item, name, "name", str),
    KORVANE_FIELD(korvane_playlist_item, in, "in", i4),
    KORVANE_FIELD(korvane_playlist_item, dur, "dur", i4),
    KORVANE_FIELD(korvane_playlist_item, overlay_name, "overlay_name", str),
    KORVANE_FIELD(korvane_playlist_item, overlay_pos, "overlay_pos", str),
    KORVANE_FIELD(korvane_playlist_item, cookie, "cookie", str),
    KORVANE_FIELD(korvane_playlist_item, amap, "amap", str),
};

// Members taken from a listing. The overlay texts and amap are not among them, so they stay empty
// in listed items, and sending such an item back sends them empty.
const field playlist_item_read[] = {
    KORVANE_FIELD(korvane_playlist_item, name, "name", str),
    KORVANE_FIELD(korvane_playlist_item, cookie, "cookie", str),
    KORVANE_FIELD(korvane_playlist_item, length, "length", i4),
    KORVANE_FIELD(korvane_playlist_item, in, "in", i4),
    KORVANE_FIELD(korvane_playlist_item, dur, "dur", i4),
    KORVANE_FIELD(korvane_playlist_item, pos, "pos", i4),
    KORVANE_FIELD(korvane_playlist_item, start, "start", i4),
    KORVANE_FIELD(korvane_playlist_item, idx, "idx", i4),
    KORVANE_FIELD(korvane_playlist_item, repeat, "repeat", i4),
};

// A playlist item as the struct that the server expects; a fault for null.
value playlist_item_struct(xmlrpc_env *e, const korvane_playlist_item *item) {
    // The null value returned here is what stops the call, because the callers do not look at
    // their own environment before calling. A text that is not valid UTF-8 ends the same way.
    if (!item) {
        xmlrpc_faultf(e, "null playlist item");
        return value();
    }
    return build_struct(e, playlist_item_sent, std::size(playlist_item_sent), item);
}

} // namespace

int korvane_playlist_insert2(const char *url, int idx, const korvane_playlist_item *item) {
    env e;
    value st = playlist_item_struct(e, item);
    return plain(__func__, url, "KorvaneIO.PlaylistInsert2", "(iS)", idx, st.get());
}

int korvane_playlist_append2(const char *url, const korvane_playlist_item *item) {
    env e;
    value st = playlist_item_struct(e, item);
    return plain(__func__, url, "KorvaneIO.PlaylistAppend2", "(S)", st.get());
}

// On success *items is one calloc'd block, freed with a single call, or null for an empty list. If
// the third of five items fails, 2 is returned but the block still has room for five.
int korvane_playlist_items(const char *url, int *gen, int *pos, int *idx,
                           korvane_playlist_item **items) {
    static const char fn[] = "korvane_playlist_items";
    static const char method[] = "KorvaneIO.PlaylistItems";
    if (!items)
        return -22;
    *items = nullptr;
    env e;
    value resp = call_reported(fn, e, url, method, "()");
    if (e.fault())
        return -14;
    result_of(fn, method, e, resp.get()); // whatever its sign, the list follows
    if (e.fault())
        return -14;
    // Decoded into locals so that the caller's three numbers change only when all of them are
    // present. They are already set if the list then fails.
    int32_t g = 0, p = 0, i = 0;
    if (!decoder(e, resp.get()).i4("gen", &g).i4("pos", &p).i4("idx", &i).ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    if (gen)
        *gen = g;
    if (pos)
        *pos = p;
    if (idx)
        *idx = i;
    return parse_custom_list(fn, e, resp.get(), "list", korvane_playlist_items_iters, items);
}

// Expects user to point to an array pointer that is null before the first element. The total must
// stay the same across the walk, because it fixes the size of the array.
int korvane_playlist_items_iters(xmlrpc_env *env, xmlrpc_value *item, void *user, int index,
                                 int total) {
    auto **items = static_cast<korvane_playlist_item **>(user);
    // The first element allocates zeroed records for the whole list, so later ones only index into
    // it.
    if (!*items && total > 0)
        *items = static_cast<korvane_playlist_item *>(
            calloc(static_cast<size_t>(total), sizeof(korvane_playlist_item)));
    // Covers a failed allocation as well as an index outside the array: index 3 of 3 is refused.
    if (!*items || index < 0 || index >= total) {
        xmlrpc_faultf(env, "no record for item %d of %d", index, total);
    } else {
        decoder d(env, item);
        // A failed decode falls through to the message below. The fault left in env is what ends
        // the walk in parse_custom_list.
        if (d.fields(playlist_item_read, &(*items)[index]).ok()) {
            d.commit();
            return index + 1;
        }
    }
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", "korvane_playlist_items_iters",
            env->fault_string, env->fault_code);
    return -14;
}

// ---- fast commands

namespace {

// Host names longer than DNS allows are refused.
constexpr size_t fast_host_max = 255;

// Decimal port as written, wrapped to 16 bits (70000 is 4464).
uint16_t fast_port(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    // Unsigned, so a long run of digits wraps in a defined way, and the low 16 bits stay right
    // because 65536 divides 2^64. Reading stops at the first other character, and no digits give
    // 0.
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + static_cast<uint64_t>(*s - '0');
    // Negation wraps too: "-1" becomes port 65535.
    if (neg)
        v = 0 - v;
    return static_cast<uint16_t>(v & 0xffff);
}

// Closes the socket on every way out. A returned -errno is computed before the destructor runs, so
// close cannot alter it.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// Takes "host:port" and returns the bytes sent or a negated errno value. A positive count only
// means that the datagram was handed to the network, not that the server received or obeyed it.
int korvane_fast_cmd(const char *address, const char *text) {
    if (!address || !text)
        return -22;
    const char *colon = strchr(address, ':');
    // Splits at the first colon, and an address without one is refused. A host of 255 characters
    // passes, one of 256 does not.
    if (!colon || static_cast<size_t>(colon - address) > fast_host_max)
        return -22;
    std::string host(address, colon);
    uint16_t port = fast_port(colon + 1);

    addrinfo hints{};
    // IPv4 only, which is what lets the result be copied into a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    // Resolving a name can block the caller. Every lookup failure is reported as -22, whatever its
    // cause.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return -22;
    sockaddr_in to{};
    // Copied out before the result list is freed. The port is filled in afterwards, as no service
    // was given to the lookup.
    memcpy(&to, res->ai_addr, sizeof(to));
    freeaddrinfo(res);
    to.sin_port = htons(port);

    fd_guard s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return -errno;
    // The terminating zero is part of the datagram, so "KorvaneIO.Play" is sent as 15 bytes.
    ssize_t n =
        sendto(s.fd, text, strlen(text) + 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    if (n < 0)
        return -errno;
    return static_cast<int>(n);
}

// Sends the method's name as bare text. Success is therefore a positive byte count, not the
// server's result as with korvane_play.
int korvane_fast_play(const char *address) {
    return korvane_fast_cmd(address, "KorvaneIO.Play");
}
int korvane_fast_pause(const char *address) {
    return korvane_fast_cmd(address, "KorvaneIO.Pause");
}
int korvane_fast_stop(const char *address) {
    return korvane_fast_cmd(address, "KorvaneIO.Stop");
}
int korvane_fast_record(const char *address) {
    return korvane_fast_cmd(address, "KorvaneIO.Record");
}
