/*
 * Screens, receives and answers the XML-RPC calls of the control port. ctl_handle_request checks
 * path, method and headers, collects the body, and passes it to ctl_process_call. That runs
 * ctl_request_check, a single scan over the raw bytes that builds no tree, and only a body that
 * passes reaches the registry. A refused body still gets a well-formed XML-RPC fault, while
 * transport problems become HTTP status codes through send_error.
 */
#include "common/runtime/ctl_request.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/logger.h"

namespace {

// Position just past the first occurrence of end at or after p, or len.
size_t skip_past(const char *xml, size_t len, size_t p, const char *end) {
    // memchr jumps to candidates for the first byte and memcmp confirms the rest. For "<!--x-->"
    // with p = 4 and end "-->", the candidate is at 5 and the result is 8. A missing end gives
    // len, which also ends the caller's scan.
    const size_t n = strlen(end);
    for (; p + n <= len; ++p) {
        const void *hit = memchr(xml + p, end[0], len - p);
        if (!hit)
            return len;
        p = static_cast<size_t>(static_cast<const char *>(hit) - xml);
        if (p + n <= len && memcmp(xml + p, end, n) == 0)
            return p + n;
    }
    return len;
}

bool starts(const char *xml, size_t len, size_t p, const char *what) {
    const size_t n = strlen(what);
    return p + n <= len && memcmp(xml + p, what, n) == 0;
}

} // namespace

