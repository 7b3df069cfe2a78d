/*
 * Hands the whole run to element_main with the dsp_element descriptor.
 */
#include "elements/dsp/dsp.h"

int main(int argc, char **argv) {
    return element_main(&dsp_element, argc, argv);
}
