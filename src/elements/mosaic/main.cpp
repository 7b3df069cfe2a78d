// VorlixMosaic: rectangles of up to eight matrix sources in one picture.
#include "common/element/element.h"

extern const element_desc mosaic_element;

int main(int argc, char **argv) {
    return element_main(&mosaic_element, argc, argv);
}
