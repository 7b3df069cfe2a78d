/*
 * Runs the JPEG output by handing its description to the element shell.
 */
#include "io/web/jpeg/jpeg_output.h"

int main(int argc, char **argv) {
    return element_main(&jpeg_element, argc, argv);
}
