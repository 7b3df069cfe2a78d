// The plug-in's private file area: every relative path it gives is resolved
// inside the --Local directory. A ".." component is refused outright, and
// every resolution is made beneath the --Local directory, so neither a
// leading "/" nor a link that points outside can reach a file elsewhere.
// No member creates links.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash/main/app.h"
#include "flash/main/log.h"
#include "pepper/ppb_flash_file.h"

namespace {

// Carries out the plug-in's file calls on the --Local directory. Each path-taking call first
// builds a local_path, which checks and normalises the plug-in's path and opens the root, and
// returns at once if its error is set. Paths are then resolved by open_beneath, starting from that
// root; rename, delete and directory creation resolve only the parent and act on the last name
// inside it. System errors come back through errno, which is saved before a log or close call can
// change it, and are turned into the plug-in's codes here.
int32_t file_error(int e) {
    if (e == ENOENT)
        return PP_ERROR_FILENOTFOUND;
    if (e == EACCES)
        return PP_ERROR_NOACCESS;
    return PP_ERROR_FAILED;
}

// True when a component of path is exactly "..".
bool has_dotdot(const char *path) {
    // Walks the path component by component: "a/../b" gives lengths 1 and 2 and stops at the
    // second. "..." has length 3 and passes, and a doubled slash merely gives an empty component.
    for (const char *p = path; *p;) {
        const char *end = strchr(p, '/');
        const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// Opens path below the directory dirfd, refusing any resolution (a link
// included) that leaves it; errno EACCES for such a refusal.
int open_beneath(int dirfd, const char *path, int flags, mode_t mode) {
    // The structure starts zeroed because openat2 rejects values it does not expect; for the same
    // reason mode stays 0 unless O_CREAT is set.
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_BENEATH also refuses absolute paths, which is why local_path strips leading slashes
    // before a path gets here.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
    // The kernel reports an escape as EXDEV. As EACCES it becomes PP_ERROR_NOACCESS in file_error,
    // and GetDirContents can recognise it.
    if (fd < 0 && errno == EXDEV)
        errno = EACCES;
    return fd;
}

// One member's view of a plug-in path: the full path (for the log lines),
// the path relative to --Local, and the --Local directory itself.
struct local_path {
    char full[FLASH_TEXT_MAX];
    std::string rel; // no leading or trailing "/", "." for the area itself
    // Stays -1 when the constructor stops early, so callers must check error before they use root
    // or rel.
    int root = -1;
    int32_t error = PP_OK;

    local_path(PP_Instance instance, const char *path) {
        // Keeps full a valid string for every early return below.
        full[0] = 0;
        struct app *app = app_from_instance(instance);
        if (!app || !path) {
            error = PP_ERROR_BADARGUMENT;
            return;
        }
        if (has_dotdot(path)) {
            error = PP_ERROR_NOACCESS;
            return;
        }
        const int n = snprintf(full, sizeof(full), "%s/%s", app->paths.Local, path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(full)) {
            // A cut path would name another file.
            error = PP_ERROR_FAILED;
            return;
        }
        // "/a/b/" becomes "a/b", and "/" or an empty path becomes ".", the area itself.
        rel = path;
        while (!rel.empty() && rel.front() == '/')
            rel.erase(0, 1);
        while (!rel.empty() && rel.back() == '/')
            rel.pop_back();
        if (rel.empty())
            rel = ".";
        // O_PATH gives a handle that serves only as a starting point for lookups, so no read
        // permission on the directory is needed.
        root = open(app->paths.Local, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            error = file_error(errno);
    }
    ~local_path() {
        if (root >= 0)
            close(root);
    }
    // The destructor closes root, so a copy would close the same descriptor a second time.
    local_path(const local_path &) = delete;
    local_path &operator=(const local_path &) = delete;

    // The directory holding the last component (resolved beneath --Local)
    // and that component; -1 with errno set, or EBUSY for the area itself.
    int open_parent(std::string *name) const {
        // "a/b/c" splits into parent "a/b" and name "c"; a plain "c" has parent ".". The last
        // component is not resolved here, so a link in that place is handled as a link. The caller
        // closes the returned descriptor.
        const size_t slash = rel.rfind('/');
        *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        if (*name == ".") {
            errno = EBUSY;
            return -1;
        }
        const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
        return open_beneath(root, parent.c_str(), O_PATH | O_DIRECTORY, 0);
    }
};

bool CreateThreadAdapterForInstance(PP_Instance) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return false;
}

void ClearThreadAdapterForInstance(PP_Instance) { FLASH_LOG(0, "NOT IMPLEMENTED"); }

// On success the plug-in receives a plain descriptor that it must close; on failure *file holds
// -1.
int32_t OpenFile(PP_Instance instance, const char *path, int32_t mode, PP_FileHandle *file) {
    if (!file)
        return PP_ERROR_BADARGUMENT;
    *file = -1;
    local_path lp(instance, path);
    if (lp.error != PP_OK)
        return lp.error;
    int flags;
    // With neither flag set the file is opened for reading.
    const bool rd = mode & PP_FILEOPENFLAG_READ, wr = mode & PP_FILEOPENFLAG_WRITE;
    if (rd && wr)
        flags = O_RDWR;
    else if (wr)
        flags = O_WRONLY;
    else
        flags = O_RDONLY;
    if (mode & PP_FILEOPENFLAG_CREATE)
        flags |= O_CREAT;
    if (mode & PP_FILEOPENFLAG_TRUNCATE)
        flags |= O_TRUNC;
    if (mode & PP_FILEOPENFLAG_EXCLUSIVE)
        flags |= O_EXCL;
    if (mode & PP_FILEOPENFLAG_APPEND)
        flags |= O_APPEND;
    // Each write returns only once its data has reached the storage device.
    flags |= O_SYNC;
    // 0666 matters only when a file is created, and the process's umask is taken off it.
    const int fd = open_beneath(lp.root, lp.rel.c_str(), flags, 0666);
    const int e = errno;
    FLASH_LOG(30, "r=%d, path=[%s], dst=[%s]", fd, path, lp.full);
    if (fd < 0)
        return file_error(e);
    *file = fd;
    return PP_OK;
}

int32_t RenameFile(PP_Instance instance, const char *path_from, const char *path_to) {
    // Both paths are checked before anything is touched; if both are bad, the error of path_from
    // is returned.
    local_path from(instance, path_from), to(instance, path_to);
    if (from.error != PP_OK)
        return from.error;
    if (to.error != PP_OK)
        return to.error;
    std::string from_name, to_name;
    int r = -1, e = 0;
    const int from_dir = from.open_parent(&from_name);
    if (from_dir < 0) {
        e = errno;
    } else {
        const int to_dir = to.open_parent(&to_name);
        if (to_dir < 0) {
            e = errno;
        } else {
            // renameat works on the names themselves: a link is renamed rather than its target,
            // and an existing file at the destination is replaced in one step.
            r = renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str());
            e = errno;
            close(to_dir);
        }
        close(from_dir);
    }
    FLASH_LOG(10, "r=%d, path_from=[%s], path_to=[%s]", r, path_from, path_to);
    return r == 0 ? PP_OK : file_error(e);
}

// Removes name in dirfd; with recursive a whole tree. Links are removed,
// never followed.
int remove_entry(int parent, const char *name, bool recursive) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW describes a link itself, so a link to a directory is not taken for a
    // directory and is simply unlinked below.
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parent, name, 0);
    if (recursive) {
        // O_NOFOLLOW makes the open fail if the name has become a link since the check above, so
        // the walk cannot be led into another tree.
        const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -1;
        // On success dir owns fd and closedir closes it; only after a failure must it be closed
        // here.
        DIR *dir = fdopendir(fd);
        if (!dir) {
            close(fd);
            return -1;
        }
        int r = 0;
        while (struct dirent *de = readdir(dir)) {
            // Every directory lists itself and its parent; following them would recurse without
            // end or climb out of the tree.
            if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
                continue;
            // A failure does not stop the loop: the remaining entries are still removed, but this
            // directory is then kept and -1 is returned.
            if (remove_entry(dirfd(dir), de->d_name, true) != 0)
                r = -1;
        }
        const int e = errno;
        closedir(dir);
        if (r != 0) {
            errno = e;
            return -1;
        }
    }
    // AT_REMOVEDIR works only on an empty directory, so without recursive a directory that has
    // contents stays and the call fails.
    return unlinkat(parent, name, AT_REMOVEDIR);
}

