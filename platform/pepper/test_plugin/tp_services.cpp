// Document keys that drive the browser's service interfaces, run in document
// order on the instance's thread; every call is traced as
// "MEMBER ARGS = RESULT" (a read's result is followed by the bytes read).
//   tcp=HOST:PORT (with send=TEXT)  connect, both addresses, write, read, disconnect
//   tcp_early=1                     read and write before any connect
//   tcp_release=HOST:PORT           release while a read waits
//   mkdir=P  write=P:TEXT  query=P  list=P  rename=P:Q  delete=P   module-local files
//   fonts=1  flash=1  cameras=1  tables=1
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pepper/ppb_browser_font_trusted.h"
#include "pepper/ppb_char_set_dev.h"
#include "pepper/ppb_flash.h"
#include "pepper/ppb_flash_file.h"
#include "pepper/ppb_memory.h"
#include "pepper/ppb_net_address_private.h"
#include "pepper/ppb_tcp_socket_private.h"
#include "pepper/ppb_video_capture_dev.h"
#include "testpepper.h"

namespace {

// Runs a document's keys in turn against the browser's interfaces and traces the results. document
// copies the settings into g_keys and starts run_keys, which deals with file, font, setting,
// camera and table keys on the spot. A socket key instead puts its state in a heap-allocated
// tcp_job, passes that to completion callbacks and makes run_keys return; the job's last callback
// deletes it and calls resume, which continues at g_next. The run's state is held in plain globals
// without a lock, so the keys and callbacks have to stay on one thread.
PP_Instance g_instance;
std::vector<std::pair<std::string, std::string>> g_keys;
// Index of the next key to run. It moves on before a key is dispatched, so a callback that resumes
// the run does not repeat its own key.
size_t g_next;

template <class T> const T *get(const char *name) { return static_cast<const T *>(tp_lookup(name)); }

// Declared ahead because the socket jobs, defined before the runner, restart it when they end.
void run_keys();

// Continues with the next key from a completion callback.
void resume() { run_keys(); }


// Counts this process's open sockets through the links in /proc/self/fd, where a socket's target
// looks like socket:[12345]. The entries . and .. and the descriptor of the directory itself do
// not match and are left out. Gives -1 if the directory cannot be opened.
int socket_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *de = readdir(d)) {
        // readlink adds no terminator, so the array starts zeroed and its last byte is held back.
        // Cutting a long target short does no harm, since the first seven characters decide.
        char target[64] = "";
        const std::string link = std::string("/proc/self/fd/") + de->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && !strncmp(target, "socket:", 7))
            n++;
    }
    closedir(d);
    return n;
}

// ---- sockets ----------------------------------------------------------------

struct tcp_job {
    const PPB_TCPSocket_Private_0_5 *tcp;
    // Stays null for tcp_early and tcp_release. The tcp key runs without it too and then traces an
    // address as a bare 1 or 0.
    const PPB_NetAddress_Private_1_1 *nap;
    PP_Resource sock;
    std::string host, send;
    uint16_t port;
    // Number of callbacks handled so far. The step functions use it to tell which call a result
    // belongs to, so calls must be started in stage order.
    int stage;
    // Socket count taken before Create by tcp_release; the other socket keys leave it at 0.
    int fds_before;
    // Sits in the job because the browser fills it after Read has returned, so the job must
    // outlive a pending read.
    char buf[4096];
};

void tcp_step(void *user, int32_t result);

// The job travels as the callback's user pointer, which is how tcp_step finds its state again.
PP_CompletionCallback next_cb(tcp_job *j) { return PP_CompletionCallback{tcp_step, j, 0}; }

void trace_address(tcp_job *j, const char *member, bool local) {
    PP_NetAddress_Private a = {};
    const PP_Bool ok = local ? j->tcp->GetLocalAddress(j->sock, &a) : j->tcp->GetRemoteAddress(j->sock, &a);
    std::string desc;
    // The address is described only after a successful call; PP_TRUE asks for the port as well.
    // The text is copied into desc before the var is released.
    if (ok && j->nap) {
        PP_Var v = j->nap->Describe(tp.module, &a, PP_TRUE);
        desc = " " + tp_text(v);
        tp.var->Release(v);
    }
    tp_trace("%s = %d%s", member, ok, desc.c_str());
}

// Ends a job at whatever stage it has reached. The job is deleted before the run resumes, because
// resume may start another job or finish the document before it returns. Callers must not touch j
// afterwards.
void tcp_finish(tcp_job *j) {
    tp.core->ReleaseResource(j->sock);
    delete j;
    resume();
}

