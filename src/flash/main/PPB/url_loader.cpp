// URL loaders: local files opened and answered at once, ftp/http/https
// transfers run by a downloader thread per transfer and spooled to a file
// that ReadResponseBody reads; completion callbacks go to the message loop
// of the thread that called Open.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "flash/main/PPB/url_loader.h"
#include "flash/main/app.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_url_loader.h"

namespace {

const PPB_URLLoader_1_0 *table();

PP_Resource current_message_loop() {
    auto *loop = static_cast<const PPB_MessageLoop_1_0 *>(
        ppb_messageloop_1_0_interface ? ppb_messageloop_1_0_interface() : nullptr);
    return loop ? loop->GetCurrent() : 0;
}

std::string var_text(struct PP_Var v) {
    if (v.type != PP_VARTYPE_STRING)
        return "";
    uint32_t len = 0;
    const char *s = PPB_Var_VarToUtf8(v, &len);
    return s ? std::string(s, len) : std::string();
}

// The description of a transfer of the request's URL (or of redirect_url,
// which the downloader prefers) with the request's method, headers and body.
url_transfer *transfer_from_request(const url_request_info *r, PP_Instance instance) {
    auto *t = new url_transfer;
    t->url = var_text(r->properties[PP_URLREQUESTPROPERTY_URL]);
    const PP_Var method = r->properties[PP_URLREQUESTPROPERTY_METHOD];
    t->post = method.type == PP_VARTYPE_STRING && !strcasecmp(var_text(method).c_str(), "POST");
    const PP_Var headers = r->properties[PP_URLREQUESTPROPERTY_HEADERS];
    t->has_headers = headers.type == PP_VARTYPE_STRING;
    t->headers = var_text(headers);
    if (r->body_data) {
        t->has_body_data = true;
        t->body.assign(r->body_data, (size_t)r->body_len);
    } else if (r->body_file) {
        t->has_body_file = true;
    }
    if (struct app *app = app_from_instance(instance))
        t->crossdomain = app->paths.crossdomain;
    return t;
}

// Opens a local file as the loader's reader: 200 and its size, or 404.
// Only regular files are served (a directory would open but read nothing).
void open_local(url_loader *l, const std::string &filename) {
    FILE *f = nullptr;
    struct stat st;
    int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            f = fdopen(fd, "rb");
        if (!f)
            close(fd);
    }
    l->reader = f;
    FLASH_LOG(10, "{%d} filename=[%s], url_loader->reader=[%p]", l->id, filename.c_str(),
              (void *)f);
    if (f) {
        l->statuscode = 200;
        l->bytes_received = l->total = st.st_size;
    } else {
        FLASH_LOG(0, "{%d} failed to open [%s]", l->id, filename.c_str());
        l->statuscode = 404;
        l->bytes_received = l->total = 0;
    }
    l->state = URL_LOADER_DONE;
}

// Starts the downloader of the loader's transfer (mutex held); the result
// of Open or FollowRedirect.
int32_t start_transfer(url_loader *l, struct PP_CompletionCallback callback) {
    l->state = URL_LOADER_CONNECTING;
    l->callback_connect = callback;
    l->total = -1;
    l->bytes_received = 0;
    l->downloaded = 1;
    if (url_loader_start_download(l) != 0) {
        // No thread: nothing will ever answer the callback, so say so now.
        FLASH_LOG(0, "{%d} cannot start the downloader", l->id);
        l->callback_connect = {};
        l->state = URL_LOADER_FAILED;
        return PP_ERROR_FAILED;
    }
    l->running = 1;
    return PP_OK_COMPLETIONPENDING;
}

// Back to idle: stops and joins a running transfer (its pending callbacks
// are posted by the downloader as it ends), drops the request and streams.
void reset(url_loader *l) {
    pthread_mutex_lock(&l->mutex);
    if (l->running) {
        __atomic_store_n(&l->abort, 1, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&l->mutex);
        pthread_join(l->thread, nullptr);
        pthread_mutex_lock(&l->mutex);
        l->running = 0;
        __atomic_store_n(&l->abort, 0, __ATOMIC_SEQ_CST);
    }
    PP_Resource request = l->request;
    l->request = 0;
    if (l->reader)
        fclose(l->reader);
    l->reader = nullptr;
    free(l->headers);
    l->headers = nullptr;
    l->headers_len = 0;
    free(l->redirect_url);
    l->redirect_url = nullptr;
    delete l->transfer;
    l->transfer = nullptr;
    l->callback_connect = {};
    l->callback_data = {};
    l->statuscode = 0;
    l->bytes_received = l->total = 0;
    l->downloaded = 0;
    l->state = URL_LOADER_IDLE;
    pthread_mutex_unlock(&l->mutex);
    if (request)
        res_release(request);
}

void Destructor(void *priv) {
    auto *l = static_cast<url_loader *>(priv);
    FLASH_LOG(20, "{%d}", l->id);
    reset(l);
    pthread_mutex_destroy(&l->mutex);
}

