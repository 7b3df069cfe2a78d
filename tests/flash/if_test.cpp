// The interface lookup: exact names only, absent rows answered with none
// and logged, and every table this core offers fully filled.
#include <gtest/gtest.h>

#include <string>

#include "flash/main/if.h"
#include "flash/main/if_table.h"
#include "flash_test_log.h"

namespace {

TEST(interface_lookup, answers_exact_names_only) {
    flash_test::log_capture log(0);
    EXPECT_NE(get_browser_interface_proc("PPB_Core;1.0"), nullptr);
    for (const char *name : {"PPB_Var;1.1", "ppb_core;1.0", "PPB_Core;1.0 ", "PPB_Core", "", "X"})
        EXPECT_EQ(get_browser_interface_proc(name), nullptr) << name;
    EXPECT_EQ(get_browser_interface_proc(nullptr), nullptr);
    EXPECT_NE(log.text().find("ABSENT=[PPB_Var;1.1]"), std::string::npos);
}

TEST(interface_lookup, every_row_answers_its_getter) {
    for (const if_table_row &row : if_table_rows) {
        const void *table = row.get ? row.get() : nullptr;
        EXPECT_EQ(get_browser_interface_proc(row.name), table) << row.name;
    }
}

// Interfaces of this core and their member counts: no member may be left
// empty, the plug-in calls them without looking.
TEST(interface_lookup, core_tables_have_every_member) {
    const struct {
        const char *name;
        size_t members;
    } tables[] = {
        {"PPB_Core;1.0", 6},
        {"PPB_MessageLoop;1.0", 7},
        {"PPB_Var;1.2", 6},
        {"PPB_Var(Deprecated);0.3", 15},
        {"PPB_Instance;1.0", 2},
        {"PPB_Instance_Private;0.1", 3},
        {"PPB_View;1.2", 9},
        {"PPB_InputEvent;1.0", 7},
        {"PPB_Memory(Dev);0.1", 2},
        {"PPB_Crypto(Dev);0.1", 1},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.name);
        auto *fns = static_cast<void *const *>(get_browser_interface_proc(t.name));
        if (!fns) {
            ADD_FAILURE() << "absent";
            continue;
        }
        for (size_t i = 0; i < t.members; ++i)
            EXPECT_NE(fns[i], nullptr) << "member " << i;
    }
}

} // namespace