// Stages of tcp=: connect, addresses and write, read, disconnect.
void tcp_step(void *user, int32_t result) {
    auto *j = static_cast<tcp_job *>(user);
    // The stage moves on before the work is done, so the callback of a call started below lands in
    // the next case: Connect's result in case 0, Write's in case 1, Read's in case 2.
    switch (j->stage++) {
    case 0:
        tp_trace("Connect %s %d = %d", j->host.c_str(), j->port, result);
        if (result != PP_OK)
            return tcp_finish(j);
        trace_address(j, "GetLocalAddress", true);
        trace_address(j, "GetRemoteAddress", false);
        j->tcp->Write(j->sock, j->send.data(), int32_t(j->send.size()), next_cb(j));
        return;
    case 1:
        // A negative result is traced but does not end the job; the read is started all the same.
        tp_trace("Write %s = %d", j->send.c_str(), result);
        j->tcp->Read(j->sock, j->buf, int32_t(sizeof(j->buf)), next_cb(j));
        return;
    case 2:
        // buf has no terminator, so the text is built from the byte count, and the temporary
        // string lives until tp_trace returns. A result of 0 or below adds no text, and a NUL
        // among the bytes ends what is shown.
        tp_trace("Read %d = %d%s%s", int(sizeof(j->buf)), result, result > 0 ? " " : "",
                 result > 0 ? std::string(j->buf, size_t(result)).c_str() : "");
        j->tcp->Disconnect(j->sock);
        tp_trace("Disconnect = ");
        return tcp_finish(j);
    }
}

// Splits at the last colon, so colons inside the host stay there: a:b:80 gives a:b and 80. Without
// a colon it returns false and leaves both outputs alone.
bool split_host(const std::string &v, std::string *host, uint16_t *port) {
    const size_t c = v.rfind(':');
    if (c == std::string::npos)
        return false;
    *host = v.substr(0, c);
    *port = uint16_t(atoi(v.c_str() + c + 1));
    return true;
}

// True means a job has taken over the run and run_keys must return. False means nothing was
// started, so the loop goes on with the next key.
bool key_tcp(const std::string &value) {
    auto *j = new tcp_job{};
    j->tcp = get<PPB_TCPSocket_Private_0_5>(PPB_TCPSOCKET_PRIVATE_INTERFACE_0_5);
    j->nap = get<PPB_NetAddress_Private_1_1>(PPB_NETADDRESS_PRIVATE_INTERFACE_1_1);
    j->send = tp_setting("send", "hello");
    if (!j->tcp || !split_host(value, &j->host, &j->port)) {
        delete j;
        return false;
    }
    j->sock = j->tcp->Create(g_instance);
    // Traced as 1 or 0 and not as the handle, whose number may differ between runs.
    tp_trace("Create = %d", j->sock > 0);
    const int32_t r = j->tcp->Connect(j->sock, j->host.c_str(), j->port, next_cb(j));
    // A result other than pending ends the job here. tcp_finish then runs the remaining keys
    // inside this call, and true is still returned so that the outer run_keys stops and does not
    // overtake a job started further in.
    if (r != PP_OK_COMPLETIONPENDING) {
        tp_trace("Connect %s %d = %d", j->host.c_str(), j->port, r);
        tcp_finish(j);
    }
    return true;
}

// Read, then write, on a socket never connected.
void early_step(void *user, int32_t result) {
    auto *j = static_cast<tcp_job *>(user);
    // The first callback brings the read's result and the second the write's. Neither result
    // decides what happens next, so errors are traced like anything else.
    if (j->stage++ == 0) {
        tp_trace("Read %d = %d", int(sizeof(j->buf)), result);
        j->tcp->Write(j->sock, "x", 1, PP_CompletionCallback{early_step, j, 0});
        return;
    }
    tp_trace("Write x = %d", result);
    tcp_finish(j);
}

bool key_tcp_early(const std::string &) {
    auto *j = new tcp_job{};
    j->tcp = get<PPB_TCPSocket_Private_0_5>(PPB_TCPSOCKET_PRIVATE_INTERFACE_0_5);
    if (!j->tcp) {
        delete j;
        return false;
    }
    j->sock = j->tcp->Create(g_instance);
    // The write is started from the read's callback and not here, which fixes the order of the two
    // trace lines.
    j->tcp->Read(j->sock, j->buf, int32_t(sizeof(j->buf)), PP_CompletionCallback{early_step, j, 0});
    return true;
}

