// The older file-reference variant of the plug-in's file access: offered so
// the plug-in finds it, without function.
#include "common/runtime/logger.h"
#include "pepper/ppb_flash_file.h"

namespace {

int32_t OpenFile(PP_Resource, int32_t, PP_FileHandle *) {
    logger_printf_at(0, __FILE__, __LINE__, "OpenFile_", "NOT IMPLEMENTED");
    return 0;
}

int32_t QueryFile(PP_Resource, struct PP_FileInfo *) {
    logger_printf_at(0, __FILE__, __LINE__, "QueryFile_", "NOT IMPLEMENTED");
    return 0;
}

const struct PPB_Flash_File_FileRef_2 fileref_if = {OpenFile, QueryFile};

} // namespace

const void *ppb_flash_file_fileref_2_interface(void) { return &fileref_if; }
