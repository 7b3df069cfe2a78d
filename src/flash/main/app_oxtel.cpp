// Oxtel control of the template player: one server endpoint on
// --oxtel-port whose commands load templates, list the template directory,
// set text fields and run animations, with the replies and the "Y9" tally
// this player makes.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/oxtel/oxtel_cmd.h"
#include "client/oxtel/oxtel_layer.h"
#include "client/oxtel/oxtel_net.h"
#include "client/oxtel/oxtel_text.h"
#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"
#include "flash/main/log.h"

namespace {

// Room of a reply whose text argument is escaped after a short prefix.
constexpr int k_reply_room = 4093;
// Bound of the datasource list reply.
constexpr size_t k_list_max = 8192;

// The parser passes each handler the context built in app_oxtel_recv, whose instance is the app
// that app_oxtel_start stored as the endpoint's user pointer.
struct app *app_of(void *ctx) {
    return static_cast<struct app *>(static_cast<oxtel_cmd_ctx *>(ctx)->instance);
}

void reply(struct app *app, const char *text, size_t len) {
    oxtel_net_send(&app->oxtel, -1, text, static_cast<int>(len));
}

void reply(struct app *app, const std::string &text) {
    reply(app, text.data(), text.size());
}

// The loaded template's name as the replies show it.
std::string shown_name(struct app *app) {
    // The name is copied under app_mutex because app_load_request clears it from whichever thread
    // asks for a load.
    pthread_mutex_lock(&app->app_mutex);
    std::string name = app->loaded_name;
    pthread_mutex_unlock(&app->app_mutex);
    // "empty.png" is what EraseStore loads, so an erased layer reads as empty. The name is also
    // empty between a load request and the moment loaded_name is filled again.
    if (name.empty() || name == "empty.png")
        return "> Empty <";
    return name;
}

// Bit 1 of flags chooses appending over replacing, and bit 0 asks for rendering: 0 replaces
// without rendering, 1 replaces and renders, 3 appends and renders. The layer is only logged,
// since this player drives a single template.
int app_oxtel_update_text_field(void *ctx, int layer, int box, int flags, const char *text) {
    FLASH_LOG(10, "layer=%d, box=%d, flags=%d, buf=[%s]", layer, box, flags, text);
    struct app *app = app_of(ctx);
    if (flags & 2)
        return app_call_appendTextField(app, box, text, flags & 1);
    return app_call_updateTextField(app, box, text, flags & 1);
}

// Box 255 stands for all fields; any other value is passed on as a field number.
int app_oxtel_render_box(void *ctx, int layer, int box) {
    FLASH_LOG(10, "layer=%d, box=%d", layer, box);
    struct app *app = app_of(ctx);
    return box == 255 ? app_call_renderAllFields(app) : app_call_renderField(app, box);
}

int app_oxtel_start_animation(void *ctx, int layer) {
    FLASH_LOG(10, "layer=%d", layer);
    return app_call_startTemplateAnimation(app_of(ctx));
}

int app_oxtel_stop_animation(void *ctx, int layer, int flags) {
    FLASH_LOG(10, "layer=%d, stopFlag=%d", layer, flags);
    return app_call_stopTemplateAnimation(app_of(ctx), flags);
}

// The flag is stored and a tally sent at once, whether the command switches tallies on or off, so
// the client learns the current template without waiting for the next load.
int app_oxtel_EnableVideoTallies(void *ctx, int ena) {
    FLASH_LOG(10, "ena=%d", ena);
    struct app *app = app_of(ctx);
    app->tallies_enabled = ena;
    app_oxtel_tally_send(app);
    return 0;
}

// One listing entry as an R4 (first) or R5 reply; query_mutex is held.
void listing_entry(struct app *app, char which) {
    const std::string dir = app_template_dir(app);
    const char *name = nullptr;
    // Advances until an entry can be reported. The dot entries and entries whose stat fails, such
    // as dangling links, are skipped; subdirectories are reported like files.
    while (app->query_dir && !name) {
        const dirent *e = readdir(app->query_dir);
        if (!e)
            break;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (stat((dir + "/" + e->d_name).c_str(), &st) == 0)
            name = e->d_name;
    }
    char buf[4096];
    // The digit after the reply number is 0 for an entry and 1 at the end, so a first file "logo"
    // gives "R40logo" and an exhausted listing gives "R41unknown" or "R51unknown".
    const int n = snprintf(buf, sizeof buf, "R%c%d", which, name ? 0 : 1);
    // The prefix takes three bytes, so k_reply_room is what remains of the 4096. The name points
    // into readdir's entry and has to be copied before the directory is read again or closed.
    const int m = oxtel_text_escape(buf + n, k_reply_room, name ? name : "unknown", 0);
    // Closing at the end leaves query_dir null, which is how QuerySubsequentFile knows that no
    // listing is open.
    if (!name && app->query_dir) {
        closedir(app->query_dir);
        app->query_dir = nullptr;
    }
    reply(app, buf, size_t(n + m));
}

// Continues the listing that QueryFirstFile opened; the folder argument is only logged. With no
// open listing it gives the same answer as one that has run out.
int app_oxtel_QuerySubsequentFile(void *ctx, const char *folder) {
    FLASH_LOG(10, "folder=[%s]", folder);
    struct app *app = app_of(ctx);
    pthread_mutex_lock(&app->query_mutex);
    if (app->query_dir)
        listing_entry(app, '5');
    else
        reply(app, "R51unknown");
    pthread_mutex_unlock(&app->query_mutex);
    return 0;
}

int app_oxtel_QueryFirstFile(void *ctx, const char *folder) {
    FLASH_LOG(10, "folder=[%s]", folder);
    struct app *app = app_of(ctx);
    pthread_mutex_lock(&app->query_mutex);
    // A listing left unfinished is closed before the new one starts, otherwise its directory
    // handle would leak.
    if (app->query_dir)
        closedir(app->query_dir);
    // When the directory can't be opened query_dir is null, and listing_entry then answers
    // "R41unknown".
    app->query_dir = opendir(app_template_dir(app).c_str());
    listing_entry(app, '4');
    pthread_mutex_unlock(&app->query_mutex);
    return 0;
}

// Answers "R31" and the name when it exists, "R30" and the name when it doesn't. A refused name is
// answered as not found, without a look at the file system. A directory counts as found, since
// only the success of stat matters.
int app_oxtel_EnquireFileInfo(void *ctx, const char *name) {
    FLASH_LOG(10, "file=[%s]", name);
    struct app *app = app_of(ctx);
    int found = 0;
    if (!app_template_name_safe(name)) {
        FLASH_LOG(0, "template name [%s] refused: outside the template directory", name);
    } else {
        struct stat st;
        found = stat((app_template_dir(app) + "/" + name).c_str(), &st) == 0;
    }
    reply(app, "R3" + std::to_string(found) + name);
    return 0;
}

// Erasing is an ordinary load of "empty.png", so it follows the same reload path as LoadImage.
int app_oxtel_EraseStore(void *ctx, int layer) {
    FLASH_LOG(10, "layer=%d", layer);
    app_load_request(app_of(ctx), "empty.png");
    return 0;
}

int app_oxtel_EnquireLoadImage(void *ctx, int layer) {
    FLASH_LOG(10, "layer=%d", layer);
    struct app *app = app_of(ctx);
    char head[16];
    // The layer is written as a hexadecimal digit: layer 10 gives "R0A".
    snprintf(head, sizeof head, "R0%1X", static_cast<unsigned>(layer));
    reply(app, head + shown_name(app));
    return 0;
}

// A refused name returns 0 too and leaves the current template in place. app_load_request copies
// the name, so the received text may be reused afterwards.
int app_oxtel_LoadImage(void *ctx, int layer, const char *name) {
    FLASH_LOG(10, "layer=%d, file=[%s]", layer, name);
    if (!app_template_name_safe(name)) {
        FLASH_LOG(0, "template name [%s] refused: outside the template directory", name);
        return 0;
    }
    app_load_request(app_of(ctx), name);
    return 0;
}

int app_oxtel_RestartAnimation(void *ctx, int layer) {
    FLASH_LOG(10, "layer=%d", layer);
    return app_call_restartTemplateAnimation(app_of(ctx));
}

// Sends the field names joined by bars: "field0_Title" and "field1_Name" on layer 0 give
// "m60Title|Name". Without any usable name no reply is sent.
int app_oxtel_EnquireLayerDatasourceList(void *ctx, int layer) {
    struct app *app = app_of(ctx);
    char head[16];
    snprintf(head, sizeof head, "m6%1X", static_cast<unsigned>(layer));
    std::string list = head;
    int appended = 0;
    // Held through the loop because each name points straight into text_fields, which a new
    // template can overwrite.
    pthread_mutex_lock(&app->app_mutex);
    for (int i = 0; i < app->text_field_count; ++i) {
        const char *name = app_text_field_name(app->text_fields[i]);
        if (!name)
            continue;
        // Names travel escaped, so a bar or colon in one cannot split the list.
        char escaped[FLASH_TEXT_MAX * 3];
        const int n = oxtel_text_escape(escaped, sizeof escaped, name, 0);
        // The bar is counted from the second name on, so the test below measures exactly what
        // would be added.
        const size_t add = size_t(n) + (appended ? 1 : 0);
        // The list ends before the first name that would bring it to 8192 bytes, so a name is sent
        // whole or not at all.
        if (list.size() + add >= k_list_max)
            break;
        if (appended)
            list += '|';
        list.append(escaped, size_t(n));
        ++appended;
    }
    pthread_mutex_unlock(&app->app_mutex);
    if (appended)
        reply(app, list);
    return 0;
}

// Turns a field name into its number and sends the value on, possibly in several packets. The
// first packet replaces the text, later ones append, and last doubles as the render flag, so a
// value in three packets is drawn once, when complete.
int app_oxtel_SetLayerDatasourceValue(void *ctx, int first, int last, int layer, const char *field,
                                      const char *value) {
    FLASH_LOG(10, "f_first_packet=%d, f_last_packet=%d, layer=%d, field=[%s], value=[%s]", first,
              last, layer, field, value);
    struct app *app = app_of(ctx);
    int32_t number = -1;
    bool announced = false;
    pthread_mutex_lock(&app->app_mutex);
    for (int i = 0; i < app->text_field_count; ++i) {
        const char *name = app_text_field_name(app->text_fields[i]);
        // The first match wins when two announced names share the same text after the underscore.
        if (name && !strcmp(name, field)) {
            number = app_text_field_number(app->text_fields[i]);
            break;
        }
    }
    // Tells a template that has announced no fields, as just after a load request, from one that
    // lacks this field. Only the second case is logged.
    announced = app->text_field_count > 0;
    // Released here because the template call below takes app_mutex itself.
    pthread_mutex_unlock(&app->app_mutex);
    if (!announced)
        return 0;
    // A matching name without a field number is as good as no match.
    if (number < 0) {
        FLASH_LOG(0, "text field [%s] not found", field);
        return 0;
    }
    if (first)
        return app_call_updateTextField(app, number, value, last);
    return app_call_appendTextField(app, number, value, last);
}

int app_oxtel_SelectAnimationFrame(void *ctx, int layer, int frame) {
    FLASH_LOG(10, "layer=%d, frame=%d", layer, frame);
    return app_call_gotoFrame(app_of(ctx), frame);
}

oxtel_cmd_callbacks make_table() {
    // Value-initialised, so a command without an assignment below has a null handler.
    oxtel_cmd_callbacks t{};
    t.UpdateTextField = app_oxtel_update_text_field;
    t.RenderBox = app_oxtel_render_box;
    t.StartAnimation = app_oxtel_start_animation;
    t.StopAnimation = app_oxtel_stop_animation;
    t.EnableVideoTallies = app_oxtel_EnableVideoTallies;
    t.QuerySubsequentFile = app_oxtel_QuerySubsequentFile;
    t.QueryFirstFile = app_oxtel_QueryFirstFile;
    t.EnquireFileInfo = app_oxtel_EnquireFileInfo;
    t.EraseStore = app_oxtel_EraseStore;
    t.EnquireLoadImage = app_oxtel_EnquireLoadImage;
    t.LoadImage = app_oxtel_LoadImage;
    t.RestartAnimation = app_oxtel_RestartAnimation;
    t.EnquireLayerDatasourceList = app_oxtel_EnquireLayerDatasourceList;
    t.SetLayerDatasourceValue = app_oxtel_SetLayerDatasourceValue;
    t.SelectAnimationFrame = app_oxtel_SelectAnimationFrame;
    return t;
}

const oxtel_cmd_callbacks k_table = make_table();

int app_oxtel_recv(oxtel_endpoint *endpoint, int client, void *user, char *text, int len) {
    (void)client;
    FLASH_LOG(10, "|%s|", text);
    // The context lives on this stack frame for one parse, so a handler must not keep a pointer to
    // it.
    oxtel_cmd_ctx ctx{endpoint, user, text, len, nullptr};
    oxtel_cmd_parser_cb(&k_table, &ctx, text, len);
    return 0;
}

} // namespace