// A null body counts as acceptable, and why may be null. Only nesting and declarations are judged
// here; tag names are not matched, and malformed XML is left to the parser.
int ctl_request_check(const char *xml, size_t len, const char **why) {
    const char *dummy;
    if (!why)
        why = &dummy;
    *why = "";
    if (!xml)
        return 0;
    int depth = 0;
    size_t p = 0;
    while (p < len) {
        const void *lt = memchr(xml + p, '<', len - p);
        if (!lt)
            break;
        p = static_cast<size_t>(static_cast<const char *>(lt) - xml);
        // The order of these tests matters: comments and CDATA also begin with "<!", so they must
        // be recognised before the bare "<!" that refuses the request. Skipping them whole keeps
        // any '<' inside them from counting as a tag.
        if (starts(xml, len, p, "<?")) {
            p = skip_past(xml, len, p + 2, "?>");
        } else if (starts(xml, len, p, "<!--")) {
            p = skip_past(xml, len, p + 4, "-->");
        } else if (starts(xml, len, p, "<![CDATA[")) {
            p = skip_past(xml, len, p + 9, "]]>");
        } else if (starts(xml, len, p, "<!")) {
            // DOCTYPE, ENTITY and the other declarations: entity expansion
            // costs the parser time and memory out of all proportion.
            *why = "document type or entity declaration";
            return -22;
        } else if (starts(xml, len, p, "</")) {
            --depth;
            p = skip_past(xml, len, p + 2, ">");
        } else {
            // A start tag: find its end outside quoted attribute values.
            size_t q = p + 1;
            // Holds the quote character that opened the current attribute value, or 0 outside one.
            // In <a x=">"> the first '>' is therefore passed over and the second ends the tag.
            char quote = 0;
            for (; q < len; ++q) {
                const char c = xml[q];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (q >= len)
                break; // unterminated: the parser reports it
            // A self-closing tag never raises the depth, because the short circuit skips the
            // increment. <a><b/></a> peaks at 1; with a limit of 256, the 257th element open at
            // once is refused.
            if (xml[q - 1] != '/' && ++depth > CTL_XML_DEPTH_LIMIT) {
                *why = "elements nested too deep";
                return -22;
            }
            p = q + 1;
        }
    }
    return 0;
}

void ctl_process_call(xmlrpc_env *env, void *arg, const char *xml, size_t len, TSession *session,
                      xmlrpc_mem_block **response) {
    auto *registry = static_cast<xmlrpc_registry *>(arg);
    const char *why = "";
    if (ctl_request_check(xml, len, &why) == 0) {
        xmlrpc_registry_process_call2(env, registry, xml, len, session, response);
        return;
    }
    logger_printf(LOGGER_ERROR, "%s: request of %zu bytes refused: %s", "ctl_process_call", len,
                  why);
    // The refusal lives in its own environment and is serialised into a normal response, so env
    // reports only a failure to build that response. Setting the refusal on env would make
    // ctl_handle_request answer with status 500.
    xmlrpc_env fault;
    xmlrpc_env_init(&fault);
    xmlrpc_env_set_fault_formatted(&fault, XMLRPC_PARSE_ERROR, "request refused: %s", why);
    xmlrpc_mem_block *out = xmlrpc_mem_block_new(env, 0);
    if (!env->fault_occurred) {
        xmlrpc_serialize_fault(env, out, &fault);
        if (env->fault_occurred) {
            xmlrpc_mem_block_free(out);
            out = nullptr;
        }
    }
    xmlrpc_env_clean(&fault);
    *response = out;
}

namespace {

void send_error(TSession *session, xmlrpc_uint16_t code, const char *why) {
    // The status has to be set first, since the error page is sent with it.
    ResponseStatus(session, code);
    ResponseError2(session, why);
}

} // namespace

void ctl_handle_request(void *arg, TSession *session, abyss_bool *handled) {
    const TRequestInfo *req = nullptr;
    SessionGetRequestInfo(session, &req);
    *handled = false;
    if (!req || !req->uri || strcmp(req->uri, "/RPC2") != 0)
        return;
    *handled = true;
    if (req->method != m_post) {
        ResponseAddField(session, "Allow", "POST");
        send_error(session, 405, "XML-RPC requests are POSTs");
        return;
    }
    const char *type = RequestHeaderValue(session, "content-type");
    // Reading type[8] is in bounds because the first 8 characters matched. "text/xml" and
    // "text/xml; charset=utf-8" pass, "text/xmlx" does not.
    if (!type || strncmp(type, "text/xml", 8) != 0 || (type[8] != '\0' && type[8] != ';')) {
        send_error(session, 400, "The content type must be text/xml");
        return;
    }
    const char *length = RequestHeaderValue(session, "content-length");
    char *end = nullptr;
    const unsigned long long want = length ? strtoull(length, &end, 10) : 0;
    // Digits must be present and run to the end of the value: both an empty value and "12abc" get
    // 411.
    if (!length || end == length || *end != '\0') {
        send_error(session, 411, "A Content-Length is required");
        return;
    }
    // Must come before the reserve below, so that a declared length cannot make it allocate more
    // than the library's limit.
    if (want > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) {
        send_error(session, 413, "XML-RPC request too large");
        return;
    }

    // A refill waits at most the server's time-out; the deadline bounds the
    // whole body, so a peer that sends a byte now and then cannot keep the
    // connection.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(CTL_BODY_TIMEOUT_S);
    std::string body;
    body.reserve(static_cast<size_t>(want));
    while (body.size() < want) {
        const char *chunk = nullptr;
        size_t n = 0;
        // Takes what is already buffered, at most the bytes still missing, so body never grows
        // past want. Only an empty buffer leads to the deadline check and a refill. A length of 0
        // skips the loop.
        SessionGetReadData(session, static_cast<size_t>(want) - body.size(), &chunk, &n);
        if (n > 0) {
            body.append(chunk, n);
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline || !SessionRefillBuffer(session)) {
            logger_printf(LOGGER_ERROR, "%s: request body not complete within %d s",
                          "ctl_handle_request", CTL_BODY_TIMEOUT_S);
            send_error(session, 408, "The request body did not arrive in time");
            return;
        }
    }

    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block *out = nullptr;
    ctl_process_call(&env, arg, body.data(), body.size(), session, &out);
    if (env.fault_occurred || !out) {
        send_error(session, 500, env.fault_occurred ? env.fault_string : "no response");
    } else {
        const size_t size = xmlrpc_mem_block_size(out);
        ResponseStatus(session, 200);
        ResponseContentType(session, "text/xml; charset=\"utf-8\"");
        ResponseContentLength(session, size);
        ResponseWriteStart(session);
        ResponseWriteBody(session, static_cast<const char *>(xmlrpc_mem_block_contents(out)),
                          static_cast<xmlrpc_uint32_t>(size));
        ResponseWriteEnd(session);
    }
    if (out)
        xmlrpc_mem_block_free(out);
    xmlrpc_env_clean(&env);
}
