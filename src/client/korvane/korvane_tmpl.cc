// KorvaneLib template methods: templates, layers, fonts and builds.

#include <cstdio>
#include <cstring>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

// release() gives up the wrapper's hold on the response, so from here on the parser is responsible
// for it. No fault check stands between the two steps; the parser receives the environment along
// with the response.
int korvane_lib_list_templates(const char *url, char ***list) {
    env e;
    value resp = call(e, url, "KorvaneLib.LibListTemplates", "()");
    return parse_simple_list_response(__func__, e, resp.release(), list);
}

int korvane_lib_list_template_vars(const char *url, const char *tmpl, char ***list) {
    env e;
    value resp = call(e, url, "KorvaneLib.LibListTemplateVars", "(s)", tmpl);
    return parse_simple_list_response(__func__, e, resp.release(), list);
}

int korvane_lib_tmpl_add(const char *url, const char *tmpl) {
    return plain(__func__, url, "KorvaneLib.LibTemplateAdd", "(s)", tmpl);
}
int korvane_lib_tmpl_del(const char *url, const char *tmpl) {
    return plain(__func__, url, "KorvaneLib.LibTemplateDel", "(s)", tmpl);
}
int korvane_lib_tmpl_rename(const char *url, const char *from, const char *to) {
    return plain(__func__, url, "KorvaneLib.LibTemplateRename", "(ss)", from, to);
}
int korvane_lib_tmpl_replace(const char *url, const char *from, const char *to) {
    return plain(__func__, url, "KorvaneLib.LibTemplateReplace", "(ss)", from, to);
}
int korvane_lib_tmpl_clone(const char *url, const char *from, const char *to) {
    return plain(__func__, url, "KorvaneLib.LibTemplateClone", "(ss)", from, to);
}

// Expects layers to end with a null pointer. Each layer travels as a one-element array holding
// base64 data, the same shape that korvane_lib_tmpl_get_layers unpacks.
int korvane_lib_tmpl_set(const char *url, const char *tmpl, const char *const *layers) {
    env e;
    value array(xmlrpc_array_new(e));
    // A null layers pointer gives an empty array, just as a list with no entries does. The first
    // fault ends the loop.
    for (size_t i = 0; layers && layers[i] && !e.fault(); i++) {
        value one(xmlrpc_build_value(e, "(6)", reinterpret_cast<const unsigned char *>(layers[i]),
                                     strlen(layers[i])));
        // After a failed build there is no value to append. The append takes its own reference, so
        // the wrapper can drop its one at the end of each round.
        if (!e.fault())
            xmlrpc_array_append_item(e, array.get(), one.get());
    }
    // Drops a partly filled array, so the call never goes out with just some of the layers.
    if (e.fault())
        array.reset();
    return plain(__func__, url, "KorvaneLib.LibTemplateSet", "(sA)", tmpl, array.get());
}

// korvane_lib_tmpl_get_layers runs for each item of the reply and appends to *layers. The format
// consumes one text, so the second text argument is null.
int korvane_lib_tmpl_get(const char *url, const char *tmpl, char ***layers) {
    return custom_list_call(__func__, url, "KorvaneLib.LibTemplateGet", layers,
                            korvane_lib_tmpl_get_layers, "(s)", tmpl, nullptr);
}

// Shared by the two font calls, which differ only in the method name. The format "()" consumes no
// arguments, hence the two nulls.
int korvane_lib_tmpl_fonts_x(const char *url, char ***fonts, const char *method) {
    return custom_list_call(__func__, url, method, fonts, korvane_lib_tmpl_fonts_items, "()",
                            nullptr, nullptr);
}

int korvane_lib_tmpl_fonts(const char *url, char ***fonts) {
    return korvane_lib_tmpl_fonts_x(url, fonts, "KorvaneLib.LibTemplateFonts");
}

int korvane_lib_tmpl_fonts2(const char *url, char ***fonts) {
    return korvane_lib_tmpl_fonts_x(url, fonts, "KorvaneLib.LibTemplateFonts2");
}

