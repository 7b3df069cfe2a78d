// VorlixColor: defaults, XML-RPC methods and the frame chain.
#include <cstring>
#include <vector>

#include "color.h"
#include "common/frame_pass/frame_pass.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"

namespace {

using instance = color_instance;

// Lets the frame thread read a pin without taking the mutex; SetPin stores the pins atomically to
// match.
int32_t load(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Parameter names of each function's group, with their places in the record.
struct param_name {
    const char *name;
    size_t offset; // in color_func
};
// The member's own name becomes the parameter name, so the XML-RPC spelling and the offset cannot
// drift apart. Renaming a member in the LUT headers therefore changes the control interface.
#define BAL(m) {#m, offsetof(color_func, balance) + offsetof(lut_balance_params, m)}
#define LVL(m) {#m, offsetof(color_func, contrast) + offsetof(lut_contrast_params, m)}
#define HSB(m) {#m, offsetof(color_func, hsb) + offsetof(lut_hsb_params, m)}
const param_name params_contrast[] = {LVL(contrast), LVL(brightness), LVL(saturation),
                                      LVL(gamma),    LVL(gamma_r),    LVL(gamma_g),
                                      LVL(gamma_b),  LVL(gamma_weight)};
const param_name params_balance[] = {BAL(pl), BAL(rs), BAL(gs), BAL(bs), BAL(rm),
                                     BAL(gm), BAL(bm), BAL(rh), BAL(gh), BAL(bh)};
const param_name params_hsb[] = {HSB(h), HSB(s), HSB(b)};
#undef BAL
#undef LVL
#undef HSB

struct param_group {
    const param_name *names;
    int count;
};
// Indexed by function number, not by the order of the groups in color_func. Function 3 has no
// entry, so callers must deal with it before indexing.
const param_group param_groups[3] = {
    {params_contrast, 8},
    {params_balance, 10},
    {params_hsb, 3},
};

// Relies on each parameter being a 4-byte integer, which fits the group sizes: 8, 10 and 3 names
// for 32, 40 and 12 bytes.
int32_t *param_at(color_func *f, const param_name &p) {
    return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(f) + p.offset);
}

// {"name": value, ...} of one function's group.
xmlrpc_value *params_value(xmlrpc_env *env, int func, const color_func &f) {
    // The caller owns the returned struct. After a fault it may be incomplete, so the caller has
    // to check env before using it.
    xmlrpc_value *s = xmlrpc_struct_new(env);
    if (func == 3) {
        xmlrpc_value *v = xmlrpc_string_new(env, "bar");
        if (v) {
            xmlrpc_struct_set_value(env, s, "foo", v);
            xmlrpc_DECREF(v);
        }
        return s;
    }
    const param_group &g = param_groups[func];
    // param_at needs a writable record, so the values are read from a local copy.
    color_func copy = f;
    for (int i = 0; i < g.count && !env->fault_occurred; i++) {
        xmlrpc_value *v = xmlrpc_int_new(env, *param_at(&copy, g.names[i]));
        if (v) {
            xmlrpc_struct_set_value(env, s, g.names[i].name, v);
            // The struct holds its own reference to the value, so the one from its creation is
            // dropped here.
            xmlrpc_DECREF(v);
        }
    }
    return s;
}

xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    // One consistent copy: the setters write under the mutex.
    pthread_mutex_lock(&inst->base.lock);
    // Copying the whole record keeps the lock short: the reply is built from the copy after the
    // unlock, so slow XML-RPC work never holds up the frame thread.
    const color_connections c = inst->connections;
    pthread_mutex_unlock(&inst->base.lock);
    xmlrpc_value *funcs = xmlrpc_array_new(env);
    for (int i = 0; i < COLOR_FUNCS && !env->fault_occurred; i++) {
        xmlrpc_value *params = params_value(env, i, c.funcs[i]);
        // params may exist even though a fault is set, for example when a later value failed, so
        // it is released before leaving the loop.
        if (env->fault_occurred) {
            if (params)
                xmlrpc_DECREF(params);
            break;
        }
        xmlrpc_value *f = xmlrpc_build_value(env, "{s:i,s:S}", "en", c.funcs[i].en, "params", params);
        xmlrpc_DECREF(params);
        if (f) {
            xmlrpc_array_append_item(env, funcs, f);
            xmlrpc_DECREF(f);
        }
    }
    xmlrpc_value *r = nullptr;
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:i,s:i,s:i,s:A}", "amend", c.amend, "inp", c.inp, "out",
                               c.out, "funcs", funcs);
    // The reply keeps its own reference to the array. This release also covers the fault path,
    // where no reply was built.
    if (funcs)
        xmlrpc_DECREF(funcs);
    return r;
}

