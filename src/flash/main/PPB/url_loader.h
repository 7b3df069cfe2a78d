// Records shared by the URL request, loader, response and downloader code:
// a request description, a loader with its transfer state, and the helpers
// the members have in common (URL components, log masking, libcurl set-up).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pepper/pp_types.h"
#include "pepper/ppb_url_request_info.h"
#include "pepper/ppb_url_util.h"

#define URL_REQUEST_PROPERTIES 14

struct url_request_info {
    PP_Instance instance;
    PP_Resource id;
    struct PP_Var properties[URL_REQUEST_PROPERTIES];
    char *body_data;
    int32_t body_len;
    PP_Resource body_file;
    int64_t body_start;
    int64_t body_bytes;
    double body_mtime;
};

enum url_loader_state {
    URL_LOADER_IDLE = 0,
    URL_LOADER_CONNECTING = 1,
    URL_LOADER_RECEIVING = 2,
    URL_LOADER_DONE = 3,
    URL_LOADER_ABORTED = 4,
    URL_LOADER_FAILED = 5,
};

// What one transfer sends, taken from the request when the plug-in calls
// Open or FollowRedirect, so that the downloader never reads a request the
// plug-in may be changing meanwhile.
struct url_transfer {
    std::string url;          // the request's URL text
    std::string crossdomain;  // the host's replacement for /crossdomain.xml ("" none)
    bool post = false;        // METHOD is "POST" (any case)
    bool has_headers = false; // HEADERS is a string
    std::string headers;
    bool has_body_data = false;
    std::string body;
    bool has_body_file = false;
};

struct url_loader {
    PP_Instance instance;
    PP_Resource id;
    PP_Resource request;
    PP_Resource message_loop;
    int32_t state;
    void *curl;
    pthread_t thread;
    pthread_mutex_t mutex;
    int32_t running;
    int32_t abort;
    char *headers;
    size_t headers_len;
    int64_t bytes_received;
    int64_t total;
    int32_t statuscode;
    int64_t body_pos;
    struct PP_CompletionCallback callback_connect;
    struct PP_CompletionCallback callback_data;
    FILE *reader;
    FILE *writer;
    char *redirect_url;
    // The running transfer's description (owned; replaced per transfer).
    struct url_transfer *transfer;
    // 1 once a download has been started on this loader (0 for a local file).
    int32_t downloaded;
};

// The request record behind an id, or none when the id is no request.
struct url_request_info *url_request_from_id(PP_Resource id);
// The loader record behind an id, or none when the id is no loader.
struct url_loader *url_loader_from_id(PP_Resource id);
// Name of request property n (n below 14), as used in log lines.
const char *url_request_property_name(int32_t n);

// Fills components from the URL text (all absent when it does not parse).
int uriparser_parse(const char *url, struct PP_URLComponents_Dev *components);
// The text of one component, "" when absent.
std::string url_component_text(const char *url, const struct PP_URLComponent_Dev &c);
// True when the URL's scheme is ftp, http or https (any case).
bool url_scheme_is_download(const char *url, const struct PP_URLComponents_Dev &c);

// Text fit for the log: values of credential headers (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie) and URL passwords become "***".
std::string url_log_safe(const char *text, size_t len);
std::string url_log_safe(const std::string &text);

// Initialises libcurl for the process; the program calls it once at start-up
// before any thread runs, later calls do nothing. 0, or libcurl's error.
int url_loader_global_init(void);
// Starts the downloader thread of a loader whose transfer is set (mutex
// held by the caller); 0 or the pthread error.
int url_loader_start_download(struct url_loader *loader);
// The downloader thread's body.
void *curl_downloader(void *loader);
