// ASS event lines ("Dialogue: Layer,Start,End,Style,Name,MarginL,MarginR,
// MarginV,Effect,Text") as subtitle items.
#include <cstdio>
#include <cstring>
#include <string>

#include "subtitles.h"

// Turns one ASS event line into one subtitle item. The line is cut at its first nine commas,
// ass_time_parse reads the two time fields as seconds, and the text is split into rows at each
// "\N". A line with too few fields returns 0 without adding an item; null or a missing "Dialogue:
// " prefix returns -22.
double ass_time_parse(const char *text) {
    int h, m, s, c;
    if (!text || sscanf(text, "%d:%d:%d.%d", &h, &m, &s, &c) != 4)
        return 0;
    // The last number counts as hundredths: "0:01:02.50" gives 62.5.
    return h * 3600.0 + m * 60.0 + s + c * 0.01;
}

int decode_ass_packet(const char *text, subtitle_table *table) {
    if (!text || strncmp(text, "Dialogue: ", 10) != 0)
        return -22;
    std::string copy(text);
    // Fields 0..8 end at a comma; field 9, the text, runs to the end.
    size_t starts[10];
    size_t pos = 0;
    starts[0] = 0;
    for (int f = 1; f < 10; ++f) {
        size_t comma = copy.find(',', pos);
        if (comma == std::string::npos)
            return 0;
        starts[f] = comma + 1;
        pos = comma + 1;
    }
    const double in = ass_time_parse(copy.c_str() + starts[1]);
    const double out = ass_time_parse(copy.c_str() + starts[2]);
    std::string body = copy.substr(starts[9]);
    body = body.substr(0, body.find('\n'));
    body = body.substr(0, body.find('\r'));

    subtitle_item *item = subtitle_table_append(table);
    if (!item)
        return 0;
    item->in = in;
    item->out = out;
    size_t p = 0;
    // For "Hi\NYou" the first row ends at 2 and p moves to 4, past the mark. Rows beyond
    // SUBTITLE_LINES are dropped.
    while (item->lines < SUBTITLE_LINES) {
        size_t brk = body.find("\\N", p);
        size_t end = brk == std::string::npos ? body.size() : brk;
        size_t n = utf8_prefix_len(body.data() + p, end - p, SUBTITLE_LINE_LEN - 2);
        memcpy(item->text[item->lines], body.data() + p, n);
        item->text[item->lines][n] = 0;
        ++item->lines;
        if (brk == std::string::npos)
            break;
        p = brk + 2;
    }
    return 0;
}
