// The interface lookup handed to the plug-in: a walk over the table of the
// browser interfaces by exact name. A row whose part is not linked in, or
// whose getter answers none, counts as absent.
#include <cstring>

#include "flash/main/if.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"

const void *get_browser_interface_proc(const char *interface_name) {
    if (!interface_name) {
        FLASH_LOG(0, "ABSENT=[%s]", "");
        return nullptr;
    }
    FLASH_LOG(30, "interface_name=[%s]", interface_name);
    for (const if_table_row &row : if_table_rows) {
        if (strcmp(row.name, interface_name) != 0)
            continue;
        const void *table = row.get ? row.get() : nullptr;
        if (!table)
            break;
        FLASH_LOG(30, "FOUND=[%s]", interface_name);
        return table;
    }
    FLASH_LOG(0, "ABSENT=[%s]", interface_name);
    return nullptr;
}
