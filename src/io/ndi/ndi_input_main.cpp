/*
 * Passes the arguments to element_main with the NDI input's descriptor.
 */
#include "io/ndi/ndi_input.h"

int main(int argc, char **argv) {
    return element_main(&ndi_input_element, argc, argv);
}
