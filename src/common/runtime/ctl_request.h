// The control server's request path: every XML-RPC body is screened before
// the XML library builds its tree, then handed to the method registry.
#pragma once

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

#include <cstddef>

// Deepest element nesting a request may have. A call with values nested 64
// deep (the library's own value limit) stays well inside it; the XML
// library's recursive tree free overflows a connection thread's stack only
// far beyond it.
#define CTL_XML_DEPTH_LIMIT 256

// 0 when the body may be parsed; -22 when it is nested deeper than
// CTL_XML_DEPTH_LIMIT or declares a DTD or entities (*why says which).
int ctl_request_check(const char *xml, size_t len, const char **why);

// Seconds the body of a request may take to arrive whole once its header
// has come (the header itself is bounded by the server's request time-out).
#define CTL_BODY_TIMEOUT_S 10

// The control port's HTTP handler (arg: the method registry): a POST to
// /RPC2 with a text/xml body of its Content-Length, read within
// CTL_BODY_TIMEOUT_S, goes through ctl_process_call; the answer is sent as
// text/xml. A request for another path is left to the next handler (404).
// Errors: 405 for another method, 400 for another content type, 411
// without a length, 413 past the library's size limit, 408 for a body that
// does not come in time (logged "ctl_handle_request: request body not
// complete within %d s"), 500 for a failure of the library.
void ctl_handle_request(void *arg, TSession *session, abyss_bool *handled);

// The abyss server's call processor (arg: the method registry): a refused
// body gets a fault response with code XMLRPC_PARSE_ERROR, logged
// "ctl_process_call: request of %zu bytes refused: %s"; any other goes to the
// registry.
void ctl_process_call(xmlrpc_env *env, void *arg, const char *xml, size_t len, TSession *session,
                      xmlrpc_mem_block **response);
