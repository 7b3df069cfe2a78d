// The downloader thread of a URL loader: one libcurl transfer, its body
// spooled into a private temporary file that ReadResponseBody reads while it
// grows, its headers kept as text; the loader's callbacks are posted to the
// loader's message loop, never run here.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "flash/main/PPB/url_loader.h"
#include "flash/main/log.h"
#include "flash/main/msg_loop.h"

// Runs one HTTP transfer on its own thread: url_loader_start_download creates the thread, and
// curl_downloader sets up a libcurl handle from the loader's url_transfer and blocks in
// curl_easy_perform. Meanwhile libcurl calls back on that same thread to store headers, spool body
// chunks, supply the request body and test the abort flag. The loader's mutex guards the state
// shared with other threads; the thread gives it up only while the transfer runs, and the write
// and header callbacks take it themselves. At the end the final state is recorded before the
// remaining callbacks are posted.
#define URL_CURL_REFUSE ((size_t)0x10000000)

namespace {

// Both callers hold the loader's mutex. The callback is copied and its slot cleared before the
// push, so one registration is posted at most once; a push that fails is only logged and the slot
// stays empty.
void post(url_loader *l, struct PP_CompletionCallback *cb, int32_t result) {
    struct PP_CompletionCallback c = *cb;
    *cb = {};
    int32_t r = PPB_MessageLoop_push(l->message_loop, 0, result, c);
    if (r != 0)
        FLASH_LOG(0, "{%d} callback not delivered, message_loop=%d, r=%d", l->id, l->message_loop,
                  r);
}

// Makes the spool file: a new file (never an existing file or link) under
// $TMP, $TEMP or /tmp, opened once for writing and once for reading, and
// unlinked at once so that nothing is left on disk whatever happens later.
int spool_open(url_loader *l) {
    // An empty variable counts as unset, so the search moves on to the next choice.
    const char *dir = getenv("TMP");
    if (!dir || !*dir)
        dir = getenv("TEMP");
    if (!dir || !*dir)
        dir = "/tmp";
    char name[4096];
    // snprintf returns the length it wanted to write, so a result of 4096 or more means the
    // template was cut and its XXXXXX may be gone.
    if (snprintf(name, sizeof(name), "%s/PPB_URLLoader-XXXXXX", dir) >= (int)sizeof(name))
        return ENAMETOOLONG;
    int wfd = mkostemp(name, O_CLOEXEC);
    if (wfd < 0)
        return errno;
    FLASH_LOG(10, "{%d} name=[%s]", l->id, name);
    int err = 0;
    // A second open gives the reader its own file offset. A duplicate of wfd would share one
    // offset, and each read would then move the place of the next write.
    int rfd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat ws, rs;
    if (rfd < 0)
        err = errno;
    else if (fstat(wfd, &ws) != 0 || fstat(rfd, &rs) != 0 || ws.st_dev != rs.st_dev ||
             ws.st_ino != rs.st_ino)
        err = EEXIST; // the name was swapped under us
    // The two open descriptors keep the file's data alive without a name; the space is given back
    // when both are closed.
    unlink(name);
    // Each step runs only if the one before succeeded, so a null r stands for a failure anywhere
    // above and a single cleanup block serves them all.
    FILE *w = err ? nullptr : fdopen(wfd, "wb");
    FILE *r = w ? fdopen(rfd, "rb") : nullptr;
    if (!r) {
        if (!err)
            err = errno ? errno : ENOMEM;
        // Once fdopen has succeeded the stream owns wfd, and fclose closes both; closing wfd as
        // well would close it twice.
        if (w)
            fclose(w);
        else
            close(wfd);
        if (rfd >= 0)
            close(rfd);
        return err;
    }
    l->writer = w;
    l->reader = r;
    return 0;
}

// libcurl hands over each piece of the body here. Any return value other than the number of bytes
// offered makes it stop the transfer with a write error, which is how URL_CURL_REFUSE works.
size_t curl_write_received_cb(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *l = static_cast<url_loader *>(userdata);
    FLASH_LOG(10, "{%d}", l->id);
    if (__atomic_load_n(&l->abort, __ATOMIC_SEQ_CST))
        return URL_CURL_REFUSE;
    size_t n = size * nmemb, result = URL_CURL_REFUSE;
    pthread_mutex_lock(&l->mutex);
    // The spool is made when the first body bytes arrive, so a response without a body creates no
    // file here.
    if (!l->writer) {
        int err = spool_open(l);
        if (err) {
            FLASH_LOG(20, "{%d} error=[%s]", l->id, strerror(err));
            l->state = URL_LOADER_ABORTED;
            pthread_mutex_unlock(&l->mutex);
            return URL_CURL_REFUSE;
        }
        l->state = URL_LOADER_RECEIVING;
    }
    size_t items = fwrite(ptr, size, nmemb, l->writer);
    // The reader is a separate stream on the same file and sees only what has left the writer's
    // buffer, so every chunk is flushed before bytes_received grows and the callback is posted.
    if (fflush(l->writer) != 0 || ferror(l->writer) || items != nmemb) {
        FLASH_LOG(0, "{%d} ferror=[%s]", l->id, strerror(errno));
        result = URL_CURL_REFUSE;
    } else {
        result = items * size;
        l->bytes_received += (int64_t)result;
    }
    // post empties the slot, so later chunks post nothing until a new data callback has been
    // registered.
    if (l->callback_data.func) {
        FLASH_LOG(10, "url_loader->callback_data.func=%p", (void *)l->callback_data.func);
        post(l, &l->callback_data, PP_OK);
    }
    pthread_mutex_unlock(&l->mutex);
    FLASH_LOG(20, "{%d} size=%d, nmemb=%d, n=%d", l->id, (int)size, (int)nmemb, (int)n);
    return result;
}

// Copies the next part of the request body and moves body_pos on. With a 10-byte body, body_pos 8
// and room for 16384 bytes, left is 2 and n is 2; the next call finds left 0 and returns 0, which
// tells libcurl that the body is complete.
size_t curl_read_from_buf_cb(char *buffer, size_t size, size_t nitems, void *userdata) {
    auto *l = static_cast<url_loader *>(userdata);
    const std::string &body = l->transfer->body;
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // count if body_pos lay beyond the end.
    size_t left = body.size() > (size_t)l->body_pos ? body.size() - (size_t)l->body_pos : 0;
    size_t n = size * nitems < left ? size * nitems : left;
    memcpy(buffer, body.data() + l->body_pos, n);
    FLASH_LOG(20, "{%d} url_loader->body_pos=%d, n=%d", l->id, (int)l->body_pos, (int)n);
    l->body_pos += (int64_t)n;
    return n;
}

size_t curl_read_from_file_cb(char *, size_t, size_t, void *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// Appends one header line to the loader's text. libcurl's buffer has no terminating zero, so only
// n counts.
size_t curl_header_cb(char *buffer, size_t size, size_t nitems, void *userdata) {
    auto *l = static_cast<url_loader *>(userdata);
    size_t n = size * nitems;
    pthread_mutex_lock(&l->mutex);
    // The extra byte holds the terminator, which headers_len leaves out: a first line of 17 bytes
    // allocates 18 and sets headers_len to 17, and the next line overwrites that zero. The result
    // goes to a separate pointer because a failed realloc leaves the old block valid and still
    // owned by the loader.
    char *grown = static_cast<char *>(realloc(l->headers, l->headers_len + n + 1));
    if (!grown) {
        pthread_mutex_unlock(&l->mutex);
        return 0; // ends the transfer: headers cannot be kept
    }
    memcpy(grown + l->headers_len, buffer, n);
    l->headers = grown;
    l->headers_len += n;
    l->headers[l->headers_len] = 0;
    pthread_mutex_unlock(&l->mutex);
    std::string line = url_log_safe(buffer, n);
    FLASH_LOG(30, "{%d} %4d|%4d| %.*s", l->id, (int)size, (int)nitems, (int)line.size(),
              line.c_str());
    return n;
}

// libcurl calls this regularly during a transfer, even when no data moves, so an abort is noticed
// on a stalled connection too. A nonzero return makes curl_easy_perform end with
// CURLE_ABORTED_BY_CALLBACK. The flag is read atomically because the mutex is not taken here.
int curl_abort_check(void *clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *l = static_cast<url_loader *>(clientp);
    return __atomic_load_n(&l->abort, __ATOMIC_SEQ_CST) ? 0x10000000 : 0;
}

// Request header lines: each ends at the first CR or LF; the first empty
// line, or the end of the text, ends the list.
curl_slist *header_list(const std::string &text, curl_slist *list) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find_first_of("\r\n", pos);
        std::string line =
            text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        FLASH_LOG(20, "e=[%s]", url_log_safe(line).c_str());
        if (line.empty())
            break;
        // curl_slist_append returns null on failure and leaves the old list intact, so list is
        // replaced only on success and can still be freed.
        if (curl_slist *grown = curl_slist_append(list, line.c_str()))
            list = grown;
        FLASH_LOG(20, "curl_slist_append(%s)", url_log_safe(line).c_str());
        if (eol == std::string::npos)
            break;
        pos = eol + 1;
    }
    return list;
}

} // namespace

