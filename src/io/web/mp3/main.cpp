/*
 * Runs the MP3 output by handing its description to the element shell.
 */
#include "io/web/mp3/mp3_output.h"

int main(int argc, char **argv) {
    return element_main(&mp3_element, argc, argv);
}
