// The mixer's XML-RPC methods: connections (slots, result pins, tiles,
// audio strips), titles, tally and the Act operations on the state record.
#include <cstring>
#include <memory>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "elements/mixer/mixer.h"

namespace {

// Answers control calls by copying or changing the instance's two records, connections and state,
// while a scoped guard holds the instance mutex from its construction to the end of the block.
// Getters copy a record under the mutex and build the reply from the copy, so the building does
// not hold up the frame loop. Setters parse their item array straight into the live connections,
// then raise the connections' amend. Act changes the state and answers with a new tally. The reply
// builders share the fault flag in env: once it is set they add nothing more, release what they
// hold and give null.
struct locked {
    pthread_mutex_t *m;
    explicit locked(instance *inst) : m(&inst->base.lock) { pthread_mutex_lock(m); }
    ~locked() { pthread_mutex_unlock(m); }
};

// Copies of the records taken under the instance mutex.
std::unique_ptr<mixer_connections> copy_connections(instance *inst) {
    // Allocated before the lock is taken, so the mutex is held just for the assignment.
    auto c = std::make_unique<mixer_connections>();
    locked l(inst);
    *c = inst->connections;
    return c;
}

// The length is bounded by the field, so a title that fills it without a terminator is not read
// past its end.
xmlrpc_value *title_value(xmlrpc_env *env, const char *title) {
    return ctl_string_new(env, title, utils_strnlen(title, MIXER_TITLE_LEN));
}

// Sets member name of st to v and drops the caller's reference on v.
void put(xmlrpc_env *env, xmlrpc_value *st, const char *name, xmlrpc_value *v) {
    // A null v means that its constructor failed and has set the fault, so there is nothing to add
    // or release.
    if (!v)
        return;
    if (!env->fault_occurred)
        xmlrpc_struct_set_value(env, st, name, v);
    // The struct takes its own reference, so the caller's is dropped whether or not v was added;
    // otherwise the member would leak.
    xmlrpc_DECREF(v);
}
void put_int(xmlrpc_env *env, xmlrpc_value *st, const char *name, int32_t v) {
    // After a fault no further integer is allocated, since it could not be added.
    if (!env->fault_occurred)
        put(env, st, name, xmlrpc_int_new(env, v));
}
// The counterpart of put for arrays: it takes over the caller's reference and adds v only while no
// fault is set.
void append(xmlrpc_env *env, xmlrpc_value *a, xmlrpc_value *v) {
    if (!v)
        return;
    if (!env->fault_occurred)
        xmlrpc_array_append_item(env, a, v);
    xmlrpc_DECREF(v);
}

// Returns v, or null (releasing v) when a fault occurred while it was built.
xmlrpc_value *done(xmlrpc_env *env, xmlrpc_value *v) {
    // A half-built struct is never handed on: an inner builder gives null, put skips it, and the
    // fault still set in env makes the outer builder end with null too.
    if (env->fault_occurred && v) {
        xmlrpc_DECREF(v);
        return nullptr;
    }
    return v;
}

// The position in inputs is the slot index, the same order in which SetVideoConnections reads its
// list.
xmlrpc_value *video_struct(xmlrpc_env *env, const mixer_connections &c) {
    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (!st)
        return nullptr;
    xmlrpc_value *inputs = xmlrpc_array_new(env);
    // If the array could not be made, the fault is already set: the loop does not run and put
    // ignores the null.
    for (int i = 0; i < MIXER_SLOTS && !env->fault_occurred; i++) {
        xmlrpc_value *item = xmlrpc_struct_new(env);
        if (!item)
            break;
        put(env, item, "title", title_value(env, c.input_title[i]));
        put_int(env, item, "value", c.input_pin[i]);
        put_int(env, item, "mult", c.input_tile[i]);
        append(env, inputs, item);
    }
    put(env, st, "inputs", inputs);
    put_int(env, st, "amend", c.amend);
    put_int(env, st, "pgm", c.pgm_pin);
    put_int(env, st, "prv", c.prv_pin);
    put_int(env, st, "mult", c.mult_pin);
    // These three are constants, not part of the record; SetVideoConnections takes them back but
    // only logs them.
    put_int(env, st, "srcs", MIXER_BUS_SOURCES);
    put_int(env, st, "keys", MIXER_KEYS);
    put_int(env, st, "dsks", MIXER_DSKS);
    return done(env, st);
}

// Reads MIXER_KEYS entries whichever array it is given, so the dsk arrays passed to it must be at
// least that long. Flags 1, 0, 0, 1 give the text 1001.
xmlrpc_value *flags_string(xmlrpc_env *env, const int32_t *flags) {
    char s[MIXER_KEYS + 1];
    for (int j = 0; j < MIXER_KEYS; j++)
        s[j] = char('0' + flags[j]);
    s[MIXER_KEYS] = 0;
    // A stored flag other than 0 or 1 still gives one character.
    return ctl_string_new(env, s, MIXER_KEYS);
}

xmlrpc_value *bus_struct(xmlrpc_env *env, const mixer_bus &b) {
    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (!st)
        return nullptr;
    put(env, st, "key", flags_string(env, b.key));
    put(env, st, "dsk", flags_string(env, b.dsk));
    put_int(env, st, "src", b.src);
    return done(env, st);
}

// titles_amend comes from the connections, not from s, so one tally shows changes in either
// record.
xmlrpc_value *tally_struct(xmlrpc_env *env, const mixer_state &s, int32_t titles_amend) {
    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (!st)
        return nullptr;
    put_int(env, st, "amend", s.amend);
    put(env, st, "pgm", bus_struct(env, s.pgm));
    put(env, st, "prv", bus_struct(env, s.prv));
    put_int(env, st, "bkng", s.bkng);
    put_int(env, st, "mix", s.mix);
    put_int(env, st, "titles_amend", titles_amend);
    put_int(env, st, "srcs", MIXER_BUS_SOURCES);
    put_int(env, st, "keys", MIXER_KEYS);
    put_int(env, st, "dsks", MIXER_DSKS);
    xmlrpc_value *faders = xmlrpc_array_new(env);
    for (int i = 0; i < MIXER_STRIPS && !env->fault_occurred; i++) {
        const mixer_fader &f = s.faders[i];
        append(env, faders,
               xmlrpc_build_value(env, "(iiiii)", f.level, f.mute, f.aux_a, f.aux_b, f.follow));
    }
    put(env, st, "faders", faders);
    put_int(env, st, "auto", s.auto_trans.running);
    put_int(env, st, "auto_dur", s.auto_trans.duration);
    // The running flags sit inside the transition structs, so they are gathered into a plain array
    // that flags_string can read.
    int32_t running[MIXER_DSKS];
    for (int j = 0; j < MIXER_DSKS; j++)
        running[j] = s.dsk_trans[j].running;
    put(env, st, "dsk_trans", flags_string(env, running));
    // The format names four durations one by one, so it must change together with MIXER_DSKS.
    put(env, st, "dsk_durs",
        xmlrpc_build_value(env, "(iiii)", s.dsk_trans[0].duration, s.dsk_trans[1].duration,
                           s.dsk_trans[2].duration, s.dsk_trans[3].duration));
    return done(env, st);
}

xmlrpc_value *tally_of(xmlrpc_env *env, instance *inst) {
    mixer_state s;
    int32_t titles_amend;
    {
        // The state is copied whole under the lock, so a tally cannot mix values from before and
        // after an Act; the reply is built after the unlock.
        locked l(inst);
        s = inst->state;
        titles_amend = inst->connections.amend;
    }
    return tally_struct(env, s, titles_amend);
}

xmlrpc_value *ctl_method_GetVideoConnections(xmlrpc_env *env, xmlrpc_value *, void *server_info,
                                             void *) {
    auto c = copy_connections(static_cast<instance *>(server_info));
    return video_struct(env, *c);
}

// Reads the item array of a setter: its size (-14 after a logged failure),
// then every item up to `max`, each handed to apply(i, item) (failures
// logged, the item skipped).
template <typename Apply>
int read_items(xmlrpc_env *env, xmlrpc_value *array, int max, const char *func, Apply &&apply) {
    int size = xmlrpc_array_size(env, array);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_size: %s (%d)", func, __LINE__,
                      env->fault_string, env->fault_code);
        // The fault is cleared so that the setter still sends a normal reply, with -14 as its
        // value.
        xmlrpc_env_clean(env);
        xmlrpc_env_init(env);
        return -14;
    }
    logger_printf(LOGGER_ERROR, "%s: cnt=%d", func, size);
    // Items beyond max are ignored, and a short list leaves the later entries as they were: three
    // items change entries 0 to 2 only.
    for (int i = 0; i < size && i < max; i++) {
        xmlrpc_value *item = nullptr;
        xmlrpc_array_read_item(env, array, i, &item);
        if (env->fault_occurred) {
            logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_read_item: %s (%d)", func, __LINE__,
                          env->fault_string, env->fault_code);
            // A fault left set would make the next item look failed as well, so env starts afresh
            // for it.
            xmlrpc_env_clean(env);
            xmlrpc_env_init(env);
            continue;
        }
        apply(i, item);
        // Reading the item gave a new reference, which is dropped even when apply failed.
        xmlrpc_DECREF(item);
        if (env->fault_occurred) {
            logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value: %s (%d)", func, __LINE__,
                          env->fault_string, env->fault_code);
            xmlrpc_env_clean(env);
            xmlrpc_env_init(env);
        }
    }
    return 0;
}