// Connect, start a read, release the socket while it waits.
void release_step(void *user, int32_t result) {
    auto *j = static_cast<tcp_job *>(user);
    if (j->stage++ == 0) {
        tp_trace("Connect %s %d = %d", j->host.c_str(), j->port, result);
        if (result != PP_OK)
            return tcp_finish(j);
        j->tcp->Read(j->sock, j->buf, int32_t(sizeof(j->buf)), PP_CompletionCallback{release_step, j, 0});
        // Drops the plug-in's reference while the read is outstanding. The job itself has to stay,
        // since the read's callback still receives it.
        tp.core->ReleaseResource(j->sock);
        tp_trace("ReleaseResource = ");
        return;
    }
    tp_trace("Read %d = %d", int(sizeof(j->buf)), result);
    // With 3 sockets before Create and 3 now the line says back; with 4 now it says left open.
    tp_trace("sockets %s", socket_fds() == j->fds_before ? "back" : "left open");
    // tcp_finish would release the socket a second time, so the job is deleted and the run resumed
    // directly.
    delete j;
    resume();
}

bool key_tcp_release(const std::string &value) {
    auto *j = new tcp_job{};
    j->tcp = get<PPB_TCPSocket_Private_0_5>(PPB_TCPSOCKET_PRIVATE_INTERFACE_0_5);
    if (!j->tcp || !split_host(value, &j->host, &j->port)) {
        delete j;
        return false;
    }
    // Counted before Create, so this job's own socket is not part of the baseline.
    j->fds_before = socket_fds();
    j->sock = j->tcp->Create(g_instance);
    j->tcp->Connect(j->sock, j->host.c_str(), j->port, PP_CompletionCallback{release_step, j, 0});
    return true;
}

// ---- module-local files -----------------------------------------------------

const PPB_Flash_File_ModuleLocal_3 *files() {
    return get<PPB_Flash_File_ModuleLocal_3>(PPB_FLASH_FILE_MODULELOCAL_INTERFACE_3);
}

void key_files(const std::string &key, const std::string &value) {
    auto *f = files();
    if (!f)
        return;
    // Splits at the first colon, unlike split_host, so write=a:b:c writes b:c to file a. Without a
    // colon, first is the whole value and second is empty. Keys that take a single path use value
    // unsplit, colons included.
    const size_t colon = value.find(':');
    const std::string first = value.substr(0, colon);
    const std::string second = colon == std::string::npos ? "" : value.substr(colon + 1);
    if (key == "mkdir") {
        tp_trace("CreateDir %s = %d", value.c_str(), f->CreateDir(g_instance, value.c_str()));
    } else if (key == "write") {
        const int32_t mode = PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE | PP_FILEOPENFLAG_TRUNCATE;
        PP_FileHandle fd = -1;
        // OpenFile runs while the arguments are evaluated, so fd is settled before the test below.
        // If it is still -1, write and close are skipped; otherwise the descriptor belongs to this
        // function, which closes it.
        tp_trace("OpenFile %s %d = %d", first.c_str(), mode, f->OpenFile(g_instance, first.c_str(), mode, &fd));
        if (fd >= 0) {
            tp_trace("write %s = %d", second.c_str(), int(write(fd, second.data(), second.size())));
            close(fd);
        }
    } else if (key == "query") {
        // Zeroed so that a query that fills in nothing is traced with size 0 and type 0.
        PP_FileInfo info = {};
        const int32_t r = f->QueryFile(g_instance, value.c_str(), &info);
        tp_trace("QueryFile %s = %d %lld %d", value.c_str(), r, static_cast<long long>(info.size), info.type);
    } else if (key == "list") {
        PP_DirContents_Dev *c = nullptr;
        const int32_t r = f->GetDirContents(g_instance, value.c_str(), &c);
        std::vector<std::string> names;
        // A null listing gives no names. The names are copied because the entries are handed back
        // before the trace is printed.
        for (int32_t i = 0; c && i < c->count; i++)
            names.push_back(std::string(c->entries[i].name) + (c->entries[i].is_dir ? "/" : ""));
        // Directory order is not fixed, so sorting keeps the trace repeatable. A file b and a
        // directory a come out as a/ b.
        std::sort(names.begin(), names.end());
        std::string all;
        for (auto &n : names)
            all += " " + n;
        f->FreeDirContents(g_instance, c);
        tp_trace("GetDirContents %s = %d%s", value.c_str(), r, all.c_str());
    } else if (key == "rename") {
        tp_trace("RenameFile %s %s = %d", first.c_str(), second.c_str(),
                 f->RenameFile(g_instance, first.c_str(), second.c_str()));
    } else if (key == "delete") {
        tp_trace("DeleteFileOrDir %s 1 = %d", value.c_str(), f->DeleteFileOrDir(g_instance, value.c_str(), PP_TRUE));
    }
}

