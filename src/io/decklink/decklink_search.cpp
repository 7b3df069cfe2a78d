// The device and mode search and the packet walk both DeckLink programs make.
#include <cstdlib>

#include "common/runtime/logger.h"
#include "io/decklink/decklink_shell.h"
#include "matrix/client/matrix_segment.h"

// Finds the device at position `device`; null after a logged failure.
IDeckLink *decklink_find_device(instance *inst, const char *fn) {
    IDeckLinkIterator *it = CreateDeckLinkIteratorInstance();
    if (!it) {
        logger_printf(LOGGER_ERROR, "%s: CreateDeckLinkIteratorInstance failed", fn);
        return nullptr;
    }
    IDeckLink *dev = nullptr, *kept = nullptr;
    // The walk goes on after a match so that the log lists the remaining devices too. Positions
    // count from 0, so an unset device of -1 matches nothing and ends in the error below.
    for (int pos = 0; it->Next(&dev) == S_OK && dev; pos++) {
        const char *name = nullptr;
        if (dev->GetDisplayName(&name) == S_OK && name) {
            logger_printf(LOGGER_INFO, "%s: found [%d] [%s]%s", fn, pos, name,
                          pos == inst->device ? " <<<" : "");
            // The SDK hands over the name as an allocated string that the caller has to free.
            free(const_cast<char *>(name));
        }
        // The kept device retains the reference Next gave it, and the caller of this function must
        // release it.
        if (pos == inst->device && !kept)
            kept = dev;
        else
            dev->Release();
    }
    it->Release();
    if (!kept)
        logger_printf(LOGGER_ERROR, "%s: decklink device %d failed", fn, inst->device);
    return kept;
}

// The first mode of the matrix's size, scan and rate; null when none.
IDeckLinkDisplayMode *decklink_find_mode(IDeckLinkDisplayModeIterator *modes, const matrix_segment *seg,
                                         const char *fn) {
    logger_printf(LOGGER_INFO, "%s: searching for mode [%dx%d at %d/%d interlaced=%d]", fn,
                  seg->width, seg->height, seg->rate_num, seg->rate_den, seg->interlaced);
    IDeckLinkDisplayMode *m = nullptr;
    // The search stops at the first match, so later modes are neither logged nor fetched. The
    // iterator itself stays with the caller.
    while (modes->Next(&m) == S_OK && m) {
        BMDTimeValue dur = 0;
        BMDTimeScale scale = 0;
        m->GetFrameRate(&dur, &scale);
        // Anything but bmdProgressiveFrame counts as interlaced, and the result is exactly 0 or 1
        // for the comparison with seg->interlaced.
        int interlaced = m->GetFieldDominance() != bmdProgressiveFrame ? 1 : 0;
        logger_printf(LOGGER_INFO, "%s: found mode [%dx%d at %d/%d interlaced=%d]", fn,
                      int(m->GetWidth()), int(m->GetHeight()), int(scale), int(dur), interlaced);
        // Rates are compared by cross-multiplying rate_num/rate_den with scale/dur, which needs no
        // rounding. A matrix at 25/1 matches a mode with scale 25000 and dur 1000, as 25 * 1000
        // equals 1 * 25000. The products are unsigned, so a large one wraps in a defined way.
        if (m->GetWidth() == seg->width && m->GetHeight() == seg->height &&
            interlaced == seg->interlaced &&
            int32_t(uint32_t(seg->rate_num) * uint32_t(dur)) ==
                int32_t(uint32_t(seg->rate_den) * uint32_t(scale))) {
            logger_printf(LOGGER_INFO, "%s: found ^^^^^^^^^^^^^^^^", fn);
            // Returned with its reference, which the caller must release.
            return m;
        }
        m->Release();
    }
    return nullptr;
}


// Runs each synchronously, in the iterator's order. A packet is released as soon as each returns,
// so a callback that wants to keep one must take its own reference. The list is not released here.
void decklink_each_packet(IDeckLinkVideoFrameAncillaryPackets *list, const char *fn,
                          const std::function<void(IDeckLinkAncillaryPacket *)> &each) {
    IDeckLinkAncillaryPacketIterator *it = nullptr;
    HRESULT hr = list->GetPacketIterator(&it);
    // Starting from null lets this catch a successful result that delivered no iterator.
    if (hr != S_OK || !it) {
        logger_printf(LOGGER_ERROR, "%s: GetPacketIterator) failed (vanc_iter=%p, hr=%08X)", fn,
                      static_cast<void *>(it), unsigned(hr));
        return;
    }
    IDeckLinkAncillaryPacket *p = nullptr;
    while (it->Next(&p) == S_OK && p) {
        each(p);
        p->Release();
    }
    it->Release();
}
