// VorlixIOMP3Output: the first two audio channels of matrix inputs and
// outputs as endless MP3 streams over HTTP. Each listened pin is encoded
// once, whatever the number of its listeners; pins nobody listens to cost
// nothing.
#pragma once

#include <cstdint>

#include "common/element/element.h"
#include "io/web/mp3/mp3_audio.h"
#include "io/web/web_server.h"
#include "matrix/client/matrix_segment.h"

#define MP3_PROGRAM "VorlixIOMP3Output"
#define MP3_DEFAULT_PORT 90
#define MP3_MAX_PIN 63

struct instance {
    element_base base; // options (--port, --matrix, ...), segment, frame table
    web_server *web;
    mp3_pin pins[MP3_PINS]; // index pin + 64
};

// The program as the element shell runs it: the common options and --port,
// the HTTP port (default 90); no control server, no state files.
extern const element_desc mp3_element;

// After attaching: the HTTP server. 0, or negative when the program cannot run.
int mp3_output_setup(instance *inst);
// One frame's work.
void mp3_output_frame(instance *inst);
// Closes the encoders and the HTTP server.
void mp3_output_release(instance *inst);