// ---- fonts and character sets -----------------------------------------------

void key_fonts() {
    auto *bf = get<PPB_BrowserFont_Trusted_1_0>(PPB_BROWSERFONT_TRUSTED_INTERFACE_1_0);
    auto *cs = get<PPB_CharSet_Dev_0_4>(PPB_CHAR_SET_DEV_INTERFACE_0_4);
    auto *mem = get<PPB_Memory_Dev_0_1>(PPB_MEMORY_DEV_INTERFACE_0_1);
    if (!bf || !cs || !mem)
        return;
    PP_Var fam = bf->GetFontFamilies(g_instance);
    uint32_t len = 0;
    const char *names = tp.var->VarToUtf8(fam, &len);
    int count = 0;
    // Counts NUL bytes, so four bytes made of A, NUL, B, NUL give 2. names points into the var's
    // text and must not be used once fam is released.
    for (uint32_t i = 0; names && i < len; i++)
        count += names[i] == '\0';
    tp_trace("GetFontFamilies = %d", count);
    tp.var->Release(fam);

    PP_BrowserFont_Trusted_Description d = {};
    d.face = tp_string("DejaVu Sans");
    d.size = 20;
    d.weight = PP_BROWSERFONT_TRUSTED_WEIGHT_700;
    const PP_Resource font = bf->Create(g_instance, &d);
    // The reference made by tp_string belongs to this function and is given back after the call
    // that uses it, as is the one in run.text below.
    tp.var->Release(d.face);
    tp_trace("Create DejaVu Sans 20 6 = %d", font > 0);
    PP_BrowserFont_Trusted_Description out = {};
    PP_BrowserFont_Trusted_Metrics m = {};
    const PP_Bool ok = bf->Describe(font, &out, &m);
    tp_trace("Describe = %d %s %u %d %d", ok, tp_text(out.face).c_str(), out.size, out.weight, m.line_spacing);
    tp.var->Release(out.face);
    PP_BrowserFont_Trusted_TextRun run = {tp_string("Vorlix"), PP_FALSE, PP_FALSE};
    const int32_t w = bf->MeasureText(font, &run);
    // The width depends on the installed font, so a value above 0 is traced as the word positive.
    // Zero or a negative value is printed as a number.
    tp_trace("MeasureText Vorlix = %s", w > 0 ? "positive" : std::to_string(w).c_str());
    tp.var->Release(run.text);
    tp.core->ReleaseResource(font);

    uint32_t n = 0;
    uint16_t *u = cs->CharSetToUTF16(g_instance, "Vorlix", 6, "UTF-8", PP_CHARSET_CONVERSIONERROR_FAIL, &n);
    tp_trace("CharSetToUTF16 Vorlix UTF-8 = %u", u ? n : 0);
    uint32_t back_len = 0;
    // Skipped when the first conversion gave no buffer; back is then null and back_len stays 0, so
    // the trace shows 0 and no text.
    char *back = u ? cs->UTF16ToCharSet(g_instance, u, n / 2, "ISO-8859-1", PP_CHARSET_CONVERSIONERROR_FAIL,
                                        &back_len)
                   : nullptr;
    tp_trace("UTF16ToCharSet ISO-8859-1 = %u %s", back_len, back ? std::string(back, back_len).c_str() : "");
    // Both buffers came from the browser and go back through its memory interface, not through
    // free. u had to last until the second conversion had read it.
    if (u)
        mem->MemFree(u);
    if (back)
        mem->MemFree(back);
}

// ---- settings and screen ----------------------------------------------------

