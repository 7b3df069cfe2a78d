// The OpenGL ES 2 extension interfaces. Only the map-sub extension works:
// Map hands out a staging block that the matching Unmap uploads with
// glBufferSubData or glTexSubImage2D and frees. The others draw nothing.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "flash/main/PPB/opengles2_ext.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "pepper/ppb_opengles2.h"

namespace {

// Map calls allocate one block made of a header and a data area, store the call's arguments in the
// header and return the data pointer. The matching Unmap steps back from that pointer to the
// header, uploads the data with the stored arguments and frees the block. A mutex-guarded set of
// data pointers links the two halves: block_new adds to it and block_take removes from it. GL is
// touched only in Unmap, which therefore needs the right context current on its thread. The
// resource argument is ignored throughout.
struct alignas(16) buffer_staging {
    int32_t target;
    int64_t offset;
    int64_t size;
    int32_t access;
};

// The alignment rounds the header size up to a multiple of 16, here from 36 bytes to 48, so the
// data behind it is as well aligned as the block itself, up to 16 bytes.
struct alignas(16) texture_staging {
    int32_t target, level, xoffset, yoffset, width, height, format, type, access;
};

// Blocks handed out and not yet unmapped: an Unmap of anything else (a
// pointer twice, or one never mapped) is refused instead of freeing it.
std::mutex g_blocks_lock;
// Holds the data pointers given to the plug-in, not the starts of the blocks.
std::set<const void *> g_blocks;

// Returns the start of the block, where the header goes, but registers the address just after it.
// The header size passed in must therefore equal the size of the struct the caller steps over.
void *block_new(size_t header, size_t bytes) {
    size_t total = 0;
    // A sum that wrapped would give a block too small for its header and data.
    if (__builtin_add_overflow(header, bytes, &total))
        return nullptr;
    auto *b = static_cast<unsigned char *>(malloc(total));
    if (!b)
        return nullptr;
    std::lock_guard<std::mutex> l(g_blocks_lock);
    g_blocks.insert(b + header);
    return b;
}

bool block_take(const void *mem) {
    std::lock_guard<std::mutex> l(g_blocks_lock);
    // Test and removal are one step under the lock, so of two Unmaps of the same pointer only one
    // gets true. That caller then owns the block and must free it.
    return mem && g_blocks.erase(mem) == 1;
}

void *MapBufferSubDataCHROMIUM(PP_Resource, GLuint target, GLintptr offset, GLsizeiptr size,
                               GLenum access) {
    FLASH_LOG(30, "TODO");
    // Checked before the cast to size_t, which would turn -1 into the largest possible size. A
    // size of 0 is accepted and yields a block with a header only.
    if (size < 0 || offset < 0)
        return nullptr;
    auto *h = static_cast<buffer_staging *>(block_new(sizeof(buffer_staging), size_t(size)));
    if (!h)
        return nullptr;
    *h = buffer_staging{int32_t(target), offset, size, int32_t(access)};
    // One whole header past the start, which is the address block_new registered. The data is not
    // initialised, so the plug-in must fill all of it before Unmap uploads it.
    return h + 1;
}

void UnmapBufferSubDataCHROMIUM(PP_Resource, const void *mem) {
    FLASH_LOG(30, "TODO");
    // The check must come before the header is read: for an unknown pointer, the bytes in front of
    // it are not a header.
    if (!block_take(mem)) {
        FLASH_LOG(0, "not a mapped block: %p", mem);
        return;
    }
    auto *h = static_cast<const buffer_staging *>(mem) - 1;
    // The header holds the target but no buffer name, so the data goes to whatever buffer is bound
    // to that target at Unmap time. The full mapped size is uploaded, however much was written.
    glBufferSubData(GLenum(h->target), h->offset, h->size, mem);
    // malloc returned the header's address, so that is what must be freed, not mem.
    free(const_cast<buffer_staging *>(h));
}

void *MapTexSubImage2DCHROMIUM(PP_Resource, GLenum target, GLint level, GLint xoffset,
                               GLint yoffset, GLsizei width, GLsizei height, GLenum format,
                               GLenum type, GLenum access) {
    FLASH_LOG(30, "TODO");
    // The size depends on width and height only; format and type are just stored for the upload.
    const size_t bytes = opengles2_texture_staging_bytes(width, height);
    // SIZE_MAX is the failure mark and must not reach the allocation.
    if (bytes == SIZE_MAX)
        return nullptr;
    auto *h = static_cast<texture_staging *>(block_new(sizeof(texture_staging), bytes));
    if (!h)
        return nullptr;
    *h = texture_staging{int32_t(target), level, xoffset, yoffset, width, height,
                         int32_t(format), int32_t(type), int32_t(access)};
    FLASH_LOG(30, "xoffset=%d, yoffset=%d, width=%d, height=%d", xoffset, yoffset, width, height);
    return h + 1;
}

void UnmapTexSubImage2DCHROMIUM(PP_Resource, const void *mem) {
    FLASH_LOG(30, "TODO");
    if (!block_take(mem)) {
        FLASH_LOG(0, "not a mapped block: %p", mem);
        return;
    }
    auto *h = static_cast<const texture_staging *>(mem) - 1;
    FLASH_LOG(30, "xoffset=%d, yoffset=%d, width=%d, height=%d", h->xoffset, h->yoffset, h->width,
              h->height);
    // Goes to the texture bound at this moment, and the data is read by the pixel unpack settings
    // then in force, not those at Map time.
    glTexSubImage2D(GLenum(h->target), h->level, h->xoffset, h->yoffset, h->width, h->height,
                    GLenum(h->format), GLenum(h->type), mem);
    free(const_cast<texture_staging *>(h));
}

// Members without function: "NOT IMPLEMENTED", nothing drawn or written,
// a zero (false) result.
#define GLES2_EXT_ABSENT(ret, name, ...)                                                           \
    ret name(__VA_ARGS__) {                                                                        \
        FLASH_LOG(0, "NOT IMPLEMENTED");                                                           \
        return ret();                                                                              \
    }
// In each of these, ret() is a zero value; for void it is a valid expression too, so one macro
// body serves both.
GLES2_EXT_ABSENT(GLboolean, EnableFeatureCHROMIUM, PP_Resource, const char *)
GLES2_EXT_ABSENT(void, DrawBuffersEXT, PP_Resource, GLsizei, const GLenum *)
GLES2_EXT_ABSENT(void, BlitFramebufferEXT, PP_Resource, GLint, GLint, GLint, GLint, GLint, GLint,
                 GLint, GLint, GLbitfield, GLenum)
GLES2_EXT_ABSENT(void, RenderbufferStorageMultisampleEXT, PP_Resource, GLenum, GLsizei, GLenum,
                 GLsizei, GLsizei)
GLES2_EXT_ABSENT(void, DrawArraysInstancedANGLE, PP_Resource, GLenum, GLint, GLsizei, GLsizei)
GLES2_EXT_ABSENT(void, DrawElementsInstancedANGLE, PP_Resource, GLenum, GLsizei, GLenum,
                 const void *, GLsizei)
GLES2_EXT_ABSENT(void, VertexAttribDivisorANGLE, PP_Resource, GLuint, GLuint)
GLES2_EXT_ABSENT(void, GenQueriesEXT, PP_Resource, GLsizei, GLuint *)
GLES2_EXT_ABSENT(void, DeleteQueriesEXT, PP_Resource, GLsizei, const GLuint *)
GLES2_EXT_ABSENT(GLboolean, IsQueryEXT, PP_Resource, GLuint)
GLES2_EXT_ABSENT(void, BeginQueryEXT, PP_Resource, GLenum, GLuint)
GLES2_EXT_ABSENT(void, EndQueryEXT, PP_Resource, GLenum)
GLES2_EXT_ABSENT(void, GetQueryivEXT, PP_Resource, GLenum, GLenum, GLint *)
GLES2_EXT_ABSENT(void, GetQueryObjectuivEXT, PP_Resource, GLuint, GLenum, GLuint *)
GLES2_EXT_ABSENT(void, GenVertexArraysOES, PP_Resource, GLsizei, GLuint *)
GLES2_EXT_ABSENT(void, DeleteVertexArraysOES, PP_Resource, GLsizei, const GLuint *)
GLES2_EXT_ABSENT(GLboolean, IsVertexArrayOES, PP_Resource, GLuint)
GLES2_EXT_ABSENT(void, BindVertexArrayOES, PP_Resource, GLuint)
#undef GLES2_EXT_ABSENT

const PPB_OpenGLES2ChromiumEnableFeature_1_0 g_enable_feature = {EnableFeatureCHROMIUM};
// The tables are filled by position, so the order of functions must match the members of each
// interface struct.
const PPB_OpenGLES2ChromiumMapSub_1_0 g_map_sub = {
    MapBufferSubDataCHROMIUM, UnmapBufferSubDataCHROMIUM, MapTexSubImage2DCHROMIUM,
    UnmapTexSubImage2DCHROMIUM};
const PPB_OpenGLES2DrawBuffers_Dev_1_0 g_draw_buffers = {DrawBuffersEXT};
const PPB_OpenGLES2FramebufferBlit_1_0 g_blit = {BlitFramebufferEXT};
const PPB_OpenGLES2FramebufferMultisample_1_0 g_multisample = {RenderbufferStorageMultisampleEXT};
const PPB_OpenGLES2InstancedArrays_1_0 g_instanced = {
    DrawArraysInstancedANGLE, DrawElementsInstancedANGLE, VertexAttribDivisorANGLE};
const PPB_OpenGLES2Query_1_0 g_query = {GenQueriesEXT,  DeleteQueriesEXT, IsQueryEXT,
                                        BeginQueryEXT,  EndQueryEXT,      GetQueryivEXT,
                                        GetQueryObjectuivEXT};
const PPB_OpenGLES2VertexArrayObject_1_0 g_vao = {GenVertexArraysOES, DeleteVertexArraysOES,
                                                  IsVertexArrayOES, BindVertexArrayOES};

} // namespace

