/*
 * Draws the audio bar pictures in host memory once, uploads them to the GPU and copies one level
 * sprite and one label tile per bar into a window picture. audiobars_init must succeed before
 * audiobars_draw can show anything, because drawing returns quietly while a sheet has no device
 * memory. The file-level sheets are the shared state: call_once guards their generation, while
 * init and release change the device pointers without a lock. Loops over the sheet table stop at
 * its null entry, and lookups go by window height alone.
 */
#include "elements/multi/audiobars.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"

namespace {

// Line size and pixel size for the device stay 0 until audiobars_init knows the format, while the
// host line is fixed at 2048 x 4 = 8192 bytes. The 44 sprites at a step of 32 take 1408 of the
// 2048 pixels. The labels start at row 1040, below the 1036 rows of the bars.
audiobars_sheet sheet0{nullptr, nullptr, nullptr, 2048, 1080, 0, 0, 8192,
                       {0, 0, 28, 1036, 32, 44}, {0, 1040, 28, 24, 32, 4}};
audiobars_sheet sheet1{nullptr, nullptr, nullptr, 1024, 540, 0, 0, 4096,
                       {0, 0, 16, 508, 20, 43}, {0, 516, 16, 16, 20, 4}};
audiobars_sheet sheet2{nullptr, nullptr, nullptr, 1024, 270, 0, 0, 4096,
                       {0, 0, 8, 254, 16, 43}, {0, 258, 8, 8, 16, 4}};
audiobars_sheet sheet3{nullptr, nullptr, nullptr, 1024, 360, 0, 0, 4096,
                       {0, 0, 12, 340, 16, 43}, {0, 344, 12, 12, 16, 4}};

// The word is 0xAARRGGBB, which a little-endian host stores as B, G, R, A. There is no bounds
// check, so the strips have to fit in their sheet.
void put(audiobars_sheet &s, int x, int y, uint32_t c) {
    memcpy(s.host + size_t(y) * s.host_line + size_t(x) * 4, &c, 4);
}

// Level sprite i: a frame around a dark well, lit from the bottom up to the
// level (sprite 0 full, the last empty), green below -18, yellow to -6, red.
void draw_sprite(audiobars_sheet &s, int i) {
    const audiobars_strip &b = s.bars;
    const int x0 = b.x + i * b.step;
    // The frame takes one row at each end, leaving height - 2 rows for the level. With height 1036
    // and 44 sprites, sprite 0 lights all 1034 rows, sprite 6 lights 1034 * 37 / 43 = 889, and
    // sprite 43 none.
    const int lit = (b.height - 2) * (b.count - 1 - i) / (b.count - 1);
    for (int y = 0; y < b.height; y++)
        for (int x = 0; x < b.width; x++) {
            uint32_t c = 0xC0202020u;
            if (x == 0 || y == 0 || x == b.width - 1 || y == b.height - 1) {
                c = 0xFF808080u;
            } else if (b.height - 1 - y <= lit) {
                // Colour depends on the row's own height and not on the sprite, so a given row has
                // the same colour in every sprite that lights it. With height 1036, row 517 from
                // the bottom gives 517 * 43 / 1034 = 21, which is 22 below full and therefore
                // green.
                const int db = (b.height - 1 - y) * (b.count - 1) / (b.height - 2); // from the bottom
                const int below = (b.count - 1) - db;                               // dB below full
                c = below < 6 ? 0xFFFF2020u : (below < 18 ? 0xFFFFE020u : 0xFF20E040u);
            }
            put(s, x0 + x, b.y + y, c);
        }
}

// Label tile k: k + 1 white dots in a row on black.
void draw_label(audiobars_sheet &s, int k) {
    const audiobars_strip &l = s.labels;
    const int x0 = l.x + k * l.step;
    // A fifth of the tile width leaves room for four dots with a one-pixel gap. Width 28 gives
    // dots of 5 at a pitch of 6, so four end at pixel 23; width 8 gives dots of 1 at a pitch of 2.
    const int dot = l.width / 5 > 0 ? l.width / 5 : 1;
    for (int y = 0; y < l.height; y++)
        for (int x = 0; x < l.width; x++) {
            const bool row = y >= l.height / 2 - dot / 2 && y < l.height / 2 - dot / 2 + dot;
            const int cell = x / (dot + 1);
            const bool on = row && (x % (dot + 1)) < dot && cell <= k;
            put(s, x0 + x, l.y + y, on ? 0xFFFFFFFFu : 0xFF000000u);
        }
}

// A failed allocation leaves host null and moves on to the next sheet; audiobars_init reports it
// later. calloc leaves the gaps between sprites fully transparent.
void generate() {
    for (audiobars_sheet *s : audiobars_sheets) {
        if (!s)
            break;
        s->host = static_cast<uint8_t *>(calloc(size_t(s->height) * s->host_line, 1));
        if (!s->host)
            continue;
        for (int i = 0; i < s->bars.count; i++)
            draw_sprite(*s, i);
        for (int k = 0; k < s->labels.count; k++)
            draw_label(*s, k);
    }
}

const audiobars_sheet *sheet_of(int32_t height) {
    for (audiobars_sheet *s : audiobars_sheets) {
        if (!s)
            break;
        if (s->height == height)
            return s;
    }
    return nullptr;
}

} // namespace