PP_Resource Create(PP_Instance instance) {
    PP_Resource id = res_create(sizeof(url_loader), table(), Destructor);
    auto *l = static_cast<url_loader *>(res_private(id));
    if (!l)
        return 0;
    l->instance = instance;
    l->id = id;
    pthread_mutex_init(&l->mutex, nullptr);
    FLASH_LOG(20, "res=%d", id);
    return id;
}

PP_Bool IsURLLoader(PP_Resource resource) {
    return url_loader_from_id(resource) ? PP_TRUE : PP_FALSE;
}

int32_t Open(PP_Resource loader, PP_Resource request, struct PP_CompletionCallback callback) {
    FLASH_LOG(20, "{%d}", loader);
    url_loader *l = url_loader_from_id(loader);
    if (!l)
        return PP_ERROR_BADRESOURCE;
    pthread_mutex_lock(&l->mutex);
    if (l->state != URL_LOADER_IDLE) {
        FLASH_LOG(0, "{%d} BUSY, url_loader->state=%d", loader, l->state);
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_INPROGRESS;
    }
    l->message_loop = current_message_loop();
    FLASH_LOG(10, "{%d} message_loop=%d", loader, l->message_loop);

    url_request_info *r = url_request_from_id(request);
    if (!r || r->properties[PP_URLREQUESTPROPERTY_URL].type != PP_VARTYPE_STRING) {
        FLASH_LOG(0, "{%d} url is not a string", loader);
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_BADARGUMENT;
    }
    std::string url = var_text(r->properties[PP_URLREQUESTPROPERTY_URL]);
    FLASH_LOG(10, "{%d} url=[%s]", loader, url_log_safe(url).c_str());
    PP_URLComponents_Dev c;
    uriparser_parse(url.c_str(), &c);
    std::string scheme = url_component_text(url.c_str(), c.scheme);

    if ((c.scheme.len < 0 || !strcasecmp(scheme.c_str(), "file")) && c.path.len >= 0) {
        FLASH_LOG(10, "{%d} will try localfile", loader);
        res_add_ref(request);
        l->request = request;
        open_local(l, url_component_text(url.c_str(), c.path));
        pthread_mutex_unlock(&l->mutex);
        return PP_OK;
    }
    if (url_scheme_is_download(url.c_str(), c)) {
        FLASH_LOG(10, "{%d} will try curl", loader);
        FLASH_LOG(10, "{%d} url=[%s]", loader, url_log_safe(url).c_str());
        res_add_ref(request);
        l->request = request;
        l->transfer = transfer_from_request(r, l->instance);
        int32_t result = start_transfer(l, callback);
        pthread_mutex_unlock(&l->mutex);
        return result;
    }
    FLASH_LOG(0, "{%d} NOTHING", loader);
    pthread_mutex_unlock(&l->mutex);
    return PP_ERROR_BADARGUMENT;
}

int32_t FollowRedirect(PP_Resource loader, struct PP_CompletionCallback callback) {
    url_loader *l = url_loader_from_id(loader);
    if (!l)
        return PP_ERROR_BADRESOURCE;
    pthread_mutex_lock(&l->mutex);
    // A transfer still running has not told its status yet; joining it here
    // would wait for a transfer that needs this mutex to end.
    if (l->state == URL_LOADER_CONNECTING || l->state == URL_LOADER_RECEIVING) {
        FLASH_LOG(0, "{%d} BUSY, url_loader->state=%d", loader, l->state);
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_INPROGRESS;
    }
    if (l->statuscode != 301) {
        FLASH_LOG(0, "url_loader->recv.statuscode %d!= 301", l->statuscode);
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_BADARGUMENT;
    }
    static const char location[] = "Location: ";
    const char *h = l->headers ? strstr(l->headers, location) : nullptr;
    if (!h) {
        FLASH_LOG(0, "Cant find header [%s]", location);
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_BADARGUMENT;
    }
    h += strlen(location);
    const char *cr = strchr(h, '\r');
    if (!cr) {
        FLASH_LOG(0, "Cant find end of header [%s]", location);
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_BADARGUMENT;
    }
    std::string target(h, (size_t)(cr - h));
    // Only network targets: a server must not hand the plug-in a local file
    // (file:) or anything else as its response.
    PP_URLComponents_Dev c;
    uriparser_parse(target.c_str(), &c);
    url_request_info *r = url_request_from_id(l->request);
    if (!url_scheme_is_download(target.c_str(), c) || !r) {
        FLASH_LOG(0, "{%d} redirect to [%s] refused", loader, url_log_safe(target).c_str());
        pthread_mutex_unlock(&l->mutex);
        return PP_ERROR_BADARGUMENT;
    }
    free(l->redirect_url);
    l->redirect_url = strdup(target.c_str());
    FLASH_LOG(10, "redirect_url=[%s]", url_log_safe(target).c_str());
    free(l->headers);
    l->headers = nullptr;
    l->headers_len = 0;
    if (l->reader)
        fclose(l->reader);
    l->reader = nullptr;
    if (l->running) {
        // The previous downloader set `done` and let go of the mutex: it only
        // has to return.
        pthread_join(l->thread, nullptr);
        l->running = 0;
    }
    delete l->transfer;
    l->transfer = transfer_from_request(r, l->instance);
    int32_t result = start_transfer(l, callback);
    pthread_mutex_unlock(&l->mutex);
    return result;
}

