// VorlixDelay: one matrix source delayed by a whole number of frames.
#include "common/element/element.h"

extern const element_desc delay_element;

int main(int argc, char **argv) {
    return element_main(&delay_element, argc, argv);
}
