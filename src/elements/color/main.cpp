// VorlixColor: colour correction through lookup tables.
#include "color.h"

int main(int argc, char **argv) {
    return element_main(&color_element, argc, argv);
}
