// "PPB_Graphics2D;1.1": keeps what the plug-in says about a 2D surface and
// draws nothing (every picture of the host comes through Graphics3D).
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_graphics_2d.h"

namespace {

// Keeps a record of size, opacity and scale for each 2D surface the plug-in makes, and reads it
// back on request. Create fills the record; the other calls find it again through rec_of, which
// passes the address of the function table as the type tag. The drawing calls touch neither the
// record nor any pixels.
struct graphics2d_rec {
    int32_t instance, id;
    struct PP_Size size;
    int32_t is_always_opaque;
    double scale;
};

// Declared ahead because rec_of and Create need the table's address, while the table itself can be
// defined only after the functions it lists.
const PPB_Graphics2D_1_1 *table();

// Callers must test the result for null before they use it.
graphics2d_rec *rec_of(PP_Resource id) {
    return static_cast<graphics2d_rec *>(res_private_of(id, table()));
}

void graphics2d_destroy(void *p) {
    FLASH_LOG(20, "{%d}", static_cast<graphics2d_rec *>(p)->id);
}

PP_Resource Create(PP_Instance instance, const struct PP_Size *size, PP_Bool is_always_opaque) {
    const PP_Resource id = res_create(sizeof(graphics2d_rec), table(), graphics2d_destroy);
    graphics2d_rec *g = rec_of(id);
    if (!g)
        return 0;
    g->instance = instance;
    g->id = id;
    if (size)
        g->size = *size;
    g->is_always_opaque = is_always_opaque;
    // A new surface is unscaled until SetScale says otherwise.
    g->scale = 1.0;
    FLASH_LOG(10, "res=%d, size->width=%d, size->height=%d, is_always_opaque=%d", id,
              g->size.width, g->size.height, int(is_always_opaque));
    return id;
}

PP_Bool IsGraphics2D(PP_Resource resource) {
    return res_interface(resource) == table() ? PP_TRUE : PP_FALSE;
}

// Either output may be null and is then skipped. For an unknown id both are left untouched.
PP_Bool Describe(PP_Resource resource, struct PP_Size *size, PP_Bool *is_always_opaque) {
    const graphics2d_rec *g = rec_of(resource);
    if (!g)
        return PP_FALSE;
    if (size)
        *size = g->size;
    if (is_always_opaque)
        *is_always_opaque = g->is_always_opaque ? PP_TRUE : PP_FALSE;
    return PP_TRUE;
}

void PaintImageData(PP_Resource, PP_Resource, const struct PP_Point *, const struct PP_Rect *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

void Scroll(PP_Resource, const struct PP_Rect *, const struct PP_Point *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

void ReplaceContents(PP_Resource resource, PP_Resource image_data) {
    FLASH_LOG(10, "{%d} image_data=%d", resource, image_data);
}

int32_t Flush(PP_Resource, struct PP_CompletionCallback) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

PP_Bool SetScale(PP_Resource resource, float scale) {
    FLASH_LOG(10, "{%d}", resource);
    graphics2d_rec *g = rec_of(resource);
    if (g)
        g->scale = scale;
    return PP_TRUE;
}

// Gives 1.0 for a fresh surface and 0.0 when the id has no record, so 0.0 can also mean a bad id.
float GetScale(PP_Resource resource) {
    FLASH_LOG(10, "{%d}", resource);
    const graphics2d_rec *g = rec_of(resource);
    return g ? float(g->scale) : 0.0f;
}

const PPB_Graphics2D_1_1 g_table = {Create, IsGraphics2D,    Describe, PaintImageData, Scroll,
                                    ReplaceContents, Flush, SetScale, GetScale};

const PPB_Graphics2D_1_1 *table() {
    return &g_table;
}

} // namespace

const void *ppb_graphics2d_1_1_interface(void) {
    return &g_table;
}