PP_Bool GetUploadProgress(PP_Resource, int64_t *, int64_t *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

PP_Bool GetDownloadProgress(PP_Resource loader, int64_t *bytes_received,
                            int64_t *total_bytes_to_be_received) {
    url_loader *l = url_loader_from_id(loader);
    if (!l)
        return PP_FALSE;
    pthread_mutex_lock(&l->mutex);
    if (!l->reader) {
        pthread_mutex_unlock(&l->mutex);
        FLASH_LOG(20, "{%d} FALSE", loader);
        return PP_FALSE;
    }
    int64_t received = l->bytes_received, total = l->total;
    pthread_mutex_unlock(&l->mutex);
    if (bytes_received)
        *bytes_received = received;
    if (total_bytes_to_be_received)
        *total_bytes_to_be_received = total;
    FLASH_LOG(20, "{%d} bytes_received=%ld, total_bytes_to_be_received=%ld", loader, (long)received,
              (long)total);
    return PP_TRUE;
}

PP_Resource GetResponseInfo(PP_Resource loader) {
    FLASH_LOG(20, "{%d}", loader);
    if (!url_loader_from_id(loader))
        return 0;
    res_add_ref(loader);
    return loader;
}

int32_t ReadResponseBody(PP_Resource loader, void *buffer, int32_t bytes_to_read,
                         struct PP_CompletionCallback callback) {
    FLASH_LOG(10, "{%d}", loader);
    url_loader *l = url_loader_from_id(loader);
    if (!l)
        return PP_ERROR_BADRESOURCE;
    if (bytes_to_read < 0 || (bytes_to_read > 0 && !buffer))
        return PP_ERROR_BADARGUMENT;
    pthread_mutex_lock(&l->mutex);
    FLASH_LOG(10, "{%d}, url_loader=%p", loader, (void *)l);
    int32_t r;
    bool running = l->state == URL_LOADER_CONNECTING || l->state == URL_LOADER_RECEIVING;
    size_t n = 0;
    if (l->reader) {
        clearerr(l->reader); // see bytes spooled after an earlier end of file
        n = bytes_to_read ? fread(buffer, 1, (size_t)bytes_to_read, l->reader) : 0;
    }
    if (!l->reader && !(l->downloaded && l->state != URL_LOADER_IDLE)) {
        r = PP_ERROR_FAILED; // no body at all (a local file that did not open)
    } else if (l->reader && ferror(l->reader)) {
        r = PP_ERROR_FAILED;
    } else if (n > 0 || bytes_to_read == 0) {
        r = (int32_t)n;
    } else if (running) {
        // Nothing yet, more to come: answered by the next bytes or the end.
        if (l->callback_data.func) {
            r = PP_ERROR_INPROGRESS;
        } else {
            l->callback_data = callback;
            r = PP_OK_COMPLETIONPENDING;
        }
    } else if (l->state == URL_LOADER_DONE) {
        r = 0; // the end of the body (none at all for an empty response)
    } else {
        // The spool ran out but the transfer did not finish: its body is
        // cut short, which must not read as a complete one.
        r = l->state == URL_LOADER_ABORTED ? PP_ERROR_ABORTED : PP_ERROR_FAILED;
    }
    pthread_mutex_unlock(&l->mutex);
    FLASH_LOG(10, "{%d}, r=%d, bytes_to_read=%d", loader, r, bytes_to_read);
    return r;
}

int32_t FinishStreamingToFile(PP_Resource, struct PP_CompletionCallback) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_OK;
}

void Close(PP_Resource loader) {
    FLASH_LOG(20, "{%d}", loader);
    if (url_loader *l = url_loader_from_id(loader))
        reset(l);
}

const PPB_URLLoader_1_0 url_loader_table = {
    Create,          IsURLLoader,       Open,
    FollowRedirect,  GetUploadProgress, GetDownloadProgress,
    GetResponseInfo, ReadResponseBody,  FinishStreamingToFile,
    Close,
};

const PPB_URLLoader_1_0 *table() {
    return &url_loader_table;
}

} // namespace

struct url_loader *url_loader_from_id(PP_Resource id) {
    if (res_interface(id) != table())
        return nullptr;
    return static_cast<url_loader *>(res_private(id));
}

const void *ppb_urlloader_1_0_interface(void) {
    return table();
}