// Item callback: user is the char *** that the list grows through, and the two unnamed integers
// are not needed.
int korvane_lib_tmpl_get_layers(xmlrpc_env *env, xmlrpc_value *item, void *user, int, int) {
    const unsigned char *data = nullptr;
    size_t len = 0;
    if (!read_one_b64(env, item, &data, &len)) {
        fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", "korvane_lib_tmpl_get_layers",
                env->fault_string, env->fault_code);
        return -14;
    }
    // Base64 data carries a length and no terminator, so one byte is added: 5 bytes of data take
    // 6, with the zero at index 5. A zero byte inside the data would end the text early for
    // strlen, which korvane_lib_tmpl_set uses to measure layers.
    char *layer = static_cast<char *>(malloc(len + 1));
    if (layer) {
        memcpy(layer, data, len);
        layer[len] = '\0';
    }
    // The decoded bytes belong to this function and are freed whether or not the copy could be
    // made.
    free(const_cast<unsigned char *>(data));
    // A failed allocation takes the same path as a failed append, so both end with a negative
    // return and a fault set in env.
    int n = layer ? list_append(static_cast<char ***>(user), layer) : -12;
    if (n < 0)
        xmlrpc_faultf(env, "out of memory");
    return n;
}

int korvane_lib_tmpl_fonts_items(xmlrpc_env *env, xmlrpc_value *item, void *user, int, int) {
    char family[KORVANE_TEXT_SIZE], style[KORVANE_TEXT_SIZE];
    decoder d(env, item);
    if (!d.str("family", family, sizeof(family)).str("style", style, sizeof(style)).ok()) {
        fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)",
                "korvane_lib_tmpl_fonts_items", env->fault_string, env->fault_code);
        return -14;
    }
    // The two buffers are read only after this commit; keep that order.
    d.commit();
    // The tab and the terminator need 2 bytes and the other 8 are spare. "Arial" and "Bold" give 5
    // + 4 + 10 = 19 bytes, of which 11 are used.
    size_t size = strlen(family) + strlen(style) + 10;
    char *font = static_cast<char *>(calloc(1, size));
    if (font)
        snprintf(font, size, "%s\t%s", family, style);
    int n = font ? list_append(static_cast<char ***>(user), font) : -12;
    if (n < 0)
        xmlrpc_faultf(env, "out of memory");
    return n;
}

// Here the layers come with a count, while korvane_lib_tmpl_set looks for a terminating null. When
// not null, out must have room for KORVANE_TEXT_SIZE bytes.
int korvane_lib_build_template(const char *url, char *out, const char *tmpl, int a, int b,
                               int layer_count, const char *const *layers, int var_count,
                               const char *const *keys, const char *const *values,
                               const char *text) {
    static const char fn[] = "korvane_lib_build_template";
    static const char method[] = "KorvaneLib.LibTemplateBuild";
    env e;
    value vars = build_string_struct(e, var_count, keys, values);
    value array = build_string_array(e, layer_count, layers);
    value resp;
    if (!e.fault())
        resp = call(e, url, method, "(ssiiAS)", tmpl, text_or_empty(text), a, b, array.get(),
                    vars.get());
    // One check covers both builders and the call, since the call is skipped once a builder has
    // faulted.
    if (e.fault()) {
        fprintf(stderr, "%s:%d: xmlrpc_client_call(%s, %s) failed: %s (%d)\n", fn, __LINE__,
                text_or_empty(url), method, e.get()->fault_string, e.get()->fault_code);
        return -14;
    }
    int32_t result = 0;
    if (!decoder(e, resp.get()).i4("result", &result).ok()) {
        fprintf(stderr, "%s:%d: xmlrpc_decompose_value failed: %s (%d)\n", fn, __LINE__,
                e.get()->fault_string, e.get()->fault_code);
        return -14;
    }
    // A negative result is read as a negated errno value: -2 is logged with the text of
    // strerror(2) and returned unchanged.
    if (result < 0) {
        fprintf(stderr, "%s:%d: KorvaneLib.LibTemplateBuild return %d (%s)\n", fn, __LINE__, result,
                strerror(-result));
        return result;
    }
    // The value is optional: it is decoded separately, after result has been accepted, and a reply
    // without it still returns result. Going through v leaves out untouched in that case.
    char v[KORVANE_TEXT_SIZE];
    decoder d(e, resp.get());
    if (out && d.str("value", v, sizeof(v)).ok()) {
        d.commit();
        text_copy(out, v, KORVANE_TEXT_SIZE);
    }
    return result;
}