int32_t DeleteFileOrDir(PP_Instance instance, const char *path, PP_Bool recursive) {
    FLASH_LOG(10, "path=[%s], recursive=%d", path ? path : "", recursive);
    local_path lp(instance, path);
    if (lp.error != PP_OK)
        return lp.error;
    std::string name;
    const int dir = lp.open_parent(&name);
    if (dir < 0)
        return file_error(errno);
    const int r = remove_entry(dir, name.c_str(), recursive == PP_TRUE);
    const int e = errno;
    close(dir);
    return r == 0 ? PP_OK : file_error(e);
}

int32_t CreateDir(PP_Instance instance, const char *path) {
    FLASH_LOG(30, "path=[%s]", path ? path : "");
    local_path lp(instance, path);
    if (lp.error != PP_OK)
        return lp.error;
    // Every prefix, then the whole path; existing directories are fine and
    // other failures are not reported.
    for (size_t slash = lp.rel.find('/');; slash = lp.rel.find('/', slash + 1)) {
        // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c", with parents ".", "a" and "a/b", so
        // each parent has had its turn before its child.
        const std::string prefix = slash == std::string::npos ? lp.rel : lp.rel.substr(0, slash);
        const size_t cut = prefix.rfind('/');
        const std::string parent = cut == std::string::npos ? "." : prefix.substr(0, cut);
        const std::string name = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
        const int dir = open_beneath(lp.root, parent.c_str(), O_PATH | O_DIRECTORY, 0);
        if (dir >= 0) {
            // A doubled slash gives an empty name: "a//b" yields "a", "a/" and "a//b", and the
            // middle one is skipped. "." already exists.
            if (!name.empty() && name != ".")
                mkdirat(dir, name.c_str(), 0700);
            close(dir);
        }
        // The loop must end here: slash + 1 would wrap npos to 0 and start over from the first
        // slash.
        if (slash == std::string::npos)
            break;
    }
    return PP_OK;
}