audiobars_sheet *const audiobars_sheets[5] = {&sheet0, &sheet1, &sheet2, &sheet3, nullptr};

// The host pixels survive audiobars_release, so a later call only allocates and uploads again.
// After an error the sheets handled so far keep their memory until audiobars_release.
int audiobars_init(cudaStream_t stream, int yuva) {
    static std::once_flag once;
    std::call_once(once, generate);
    for (audiobars_sheet *s : audiobars_sheets) {
        if (!s)
            break;
        if (!s->host)
            return -int(cudaErrorMemoryAllocation);
        s->bpp = yuva ? 8 : 4;
        s->device_line = s->bpp * s->width;
        if (cudaError_t e = cudaMalloc(&s->device, size_t(s->height) * s->device_line);
            e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s: cudaMalloc() failed: %d", "audiobars_init", int(e));
            s->device = nullptr;
            return -int(e);
        }
        // The BGRA picture goes to its own device buffer first and is converted there. Copy and
        // conversion are queued on the stream, so upload is kept until release instead of being
        // freed here.
        if (yuva) {
            if (cudaError_t e = cudaMalloc(&s->upload, size_t(s->height) * s->host_line);
                e != cudaSuccess) {
                logger_printf(LOGGER_ERROR, "%s: cudaMalloc() failed: %d", "audiobars_init",
                              int(e));
                s->upload = nullptr;
                return -int(e);
            }
            if (cudaError_t e = cudaMemcpyAsync(s->upload, s->host, size_t(s->height) * s->host_line,
                                                cudaMemcpyHostToDevice, stream);
                e != cudaSuccess) {
                logger_printf(LOGGER_ERROR, "%s: cudaMemcpy() failed: %d", "audiobars_init",
                              int(e));
                return -int(e);
            }
            cuda_pix_conv_bgra_to_yuva(s->width, s->height, s->upload, s->host_line, s->device,
                                       s->device_line, stream);
        } else if (cudaError_t e =
                       cudaMemcpyAsync(s->device, s->host, size_t(s->height) * s->device_line,
                                       cudaMemcpyHostToDevice, stream);
                   e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s: cudaMemcpy() failed: %d", "audiobars_init", int(e));
            return -int(e);
        }
    }
    return 0;
}

int audiobars_release(void) {
    for (audiobars_sheet *s : audiobars_sheets) {
        if (!s)
            break;
        // The device buffer is allocated before the upload buffer, so a sheet without the first
        // has nothing to free. Clearing both pointers makes a second release harmless and turns
        // drawing off.
        if (!s->device)
            continue;
        if (s->upload)
            cudaFree(s->upload);
        s->upload = nullptr;
        if (cudaError_t e = cudaFree(s->device); e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s: cudaFree() failed: %d", "audiobars_release", int(e));
        s->device = nullptr;
    }
    return 0;
}

const audiobars_strip *audiobars_find(int32_t height, int which) {
    const audiobars_sheet *s = sheet_of(height);
    if (!s || (which != 0 && which != 1))
        return nullptr;
    return which == 0 ? &s->bars : &s->labels;
}

int audiobars_sprite_index(double value, int count) {
    if (!std::isfinite(value))
        return count - 1;
    const double r = std::round(std::fabs(value)); // halves away from zero
    return r >= count ? count - 1 : int(r);
}

// Nothing is clipped: the caller must pass a position where bar and label fit in the picture. The
// picture must be in the pixel format chosen at init, since bpp scales the offsets on both sides.
// A label number out of range uses the last tile.
int audiobars_draw(int32_t height, void *picture, int32_t line_size, int32_t x, int32_t y,
                   int label, double value, cudaStream_t stream) {
    const audiobars_sheet *s = sheet_of(height);
    if (!s)
        return -2;
    if (!s->device || !picture)
        return 0;
    const audiobars_strip &b = s->bars, &l = s->labels;
    const int i = audiobars_sprite_index(value, b.count);
    if (label < 0 || label >= l.count)
        label = l.count - 1;
    auto *dst = static_cast<uint8_t *>(picture);
    const auto *src = static_cast<const uint8_t *>(s->device);
    // The source offset moves by whole sprites: sprite 6 of the tallest sheet starts at pixel 6 *
    // 32 = 192, which is byte 768 at 4 bytes per pixel or 1536 at 8.
    cudaMemcpy2DAsync(dst + size_t(y) * line_size + size_t(x) * s->bpp, line_size,
                      src + size_t(b.y) * s->device_line + size_t(b.x + i * b.step) * s->bpp,
                      s->device_line, size_t(b.width) * s->bpp, b.height, cudaMemcpyDeviceToDevice,
                      stream);
    // The label keeps its row from the sheet, so l.y serves as the offset below the bar in the
    // picture too: 1040 rows below y for the tallest sheet.
    cudaMemcpy2DAsync(dst + size_t(y + l.y) * line_size + size_t(x) * s->bpp, line_size,
                      src + size_t(l.y) * s->device_line + size_t(l.x + label * l.step) * s->bpp,
                      s->device_line, size_t(l.width) * s->bpp, l.height,
                      cudaMemcpyDeviceToDevice, stream);
    return 0;
}
