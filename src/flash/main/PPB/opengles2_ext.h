// Staging blocks of the map-sub extension.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pepper/ppb_opengles2.h"

// Bytes of a texture staging block's pixels (8 per pixel, whatever the
// format), or SIZE_MAX for a negative size or one the block cannot hold.
size_t opengles2_texture_staging_bytes(GLsizei width, GLsizei height);