void key_flash() {
    auto *fl = get<PPB_Flash_13_0>(PPB_FLASH_INTERFACE_13_0);
    auto *fs = get<PPB_FlashFullscreen_1_0>(PPB_FLASHFULLSCREEN_INTERFACE_1_0);
    if (!fl || !fs)
        return;
    for (int s = 1; s <= 8; s++) {
        PP_Var v = fl->GetSetting(g_instance, PP_FlashSetting(s));
        tp_trace("GetSetting %d = %s", s, tp_var_text(v).c_str());
        tp.var->Release(v);
    }
    // One winter and one summer date, so daylight saving shows up: Central European time gives
    // 3600 and 7200, while a zone without it gives the same offset twice.
    for (double t : {1705320000.0, 1721044800.0}) // 2024-01-15 and 2024-07-15, 12:00 UTC
        tp_trace("GetLocalTimeZoneOffset %.0f = %.0f", t, fl->GetLocalTimeZoneOffset(g_instance, t));
    PP_Size size = {};
    const PP_Bool ok = fs->GetScreenSize(g_instance, &size);
    tp_trace("GetScreenSize = %d %d %d", ok, size.width, size.height);
}

// ---- cameras ----------------------------------------------------------------

void OnDeviceInfo(PP_Instance, PP_Resource, const PP_VideoCaptureDeviceInfo_Dev *info, uint32_t count,
                  const PP_Resource[]) {
    tp_trace("OnDeviceInfo %u %u %u %u", info ? info->width : 0, info ? info->height : 0,
             info ? info->frames_per_second : 0, count);
}
void OnStatus(PP_Instance, PP_Resource, uint32_t status) { tp_trace("OnStatus %u", status); }
void OnError(PP_Instance, PP_Resource, uint32_t error) { tp_trace("OnError %u", error); }
void OnBufferReady(PP_Instance, PP_Resource, uint32_t buffer) { tp_trace("OnBufferReady %u", buffer); }
// The entries are positional and must follow the member order of the interface struct.
// get_interface hands out this table's address, so it has static lifetime.
const PPP_VideoCapture_Dev_0_1 g_capture = {OnDeviceInfo, OnStatus, OnError, OnBufferReady};

// Called by the browser during enumeration to get room for its handles. The vector is resized to
// count, so two devices make devices.size() 2, and its storage is returned for filling. Null is
// returned for any element size other than that of PP_Resource, and the vector then stays as it
// was.
void *array_buffer(void *user, uint32_t count, uint32_t size) {
    auto *v = static_cast<std::vector<PP_Resource> *>(user);
    if (size != sizeof(PP_Resource))
        return nullptr;
    v->assign(count, 0);
    return v->data();
}

void key_cameras() {
    auto *fl = get<PPB_Flash_13_0>(PPB_FLASH_INTERFACE_13_0);
    auto *vc = get<PPB_VideoCapture_Dev_0_3>(PPB_VIDEOCAPTURE_DEV_INTERFACE_0_3);
    auto *dr = get<PPB_DeviceRef_Dev_0_1>(PPB_DEVICEREF_DEV_INTERFACE_0_1);
    if (!fl || !vc || !dr)
        return;
    const PP_Resource cap = vc->Create(g_instance);
    std::vector<PP_Resource> devices;
    const int32_t r = fl->EnumerateVideoCaptureDevices(g_instance, cap, PP_ArrayOutput{array_buffer, &devices});
    tp_trace("EnumerateVideoCaptureDevices = %d %zu", r, devices.size());
    // The plug-in holds a reference to each listed device and gives it back here, apart from the
    // one for its name.
    for (PP_Resource d : devices) {
        PP_Var name = dr->GetName(d);
        tp_trace("GetName = %s", tp_text(name).c_str());
        tp.var->Release(name);
        tp.core->ReleaseResource(d);
    }
    tp.core->ReleaseResource(cap);
}

// ---- interface table --------------------------------------------------------

