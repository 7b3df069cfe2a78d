/*
 * Runs the shared element_main on drm_element and returns its result.
 */
#include "io/drm/drm_element.h"

int main(int argc, char **argv) {
    return element_main(&drm_element, argc, argv);
}
