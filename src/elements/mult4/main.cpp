// VorlixMult4: four matrix outputs tiled 2 x 2 on one matrix input.
#include "common/element/element.h"

extern const element_desc mult4_element;

int main(int argc, char **argv) {
    return element_main(&mult4_element, argc, argv);
}
