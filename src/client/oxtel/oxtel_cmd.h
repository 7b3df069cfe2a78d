// Oxtel command decoding: one command text becomes one call of a slot of
// the program's callback table. Empty slots still recognise their command:
// the parser logs it and returns the slot's default code.
#pragma once

// Slot signatures: the parser's user pointer, then the command's numbers
// and texts in wire order.
typedef int (*oxtel_cmd_v_fn)(void *user);
typedef int (*oxtel_cmd_i_fn)(void *user, int a);
typedef int (*oxtel_cmd_ii_fn)(void *user, int a, int b);
typedef int (*oxtel_cmd_iii_fn)(void *user, int a, int b, int c);
typedef int (*oxtel_cmd_s_fn)(void *user, const char *text);
typedef int (*oxtel_cmd_is_fn)(void *user, int a, const char *text);
typedef int (*oxtel_cmd_iis_fn)(void *user, int a, int b, const char *text);
typedef int (*oxtel_cmd_iiis_fn)(void *user, int a, int b, int c, const char *text);
typedef int (*oxtel_cmd_iiiss_fn)(void *user, int a, int b, int c, const char *name,
                                  const char *value);

#define OXTEL_CMD_SLOTS 49

struct oxtel_cmd_callbacks {
    oxtel_cmd_iiis_fn UpdateTextField;           // 0: layer, box, flags, text
    oxtel_cmd_ii_fn RenderBox;                   // 1: layer, box
    oxtel_cmd_i_fn StartAnimation;               // 2: layer
    oxtel_cmd_ii_fn StopAnimation;               // 3: layer, flags
    oxtel_cmd_v_fn CutA;                         // 4
    oxtel_cmd_v_fn CutB;                         // 5
    oxtel_cmd_v_fn CutAB;                        // 6
    oxtel_cmd_i_fn FadeA;                        // 7: duration
    oxtel_cmd_i_fn FadeB;                        // 8: duration
    oxtel_cmd_i_fn FadeAB;                       // 9: duration
    oxtel_cmd_ii_fn CutKeyer;                    // 10: layer, direction
    oxtel_cmd_iii_fn CutABLayer;                 // 11: layer, direction, duration
    oxtel_cmd_v_fn EnquireVideoTallies;          // 12
    oxtel_cmd_i_fn EnableVideoTallies;           // 13: character code - '0'
    oxtel_cmd_s_fn QuerySubsequentFile;          // 14: name
    oxtel_cmd_is_fn QuerySubsequentFileResponse; // 15: flag, name
    oxtel_cmd_s_fn QueryFirstFile;               // 16: name
    oxtel_cmd_is_fn QueryFirstFileResponse;      // 17: flag, name
    oxtel_cmd_s_fn EnquireFileInfo;              // 18: name
    oxtel_cmd_i_fn EraseStore;                   // 19: layer
    oxtel_cmd_i_fn EnquireLoadImage;             // 20: layer
    oxtel_cmd_is_fn LoadImage;                   // 21: layer, name
    oxtel_cmd_i_fn RestartAnimation;             // 22: layer
    oxtel_cmd_i_fn EnquireLayerDatasourceList;   // 23: layer
    oxtel_cmd_iiiss_fn SetLayerDatasourceValue;  // 24: flag bit 0, flag bit 1, layer, name, value
    oxtel_cmd_ii_fn SelectAnimationFrame;        // 25: layer, frame
    oxtel_cmd_ii_fn SelectMixerInput;            // 26: n, m
    oxtel_cmd_i_fn EnquireMixerInput;            // 27: n
    oxtel_cmd_is_fn ImageLoadTally;              // 28: layer, name
    oxtel_cmd_iii_fn EnableVideoTalliesEx;       // 29: a, b, c
    oxtel_cmd_i_fn SetPGMDVEMode;                // 30: mode
    oxtel_cmd_iii_fn LoadAndRunDVESequence;      // 31: sequence, duration, bus
    oxtel_cmd_ii_fn RunDVESequence;              // 32: duration, bus
    oxtel_cmd_ii_fn RunDVESequenceInReverse;     // 33: duration, bus
    oxtel_cmd_i_fn SetPVWDVEMode;                // 34: mode
    oxtel_cmd_iii_fn SetDVERoutingInput;         // 35: a, b, c
    oxtel_cmd_ii_fn EnquireDVERoutingInput;      // 36: a, b
    oxtel_cmd_ii_fn SetDVELoadAction;            // 37: a, b
    oxtel_cmd_i_fn EnquireDVELoadAction;         // 38: a
    oxtel_cmd_i_fn SetDVEConfiguration;          // 39: value
    oxtel_cmd_v_fn EnquireDVEConfiguration;      // 40
    oxtel_cmd_ii_fn LoadDVESequenceWithAction;   // 41: sequence, action
    oxtel_cmd_ii_fn EnquireDVESequenceName;      // 42: sequence, b
    oxtel_cmd_ii_fn PlayDVESequence;             // 43: sequence, bus
    oxtel_cmd_i_fn EnableDVETallies;             // 44: n
    oxtel_cmd_v_fn EnquireDVETallies;            // 45
    oxtel_cmd_iii_fn DVESequenceTallies;         // 46: sequence, a, b
    oxtel_cmd_iis_fn ResponseDVESequenceName;    // 47: sequence, b, name
    oxtel_cmd_i_fn TriggerMacro;                 // 48: macro number
};

// Decodes one command (without its ':', NUL-terminated, len bytes) and
// calls its slot with user; the slot's result, the empty slot's default
// code, or -22 when the text is no command. Stateless and thread-safe.
int oxtel_cmd_parser_cb(const struct oxtel_cmd_callbacks *table, void *user, const char *text,
                        int len);
