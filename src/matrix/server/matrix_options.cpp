/*
 * Defines the server's command line, its table of video modes and its default format. The entries
 * in ENTRIES name fields of instance, so the general parser behind matrix_program writes straight
 * into the struct. The opts_parse here runs that parser first and then applies the two checks the
 * table cannot express: the upper pool limit and the mode name.
 */
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "matrix/server/matrix_server.h"

namespace {

// The columns follow matrix_mode: size, interlaced, frame rate as a fraction, pixel aspect,
// display aspect, colorimetry. The aspects have to agree with the size: for pal_wide, 720 x 64 /
// (576 x 45) is 16/9, and for pal, 720 x 16 / (576 x 15) is 4/3.
const matrix_mode MODES[] = {
    {"2160p50", 3840, 2160, 0, 50, 1, 1, 1, 16, 9, 708},
    {"1080p25", 1920, 1080, 0, 25, 1, 1, 1, 16, 9, 709},
    {"1080p50", 1920, 1080, 0, 50, 1, 1, 1, 16, 9, 709},
    {"pal_wide", 720, 576, 1, 25, 1, 64, 45, 16, 9, 601},
    {"pal", 720, 576, 1, 25, 1, 16, 15, 4, 3, 601},
    {"ntsc_hd", 1920, 1080, 1, 30000, 1001, 1, 1, 16, 9, 709},
};

// Patterns of test_pattern[0..8]: the embedded pictures, then bars, the three
// ramps and white.
const int PATTERN_NUMBERS[MATRIX_TEST_PATTERNS] = {1, 2, 3, 4, -1, -2, -3, -4, -5};

int opt_bgra(void *inst, const char *) {
    static_cast<instance *>(inst)->pixel_format = MATRIX_PIXEL_FORMAT_BGRA;
    return 0;
}

// k ties an option to a slot of test_pattern and, through matrix_test_pattern_number, to the entry
// of PATTERN_NUMBERS at the same index, so all three must keep one order.
#define TP(name, val, k, help) OPTS_INT(name, val, instance, test_pattern[k], "<N>", help)

const opts_entry ENTRIES[] = {
    OPTS_INT_RANGE("pool_cnt", 153, instance, pool_cnt, "<N>",
                   "number of pool frames (default 64, at least 1, at most 512)", 1, INT32_MAX),
    OPTS_CALL("bgra", 151, opt_bgra, false, nullptr,
              "enable old 32-but BGRA pixel format, instead of 16-bit internal YUVA"),
    OPTS_STRING("mode", 154, instance, mode, "<STR>", "override mode name: 2160p50"),
    TP("test-pattern-1", 160, 0, "show test picture 1 on matrix input N"),
    TP("test-pattern-2", 161, 1, "show test picture 2 on matrix input N"),
    TP("test-pattern-3", 162, 2, "show test picture 3 on matrix input N"),
    TP("test-pattern-4", 163, 3, "show test picture 4 on matrix input N"),
    TP("test-pattern-b100", 164, 4, "show 100% colour bars on matrix input N"),
    TP("test-pattern-y-ramp", 165, 5, "show the Y ramp on matrix input N"),
    TP("test-pattern-b-ramp", 166, 6, "show the B ramp on matrix input N"),
    TP("test-pattern-r-ramp", 167, 7, "show the R ramp on matrix input N"),
    TP("test-pattern-white", 168, 8, "show white on matrix input N"),
    OPTS_END,
};

#undef TP

} // namespace

const opts_program matrix_program = {
    "VorlixMatrix",
    "VorlixMatrix 1.0 (matrix server: frame crosspoint and clock)",
    MATRIX_DEFAULT_PORT,
    0,
    offsetof(instance, opts),
    ENTRIES,
    nullptr,
    nullptr,
};

const matrix_mode *matrix_mode_find(const char *name) {
    if (!name)
        return nullptr;
    for (const matrix_mode &m : MODES)
        if (strcasecmp(m.name, name) == 0)
            return &m;
    return nullptr;
}

// Has to run before opts_parse, as it would overwrite pool_cnt and pixel_format if called
// afterwards. The rate is in frames: 25/1 interlaced gives 50 ticks a second.
void matrix_instance_defaults(instance *inst) {
    inst->width = 1920;
    inst->height = 1080;
    inst->interlaced = 1;
    inst->rate_num = 25;
    inst->rate_den = 1;
    inst->pool_cnt = MATRIX_DEFAULT_POOL;
    inst->pixel_format = MATRIX_PIXEL_FORMAT_YUVA;
    inst->par_num = 1;
    inst->par_den = 1;
    inst->dar_num = 16;
    inst->dar_den = 9;
    inst->colorimetry = 708;
}

// Index 3 gives picture 4 and index 4 gives -1; an index outside the table gives 0.
int matrix_test_pattern_number(int k) {
    return k >= 0 && k < MATRIX_TEST_PATTERNS ? PATTERN_NUMBERS[k] : 0;
}

int opts_parse(instance *inst, int argc, char **argv) {
    // The program as first argument selects the general overload, not this function. Its non-zero
    // result is passed on before any check is made.
    const int r = opts_parse(&matrix_program, inst, argc, argv);
    if (r != 0)
        return r;
    // The option table accepts any count from 1 up, so a request for 1000 frames is lowered to 512
    // here and not refused.
    if (inst->pool_cnt > MATRIX_FRAMES_MAX)
        inst->pool_cnt = MATRIX_FRAMES_MAX;
    // An empty mode is valid and leaves the format fields in use. An unknown name is refused with
    // the list of valid ones.
    if (inst->mode[0] && !matrix_mode_find(inst->mode)) {
        std::string names;
        for (const matrix_mode &m : MODES)
            names += std::string(" ") + m.name;
        fprintf(stderr, "ERROR: unknown mode [%s]; the modes are:%s\n", inst->mode,
                names.c_str());
        return -1;
    }
    return 0;
}

int opts_usage(void) {
    return opts_usage(&matrix_program);
}
