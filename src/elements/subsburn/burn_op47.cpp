// OP-47 teletext decoded with libzvbi and burned into the picture.
#include <libzvbi.h>

#include <cstring>
#include <string>

#include "common/picture/cuda_blend.h"
#include "common/picture/frame_text.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"
#include "subsburn.h"

namespace {

// Fill value for a YUVA overlay; a BGRA overlay is cleared with plain 0 instead.
constexpr uint64_t kTransparentBlackYuva = 0x0000800080001000ull;

bool debug(const subsburn_instance *inst) {
    return inst->base.opts.debug != 0;
}

// Called by libzvbi from inside vbi_decode, so it runs on the thread that is in burn_op47. It
// turns a finished page into UTF-8 lines and hands them to save_teletext_data; drawing happens
// later from the stored rows.
void vbi_event_proc(vbi_event *ev, void *user) {
    auto *inst = static_cast<subsburn_instance *>(user);
    // The handler is registered for all event types, so others arrive here too and are just
    // logged.
    if (ev->type != VBI_EVENT_TTX_PAGE) {
        logger_printf(LOGGER_ERROR, "%s:%d: ev->type=%d", "burn_op47.c", 224,
                      static_cast<int>(ev->type));
        return;
    }
    const auto &tp = ev->ev.ttx_page;
    if (debug(inst))
        logger_printf(LOGGER_ERROR,
                      "%s:%d: ev->type=VBI_EVENT_TTX_PAGE,\tev.ttx_page.pgno=%d (0x%X),\t"
                      "ev.ttx_page.subno=%d,\tev.ttx_page.pn_offset=%d,\tev.ttx_page.roll_header=%d,"
                      "\tev.ttx_page.header_update=%d,\tev.ttx_page.clock_update=%d",
                      "vbi_event_proc", 195, tp.pgno, tp.pgno, tp.subno, tp.pn_offset,
                      tp.roll_header, tp.header_update, tp.clock_update);
    vbi_page pg;
    // A page fetched successfully holds a reference in libzvbi, which vbi_unref_page gives back at
    // the end; on failure there is nothing to release.
    if (!vbi_fetch_vt_page(inst->vbi, &pg, tp.pgno, tp.subno, VBI_WST_LEVEL_1, 25, FALSE)) {
        logger_printf(LOGGER_ERROR, "%s:%d: vbi_fetch_vt_page failed\n", "vbi_event_proc", 206);
        return;
    }
    // vbi_print_page_region does not terminate its output. The zeroed buffer and the size of one
    // byte less guarantee a NUL for the string functions that follow.
    char text[4800] = {};
    vbi_print_page_region(&pg, text, sizeof text - 1, "utf-8", TRUE, TRUE, 0, 0, pg.columns,
                          pg.rows);
    if (debug(inst))
        logger_printf(LOGGER_ERROR, "%s:%d\n%s", "vbi_event_proc", 216, text);
    save_teletext_data(inst, text);
    vbi_unref_page(&pg);
}

} // namespace

