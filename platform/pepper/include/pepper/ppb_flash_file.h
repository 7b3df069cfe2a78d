// The plug-in's private file area, addressed by relative paths, and the older
// file-reference variant.
#pragma once

#include "pepper/pp_file_info.h"
#include "pepper/pp_types.h"

extern "C" {
// The pointer and the 4-byte flag are rounded up to 16 bytes, which is the step between entries of
// an array.
struct PP_DirEntry_Dev {
    const char *name;
    PP_Bool is_dir;
};

// Four bytes of padding follow count so that the pointer is aligned. entries holds count elements
// and has no end marker.
struct PP_DirContents_Dev {
    int32_t count;
    struct PP_DirEntry_Dev *entries;
};

#define PPB_FLASH_FILE_MODULELOCAL_INTERFACE_3 "PPB_Flash_File_ModuleLocal;3"

struct PPB_Flash_File_ModuleLocal_3 {
    bool (*CreateThreadAdapterForInstance)(PP_Instance instance);
    void (*ClearThreadAdapterForInstance)(PP_Instance instance);
    // The mode is a set of PP_FILEOPENFLAG bits. The handle comes back through file, while the
    // return value is a result code.
    int32_t (*OpenFile)(PP_Instance instance, const char *path, int32_t mode, PP_FileHandle *file);
    int32_t (*RenameFile)(PP_Instance instance, const char *path_from, const char *path_to);
    int32_t (*DeleteFileOrDir)(PP_Instance instance, const char *path, PP_Bool recursive);
    int32_t (*CreateDir)(PP_Instance instance, const char *path);
    int32_t (*QueryFile)(PP_Instance instance, const char *path, struct PP_FileInfo *info);
    // The browser allocates the listing; it goes back through FreeDirContents, not free, since the
    // names and entries belong to it too.
    int32_t (*GetDirContents)(PP_Instance instance, const char *path, struct PP_DirContents_Dev **contents);
    void (*FreeDirContents)(PP_Instance instance, struct PP_DirContents_Dev *contents);
    // No path is given or returned, so the handle is the only way to reach the file.
    int32_t (*CreateTemporaryFile)(PP_Instance instance, PP_FileHandle *file);
};

#define PPB_FLASH_FILE_FILEREF_INTERFACE_2 "PPB_Flash_File_FileRef;2"

// Here a file reference resource stands in for the instance and path pair.
struct PPB_Flash_File_FileRef_2 {
    int32_t (*OpenFile)(PP_Resource file_ref_id, int32_t mode, PP_FileHandle *file);
    int32_t (*QueryFile)(PP_Resource file_ref_id, struct PP_FileInfo *info);
};
}

static_assert(sizeof(struct PP_DirEntry_Dev) == 16);
static_assert(sizeof(struct PP_DirContents_Dev) == 16);
static_assert(sizeof(struct PPB_Flash_File_ModuleLocal_3) == 10 * sizeof(void *));
static_assert(sizeof(struct PPB_Flash_File_FileRef_2) == 2 * sizeof(void *));