// A first argument of 0 selects the source pin, and any other value the output pin. The store is
// atomic because color_frame reads both pins before it takes the mutex.
xmlrpc_value *ctl_method_SetPin(xmlrpc_env *env, xmlrpc_value *params, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    int which = 0, pin = 0;
    if (!ctl_decompose(env, params, "ctl_method_SetPin", 17, "(ii)", &which, &pin))
        return nullptr;
    pthread_mutex_lock(&inst->base.lock);
    __atomic_store_n(which == 0 ? &inst->connections.inp : &inst->connections.out, pin,
                     __ATOMIC_RELAXED);
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", 0);
}

// Only the flag and amend change here, not the function's counter. Switching a function off and on
// again therefore reuses its tables unless a parameter was set in between.
xmlrpc_value *ctl_method_FuncEn(xmlrpc_env *env, xmlrpc_value *params, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    int func = 0, en = 0;
    if (!ctl_decompose(env, params, "ctl_method_FuncEn", 17, "(ii)", &func, &en))
        return nullptr;
    // The record holds four functions: another index writes nothing.
    if (func < 0 || func >= COLOR_FUNCS) {
        logger_printf(LOGGER_ERROR, "%s: no function %d", "ctl_method_FuncEn", func);
        xmlrpc_env_set_fault_formatted(env, XMLRPC_INDEX_ERROR, "no function %d (0 .. 3)", func);
        return nullptr;
    }
    pthread_mutex_lock(&inst->base.lock);
    inst->connections.funcs[func].en = en;
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", 0);
}

// Sets one parameter by name in functions 0 to 2. Raising the counter is what makes color_frame
// rebuild the tables; counter and value change under one lock, so a snapshot cannot pair a new
// counter with an old value.
xmlrpc_value *ctl_method_FuncParam(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                   void *) {
    auto *inst = static_cast<instance *>(server_info);
    int func = 0, value = 0;
    ctl_str name;
    if (!ctl_decompose(env, params, "ctl_method_FuncParam", 18, "(iis)", &func, &value,
                       name.out()))
        return nullptr;
    pthread_mutex_lock(&inst->base.lock);
    if (func >= 0 && func < 3) {
        color_func &f = inst->connections.funcs[func];
        f.counter++;
        const param_group &g = param_groups[func];
        // A name that is not in the group leaves i at g.count, and then no value is written.
        int i = 0;
        while (i < g.count && strcmp(g.names[i].name, name.get()) != 0)
            i++;
        if (i < g.count)
            *param_at(&f, g.names[i]) = value;
        else
            logger_printf(LOGGER_ERROR, "%s: unknow parameter [%s]", "ctl_method_FuncParam",
                          name.get());
    }
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", 0);
}

const ctl_method color_methods[] = {
    {"VorlixColor.GetLabels", ctl_method_GetLabels},
    {"VorlixColor.GetTally", ctl_method_GetTally},
    {"VorlixColor.SetPin", ctl_method_SetPin},
    {"VorlixColor.FuncEn", ctl_method_FuncEn},
    {"VorlixColor.FuncParam", ctl_method_FuncParam},
    {nullptr, nullptr},
};

// A built value of -1 differs from a counter that starts at 0, so a function's first enabled frame
// builds its tables even if no parameter was ever set.
int color_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    color_defaults(&inst->connections);
    inst->black = -1;
    for (color_func_state &f : inst->funcs)
        f.built = -1;
    return 0;
}

