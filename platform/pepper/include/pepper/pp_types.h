// Basic types shared by every plug-in interface: ids, vars, results,
// completion callbacks, geometry and the lookup functions. The layouts are
// a binary contract with the plug-in library, so each size is checked.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The three id types are the same int32_t, so the compiler accepts an instance where a resource is
// wanted; argument order has to be checked by eye.
typedef int32_t PP_Resource;
typedef int32_t PP_Instance;
typedef int32_t PP_Module;
// Likewise all plain doubles: mixing wall-clock time with ticks compiles without a warning.
typedef double PP_Time;
typedef double PP_TimeTicks;
typedef double PP_TimeDelta;

// Four bytes wide, unlike the one-byte C++ bool that some function tables use; the two can't be
// swapped in a signature without changing the binary contract.
typedef enum { PP_FALSE = 0, PP_TRUE = 1 } PP_Bool;

// Result codes handed back by members and passed to completion callbacks.
enum {
    PP_OK = 0,
    // Negative but not a failure: the operation goes on and its callback reports the outcome, so a
    // bare "< 0" test would misread it.
    PP_OK_COMPLETIONPENDING = -1,
    PP_ERROR_FAILED = -2,
    PP_ERROR_ABORTED = -3,
    PP_ERROR_BADARGUMENT = -4,
    PP_ERROR_BADRESOURCE = -5,
    PP_ERROR_NOINTERFACE = -6,
    PP_ERROR_NOACCESS = -7,
    PP_ERROR_NOMEMORY = -8,
    PP_ERROR_NOSPACE = -9,
    PP_ERROR_NOQUOTA = -10,
    PP_ERROR_INPROGRESS = -11,
    PP_ERROR_NOTSUPPORTED = -12,
    PP_ERROR_BLOCKS_MAIN_THREAD = -13,
    PP_ERROR_MALFORMED_INPUT = -14,
    PP_ERROR_RESOURCE_FAILED = -15,
    PP_ERROR_FILENOTFOUND = -20,
    PP_ERROR_FILEEXISTS = -21,
    PP_ERROR_FILETOOBIG = -22,
    PP_ERROR_FILECHANGED = -23,
    PP_ERROR_NOTAFILE = -24,
    PP_ERROR_TIMEDOUT = -30,
    PP_ERROR_USERCANCEL = -40,
    PP_ERROR_NO_USER_GESTURE = -41,
    PP_ERROR_CONTEXT_LOST = -50,
    PP_ERROR_NO_MESSAGE_LOOP = -51,
    PP_ERROR_WRONG_THREAD = -52,
    PP_ERROR_WOULD_BLOCK_THREAD = -53,
    PP_ERROR_CONNECTION_CLOSED = -100,
    PP_ERROR_CONNECTION_RESET = -101,
    PP_ERROR_CONNECTION_REFUSED = -102,
    PP_ERROR_CONNECTION_ABORTED = -103,
    PP_ERROR_CONNECTION_FAILED = -104,
    PP_ERROR_CONNECTION_TIMEDOUT = -105,
    PP_ERROR_ADDRESS_INVALID = -106,
    PP_ERROR_ADDRESS_UNREACHABLE = -107,
    PP_ERROR_ADDRESS_IN_USE = -108,
    PP_ERROR_MESSAGE_TOO_BIG = -109,
    PP_ERROR_NAME_NOT_RESOLVED = -110,
};

typedef enum {
    PP_VARTYPE_UNDEFINED = 0,
    PP_VARTYPE_NULL = 1,
    PP_VARTYPE_BOOL = 2,
    PP_VARTYPE_INT32 = 3,
    PP_VARTYPE_DOUBLE = 4,
    PP_VARTYPE_STRING = 5,
    PP_VARTYPE_OBJECT = 6,
    PP_VARTYPE_ARRAY = 7,
    PP_VARTYPE_DICTIONARY = 8,
    PP_VARTYPE_ARRAY_BUFFER = 9,
    PP_VARTYPE_RESOURCE = 10,
} PP_VarType;