// Several downloader threads may arrive together; call_once lets one of them initialise libcurl
// while the others wait, and later callers get the saved result.
int url_loader_global_init(void) {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_ALL); });
    return (int)rc;
}

// Returns pthread_create's result, 0 on success. The loader must outlive the thread, which uses it
// up to its last unlock.
int url_loader_start_download(struct url_loader *loader) {
    return pthread_create(&loader->thread, nullptr, curl_downloader, loader);
}

void *curl_downloader(void *arg) {
    auto *l = static_cast<url_loader *>(arg);
    pthread_mutex_lock(&l->mutex);
    const url_transfer *t = l->transfer;
    std::string url;
    // A redirect target takes precedence over the original URL and skips the policy file
    // substitution below.
    if (l->redirect_url) {
        url = l->redirect_url;
    } else {
        url = t->url;
        static const std::string policy = "/crossdomain.xml";
        size_t at = url.find(policy);
        // The policy name must end the URL: found at 11 in a URL of 27 characters, 11 + 16 equals
        // 27 and it matches, while a query string after the name prevents the match.
        if (at != std::string::npos && at + policy.size() == url.size() && !t->crossdomain.empty())
            url = t->crossdomain;
    }
    FLASH_LOG(10, "{%d} url=[%s]", l->id, url_log_safe(url).c_str());
    l->body_pos = 0; // every transfer (a redirected one too) sends the whole body

    char error[CURL_ERROR_SIZE] = "";
    curl_slist *list = nullptr;
    CURL *curl = url_loader_global_init() == 0 ? curl_easy_init() : nullptr;
    CURLcode res = CURLE_FAILED_INIT;
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        if (t->post) {
            FLASH_LOG(10, "{%d} POST", l->id);
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
        }
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write_received_cb);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, l);
        if (t->has_body_data || (t->post && !t->has_body_file)) {
            // A POST without a body sends an empty one: libcurl's own read
            // function would read the program's standard input.
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, curl_read_from_buf_cb);
            curl_easy_setopt(curl, CURLOPT_READDATA, l);
            // With no POSTFIELDS set, libcurl takes the body from the read function, and this size
            // tells it how many bytes to announce.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long)t->body.size());
        } else if (t->has_body_file) {
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, curl_read_from_file_cb);
            curl_easy_setopt(curl, CURLOPT_READDATA, l);
            list = curl_slist_append(list, "Transfer-Encoding: chunked");
        }
        // libcurl keeps the pointer, so the buffer must live until the handle is cleaned up at the
        // end of this function.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // An HTTP error status is not a failed transfer: a 404 still ends in CURLE_OK, its body is
        // spooled and statuscode becomes 404.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
        // The name is inverted: 0 turns progress reports on, and without them curl_abort_check
        // would never be called.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, curl_abort_check);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, l);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_header_cb);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, l);
        if (t->has_headers)
            list = header_list(t->headers, list);
        if (list)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        l->curl = curl;
        // The callbacks lock this mutex on this very thread, and other threads need it to read
        // while data arrives, so it cannot be held across curl_easy_perform.
        pthread_mutex_unlock(&l->mutex);

        FLASH_LOG(10, "curl_easy_perform.....");
        res = curl_easy_perform(curl);
        FLASH_LOG(10, "curl_easy_perform return %d", (int)res);
        pthread_mutex_lock(&l->mutex);
    } else {
        snprintf(error, sizeof(error), "cannot create a transfer");
    }

    // Only the writing side is closed; the reader stays open, so the spooled body can still be
    // read after the transfer.
    if (l->writer)
        fclose(l->writer);
    l->writer = nullptr;
    int32_t result;
    if (res == CURLE_OK) {
        long code = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        l->state = URL_LOADER_DONE;
        l->statuscode = (int32_t)code;
        // libcurl reports -1 when the length is unknown, as for a chunked response, and total
        // keeps that as -1.
        l->total = length < 0 ? -1 : (int64_t)length;
        result = PP_OK;
    } else if (res == CURLE_ABORTED_BY_CALLBACK) {
        l->state = URL_LOADER_ABORTED;
        result = PP_ERROR_ABORTED;
    } else {
        l->state = URL_LOADER_FAILED;
        FLASH_LOG(0, "{%d} curl_error_msg=[%s]", l->id, url_log_safe(error, strlen(error)).c_str());
        result = PP_ERROR_FAILED;
    }
    FLASH_LOG(10, "url_loader->callback_connect.func=%p", (void *)l->callback_connect.func);
    // State, status code and total are already set and the mutex is still held, so a callback that
    // takes the mutex sees the final values. The connect callback is posted before the data
    // callback, both with the same result.
    if (l->callback_connect.func)
        post(l, &l->callback_connect, result);
    FLASH_LOG(10, "url_loader->callback_data.func=%p", (void *)l->callback_data.func);
    if (l->callback_data.func)
        post(l, &l->callback_data, result);
    // libcurl does not copy the header list, so it may be freed only after the transfer has
    // finished.
    curl_slist_free_all(list);
    if (curl)
        curl_easy_cleanup(curl);
    l->curl = nullptr;
    pthread_mutex_unlock(&l->mutex);
    return nullptr;
}