// Status of rel below --Local, links followed while they stay inside.
int stat_beneath(int root, const char *rel, struct stat *st) {
    // O_PATH is enough for fstat; it needs no read permission on the file and does not wait on a
    // named pipe.
    const int fd = open_beneath(root, rel, O_PATH, 0);
    if (fd < 0)
        return -1;
    const int r = fstat(fd, st);
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

int32_t QueryFile(PP_Instance instance, const char *path, struct PP_FileInfo *info) {
    local_path lp(instance, path);
    if (lp.error != PP_OK)
        return lp.error;
    struct stat st;
    const int r = stat_beneath(lp.root, lp.rel.c_str(), &st);
    const int e = errno;
    FLASH_LOG(10, "r=%d, path=[%s], dst=[%s]", r, path, lp.full);
    if (r != 0)
        return file_error(e);
    // A null info makes the call a plain test of whether the path exists and can be reached.
    if (info) {
        info->size = st.st_size;
        info->type = S_ISDIR(st.st_mode)   ? PP_FILETYPE_DIRECTORY
                     : S_ISREG(st.st_mode) ? PP_FILETYPE_REGULAR
                                           : PP_FILETYPE_OTHER;
        info->system_type = PP_FILESYSTEMTYPE_LOCALPERSISTENT;
        // struct stat has no creation time; st_ctime, the last change to the file's status, fills
        // the field. All three times are whole seconds.
        info->creation_time = static_cast<double>(st.st_ctime);
        info->last_access_time = static_cast<double>(st.st_atime);
        info->last_modified_time = static_cast<double>(st.st_mtime);
    }
    return PP_OK;
}

// Builds a list that the plug-in owns and hands back to FreeDirContents. "." and ".." are listed
// like other entries, and the order is the one readdir gives.
int32_t GetDirContents(PP_Instance instance, const char *path, struct PP_DirContents_Dev **contents) {
    local_path lp(instance, path);
    if (lp.error != PP_OK)
        return lp.error;
    if (!contents)
        return PP_ERROR_BADARGUMENT;
    const int fd = open_beneath(lp.root, lp.rel.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return file_error(errno);
    DIR *dir = fdopendir(fd);
    if (!dir) {
        const int e = errno;
        close(fd);
        return file_error(e);
    }
    PP_DirContents_Dev *list = nullptr;
    while (struct dirent *de = readdir(dir)) {
        const std::string entry = lp.rel + "/" + de->d_name;
        struct stat st;
        int r = stat_beneath(lp.root, entry.c_str(), &st);
        // "..", and links that lead out of the area, are described by their
        // own status, never by what lies outside.
        if (r != 0 && errno == EACCES)
            r = fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW);
        // An entry that cannot be examined, such as a link whose target does not exist, is logged
        // and left out rather than failing the whole listing.
        if (r != 0) {
            FLASH_LOG(0, "stat([%s/%s]) failed, errno=%d", lp.full, de->d_name, errno);
            continue;
        }
        // The list is allocated with its first entry, so if no entry can be examined, *contents is
        // null and the result is still PP_OK.
        if (!list)
            list = static_cast<PP_DirContents_Dev *>(calloc(1, sizeof(*list)));
        // The array grows by one slot at a time: with count 2 it is resized to 3 and the new entry
        // goes to index 2. The first round passes null, which makes realloc allocate.
        auto *grown = list ? static_cast<PP_DirEntry_Dev *>(
                                 realloc(list->entries, sizeof(PP_DirEntry_Dev) * (list->count + 1)))
                           : nullptr;
        char *name = grown ? strdup(de->d_name) : nullptr;
        // When memory runs out, the entries gathered so far are returned. If realloc succeeded but
        // strdup did not, the old array may have moved, so its new address is stored; count stays
        // as it was and the spare slot is never read.
        if (!name) {
            if (grown)
                list->entries = grown;
            break;
        }
        list->entries = grown;
        list->entries[list->count].name = name;
        list->entries[list->count].is_dir = S_ISDIR(st.st_mode) ? PP_TRUE : PP_FALSE;
        list->count++;
    }
    closedir(dir);
    *contents = list;
    return PP_OK;
}

void FreeDirContents(PP_Instance, struct PP_DirContents_Dev *contents) {
    if (!contents)
        return;
    // Mirrors the allocations in GetDirContents: the names first, as they are reached through the
    // array, then the array, then the list.
    for (int32_t i = 0; i < contents->count; i++)
        free(const_cast<char *>(contents->entries[i].name));
    free(contents->entries);
    free(contents);
}

int32_t CreateTemporaryFile(PP_Instance, PP_FileHandle *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// Entries are matched by position and must keep the order of the struct's members.
const struct PPB_Flash_File_ModuleLocal_3 modulelocal_if = {
    CreateThreadAdapterForInstance,
    ClearThreadAdapterForInstance,
    OpenFile,
    RenameFile,
    DeleteFileOrDir,
    CreateDir,
    QueryFile,
    GetDirContents,
    FreeDirContents,
    CreateTemporaryFile,
};

} // namespace

const void *ppb_flash_file_modulelocal_3_interface(void) { return &modulelocal_if; }