int color_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    // The LUT kernel and the 16-bit conversions read 8 bytes per pixel.
    if (inst->base.segment->pixel_format != MATRIX_PIXEL_FORMAT_YUVA) {
        logger_printf(LOGGER_ERROR, "%s: the matrix is bgra; colour correction needs a yuva matrix",
                      "main");
        inst->black = -1;
        return -1;
    }
    if (frame_pass_setup(&inst->base, &inst->stream, &inst->black) < 0)
        return -1;
    for (int i = 0; i < COLOR_FUNCS; i++) {
        inst->funcs[i].built = -1;
        // Function 2 alone gets a true last argument. A failed context is logged and the loop goes
        // on to the next function.
        if (cuda_pix_lut_ctx_create(&inst->funcs[i].lut, i == 2) < 0)
            logger_printf(LOGGER_ERROR, "%s: no LUT context for function %d", "main", i);
    }
    return 0;
}

// Works from the snapshot in f rather than the shared record, so the mutex need not be held during
// the build. Function 3 has no parameters and gets identity tables.
void build_tables(color_func_state &f, int i) {
    switch (i) {
    case 0:
        lut_build_contrast(f.lut, &f.contrast);
        break;
    case 1:
        lut_build_balance(f.lut, &f.balance);
        break;
    case 2:
        lut_build_hsb(f.lut, &f.hsb);
        break;
    default:
        lut_build_identity(f.lut);
    }
}

// Frames taken for one tick, released together when it ends.
struct tick_frames {
    matrix_segment *seg;
    std::vector<vorlix_matrix_frame_ref> held;
    // A tick takes at most six frames, one per function plus two extra for function 1, so the
    // reserved vector never has to grow.
    explicit tick_frames(matrix_segment *s) : seg(s) { held.reserve(12); }
    // A pool frame held until the tick ends; -1 when the pool has none.
    int take() {
        const int f = vorlix_matrix_frame_pool(seg);
        if (f < 0)
            return -1;
        held.emplace_back(seg, f);
        return f;
    }
};

void pool_short(instance *inst) {
    frame_pass_pool_short(&inst->pool_failing);
}