// The last argument leaves one byte of the field for the terminator that mixer_copy_text writes.
void store_title(char *dst, const char *title) {
    mixer_copy_text(dst, title, MIXER_TITLE_LEN, MIXER_TITLE_LEN - 1);
}

// Raises the amend of the connections and logs it; the answer.
xmlrpc_value *connections_done(xmlrpc_env *env, instance *inst, const char *func, int r) {
    // The setter has released the mutex by now, hence the atomic add. The counter rises whatever r
    // is, so a rise says that a setter ran, not that each item was stored.
    int32_t amend = __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_ACQ_REL);
    logger_printf(LOGGER_INFO, "%s:%d: instance->connections.amend=%d", func, __LINE__, amend);
    return xmlrpc_build_value(env, "i", r);
}

xmlrpc_value *ctl_method_SetVideoConnections(xmlrpc_env *env, xmlrpc_value *params,
                                             void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    int pgm, prv, mult, srcs, keys, dsks;
    xmlrpc_value *array = nullptr;
    // The A in the format takes a reference on the array, which is dropped once the items are
    // read.
    if (!CTL_DECOMPOSE(env, params, "(iiiiiiA)", &pgm, &prv, &mult, &srcs, &keys, &dsks, &array))
        return nullptr;
    logger_printf(LOGGER_ERROR, "%s: pgm=%d, prv=%d, mult=%d, srcs=%d, keys=%d, dsks=%d", __func__,
                  pgm, prv, mult, srcs, keys, dsks);
    int r;
    {
        // The frame loop and the saver never see a half-written record.
        locked l(inst);
        mixer_connections &c = inst->connections;
        // The result pins are stored before the list is read, so they stay changed even when
        // read_items gives -14.
        c.pgm_pin = pgm;
        c.prv_pin = prv;
        c.mult_pin = mult;
        r = read_items(env, array, MIXER_SLOTS, __func__, [&](int i, xmlrpc_value *item) {
            int pin, tile;
            const char *title = nullptr;
            xmlrpc_decompose_value(env, item, "(isi)", &pin, &title, &tile);
            // A malformed item stores nothing: its slot keeps the old pin, tile and title, and
            // read_items logs and clears the fault.
            if (env->fault_occurred)
                return;
            c.input_pin[i] = pin;
            c.input_tile[i] = tile;
            if (title) {
                store_title(c.input_title[i], title);
                // The decomposed string is an allocated copy that belongs to the caller.
                free(const_cast<char *>(title));
            }
        });
    }
    xmlrpc_DECREF(array);
    return connections_done(env, inst, __func__, r);
}