// Which member is valid depends on the type stored beside it in PP_Var. Strings, objects and other
// counted values are held by as_id, not by pointer.
union PP_VarValue {
    PP_Bool as_bool;
    int32_t as_int;
    double as_double;
    int64_t as_id;
};

// The explicit padding fills bytes 4 to 7, which puts value at offset 8 and makes 16 bytes in
// total.
struct PP_Var {
    PP_VarType type;
    int32_t padding;
    union PP_VarValue value;
};

typedef void (*PP_CompletionCallback_Func)(void *user_data, int32_t result);

// With the optional flag a call may finish at once and return its result directly, in which case
// the callback isn't run.
enum { PP_COMPLETIONCALLBACK_FLAG_NONE = 0, PP_COMPLETIONCALLBACK_FLAG_OPTIONAL = 1 };

// Two 8-byte pointers and 4 bytes of flags are rounded up to 24. It is passed by value, but
// user_data must stay valid until func has run.
struct PP_CompletionCallback {
    PP_CompletionCallback_Func func;
    void *user_data;
    int32_t flags;
};

struct PP_Point { int32_t x, y; };
struct PP_FloatPoint { float x, y; };
struct PP_Size { int32_t width, height; };
// A corner plus an extent, not two corners: x = 10 with width = 30 ends at 40.
struct PP_Rect { struct PP_Point point; struct PP_Size size; };

// The browser's interface lookup handed to the plug-in, and the plug-in's
// own entry points.
typedef const void *(*PPB_GetInterface)(const char *interface_name);
// The plug-in gets the browser's lookup here. Each name includes a version, and the untyped
// pointer that comes back must be cast to the table of that same version.
typedef int32_t (*PPP_InitializeModule_Func)(PP_Module module, PPB_GetInterface get_browser_interface);
typedef const void *(*PPP_GetInterface_Func)(const char *interface_name);

// Class table of a scriptable object; every member takes the object data first.
struct PPP_Class_Deprecated {
    // Errors travel through the exception argument, since the returned value has no room for them.
    bool (*HasProperty)(void *object, struct PP_Var name, struct PP_Var *exception);
    bool (*HasMethod)(void *object, struct PP_Var name, struct PP_Var *exception);
    struct PP_Var (*GetProperty)(void *object, struct PP_Var name, struct PP_Var *exception);
    void (*GetAllPropertyNames)(void *object, uint32_t *property_count, struct PP_Var **properties,
                                struct PP_Var *exception);
    void (*SetProperty)(void *object, struct PP_Var name, struct PP_Var value, struct PP_Var *exception);
    void (*RemoveProperty)(void *object, struct PP_Var name, struct PP_Var *exception);
    struct PP_Var (*Call)(void *object, struct PP_Var method_name, uint32_t argc, struct PP_Var *argv,
                          struct PP_Var *exception);
    struct PP_Var (*Construct)(void *object, uint32_t argc, struct PP_Var *argv, struct PP_Var *exception);
    // Takes no exception argument and returns nothing, so a failure in cleanup can't be reported.
    void (*Deallocate)(void *object);
};

}  // extern "C"

static_assert(sizeof(PP_Bool) == 4);
static_assert(sizeof(union PP_VarValue) == 8);
static_assert(sizeof(struct PP_Var) == 16);
// The size check alone would also pass with value placed first (8 + 4 + 4), so the offset is
// checked as well.
static_assert(offsetof(struct PP_Var, value) == 8);
static_assert(sizeof(struct PP_CompletionCallback) == 24);
static_assert(sizeof(struct PP_Rect) == 16);
// This catches an added or dropped member, but not two that have changed places.
static_assert(sizeof(struct PPP_Class_Deprecated) == 9 * sizeof(void *));
