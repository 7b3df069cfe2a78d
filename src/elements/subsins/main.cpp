// VorlixSubsIns: inserts subtitles and an information page as OP-47 teletext.
#include "common/op47/teletext.h"
#include "subsins.h"

int main(int argc, char **argv) {
    teletext_latin_tables_init();
    return element_main(&subsins_element, argc, argv);
}