xmlrpc_value *audio_struct(xmlrpc_env *env, const mixer_connections &c) {
    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (!st)
        return nullptr;
    put_int(env, st, "amend", c.amend);
    // The video part is built from the same copy, so the strips and the slots they refer to belong
    // together.
    put(env, st, "vc", video_struct(env, c));
    xmlrpc_value *list = xmlrpc_array_new(env);
    for (int i = 0; i < MIXER_STRIPS && !env->fault_occurred; i++) {
        const mixer_strip &s = c.strips[i];
        xmlrpc_value *item = xmlrpc_struct_new(env);
        if (!item)
            break;
        put(env, item, "title", title_value(env, s.title));
        put_int(env, item, "l", s.l);
        put_int(env, item, "r", s.r);
        put_int(env, item, "inp", s.inp);
        append(env, list, item);
    }
    put(env, st, "list", list);
    return done(env, st);
}

xmlrpc_value *ctl_method_GetAudioConnections(xmlrpc_env *env, xmlrpc_value *, void *server_info,
                                             void *) {
    auto c = copy_connections(static_cast<instance *>(server_info));
    return audio_struct(env, *c);
}

xmlrpc_value *ctl_method_SetAudioConnections(xmlrpc_env *env, xmlrpc_value *params,
                                             void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    xmlrpc_value *array = nullptr;
    if (!CTL_DECOMPOSE(env, params, "(A)", &array))
        return nullptr;
    int r;
    {
        locked l(inst);
        mixer_connections &c = inst->connections;
        r = read_items(env, array, MIXER_STRIPS, __func__, [&](int i, xmlrpc_value *item) {
            int inp, left, right;
            const char *title = nullptr;
            xmlrpc_decompose_value(env, item, "(isii)", &inp, &title, &left, &right);
            if (env->fault_occurred)
                return;
            mixer_strip &s = c.strips[i];
            // inp counts slots from 1, and 0 means none: mixer_audio_mix reads slot inp - 1.
            // Nothing is checked here; the mix skips a strip whose slot or channels are out of
            // range.
            s.inp = inp;
            s.l = left;
            s.r = right;
            if (title) {
                store_title(s.title, title);
                free(const_cast<char *>(title));
            }
        });
    }
    xmlrpc_DECREF(array);
    return connections_done(env, inst, __func__, r);
}

xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    return tally_of(env, static_cast<instance *>(server_info));
}

xmlrpc_value *ctl_method_GetTitles(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto c = copy_connections(static_cast<instance *>(server_info));
    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (!st)
        return nullptr;
    put_int(env, st, "amend", c->amend);
    xmlrpc_value *titles = xmlrpc_array_new(env);
    xmlrpc_value *inputs = xmlrpc_array_new(env);
    // Both arrays are filled in step, so an index means the same slot in each.
    for (int i = 0; i < MIXER_SLOTS && !env->fault_occurred; i++) {
        append(env, titles, title_value(env, c->input_title[i]));
        append(env, inputs, xmlrpc_int_new(env, c->input_pin[i]));
    }
    put(env, st, "titles", titles);
    put(env, st, "inputs", inputs);
    return done(env, st);
}

bool flag_index(int idx, int n) {
    return idx >= 0 && idx < n;
}

// A stop leaves counter and hold as they are; a start resets both, so a new fade begins at 0 and
// not where the last one broke off. Stopping a DSK fade early does not flip its pgm.dsk flag, so
// the layer returns to how it was before the fade.
void start_or_stop(mixer_transition &t) {
    if (t.running) {
        t.running = 0;
    } else {
        t.running = 1;
        t.hold = 0;
        t.counter = 0;
    }
}

xmlrpc_value *ctl_method_Act(xmlrpc_env *env, xmlrpc_value *params, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    int target, idx, val;
    if (!CTL_DECOMPOSE(env, params, "(iii)", &target, &idx, &val))
        return nullptr;
    logger_printf(LOGGER_ERROR, "%s: target=%d, idx=%d, val=%d", __func__, target, idx, val);
    {
        locked l(inst);
        mixer_act(&inst->state, target, idx, val);
    }
    // tally_of takes the same mutex itself, so the guard's block has to end first. Another request
    // may slip in between, and the tally then shows its effect too.
    return tally_of(env, inst);
}

} // namespace

