// VorlixLayerMix: a keyed source over the background its clip name selects.
#include "common/element/element.h"

extern const element_desc layermix_element;

int main(int argc, char **argv) {
    return element_main(&layermix_element, argc, argv);
}
