// "PPB_Var(Deprecated);0.3": scriptable objects (resources whose interface
// is this table, holding a class table and its object data), the var dump
// of the log, and the class of the host window object.
#include <cstdio>
#include <cstring>
#include <string>

#include "flash/main/app.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_var.h"

namespace {

struct object_var {
    int32_t id;
    const PPP_Class_Deprecated *object_class;
    void *object_data;
};

extern const PPB_Var_Deprecated g_interface;

PP_Var make_undefined() {
    return PP_Var{};
}

PP_Var make_int(int32_t v) {
    PP_Var r{};
    r.type = PP_VARTYPE_INT32;
    r.value.as_int = v;
    return r;
}

void object_destroy(void *priv) {
    auto *o = static_cast<object_var *>(priv);
    FLASH_LOG(20, "{%d}", o->id);
    if (o->object_class && o->object_class->Deallocate && o->object_data)
        o->object_class->Deallocate(o->object_data);
}

bool IsInstanceOf(PP_Var var, const PPP_Class_Deprecated *object_class, void **object_data) {
    if (object_class)
        FLASH_LOG(10, "object_class=%p", static_cast<const void *>(object_class));
    if (var.type != PP_VARTYPE_OBJECT) {
        FLASH_LOG(0, "var.type=%d", int(var.type));
        return false;
    }
    const int32_t id = int32_t(var.value.as_id);
    auto *o = static_cast<object_var *>(res_private_of(id, &g_interface));
    if (!o) {
        FLASH_LOG(0, "res_interface(var.value.as_id)=%p, &PPB_Var_Deprecated_instance=%p",
                  res_interface(id), static_cast<const void *>(&g_interface));
        return false;
    }
    if (object_class && object_class != o->object_class) {
        FLASH_LOG(0, "object_class=%p, dst->object_class=%p, dst=%p",
                  static_cast<const void *>(object_class), static_cast<const void *>(o->object_class),
                  static_cast<void *>(o));
        return false;
    }
    if (object_data)
        *object_data = o->object_data;
    return true;
}

// The object record behind an object var, or null.
const object_var *object_of(PP_Var var) {
    if (!IsInstanceOf(var, nullptr, nullptr))
        return nullptr;
    return static_cast<object_var *>(res_private_of(int32_t(var.value.as_id), &g_interface));
}

PP_Var VarFromUtf8(PP_Module /*module*/, const char *data, uint32_t len) {
    return PPB_Var_VarFromUtf8(data, len);
}

bool HasProperty(PP_Var object, PP_Var name, PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->HasProperty) {
        FLASH_LOG(0, "HERE");
        return false;
    }
    return o->object_class->HasProperty(o->object_data, name, exception);
}

bool HasMethod(PP_Var object, PP_Var name, PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->HasMethod) {
        FLASH_LOG(0, "HERE");
        return false;
    }
    return o->object_class->HasMethod(o->object_data, name, exception);
}

PP_Var GetProperty(PP_Var object, PP_Var name, PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->GetProperty) {
        PPB_Var_Dump("PPB_Var_Deprecated.GetProperty::object", object);
        PPB_Var_Dump("PPB_Var_Deprecated.GetProperty::name", name);
        FLASH_LOG(0, "object.type=%d, PP_VARTYPE_OBJECT=%d", int(object.type), int(PP_VARTYPE_OBJECT));
        return make_undefined();
    }
    return o->object_class->GetProperty(o->object_data, name, exception);
}

void GetAllPropertyNames(PP_Var object, uint32_t *property_count, PP_Var **properties,
                         PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->GetAllPropertyNames) {
        FLASH_LOG(0, "HERE");
        return;
    }
    o->object_class->GetAllPropertyNames(o->object_data, property_count, properties, exception);
}

void SetProperty(PP_Var object, PP_Var name, PP_Var value, PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->SetProperty) {
        FLASH_LOG(0, "HERE");
        return;
    }
    PPB_Var_Dump("name", name);
    PPB_Var_Dump("value", value);
    o->object_class->SetProperty(o->object_data, name, value, exception);
}

void RemoveProperty(PP_Var object, PP_Var name, PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->RemoveProperty) {
        FLASH_LOG(0, "HERE");
        return;
    }
    o->object_class->RemoveProperty(o->object_data, name, exception);
}

PP_Var Call(PP_Var object, PP_Var method_name, uint32_t argc, PP_Var *argv, PP_Var *exception) {
    const object_var *o = object_of(object);
    if (!o || !o->object_class || !o->object_class->Call) {
        FLASH_LOG(0, "var is not a PPB_Var_Deprecated_instance");
        PPB_Var_Dump("var", object);
        return make_undefined();
    }
    return o->object_class->Call(o->object_data, method_name, argc, argv, exception);
}

PP_Var Construct(PP_Var, uint32_t, PP_Var *, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return make_int(0);
}

PP_Var CreateObject(PP_Instance /*instance*/, const PPP_Class_Deprecated *object_class,
                    void *object_data) {
    const int32_t id = res_create(sizeof(object_var), &g_interface, object_destroy);
    auto *o = static_cast<object_var *>(res_private(id));
    o->id = id;
    o->object_class = object_class;
    o->object_data = object_data;
    PP_Var v{};
    v.type = PP_VARTYPE_OBJECT;
    v.value.as_id = id;
    FLASH_LOG(0, "object_class=%p, object_data=%p, var.value.as_id=%d",
              static_cast<const void *>(object_class), object_data, id);
    return v;
}

PP_Var CreateObjectWithModuleDeprecated(PP_Module, const PPP_Class_Deprecated *, void *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return make_int(0);
}

