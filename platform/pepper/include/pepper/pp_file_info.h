// File handles and file status as the plug-in receives them.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
typedef int PP_FileHandle;

typedef enum { PP_FILETYPE_REGULAR = 0, PP_FILETYPE_DIRECTORY = 1, PP_FILETYPE_OTHER = 2 } PP_FileType;

typedef enum {
    PP_FILESYSTEMTYPE_INVALID = 0,
    PP_FILESYSTEMTYPE_EXTERNAL = 1,
    PP_FILESYSTEMTYPE_LOCALPERSISTENT = 2,
    PP_FILESYSTEMTYPE_LOCALTEMPORARY = 3,
    PP_FILESYSTEMTYPE_ISOLATED = 4,
} PP_FileSystemType;

// Single bits to be joined with OR: write plus create is 2 | 4 = 6.
enum {
    PP_FILEOPENFLAG_READ = 1 << 0,
    PP_FILEOPENFLAG_WRITE = 1 << 1,
    PP_FILEOPENFLAG_CREATE = 1 << 2,
    PP_FILEOPENFLAG_TRUNCATE = 1 << 3,
    PP_FILEOPENFLAG_EXCLUSIVE = 1 << 4,
    PP_FILEOPENFLAG_APPEND = 1 << 5,
};

// The 8-byte size, two 4-byte enums and three 8-byte times make 40 bytes with no gaps; a field put
// between the two enums would open one.
struct PP_FileInfo {
    int64_t size;
    PP_FileType type;
    PP_FileSystemType system_type;
    PP_Time creation_time;
    PP_Time last_access_time;
    PP_Time last_modified_time;
};
}

static_assert(sizeof(struct PP_FileInfo) == 40);
