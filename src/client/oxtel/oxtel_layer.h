// Oxtel commands for one graphics layer of a player program: the receive
// callback that both roads (the TCP endpoint and commands embedded in
// frames) end in, the layer handlers that turn template-player commands into
// the operations of what the program plays (keyframe animations, clips), and
// the reader of MATRIX_META_OXTEL slots.
//
// A program keeps one oxtel_receiver in its instance, fills it at start-up
// (its callback table, its instance, and for the layer handlers its layer,
// root directory and operations) and hands the receiver as the endpoint's
// user pointer.
#pragma once

#include <cstdint>

#include "client/oxtel/oxtel_cmd.h"
#include "client/oxtel/oxtel_net.h"

struct matrix_segment;

// What the layer handlers act on; every operation is called with `target`
// and its result is not passed on.
struct oxtel_layer_ops {
    int (*load)(void *target, const char *path);
    int (*unload)(void *target);
    int (*set_playing)(void *target, int playing);
    int (*restart)(void *target);
    int (*select_frame)(void *target, int frame);
};

struct oxtel_receiver {
    const oxtel_cmd_callbacks *table; // the program's callback table
    void *instance;                   // handed on in oxtel_cmd_ctx
    // For the layer handlers (fixed after start-up).
    int32_t layer;    // --oxtel-layer
    const char *root; // --root: directory of relative file names ("" none)
    const oxtel_layer_ops *ops;
    void *target;
};

// Built on the stack for each command and passed to the parser as its user
// pointer; every handler receives it first.
struct oxtel_cmd_ctx {
    oxtel_endpoint *endpoint; // null for a command embedded in a frame
    void *instance;
    const char *text; // the command without its ':'
    int32_t len;
    const oxtel_receiver *receiver;
};

// The endpoint's recv_cb (user: an oxtel_receiver): logs "oxtel_recv_cb:
// |%s|", runs the command through the receiver's table; 0.
int oxtel_recv_cb(oxtel_endpoint *endpoint, int client, void *user, char *text, int len);

// Starts an Oxtel server endpoint on the port whose commands go to the
// receiver (oxtel_net_init, then oxtel_net_run): 0, after which the caller
// ends it with oxtel_net_stop and oxtel_net_release, or a negative code
// with nothing left to end.
int oxtel_receiver_serve(oxtel_endpoint *endpoint, int port, oxtel_receiver *receiver);

// The layer handlers for the slots StartAnimation (2), StopAnimation (3),
// EraseStore (19), EnquireLoadImage (20), LoadImage (21), RestartAnimation
// (22) and SelectAnimationFrame (25). All but _EraseStore refuse another
// layer than the receiver's with -2; an accepted command gives 0.
int _StartAnimation(void *ctx, int layer);
int _StopAnimation(void *ctx, int layer, int flags);
int _EraseStore(void *ctx, int layer);
int _EnquireLoadImage(void *ctx, int layer);
int _LoadImage(void *ctx, int layer, const char *name);
int _RestartAnimation(void *ctx, int layer);
int _SelectAnimationFrame(void *ctx, int layer, int frame);

// Fills the layer slots of a callback table (the others stay as they are).
// with_frame_slots: also RestartAnimation and SelectAnimationFrame.
void oxtel_layer_fill(oxtel_cmd_callbacks *table, bool with_frame_slots);

// The path a LoadImage name stands for: the name itself when it starts with
// '/' or root is empty, else root + '/' + name; cut to size - 1 bytes.
void oxtel_layer_path(char *out, int size, const char *root, const char *name);

// Runs the commands embedded in the frame latched on matrix output `output`
// (nothing for output 0 or no frame): every MATRIX_META_OXTEL slot in slot
// order, its text read within the slot, logged as "%s:%d: [%d]=[%s]" and
// each command before a ':' logged as "%s:%d: [%s], r=%d" and passed to
// oxtel_recv_cb with a null endpoint. Text after the last ':' runs too when
// run_trailing is set, else it is dropped. `func` names the caller in the
// log lines. The frame is released again.
void oxtel_embedded_run(const oxtel_receiver *receiver, matrix_segment *segment, int output,
                        bool run_trailing, const char *func);

// The same for the metadata of pool frame `frame`, which the caller holds.
void oxtel_embedded_run_frame(const oxtel_receiver *receiver, matrix_segment *segment, int frame,
                              bool run_trailing, const char *func);
