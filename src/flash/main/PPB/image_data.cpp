// "PPB_ImageData;1.0": zeroed pixel blocks the plug-in may fill; nothing
// shows them.
#include <cstdlib>

#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_image_data.h"

namespace {

// Gives the plug-in blocks of 4-byte pixels in main memory. Create allocates the block and a
// record that owns it, Describe and Map find the record by id, and image_destroy frees the block
// with it. A pointer from Map is therefore good only while the image resource lives, and Unmap
// does not end it.
struct image_rec {
    int32_t instance, id;
    struct PP_Size size;
    int32_t format;
    void *pixels;
};

const PPB_ImageData_1_0 *table();

image_rec *rec_of(PP_Resource id) {
    return static_cast<image_rec *>(res_private_of(id, table()));
}

void image_destroy(void *p) {
    auto *r = static_cast<image_rec *>(p);
    free(r->pixels);
    r->pixels = nullptr;
    FLASH_LOG(20, "{%d}", r->id);
}

PP_ImageDataFormat GetNativeImageDataFormat(void) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_IMAGEDATAFORMAT_BGRA_PREMUL;
}

PP_Bool IsImageDataFormatSupported(PP_ImageDataFormat) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

PP_Resource Create(PP_Instance instance, PP_ImageDataFormat format, const struct PP_Size *size,
                   PP_Bool) {
    // A size the block cannot have (negative, or past the address space)
    // makes no image.
    size_t bytes = 0;
    // The casts to size_t come after the sign checks, since a negative width would turn into a
    // huge number. For 100 x 50 the products are 5000 pixels and then 20000 bytes.
    if (!size || size->width < 0 || size->height < 0 ||
        __builtin_mul_overflow(size_t(size->width), size_t(size->height), &bytes) ||
        __builtin_mul_overflow(bytes, size_t(4), &bytes))
        return 0;
    // An empty image still gets one byte, so null means a failed allocation and nothing else. The
    // block is zeroed whatever the last argument asks.
    void *pixels = calloc(bytes ? bytes : 1, 1);
    if (!pixels)
        return 0;
    const PP_Resource id = res_create(sizeof(image_rec), table(), image_destroy);
    image_rec *r = rec_of(id);
    if (!r) {
        // No record owns the block yet, so image_destroy would not free it.
        free(pixels);
        return 0;
    }
    r->instance = instance;
    r->id = id;
    r->size = *size;
    r->format = format;
    r->pixels = pixels;
    FLASH_LOG(20, "res=%d, size->width=%d, size->height=%d", id, size->width, size->height);
    return id;
}

PP_Bool IsImageData(PP_Resource image_data) {
    return res_interface(image_data) == table() ? PP_TRUE : PP_FALSE;
}

PP_Bool Describe(PP_Resource image_data, struct PP_ImageDataDesc *desc) {
    const image_rec *r = rec_of(image_data);
    if (!r || !desc)
        return PP_FALSE;
    desc->format = PP_ImageDataFormat(r->format);
    desc->size = r->size;
    // Rows have no padding: 100 pixels give a stride of 400 bytes.
    desc->stride = r->size.width * 4;
    return PP_TRUE;
}

void *Map(PP_Resource image_data) {
    const image_rec *r = rec_of(image_data);
    return r ? r->pixels : nullptr;
}

void Unmap(PP_Resource) {
    FLASH_LOG(30, "TODO");
}

const PPB_ImageData_1_0 g_table = {GetNativeImageDataFormat, IsImageDataFormatSupported, Create,
                                   IsImageData, Describe, Map, Unmap};

const PPB_ImageData_1_0 *table() {
    return &g_table;
}

} // namespace

const void *ppb_imagedata_1_0_interface(void) {
    return &g_table;
}