int app_oxtel_start(struct app *app) {
    if (!app || !app->options)
        return -22;
    // query_mutex lives with the app record (app_instance_create).
    if (int r = oxtel_net_init(&app->oxtel))
        return r;
    // Set only after oxtel_net_init has succeeded: a non-zero port is the mark by which
    // app_oxtel_stop knows there is an endpoint to release.
    app->oxtel_port = app->options->oxtel_port;
    app->oxtel_layer = app->options->oxtel_layer;
    // The endpoint takes its address as text; for a server here it is just the port number in
    // decimal.
    snprintf(app->oxtel.address, sizeof app->oxtel.address, "%d", app->oxtel_port);
    app->oxtel.type = OXTEL_TYPE_SERVER;
    app->oxtel.user = app;
    app->oxtel.recv_cb = app_oxtel_recv;
    // Runs last, because commands may arrive as soon as the server is up and app_oxtel_recv relies
    // on the user pointer set above.
    return oxtel_net_run(&app->oxtel);
}

void app_oxtel_stop(struct app *app) {
    // Nothing to end when the endpoint was never initialised.
    if (!app || !app->oxtel_port)
        return;
    oxtel_net_stop(&app->oxtel);
    // A late tally is dropped (-14) instead of touching the released mutex.
    app->oxtel.type = 0;
    oxtel_net_release(&app->oxtel);
    // Clearing the port makes a second stop return at the top.
    app->oxtel_port = 0;
    // A client may have stopped asking before the end of its listing, which leaves the directory
    // open until here.
    if (app->query_dir) {
        closedir(app->query_dir);
        app->query_dir = nullptr;
    }
}

// Sends "Y9", the layer as a hexadecimal digit and the escaped template name. It does not look at
// tallies_enabled, so a caller that should respect the setting has to test it first.
void app_oxtel_tally_send(struct app *app) {
    if (!app)
        return;
    char buf[4096];
    const int n = snprintf(buf, sizeof buf, "Y9%1X", static_cast<unsigned>(app->oxtel_layer));
    const int m = oxtel_text_escape(buf + n, k_reply_room, shown_name(app).c_str(), 0);
    reply(app, buf, size_t(n + m));
}