// Takes no lock: the caller holds the instance mutex when s is the live record.
void mixer_act(mixer_state *s, int target, int idx, int val) {
    switch (target) {
    case 0:
        // An index out of range selects source 0 here, whereas the flag cases below ignore such a
        // request.
        s->pgm.src = flag_index(idx, MIXER_BUS_SOURCES) ? idx : 0;
        break;
    case 1:
        s->prv.src = flag_index(idx, MIXER_BUS_SOURCES) ? idx : 0;
        break;
    case 2:
        if (flag_index(idx, MIXER_KEYS))
            s->pgm.key[idx] ^= 1;
        break;
    case 3:
        if (flag_index(idx, MIXER_KEYS))
            s->prv.key[idx] ^= 1;
        break;
    case 4:
        if (flag_index(idx, MIXER_DSKS))
            s->prv.dsk[idx] ^= 1;
        break;
    case 5:
        if (flag_index(idx, MIXER_DSKS))
            s->pgm.dsk[idx] ^= 1;
        break;
    case 6:
        if (flag_index(idx, MIXER_DSKS))
            start_or_stop(s->dsk_trans[idx]);
        break;
    case 7:
        // A cut: with bkng set the two sources swap, and the preview's keys are then copied to the
        // programme. The preview keeps its own keys, so both sides end up equal. A finished auto
        // transition does the same in mixer_step_transitions.
        if (s->bkng) {
            const int32_t src = s->pgm.src;
            s->pgm.src = s->prv.src;
            s->prv.src = src;
        }
        for (int j = 0; j < MIXER_KEYS; j++)
            s->pgm.key[j] = s->prv.key[j];
        break;
    case 8:
        // A running transition is stopped only when it is not on hold; on hold the request leaves
        // it as it is.
        if (s->auto_trans.running) {
            if (!s->auto_trans.hold)
                s->auto_trans.running = 0;
        } else {
            start_or_stop(s->auto_trans);
        }
        break;
    case 9:
        break;
    case 10:
        s->bkng ^= 1;
        break;
    case 11:
        // The level is in hundredths of a decibel and is stored without limits: mixer_gain turns
        // -600 into -6 dB, a factor of about 0.501, and 0 into 1.
        if (flag_index(idx, MIXER_STRIPS))
            s->faders[idx].level = val;
        break;
    case 12:
        if (flag_index(idx, MIXER_STRIPS)) {
            mixer_fader &f = s->faders[idx];
            switch (val) {
            case 1:
                f.aux_a ^= 1;
                break;
            case 2:
                f.mute ^= 1;
                break;
            case 3:
                f.aux_b ^= 1;
                break;
            case 4:
                f.level = 0;
                break;
            case 5:
                f.follow ^= 1;
                break;
            default:
                break;
            }
        }
        break;
    case 13:
        // Durations outside 5 to 25 are ignored, and index -1 means the auto transition. A new
        // value also applies to a running fade: at counter 20 a change to 10 ends it at the next
        // step, since 21 is not below 10.
        if (val >= 5 && val <= 25) {
            if (idx == -1)
                s->auto_trans.duration = val;
            else if (flag_index(idx, MIXER_DSKS))
                s->dsk_trans[idx].duration = val;
        }
        break;
    default:
        logger_printf(LOGGER_ERROR, "%s: NOT IMPLEMENTED", "ctl_method_Act");
        break;
    }
    // Raised for ignored and unknown requests too, so a higher amend does not prove that a value
    // changed.
    s->amend++;
}

// Reads at most len bytes of src, so src may lack a terminator within them. dst needs room for the
// returned length plus one byte; what lies beyond the terminator keeps its old content.
size_t mixer_copy_text(char *dst, const char *src, size_t len, size_t max) {
    const size_t n = utils_utf8_cut(src, utils_strnlen(src, len), max);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

void mixer_fix_loaded(instance *inst) {
    mixer_state &s = inst->state;
    // Only 0 is replaced. Other values from the file stay even when Act would refuse them, and
    // mixer_fade_pair copes with them.
    if (s.auto_trans.duration == 0)
        s.auto_trans.duration = MIXER_DEFAULT_DURATION;
    for (mixer_transition &t : s.dsk_trans)
        if (t.duration == 0)
            t.duration = MIXER_DEFAULT_DURATION;
    // Titles from the file end within their fields.
    mixer_connections &c = inst->connections;
    for (auto &t : c.input_title)
        t[MIXER_TITLE_LEN - 1] = 0;
    for (auto &st : c.strips)
        st.title[MIXER_TITLE_LEN - 1] = 0;
}

// The pair of nulls marks the end of the table and has to stay last.
const ctl_method mixer_methods[] = {
    {"VorlixMixer.GetVideoConnections", ctl_method_GetVideoConnections},
    {"VorlixMixer.SetVideoConnections", ctl_method_SetVideoConnections},
    {"VorlixMixer.GetAudioConnections", ctl_method_GetAudioConnections},
    {"VorlixMixer.SetAudioConnections", ctl_method_SetAudioConnections},
    {"VorlixMixer.GetLabels", ctl_method_GetLabels},
    {"VorlixMixer.GetTally", ctl_method_GetTally},
    {"VorlixMixer.GetTitles", ctl_method_GetTitles},
    {"VorlixMixer.Act", ctl_method_Act},
    {nullptr, nullptr},
};
