// System error number to plug-in result code of the socket members.
#pragma once

#include <cstdint>

int32_t errno2pp(int e);
