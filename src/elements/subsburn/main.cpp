// VorlixSubsBurn: burns OP-47 teletext subtitles into the picture and dumps VANC.
#include "subsburn.h"

int main(int argc, char **argv) {
    return element_main(&subsburn_element, argc, argv);
}
