/*
 * Describes the DeckLink input element, with input_dev_loop as its loop, and runs element_main on
 * it.
 */
#include "io/decklink/input/input.h"

#define INPUT_PROGRAM "VorlixIODecklinkInput"

int main(int argc, char **argv) {
    static const element_desc desc =
        decklink_desc(INPUT_PROGRAM, INPUT_PROGRAM " 1.0.0", input_dev_loop, nullptr);
    return element_main(&desc, argc, argv);
}
