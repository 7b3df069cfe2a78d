// Plain memory buffers shared with the plug-in.
#include <cstdlib>

#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_buffer_dev.h"

namespace {

struct buffer_dev {
    PP_Instance instance;
    PP_Resource id;
    void *data;
    uint32_t size;
};

extern const struct PPB_Buffer_Dev_0_4 buffer_if;

// The interface address serves as the type key, which is why IsBuffer needs no more than a
// non-null result from here.
buffer_dev *ctx_of(PP_Resource id) { return static_cast<buffer_dev *>(res_private_of(id, &buffer_if)); }

void ppb_buffer_dev_destructor(void *priv) {
    auto *ctx = static_cast<buffer_dev *>(priv);
    FLASH_LOG(20, "{%d}", ctx->id);
    free(ctx->data);
}

PP_Resource Create(PP_Instance instance, uint32_t size_in_bytes) {
    // malloc(0) may return null, so an empty buffer gets one byte and null can only mean failure.
    // The recorded size stays 0.
    void *data = malloc(size_in_bytes ? size_in_bytes : 1);
    if (!data)
        return 0;
    const PP_Resource id = res_create(sizeof(buffer_dev), &buffer_if, ppb_buffer_dev_destructor);
    buffer_dev *ctx = ctx_of(id);
    if (!ctx) {
        // Until ctx->data is set no resource owns the block, so it is freed here; after that the
        // destructor does it.
        free(data);
        return 0;
    }
    ctx->instance = instance;
    ctx->id = id;
    ctx->data = data;
    ctx->size = size_in_bytes;
    FLASH_LOG(10, "instance=%d, res=%d, size=%d", instance, id, static_cast<int>(size_in_bytes));
    return id;
}

PP_Bool IsBuffer(PP_Resource resource) { return ctx_of(resource) ? PP_TRUE : PP_FALSE; }

PP_Bool Describe(PP_Resource resource, uint32_t *size_in_bytes) {
    buffer_dev *ctx = ctx_of(resource);
    // A refused call leaves the caller's size untouched.
    if (!ctx || !size_in_bytes)
        return PP_FALSE;
    *size_in_bytes = ctx->size;
    return PP_TRUE;
}

// Repeated calls return the same pointer and no mappings are counted, which is why Unmap has
// nothing to undo. The pointer is valid until the resource is destroyed.
void *Map(PP_Resource resource) {
    buffer_dev *ctx = ctx_of(resource);
    void *data = ctx ? ctx->data : nullptr;
    FLASH_LOG(30, "ctx->data=%p", data);
    return data;
}

void Unmap(PP_Resource resource) { FLASH_LOG(30, "resource=%d", resource); }

const struct PPB_Buffer_Dev_0_4 buffer_if = {Create, IsBuffer, Describe, Map, Unmap};

} // namespace

const void *ppb_buffer_dev_0_4_interface(void) { return &buffer_if; }
