// URL components with uriparser, the document's URL helpers, and the masking
// of credentials in logged URLs and headers.
#include <strings.h>
#include <uriparser/Uri.h>

#include <cstring>
#include <string>

#include "flash/main/PPB/url_loader.h"
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "flash/main/var.h"
#include "pepper/ppb_url_util.h"

int uriparser_parse(const char *url, struct PP_URLComponents_Dev *c) {
    FLASH_LOG(20, "url=[%s]", url_log_safe(url, strlen(url)).c_str());
    PP_URLComponent_Dev *all[] = {&c->scheme, &c->username, &c->password, &c->host,
                                  &c->port,   &c->path,     &c->query,    &c->ref};
    for (auto *p : all)
        *p = {0, -1};

    UriParserStateA state;
    UriUriA uri;
    memset(&uri, 0, sizeof(uri));
    state.uri = &uri;
    int r = uriParseUriA(&state, url);
    FLASH_LOG(20, "uriParseUriA(%p=%s)=%d", (const void *)url,
              url_log_safe(url, strlen(url)).c_str(), r);
    if (r != URI_SUCCESS)
        return r;

    auto range = [url](const char *first, const char *after) {
        return PP_URLComponent_Dev{(int32_t)(first - url), (int32_t)(after - first)};
    };
    if (uri.scheme.first)
        c->scheme = range(uri.scheme.first, uri.scheme.afterLast);
    if (uri.portText.first)
        c->port = range(uri.portText.first, uri.portText.afterLast);
    if (uri.query.first)
        c->query = range(uri.query.first, uri.query.afterLast);
    if (uri.fragment.first)
        c->ref = range(uri.fragment.first, uri.fragment.afterLast);
    if (uri.hostText.first && uri.hostText.afterLast > uri.hostText.first)
        c->host = range(uri.hostText.first, uri.hostText.afterLast);
    if (uri.userInfo.first) {
        const char *colon = static_cast<const char *>(
            memchr(uri.userInfo.first, ':', (size_t)(uri.userInfo.afterLast - uri.userInfo.first)));
        if (colon) {
            c->username = range(uri.userInfo.first, colon);
            c->password = range(colon + 1, uri.userInfo.afterLast);
        } else {
            c->username = range(uri.userInfo.first, uri.userInfo.afterLast);
        }
    }
    const UriPathSegmentA *head = uri.pathHead, *tail = uri.pathTail;
    if (head && head->text.first && head->text.afterLast > head->text.first) {
        const char *begin = head->text.first;
        if (begin > url && begin[-1] == '/')
            begin--;
        const char *end;
        if (tail && tail->text.first && tail->text.afterLast > tail->text.first) {
            end = tail->text.afterLast;
        } else {
            // An empty last segment: the URL's path ends in "/"; the path
            // runs up to the query or fragment, else to the end of the text.
            end = url + strlen(url);
            if (uri.fragment.first)
                end = uri.fragment.first - 1;
            if (uri.query.first)
                end = uri.query.first - 1;
        }
        c->path = range(begin, end);
    }
    FLASH_LOG(20, "sheme=[%d,%d]", c->scheme.begin, c->scheme.len);
    FLASH_LOG(20, "host=[%d,%d]", c->host.begin, c->host.len);
    FLASH_LOG(20, "port=[%d,%d]", c->port.begin, c->port.len);
    FLASH_LOG(20, "query=[%d,%d]", c->query.begin, c->query.len);
    FLASH_LOG(20, "ref=[%d,%d]", c->ref.begin, c->ref.len);
    FLASH_LOG(20, "username=[%d,%d]", c->username.begin, c->username.len);
    FLASH_LOG(20, "password=[%d,%d]", c->password.begin, c->password.len);
    FLASH_LOG(20, "path=[%d,%d]", c->path.begin, c->path.len);
    uriFreeUriMembersA(&uri);
    return r;
}

std::string url_component_text(const char *url, const struct PP_URLComponent_Dev &c) {
    if (c.len < 0)
        return "";
    return std::string(url + c.begin, (size_t)c.len);
}

bool url_scheme_is_download(const char *url, const struct PP_URLComponents_Dev &c) {
    std::string s = url_component_text(url, c.scheme);
    return !strcasecmp(s.c_str(), "ftp") || !strcasecmp(s.c_str(), "http") ||
           !strcasecmp(s.c_str(), "https");
}