const PPB_Var_Deprecated g_interface = {
    PPB_Var_AddRef, PPB_Var_Release, VarFromUtf8,  PPB_Var_VarToUtf8, HasProperty,
    HasMethod,      GetProperty,     GetAllPropertyNames, SetProperty, RemoveProperty,
    Call,           Construct,       IsInstanceOf, CreateObject,      CreateObjectWithModuleDeprecated};

// The host window object.

bool app_HasProperty(void *, PP_Var, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return false;
}

bool app_HasMethod(void *, PP_Var, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return false;
}

PP_Var app_GetProperty(void *data, PP_Var name, PP_Var * /*exception*/) {
    uint32_t len = 0;
    const char *text = name.type == PP_VARTYPE_STRING ? PPB_Var_VarToUtf8(name, &len) : nullptr;
    if (!text) {
        FLASH_LOG(10, "object=%p", data);
        PPB_Var_Dump("name", name);
        PP_Var n{};
        n.type = PP_VARTYPE_NULL;
        return n;
    }
    FLASH_LOG(10, "name=[%s]", text);
    const std::string key(text, len);
    auto *app = static_cast<struct app *>(data);
    if (app && (key == "top" || key == "location" || key == "href")) {
        PPB_Var_AddRef(app->window_instance_object);
        return app->window_instance_object;
    }
    static const char root[] = "/ROOT/";
    return PPB_Var_VarFromUtf8(root, sizeof root - 1);
}

void app_GetAllPropertyNames(void *, uint32_t *, PP_Var **, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

void app_SetProperty(void *, PP_Var, PP_Var, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

void app_RemoveProperty(void *, PP_Var, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

PP_Var app_Call(void * /*data*/, PP_Var method_name, uint32_t argc, PP_Var *argv,
                PP_Var * /*exception*/) {
    uint32_t len = 0;
    const char *m = method_name.type == PP_VARTYPE_STRING ? PPB_Var_VarToUtf8(method_name, &len)
                                                          : nullptr;
    PP_Var ret{};
    if (m && std::string(m, len) == "__flash__request") {
        for (uint32_t i = 1; i < argc && argv; ++i) {
            FLASH_LOG(10, "i=%d", int(i));
            PPB_Var_Dump("argv", argv[i]);
        }
        // A first argument that is not a string gives an empty name.
        const char *name = argc && argv && argv[0].type == PP_VARTYPE_STRING
                               ? PPB_Var_VarToUtf8(argv[0], nullptr)
                               : nullptr;
        char text[FLASH_TEXT_MAX];
        snprintf(text, sizeof text,
                 "<invoke name=\"%s\" returntype=\"javascript\"><arguments></arguments></invoke>",
                 name ? name : "");
        ret = PPB_Var_VarFromUtf8(text, uint32_t(strlen(text)));
    } else {
        FLASH_LOG(10, "argc=%d", int(argc));
        PPB_Var_Dump("app_class.Call: method_name", method_name);
        for (uint32_t i = 0; i < argc && argv; ++i) {
            FLASH_LOG(10, "i=%d", int(i));
            PPB_Var_Dump("app_class.Call: argv", argv[i]);
        }
    }
    PPB_Var_Dump("app_class.call.ret", ret);
    return ret;
}

PP_Var app_Construct(void *, uint32_t, PP_Var *, PP_Var *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return make_undefined();
}

void app_Deallocate(void *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

const char *type_name(PP_VarType t) {
    static const char *const names[] = {
        "PP_VARTYPE_UNDEFINED", "PP_VARTYPE_NULL",         "PP_VARTYPE_BOOL",
        "PP_VARTYPE_INT32",     "PP_VARTYPE_DOUBLE",       "PP_VARTYPE_STRING",
        "PP_VARTYPE_OBJECT",    "PP_VARTYPE_ARRAY",        "PP_VARTYPE_DICTIONARY",
        "PP_VARTYPE_ARRAY_BUFFER", "PP_VARTYPE_RESOURCE"};
    return names[t];
}

} // namespace

const PPP_Class_Deprecated app_class = {app_HasProperty,   app_HasMethod,      app_GetProperty,
                                        app_GetAllPropertyNames, app_SetProperty, app_RemoveProperty,
                                        app_Call,          app_Construct,      app_Deallocate};

void PPB_Var_Dump(const char *label, PP_Var var) {
    const int t = int(var.type);
    if (t < 0 || t > PP_VARTYPE_RESOURCE) {
        FLASH_LOG(10, "%s.type=%d (UNHANDLED)", label, t);
        return;
    }
    FLASH_LOG(10, "%s.type=%s", label, type_name(var.type));
    switch (var.type) {
    case PP_VARTYPE_BOOL:
        FLASH_LOG(10, "%s.value.as_bool=%d", label, int(var.value.as_bool));
        break;
    case PP_VARTYPE_INT32:
        FLASH_LOG(10, "%s.value.as_int=%d", label, var.value.as_int);
        break;
    case PP_VARTYPE_DOUBLE:
        FLASH_LOG(10, "%s.value.as_double=%lf", label, var.value.as_double);
        break;
    case PP_VARTYPE_STRING: {
        const char *s = PPB_Var_VarToUtf8(var, nullptr);
        FLASH_LOG(10, "%s=%s", label, s ? s : "");
        break;
    }
    case PP_VARTYPE_OBJECT:
        FLASH_LOG(10, "%s.value.as_id=%d", label, int32_t(var.value.as_id));
        break;
    default:
        break;
    }
}

const void *ppb_var_deprecated_0_3_interface(void) {
    return &g_interface;
}
