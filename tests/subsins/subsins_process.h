// A VorlixSubsIns process for the end-to-end tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/zvbi/teletext_harness.h"

namespace vorlix_test {

inline std::string subsins_program() {
    const char *p = getenv("VORLIX_SUBSINS_BIN");
    return p ? p : VORLIX_SUBSINS;
}

// The inserter as a subtitle_element.
class subsins_process : public subtitle_element {
  public:
    subsins_process(const temp_dir &dir, const std::string &matrix, const std::string &name,
                    std::vector<std::pair<std::string, std::string>> env = {})
        : subtitle_element(subsins_program(), "VorlixSubsIns.GetTally", dir, matrix, name,
                           std::move(env)) {}
};

} // namespace vorlix_test
