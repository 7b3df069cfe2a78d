// VorlixClock: the local time of day on one matrix input.
#include "common/element/element.h"

extern const element_desc clock_element;

int main(int argc, char **argv) {
    return element_main(&clock_element, argc, argv);
}