namespace {

const char *const secret_headers[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                      "Set-Cookie"};

// Header lines naming a credential keep their name, the value becomes ***.
std::string mask_headers(const std::string &in) {
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t eol = in.find_first_of("\r\n", pos);
        if (eol == std::string::npos)
            eol = in.size();
        std::string line = in.substr(pos, eol - pos);
        size_t lead = line.find_first_not_of(" \t");
        for (const char *h : secret_headers) {
            size_t n = strlen(h);
            if (lead != std::string::npos && line.size() > lead + n && line[lead + n] == ':' &&
                !strncasecmp(line.c_str() + lead, h, n)) {
                line = line.substr(0, lead + n + 1) + " ***";
                break;
            }
        }
        out += line;
        size_t next = eol;
        while (next < in.size() && (in[next] == '\r' || in[next] == '\n'))
            out += in[next++];
        pos = next;
    }
    return out;
}

// scheme://user:password@host: the password becomes ***.
std::string mask_url_passwords(std::string s) {
    size_t pos = 0;
    while ((pos = s.find("://", pos)) != std::string::npos) {
        size_t start = pos + 3;
        size_t end = s.find_first_of("/?#\r\n \t\"<>", start);
        if (end == std::string::npos)
            end = s.size();
        size_t at = s.rfind('@', end - 1);
        if (end > start && at != std::string::npos && at >= start) {
            size_t colon = s.find(':', start);
            if (colon != std::string::npos && colon < at)
                s.replace(colon + 1, at - colon - 1, "***");
        }
        pos = start; // a URL may begin inside the text just scanned
    }
    return s;
}

struct PP_Var int32_var(int32_t v) {
    struct PP_Var var = {};
    var.type = PP_VARTYPE_INT32;
    var.value.as_int = v;
    return var;
}

struct PP_Var instance_url(PP_Instance instance, struct PP_URLComponents_Dev *components,
                           bool plugin) {
    struct app *app = app_from_instance(instance);
    if (!app)
        return PP_Var{};
    const char *url = plugin ? app->paths.PluginInstanceURL : app->paths.DocumentURL;
    FLASH_LOG(10, "[%s]", url_log_safe(url, strlen(url)).c_str());
    if (components)
        uriparser_parse(url, components);
    return PPB_Var_VarFromUtf8(url, (uint32_t)strlen(url));
}

struct PP_Var Canonicalize(struct PP_Var, struct PP_URLComponents_Dev *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return int32_var(0);
}

struct PP_Var ResolveRelativeToURL(struct PP_Var, struct PP_Var, struct PP_URLComponents_Dev *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return int32_var(0);
}

struct PP_Var ResolveRelativeToDocument(PP_Instance, struct PP_Var, struct PP_URLComponents_Dev *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return int32_var(0);
}

PP_Bool IsSameSecurityOrigin(struct PP_Var, struct PP_Var) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_TRUE;
}

PP_Bool DocumentCanRequest(PP_Instance, struct PP_Var) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_TRUE;
}

PP_Bool DocumentCanAccessDocument(PP_Instance, PP_Instance) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_TRUE;
}

struct PP_Var GetDocumentURL(PP_Instance instance, struct PP_URLComponents_Dev *components) {
    return instance_url(instance, components, false);
}

struct PP_Var GetPluginInstanceURL(PP_Instance instance, struct PP_URLComponents_Dev *components) {
    return instance_url(instance, components, true);
}

struct PP_Var GetPluginReferrerURL(PP_Instance, struct PP_URLComponents_Dev *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return int32_var(0);
}

const PPB_URLUtil_Dev_0_7 url_util_table = {
    Canonicalize,         ResolveRelativeToURL, ResolveRelativeToDocument,
    IsSameSecurityOrigin, DocumentCanRequest,   DocumentCanAccessDocument,
    GetDocumentURL,       GetPluginInstanceURL, GetPluginReferrerURL,
};

} // namespace

std::string url_log_safe(const char *text, size_t len) {
    return mask_url_passwords(mask_headers(std::string(text ? text : "", text ? len : 0)));
}

std::string url_log_safe(const std::string &text) {
    return url_log_safe(text.data(), text.size());
}

const void *ppb_urlutil_dev_0_7_interface(void) {
    return &url_util_table;
}