// Runs one tick: snapshot the settings, rebuild stale tables, pass the picture through the enabled
// functions in index order, then publish. A shortage of frames ends the tick without publishing,
// and the destructors of src and frames give back what was taken.
int color_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    element_base *b = &inst->base;
    matrix_segment *seg = b->segment;
    const int32_t inp = load(&inst->connections.inp);
    const int32_t out = load(&inst->connections.out);
    vorlix_matrix_frame_ref src(seg, frame_pass_source(b, inp, inst->black));

    // Counter and parameters are copied together under the lock, so the tables built below match
    // the counter stored in built. The build itself runs unlocked and does not block the XML-RPC
    // methods.
    pthread_mutex_lock(&b->lock);
    for (int i = 0; i < COLOR_FUNCS; i++) {
        const color_func &c = inst->connections.funcs[i];
        color_func_state &f = inst->funcs[i];
        f.seen = c.counter;
        f.en = c.en;
        f.balance = c.balance;
        f.contrast = c.contrast;
        f.hsb = c.hsb;
    }
    pthread_mutex_unlock(&b->lock);

    for (int i = 0; i < COLOR_FUNCS; i++) {
        color_func_state &f = inst->funcs[i];
        // A disabled function keeps its stale mark. If its counter goes from 5 to 8 while it is
        // off, the first frame after enabling builds once, from the latest values, and sets built
        // to 8.
        if (f.en && f.seen != f.built) {
            f.built = f.seen;
            build_tables(f, i);
        }
    }
    if (!src) { // neither a source nor the black frame
        pool_short(inst);
        return 0;
    }

    const int w = seg->width, h = seg->height;
    tick_frames frames(seg);
    // The frame holding the latest result; -1 until a function has run.
    int cur = -1;
    for (int i = 0; i < COLOR_FUNCS; i++) {
        color_func_state &f = inst->funcs[i];
        if (!f.en)
            continue;
        // The first enabled function reads the source and later ones read the previous result.
        // With 0 and 2 enabled the path is source, frame A, frame B, and B is published; the
        // source itself is never written.
        const int in = cur >= 0 ? cur : src.index();
        const int o = frames.take();
        if (o < 0) {
            pool_short(inst);
            return 0;
        }
        const int in_ls = seg->frames[in].stride, o_ls = seg->frames[o].stride;
        // Function 1 applies its tables to BGRA, so the picture is converted into t1, corrected
        // into t2 and converted back into o. The other functions work on the yuva picture
        // directly.
        if (i == 1) {
            const int t1 = frames.take(), t2 = t1 >= 0 ? frames.take() : -1;
            if (t2 < 0) {
                pool_short(inst);
                return 0;
            }
            const int t1_ls = seg->frames[t1].stride, t2_ls = seg->frames[t2].stride;
            cuda_pix_conv_yuva_to_BGRA(w, h, b->frames[in], in_ls, b->frames[t1], t1_ls,
                                       inst->stream);
            cuda_pix_lut_apply(f.lut, w, h, b->frames[t1], t1_ls, b->frames[t2], t2_ls,
                               inst->stream);
            cuda_pix_conv_BGRA_to_yuva(w, h, b->frames[t2], t2_ls, b->frames[o], o_ls,
                                       inst->stream);
        } else {
            cuda_pix_lut_apply(f.lut, w, h, b->frames[in], in_ls, b->frames[o], o_ls,
                               inst->stream);
        }
        cur = o;
    }
    // With no function enabled the source still goes out as a copy in a pool frame.
    if (cur < 0) {
        cur = frames.take();
        if (cur < 0) {
            pool_short(inst);
            return 0;
        }
        // Picture, audio and metadata in one go.
        frame_pass_copy(b, cur, src.index(), inst->stream);
    } else {
        // The LUT steps write only the picture, so audio and metadata are taken from the source,
        // whichever frame came last in the chain.
        const matrix_frame &s = seg->frames[src.index()];
        matrix_frame &d = seg->frames[cur];
        memcpy(d.audio, s.audio, sizeof d.audio);
        memcpy(d.meta, s.meta, sizeof d.meta);
    }
    // Reached only when the tick got every frame it needed, which ends the shortage episode and
    // lets the next one be logged.
    frame_pass_pool_ok(&inst->pool_failing);
    frame_pass_publish(b, out, cur, inst->stream);
    return 0;
}

// The LUT contexts go before the stream their work was issued on.
void color_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    for (color_func_state &f : inst->funcs)
        if (f.lut)
            cuda_pix_lut_ctx_destroy(&f.lut);
    frame_pass_teardown(&inst->base, &inst->stream, &inst->black);
}

} // namespace

// A record that carries the magic keeps its stored values. Otherwise only the group that the
// function uses is filled, and en is cleared for function 3 alone.
void color_defaults(color_connections *c) {
    for (int i = 0; i < COLOR_FUNCS; i++) {
        color_func &f = c->funcs[i];
        if (f.magic == COLOR_MAGIC)
            continue;
        f.magic = COLOR_MAGIC;
        if (i == 0)
            f.contrast = lut_contrast_defaults;
        else if (i == 1)
            f.balance = lut_balance_defaults;
        else if (i == 2)
            f.hsb = lut_hsb_defaults;
        else
            f.en = 0;
    }
}

// The initialisers are positional, so their order must follow the members of element_desc.
const element_desc color_element = {
    "VorlixColor",
    "VorlixColor 1.0",
    39401,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX | ELEMENT_EXACT_CONNECTIONS,
    sizeof(instance),
    nullptr,
    nullptr,
    color_methods,
    ELEMENT_RECORD_OFFSET(instance, connections),
    ELEMENT_RECORD_OFFSET(instance, state),
    nullptr,
    nullptr,
    color_early_setup,
    color_setup,
    color_frame,
    nullptr,
    color_teardown,
    nullptr,
};
