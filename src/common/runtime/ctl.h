// XML-RPC control framework on xmlrpc-c's abyss server.
//
// A program lists its methods in a ctl_method table and calls ctl_init with
// its instance, whose first member must be its ctl_server pointer. ctl_thread
// serves until ctl_terminate (called on the first stop signal); unknown
// methods get fault 1 from ctl_method_default.
//
// Handlers: a setter decodes every argument into locals with CTL_DECOMPOSE
// and changes nothing unless all of them decoded; then it applies the change
// and returns ctl_amend_ok(env, &connections.amend). A getter builds its
// result with xmlrpc_build_value; texts that did not come from XML-RPC
// itself go through ctl_string_new, never straight to xmlrpc_string_new_lp.
//
//   static xmlrpc_value *ctl_method_SetOutput(xmlrpc_env *env, xmlrpc_value *params,
//                                             void *server_info, void *) {
//       auto *inst = static_cast<instance *>(server_info);
//       int output, input;
//       if (!CTL_DECOMPOSE(env, params, "(ii)", &output, &input))
//           return nullptr;
//       ... apply output and input ...
//       return ctl_amend_ok(env, &inst->connections.amend);
//   }
#pragma once

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Opaque here: the runtime only keeps the address for the matrix client's
// methods (matrix/client/matrix_labels.h).
struct matrix_segment;

// Largest XML document a control server accepts (the library's default is
// 512 KiB).
#define CTL_XML_SIZE_LIMIT (16u * 1024u * 1024u)
// Seconds a request header may take to arrive whole, a single read of its
// body may wait (the whole body: CTL_BODY_TIMEOUT_S), and an idle kept-alive
// connection may stay open; the library's 15 s let a few slow clients hold
// the port.
#define CTL_REQUEST_TIMEOUT_S 2
// Connections served at once: far more than slow clients need to be
// noticed, so that they cannot starve a prompt caller.
#define CTL_MAX_CONN 128

struct ctl_server {
    TServer *server; // the abyss server (null until created)
    xmlrpc_registry *registry;
    struct sigaction old_sigpipe; // restored by ctl_release
    int32_t sig_saved;
    // Where the instance keeps its segment pointer, for the matrix methods.
    matrix_segment *const *segment;
};

// One method: full name ("VorlixMatrix.SetOutput") and handler. A null name
// ends a table.
struct ctl_method {
    const char *name;
    xmlrpc_method2 handler;
};

struct ctl_config {
    const char *name;          // program name, also the XML-RPC client's name
    const char *version;       // version string for the XML-RPC client
    int32_t port;              // TCP port of the server
    const ctl_method *methods; // the program's methods
    // Address of the instance's matrix_segment pointer (GetLabels); may be null.
    matrix_segment *const *segment;
};

// Creates the control server of inst (not serving yet): 0, -22 for a null
// instance or config, -12 without memory, -14 after a failure of the XML-RPC
// library (logged "ctl_init: ... failed").
int ctl_init(void *inst, const ctl_config *cfg);
// Serves until terminated; 0, -22 without a server.
int ctl_run(void *inst);
// Destroys the server and the registry and clears the instance's pointer; 0,
// -22 for a null address or pointer.
int ctl_release(void *inst);
// Thread entry: ctl_run, then ctl_release.
void *ctl_thread(void *inst);
// Makes ctl_run return (safe from any thread, also while the control thread
// releases the server); 0, -22 without instance, control server or server.
int ctl_terminate(void *inst);

// Default method: fault 1 "ctl_method_default: method %s not bypassed".
xmlrpc_value *ctl_method_default(xmlrpc_env *env, const char *host, const char *method,
                                 xmlrpc_value *params, void *inst);

// 0 when text is valid UTF-8, -22 otherwise.
int ctl_validate_utf8(const char *text);
// An XML-RPC string of len bytes of text; bytes that are not valid UTF-8,
// and characters XML cannot carry (C0 controls other than tab, line feed and
// carriage return; U+FFFE, U+FFFF), are replaced by '?'. Null with the fault
// set when the library fails.
xmlrpc_value *ctl_string_new(xmlrpc_env *env, const char *text, size_t len);

// xmlrpc_decompose_value into the caller's locals; on a fault logs
// "%s:%d: xmlrpc_decompose_value(): %s (%d)" and returns false (the fault
// stays set for the caller). Strings decoded with "s" are the caller's to free().
bool ctl_decompose(xmlrpc_env *env, xmlrpc_value *params, const char *func, int line,
                   const char *format, ...);
#define CTL_DECOMPOSE(env, params, format, ...)                                                    \
    ctl_decompose((env), (params), __func__, __LINE__, (format), __VA_ARGS__)
// Owner of a string decoded with "s": CTL_DECOMPOSE(env, params, "(is)", &n, name.out()).
struct ctl_str {
    const char *s = nullptr;
    ctl_str() = default;
    ctl_str(const ctl_str &) = delete;
    ctl_str &operator=(const ctl_str &) = delete;
    ~ctl_str() { free(const_cast<char *>(s)); }
    const char **out() { return &s; }
    const char *get() const { return s ? s : ""; }
};

// Raises *amend (atomically) and returns the integer 0: the end of a setter.
xmlrpc_value *ctl_amend_ok(xmlrpc_env *env, int32_t *amend);

// Whether the runtime created the process's global XML-RPC client (ctl_init
// does once per process; a second xmlrpc_client_init2 would fail). Client
// code uses the global client only when this is 1, else creates its own.
int ctl_client_initialized(void);
// Ends the global client created by ctl_init (after every user has ended).
void ctl_client_cleanup(void);