void key_tables() {
    // The trace follows this order. Name and version are passed on as one string, so
    // PPB_Flash;13.0 and PPB_Flash;12.6 are separate questions with separate answers.
    static const char *const names[] = {
        "PPB_Core;1.0", "PPB_AudioConfig;1.1", "PPB_AudioInput(Dev);0.4", "PPB_Audio;1.1",
        "PPB_BrowserFont_Trusted;1.0", "PPB_Buffer(Dev);0.4", "PPB_CharSet(Dev);0.4", "PPB_Crypto(Dev);0.1",
        "PPB_CursorControl(Dev);0.4", "PPB_FileChooser(Dev);0.6", "PPB_FileChooserTrusted;0.6", "PPB_FileRef;1.2",
        "PPB_Flash_Clipboard;5.1", "PPB_Flash_File_FileRef;2", "PPB_Flash_File_ModuleLocal;3",
        "PPB_Flash_FontFile;0.2", "PPB_FlashFullscreen;1.0", "PPB_Flash;13.0", "PPB_Flash_Menu;0.2",
        "PPB_Graphics2D;1.1", "PPB_Graphics3D;1.0", "PPB_ImageData;1.0", "PPB_IMEInputEvent(Dev);0.2",
        "PPB_InputEvent;1.0", "PPB_Instance;1.0", "PPB_Memory(Dev);0.1", "PPB_NetAddress_Private;1.1",
        "PPB_OpenGLES2;1.0", "PPB_OpenGLES2ChromiumEnableFeature;1.0", "PPB_OpenGLES2ChromiumMapSub;1.0",
        "PPB_OpenGLES2DrawBuffers(Dev);1.0", "PPB_OpenGLES2FramebufferBlit;1.0",
        "PPB_OpenGLES2FramebufferMultisample;1.0", "PPB_OpenGLES2InstancedArrays;1.0", "PPB_OpenGLES2Query;1.0",
        "PPB_OpenGLES2VertexArrayObject;1.0", "PPB_TCPSocket_Private;0.5", "PPB_TextInput(Dev);0.2",
        "PPB_UDPSocket_Private;0.4", "PPB_URLLoader;1.0", "PPB_URLLoaderTrusted;0.3", "PPB_URLRequestInfo;1.0",
        "PPB_URLResponseInfo;1.0", "PPB_URLUtil(Dev);0.7", "PPB_Var;1.2", "PPB_VideoCapture(Dev);0.3",
        "PPB_View;1.2", "PPB_Printing(Dev);0.7", "PPB_Var(Deprecated);0.3", "PPB_BrokerTrusted;0.3",
        "PPB_NetworkMonitor;1.0", "PPB_MessageLoop;1.0", "PPB_Flash;12.6", "PPB_Instance_Private;0.1",
        "PPB_VarArrayBuffer;1.0", "PPB_VarArray;1.0", "PPB_VarDictionary;1.0", "PPB_NetAddress;1.0",
        "PPB_DeviceRef(Dev);0.1", "PPB_Var;1.1",
    };
    for (const char *n : names)
        tp_trace("GetInterface %s = %d", n, tp.get_browser(n) != nullptr);
}

// ---- the runner -------------------------------------------------------------

bool g_ran;

// Runs keys until one continues in a completion callback.
void run_keys() {
    while (g_next < g_keys.size()) {
        // A copy, not a reference, because a socket key that ends at once runs the rest of the
        // document inside its own call, and that clears g_keys.
        const auto [key, value] = g_keys[g_next++];
        static const char *const ours[] = {"tcp",  "tcp_early", "tcp_release", "mkdir", "write",
                                           "query", "list",     "rename",      "delete", "fonts",
                                           "flash", "cameras",  "tables"};
        // Kept across interruptions, so the closing line appears only if the document held one of
        // these keys. Helper keys such as send do not count. A key added to the dispatch below
        // must be added to ours as well.
        g_ran = g_ran || std::any_of(std::begin(ours), std::end(ours), [&](const char *k) { return key == k; });
        if (key == "tcp" && key_tcp(value))
            return;
        if (key == "tcp_early" && key_tcp_early(value))
            return;
        if (key == "tcp_release" && key_tcp_release(value))
            return;
        if (key == "mkdir" || key == "write" || key == "query" || key == "list" || key == "rename" ||
            key == "delete")
            key_files(key, value);
        else if (key == "fonts")
            key_fonts();
        else if (key == "flash")
            key_flash();
        else if (key == "cameras")
            key_cameras();
        else if (key == "tables")
            key_tables();
    }
    // Reached when the keys have run out, either in the first call or in one made through resume.
    if (g_ran)
        tp_trace("services done");
    g_ran = false;
    g_keys.clear();
}

void document(PP_Instance instance) {
    g_instance = instance;
    g_keys = tp_settings_list();
    g_next = 0;
    run_keys();
}

// Gives the browser the capture callbacks under their interface name, and null for other names.
const void *get_interface(const char *name) {
    return !strcmp(name, PPP_VIDEO_CAPTURE_DEV_INTERFACE_0_1) ? &g_capture : nullptr;
}

// Registers document, which starts a run, and get_interface; the null slots are hooks this part
// leaves empty.
TP_PART(g_services_part, "services", nullptr, nullptr, nullptr, document, nullptr, nullptr, get_interface);

} // namespace
