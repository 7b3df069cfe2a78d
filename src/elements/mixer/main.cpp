/*
 * Hands the mixer's descriptor and the command line to the element shell, whose result becomes the
 * exit status.
 */
#include "elements/mixer/mixer.h"

int main(int argc, char **argv) {
    return element_main(&mixer_element, argc, argv);
}
