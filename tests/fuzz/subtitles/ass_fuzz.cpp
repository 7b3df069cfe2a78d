// Fuzzes the ASS event-line parser and the time parser with any text, and
// composes the resulting items into teletext pages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/op47/teletext.h"
#include "elements/subsins/subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *table = new subtitle_table();
    static auto *queue = new op47_queue();
    std::string text(reinterpret_cast<const char *>(data), size);
    table->count = 0;
    ass_time_parse(text.c_str());
    decode_ass_packet(text.c_str(), table);
    decode_ass_packet(("Dialogue: " + text).c_str(), table);
    for (int i = 0; i < table->count; ++i) {
        queue->count = 0;
        enqueue_subtitle_item(queue, static_cast<int32_t>(size) * 37 - 500, &table->items[i]);
    }
    return 0;
}