// Reserves eight bytes per pixel whatever the format: 256 by 256 gives 524288. A zero width or
// height gives 0, which is a valid size and not a failure.
size_t opengles2_texture_staging_bytes(GLsizei width, GLsizei height) {
    size_t bytes = 0;
    // Negative sizes are rejected before the casts, and both products are checked for overflow.
    // The last test leaves room for the header that block_new adds.
    if (width < 0 || height < 0 ||
        __builtin_mul_overflow(size_t(width), size_t(height), &bytes) ||
        __builtin_mul_overflow(bytes, size_t(8), &bytes) ||
        bytes > SIZE_MAX - sizeof(texture_staging))
        return SIZE_MAX;
    return bytes;
}

// This getter and those below return static tables, so the pointers stay valid for the life of the
// process and must not be freed.
const void *ppb_opengles2chromiumenablefeature_1_0_interface(void) {
    return &g_enable_feature;
}
const void *ppb_opengles2chromiummapsub_1_0_interface(void) {
    return &g_map_sub;
}
const void *ppb_opengles2drawbuffers_dev_1_0_interface(void) {
    return &g_draw_buffers;
}
const void *ppb_opengles2framebufferblit_1_0_interface(void) {
    return &g_blit;
}
const void *ppb_opengles2framebuffermultisample_1_0_interface(void) {
    return &g_multisample;
}
const void *ppb_opengles2instancedarrays_1_0_interface(void) {
    return &g_instanced;
}
const void *ppb_opengles2query_1_0_interface(void) {
    return &g_query;
}
const void *ppb_opengles2vertexarrayobject_1_0_interface(void) {
    return &g_vao;
}