// Replaces the stored page as a whole under the lock, so a reader of one row never sees text
// paired with another page's offset. An empty text leaves all rows blank, which removes the
// subtitle.
void save_teletext_data(subsburn_instance *inst, const char *text) {
    pthread_mutex_lock(&inst->base.lock);
    // Clearing comes first because a new page may fill fewer rows than the last one, and old lines
    // would otherwise stay on screen.
    for (int r = 0; r < SUBSBURN_ROWS; ++r) {
        inst->rows[r][0] = 0;
        inst->row_offsets[r] = 0;
    }
    const char *p = text;
    // Lines beyond the 24th are dropped. The loop index is also the screen row, so blank lines
    // count and keep later lines in place.
    for (int l = 0; l < SUBSBURN_ROWS && *p; ++l) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
        size_t a = 0, b = len;
        // Trailing blanks go first, so a line of blanks ends with b = 0 and is not stored. "
        // HELLO  " gives b = 8 and a = 3: five characters are kept, with offset 3.
        while (b > 0 && p[b - 1] == ' ')
            --b;
        while (a < b && p[a] == ' ')
            ++a;
        // Row 0 is libzvbi's page number line (printed even when the header
        // is suppressed): never burned.
        if (l > 0 && b > a) {
            // Longer text is cut so that the terminator still fits in the row.
            size_t n = std::min<size_t>(b - a, SUBSBURN_ROW_LEN - 1);
            memcpy(inst->rows[l], p + a, n);
            inst->rows[l][n] = 0;
            inst->row_offsets[l] = static_cast<int32_t>(a);
            if (debug(inst))
                logger_printf(LOGGER_ERROR, "%s:%d l=%d off=%d, sp=[%s]", "save_teletext_data",
                              162, l, static_cast<int>(a), inst->rows[l]);
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    pthread_mutex_unlock(&inst->base.lock);
}

// Works in two steps: feeds the teletext packets in the frame's metadata to the decoder, then
// draws the stored rows. The rows outlive the call, so a subtitle is drawn on frames without
// packets too, until another page replaces it.
int burn_op47(subsburn_instance *inst, int frame, cudaStream_t stream) {
    matrix_segment *seg = inst->base.segment;
    matrix_frame &fr = seg->frames[frame];
    for (const matrix_meta &m : fr.meta) {
        auto *d = reinterpret_cast<const uint8_t *>(m.data);
        // The two bytes are the ancillary data identifiers of OP-47 subtitles; other VANC packets
        // are passed over.
        if (m.type != MATRIX_META_VANC || d[0] != 0x43 || d[1] != 0x02)
            continue;
        const uint8_t *p = d + 6;
        if (debug(inst)) {
            std::string hex;
            char b[4];
            for (int i = 0; i < 32; ++i) {
                snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
                hex += b;
            }
            logger_printf(LOGGER_ERROR, "%s:%d: %s", "burn_op47", 248, hex.c_str());
        }
        // A wrong identifier or format code skips this slot alone. Later slots are still read and
        // the stored rows are still drawn.
        if (p[0] != 0x51) {
            logger_printf(LOGGER_ERROR, "%s:%d IDENTIFIER 0x51!=%02X", "burn_op47", 253, p[0]);
            continue;
        }
        if (p[1] != 0x15) {
            logger_printf(LOGGER_ERROR, "%s:%d IDENTIFIER 0x15!=%02X", "burn_op47", 258, p[1]);
            continue;
        }
        if (p[3] != 0x02) {
            logger_printf(LOGGER_ERROR, "%s:%d FORMAT CODE 0x02!=%02X", "burn_op47", 265, p[3]);
            continue;
        }
        // Bytes 4 to 8 are five line descriptors, and the packets start right behind them at byte
        // 9.
        const uint8_t *q = p + 9;
        for (int k = 0; k < 5; ++k) {
            const int line = p[4 + k] & 0x1F, field = p[4 + k] >> 7 & 1;
            if (debug(inst))
                logger_printf(LOGGER_ERROR, "%s:%d f=%d, l=%d\n", "burn_op47", 280, field, line);
            if (!line)
                continue;
            // Five packets fit the slot; nothing is read past it.
            if (q + 45 > d + MATRIX_META_DATA_LEN)
                break;
            // Created at the first packet and then kept, because a page is assembled from packets
            // that arrive over several calls. If creation fails, the call ends without drawing and
            // the next packet tries again.
            if (!inst->vbi) {
                inst->vbi = vbi_decoder_new();
                if (!inst->vbi)
                    return 0;
                vbi_event_handler_register(inst->vbi, ~0, vbi_event_proc, inst);
            }
            vbi_sliced s{};
            s.id = VBI_SLICED_TELETEXT_B;
            s.line = static_cast<unsigned>(line);
            // Three leading bytes are skipped and 42 bytes of teletext copied, which together make
            // the step of 45.
            memcpy(s.data, q + 3, 42);
            // May run vbi_event_proc before it returns, and that path takes base.lock, so the lock
            // must not be held here.
            vbi_decode(inst->vbi, &s, 1, 0);
            q += 45;
        }
    }

    // Stays empty until a row with text turns up, so frames without subtitles take no pool frame.
    // The reference is dropped when the function returns.
    vorlix_matrix_frame_ref overlay;
    for (int r = 0; r < SUBSBURN_ROWS; ++r) {
        char text[SUBSBURN_ROW_LEN];
        pthread_mutex_lock(&inst->base.lock);
        // Text and offset are copied together under the lock, which is then free during the
        // drawing.
        memcpy(text, inst->rows[r], sizeof text);
        const int offset = inst->row_offsets[r];
        pthread_mutex_unlock(&inst->base.lock);
        if (!text[0])
            continue;
        if (debug(inst))
            logger_printf(LOGGER_TRACE, "%s:%d: s=%d, o=%d, text=[%s]", "burn_op47", 327, r, offset,
                          text);
        if (!overlay) {
            overlay = vorlix_matrix_frame_ref(seg, vorlix_matrix_frame_pool(seg));
            if (!overlay) {
                // The flag limits the message to the first failure in a row; the next frame
                // obtained resets it.
                if (!inst->overlay_failing)
                    logger_printf(LOGGER_ERROR, "%s: no free pool frame for the overlay, "
                                  "nothing burned", "burn_op47");
                inst->overlay_failing = 1;
                return 0;
            }
            inst->overlay_failing = 0;
            const int o = overlay.index();
            // A pool frame may hold an old picture, so it is made fully transparent before the
            // first row is drawn; otherwise that picture would be blended in.
            if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA)
                cuda_pix_draw_bar_yuva(seg->width, seg->height, inst->base.frames[o],
                                       seg->frames[o].stride, 0, 0, seg->width, seg->height,
                                       kTransparentBlackYuva, stream);
            else
                cuda_pix_draw_bar_bgra(seg->width, seg->height, inst->base.frames[o],
                                       seg->frames[o].stride, 0, 0, seg->width, seg->height, 0,
                                       stream);
        }
        static const text_renderer_font font = {"Tahoma", 32, 10, 0, nullptr};
        // The offset and row set a grid of 20 by 40 pixels: row 20 with offset 3 is drawn at x =
        // 20 * 4 = 80, y = 40 * 21 = 840.
        frame_draw_text_default(inst, overlay.index(), &font, 20 * (offset + 1), 40 * (r + 1),
                                text, stream);
    }
    // All rows share one overlay, so a single blend puts them into the picture.
    if (overlay) {
        cuda_blend_1over1(static_cast<uint32_t>(seg->width), static_cast<uint32_t>(seg->height),
                          inst->base.frames[overlay.index()], inst->base.frames[frame], fr.stride,
                          stream, seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA);
        // The blend is queued on the stream and still reads the overlay. Without this wait the
        // overlay's reference could be dropped, and its frame reused, before the GPU is done.
        cudaStreamSynchronize(stream);
    }
    return 0;
}
