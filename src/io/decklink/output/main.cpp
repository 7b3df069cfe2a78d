/*
 * Describes the DeckLink output element, with output_dev_loop as its loop and output_check_options
 * as its option check, and runs element_main.
 */
#include "io/decklink/output/output.h"

#define OUTPUT_PROGRAM "VorlixIODecklinkOutput"

int main(int argc, char **argv) {
    static const element_desc desc = decklink_desc(OUTPUT_PROGRAM, OUTPUT_PROGRAM " 1.0.0",
                                                   output_dev_loop, output_check_options);
    return element_main(&desc, argc, argv);
}
