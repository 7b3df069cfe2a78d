// The option block and the one `app` record of the template player. The
// record is the private data of the instance resource; every browser
// interface reaches it through the instance id (`app_from_instance`).
#pragma once

#include <dirent.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "client/oxtel/oxtel_net.h"
#include "pepper/pp_types.h"

struct matrix_segment;
struct mod;

#define FLASH_TEXT_MAX 4096
#define FLASH_TEXT_FIELDS 64
#define FLASH_FRAME_PTRS 512
#define FLASH_QUEUE_LEN 12

struct flash_options {
    char libpepflashplayer_so[FLASH_TEXT_MAX];
    char Local[FLASH_TEXT_MAX];
    char Root[FLASH_TEXT_MAX];
    char crossdomain[FLASH_TEXT_MAX];
    char matrix_path[FLASH_TEXT_MAX];
    int32_t input_idx;
    int32_t xmlrpc_port;
    int32_t oxtel_port;
    int32_t oxtel_layer;
    int32_t log_level;
    int32_t cpu_affinity;
    int32_t realtime_io;
    int32_t realtime_cpu;
    int32_t *exit_counter;
    int32_t debug;
    int32_t demonize;
    int32_t nodemonize;
    char options_file[FLASH_TEXT_MAX];
    char log_file_name[FLASH_TEXT_MAX];
    int32_t log_rotate_interval;
};

struct app;
// SwapBuffers hands the mapped read-back buffer (width x height BGRA, bottom
// row first) and its CUDA stream to the frame path.
typedef int (*app_buffer_swap_fn)(struct app *app, void *source, size_t size, void *stream);
typedef int32_t (*app_vsync_wait_fn)(struct app *app);
typedef int (*app_execute_script_fn)(struct app *app, const char *script);

// One queued rendered frame waiting for the interlacer.
struct app_queue_item {
    int64_t cnt;
    int32_t idx;
};

struct app {
    // What the browser interfaces read.
    struct {
        char DocumentURL[FLASH_TEXT_MAX];
        char PluginInstanceURL[FLASH_TEXT_MAX];
        char Local[FLASH_TEXT_MAX];
        char crossdomain[FLASH_TEXT_MAX];
    } paths;
    int32_t width, height;
    int32_t rate_num, rate_den;
    int32_t interlaced;
    PP_Resource message_loop_id;
    PP_Instance instance_id;
    struct PP_Var private_instance_object;
    struct PP_Var window_instance_object;
    int32_t is_full_frame;
    int32_t is_full_screen;
    PP_Resource graphics_id;
    app_buffer_swap_fn buffer_swap;
    app_vsync_wait_fn vsync_wait;
    app_execute_script_fn execute_script;
    struct {
        const void *decoder;
        const void *capture;
    } interface;

    // The host's own part.
    struct matrix_segment *matrix;
    void *frame_ptrs[FLASH_FRAME_PTRS];
    int64_t tick_count, tick_time;
    struct mod *mod;
    pthread_mutex_t app_mutex;
    char *pending_name;
    char loaded_name[FLASH_TEXT_MAX];
    int32_t text_field_count;
    char text_fields[FLASH_TEXT_FIELDS][FLASH_TEXT_MAX];
    int32_t running;
    struct flash_options *options;
    pthread_t xmlrpc_thread;
    void *xmlrpc_server;
    struct {
        struct app_queue_item queue_data[FLASH_QUEUE_LEN];
        int32_t count;
        pthread_t thread;
        pthread_mutex_t lock;
    } frames;
    pthread_t policy_thread;
    int32_t policy_socket;
    int32_t oxtel_port, oxtel_layer;
    struct oxtel_endpoint oxtel;
    pthread_mutex_t query_mutex;
    DIR *query_dir;
    int32_t tallies_enabled;
};

// The record behind an instance id, or none for an id that is not the
// instance resource.
struct app *app_from_instance(PP_Instance instance);
// Creates the instance resource: a zeroed app record whose instance_id is
// its own id, with app_mutex, the queue mutex and query_mutex initialised
// (its destructor destroys them and frees pending_name). The id, never 0.
PP_Instance app_instance_create(void);
