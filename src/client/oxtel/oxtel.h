// The Oxtel protocol library: framing and escaping, TCP endpoints, the
// command parser and the command encoders.
#pragma once

#include "client/oxtel/oxtel_cmd.h"
#include "client/oxtel/oxtel_net.h"
#include "client/oxtel/oxtel_send.h"
#include "client/oxtel/oxtel_text.h"
