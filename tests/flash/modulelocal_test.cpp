// The plug-in's private file area on a temporary --Local directory: opening,
// renaming, deleting, creating directories, status and listings, the refusal
// of ".." components, and links that point outside, which are never
// followed out of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "flash_test_log.h"
#include "pepper/ppb_flash_file.h"
#include "tests/support/proc/test_support.h"

namespace {

// Drives the plug-in's file calls against two temporary directories: the private area, and a
// second one outside it whose content must survive attempts to reach it. The area is found through
// the Local path in the app record, so the fixture creates an instance and sets that path before
// the first file call. The tests compare the returned code with the real state of the disk, which
// they look at directly. Paths count from the area's root, a ".." component is refused, and links
// are followed only while they stay inside.
const PPB_Flash_File_ModuleLocal_3 *ml() {
    return static_cast<const PPB_Flash_File_ModuleLocal_3 *>(
        get_browser_interface_proc(PPB_FLASH_FILE_MODULELOCAL_INTERFACE_3));
}

// Uses lstat, so a link counts by itself, whatever it points to. A deleted link is therefore seen
// as gone even while its target is still there.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
// Uses stat, so unlike exists() it follows a link and judges the target.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct modulelocal : ::testing::Test {
    // gtest builds a new fixture object for each test, so both directories start empty every time.
    vorlix_test::temp_dir local{"flash-local"}, outside{"flash-outside"};
    PP_Instance inst = 0;

    void SetUp() override {
        res_init();
        ASSERT_NE(ml(), nullptr);
        inst = app_instance_create();
        struct app *app = app_from_instance(inst);
        ASSERT_NE(app, nullptr);
        // Everything the interface opens, lists or deletes is resolved below this path.
        snprintf(app->paths.Local, sizeof(app->paths.Local), "%s", local.path().c_str());
        // These two files are the witnesses: tests that try to get out read them back at the end
        // to show that nothing was changed or removed.
        ASSERT_TRUE(vorlix_test::write_file(outside.file("secret"), "keep me"));
        ASSERT_EQ(mkdir(outside.file("tree").c_str(), 0700), 0);
        ASSERT_TRUE(vorlix_test::write_file(outside.file("tree/leaf"), "leaf"));
    }
    void TearDown() override { res_end(); }

    int32_t open_file(const char *path, int32_t mode, int *fd) { return ml()->OpenFile(inst, path, mode, fd); }
    std::string at(const std::string &rel) { return local.file(rel); }
};

TEST_F(modulelocal, open_modes_and_errors) {
    // The rows run in order on one directory and build on each other: the third creates "made",
    // the exclusive row then fails because it exists, and the append row opens it. Only a
    // component of exactly two dots is refused, so "a..b" is an ordinary name. "x/../made" gets
    // NOACCESS and not FILENOTFOUND although x does not exist.
    struct {
        const char *path;
        int32_t mode;
        int32_t result;
    } cases[] = {
        {"missing", PP_FILEOPENFLAG_READ, PP_ERROR_FILENOTFOUND},
        {"missing", 0, PP_ERROR_FILENOTFOUND},
        {"made", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE, PP_OK},
        {"made", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_EXCLUSIVE | PP_FILEOPENFLAG_WRITE, PP_ERROR_FAILED},
        {"made", PP_FILEOPENFLAG_READ | PP_FILEOPENFLAG_WRITE | PP_FILEOPENFLAG_APPEND, PP_OK},
        {"/lead", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE, PP_OK},
        {"nodir/file", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE, PP_ERROR_FILENOTFOUND},
        {"a..b", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE, PP_OK},
        {"..", PP_FILEOPENFLAG_READ, PP_ERROR_NOACCESS},
        {"../secret", PP_FILEOPENFLAG_READ, PP_ERROR_NOACCESS},
        {"x/../made", PP_FILEOPENFLAG_READ, PP_ERROR_NOACCESS},
        {"x/..", PP_FILEOPENFLAG_READ, PP_ERROR_NOACCESS},
    };
    for (auto &c : cases) {
        // An odd start value, so that -1 after a failure must have been written by the call.
        int fd = 12345;
        EXPECT_EQ(open_file(c.path, c.mode, &fd), c.result) << c.path;
        if (c.result == PP_OK) {
            EXPECT_GE(fd, 0);
            // Synchronous writing is added by the interface, as no row asks for it. The whole mask
            // is compared because on Linux O_SYNC contains the O_DSYNC bit, and a plain non-zero
            // test would accept that bit alone.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_SYNC, O_SYNC) << c.path;
            close(fd);
        } else {
            EXPECT_EQ(fd, -1) << c.path;
        }
    }
    EXPECT_TRUE(exists(at("made")));
    // The leading slash was dropped: "/lead" ended up inside the area and not at the root of the
    // file system.
    EXPECT_TRUE(exists(at("lead")));
    EXPECT_TRUE(exists(at("a..b")));

    // Written through the descriptor, read back from the file system.
    int fd = -1;
    ASSERT_EQ(open_file("made", PP_FILEOPENFLAG_WRITE | PP_FILEOPENFLAG_TRUNCATE, &fd), PP_OK);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(vorlix_test::read_file(at("made")), "abc");
}

TEST_F(modulelocal, query_and_listing) {
    ASSERT_EQ(ml()->CreateDir(inst, "empty"), PP_OK);
    ASSERT_TRUE(vorlix_test::write_file(at("five"), "12345"));
    PP_FileInfo info = {};
    ASSERT_EQ(ml()->QueryFile(inst, "empty", &info), PP_OK);
    EXPECT_EQ(info.type, PP_FILETYPE_DIRECTORY);
    EXPECT_EQ(info.system_type, PP_FILESYSTEMTYPE_LOCALPERSISTENT);
    ASSERT_EQ(ml()->QueryFile(inst, "five", &info), PP_OK);
    EXPECT_EQ(info.type, PP_FILETYPE_REGULAR);
    EXPECT_EQ(info.size, 5);
    struct stat st;
    ASSERT_EQ(stat(at("five").c_str(), &st), 0);
    // The time is given in whole seconds as a double, so the comparison can be exact.
    EXPECT_EQ(info.last_modified_time, double(st.st_mtime));
    PP_FileInfo untouched = {};
    // A marker: a failed query must leave the caller's struct alone.
    untouched.size = 77;
    EXPECT_EQ(ml()->QueryFile(inst, "none", &untouched), PP_ERROR_FILENOTFOUND);
    EXPECT_EQ(untouched.size, 77);

    PP_DirContents_Dev *c = nullptr;
    ASSERT_EQ(ml()->GetDirContents(inst, "empty", &c), PP_OK);
    ASSERT_NE(c, nullptr);
    // The listing includes "." and "..", so an empty directory has two entries.
    ASSERT_EQ(c->count, 2);
    std::set<std::string> names;
    for (int i = 0; i < c->count; i++) {
        // The names are copied into strings, because the entries are gone once the listing is
        // given back.
        names.insert(c->entries[i].name);
        EXPECT_EQ(c->entries[i].is_dir, PP_TRUE);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    ml()->FreeDirContents(inst, c);
    // Giving back a null listing must do nothing.
    ml()->FreeDirContents(inst, nullptr);

    // Never followed, only compared: on failure the out pointer keeps its value, whereas OpenFile
    // sets its descriptor to -1.
    c = reinterpret_cast<PP_DirContents_Dev *>(0x1);
    EXPECT_EQ(ml()->GetDirContents(inst, "none", &c), PP_ERROR_FILENOTFOUND);
    EXPECT_EQ(c, reinterpret_cast<PP_DirContents_Dev *>(0x1));

    // The area itself, with a link that leads out of it: the link is listed
    // as what it is, never as what lies outside.
    ASSERT_EQ(symlink(outside.file("tree").c_str(), at("out").c_str()), 0);
    // The empty path names the area itself.
    ASSERT_EQ(ml()->GetDirContents(inst, "", &c), PP_OK);
    std::map<std::string, PP_Bool> dirs;
    for (int i = 0; i < c->count; i++)
        dirs[c->entries[i].name] = c->entries[i].is_dir;
    ml()->FreeDirContents(inst, c);
    // The five are ".", "..", "empty", "five" and "out".
    EXPECT_EQ(dirs.size(), 5u);
    EXPECT_EQ(dirs["empty"], PP_TRUE);
    EXPECT_EQ(dirs["five"], PP_FALSE);
    EXPECT_EQ(dirs["out"], PP_FALSE);
    EXPECT_EQ(dirs[".."], PP_TRUE);
}

TEST_F(modulelocal, dotdot_components_are_refused_everywhere) {
    ASSERT_TRUE(vorlix_test::write_file(at("inside"), "x"));
    // The component stands alone, first, in the middle, last and after a leading slash.
    // "a/../inside" would end up inside the area and is refused all the same.
    const char *bad[] = {"..", "../secret", "a/../inside", "a/..", "/../secret"};
    for (const char *p : bad) {
        SCOPED_TRACE(p);
        int fd = 0;
        PP_FileInfo info = {};
        PP_DirContents_Dev *c = nullptr;
        EXPECT_EQ(ml()->OpenFile(inst, p, PP_FILEOPENFLAG_READ, &fd), PP_ERROR_NOACCESS);
        EXPECT_EQ(ml()->QueryFile(inst, p, &info), PP_ERROR_NOACCESS);
        EXPECT_EQ(ml()->GetDirContents(inst, p, &c), PP_ERROR_NOACCESS);
        EXPECT_EQ(ml()->CreateDir(inst, p), PP_ERROR_NOACCESS);
        EXPECT_EQ(ml()->DeleteFileOrDir(inst, p, PP_TRUE), PP_ERROR_NOACCESS);
        // Rename takes two paths, so each end is tried with the bad one while the other is
        // harmless.
        EXPECT_EQ(ml()->RenameFile(inst, p, "inside2"), PP_ERROR_NOACCESS);
        EXPECT_EQ(ml()->RenameFile(inst, "inside", p), PP_ERROR_NOACCESS);
    }
    // The file is still under its old name and the new name never appeared, so none of the refused
    // calls took effect halfway.
    EXPECT_TRUE(exists(at("inside")));
    EXPECT_FALSE(exists(at("inside2")));
    EXPECT_EQ(vorlix_test::read_file(outside.file("secret")), "keep me");
}

TEST_F(modulelocal, links_never_lead_outside) {
    ASSERT_EQ(symlink(outside.file("secret").c_str(), at("abs").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("tree").c_str(), at("dirlink").c_str()), 0);
    ASSERT_TRUE(vorlix_test::write_file(at("real"), "inside"));
    // A relative target is resolved from the link's own directory, so this one stays inside.
    ASSERT_EQ(symlink("real", at("rel").c_str()), 0);

    int fd = -1;
    EXPECT_EQ(ml()->OpenFile(inst, "abs", PP_FILEOPENFLAG_READ, &fd), PP_ERROR_NOACCESS);
    // Following the link here would empty the file outside even if nothing were written, which is
    // why its content is read again at the end.
    EXPECT_EQ(ml()->OpenFile(inst, "abs", PP_FILEOPENFLAG_WRITE | PP_FILEOPENFLAG_TRUNCATE, &fd), PP_ERROR_NOACCESS);
    // Here the link is a directory in the middle of the path, so checking the last component alone
    // would not be enough.
    EXPECT_EQ(ml()->OpenFile(inst, "dirlink/new", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE, &fd),
              PP_ERROR_NOACCESS);
    PP_FileInfo info = {};
    EXPECT_EQ(ml()->QueryFile(inst, "dirlink/leaf", &info), PP_ERROR_NOACCESS);
    // This call answers PP_OK where the others refuse, so the code alone does not tell where a
    // directory was made. The check for "tree/sub" below shows that none appeared outside.
    EXPECT_EQ(ml()->CreateDir(inst, "dirlink/sub/deeper"), PP_OK);
    EXPECT_EQ(ml()->RenameFile(inst, "dirlink/leaf", "stolen"), PP_ERROR_NOACCESS);
    EXPECT_EQ(ml()->RenameFile(inst, "real", "dirlink/planted"), PP_ERROR_NOACCESS);
    // A link that stays inside is followed.
    ASSERT_EQ(ml()->OpenFile(inst, "rel", PP_FILEOPENFLAG_READ, &fd), PP_OK);
    char buf[8] = {};
    // The 6 bytes are the word "inside", so the descriptor reached the link's target.
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 6);
    close(fd);

    // A recursive delete beside a link to outside removes the link only.
    ASSERT_EQ(ml()->CreateDir(inst, "top/mid"), PP_OK);
    // Placed two levels down, so that the recursion itself meets the link and not just the first
    // call.
    ASSERT_EQ(symlink(outside.file("tree").c_str(), at("top/mid/escape").c_str()), 0);
    ASSERT_TRUE(vorlix_test::write_file(at("top/mid/file"), "x"));
    EXPECT_EQ(ml()->DeleteFileOrDir(inst, "top", PP_TRUE), PP_OK);
    EXPECT_FALSE(exists(at("top")));
    // Now the link is the path being deleted: the recursive flag must not carry the delete into
    // its target.
    EXPECT_EQ(ml()->DeleteFileOrDir(inst, "dirlink", PP_TRUE), PP_OK);
    EXPECT_FALSE(exists(at("dirlink")));

    EXPECT_EQ(vorlix_test::read_file(outside.file("secret")), "keep me");
    EXPECT_EQ(vorlix_test::read_file(outside.file("tree/leaf")), "leaf");
    EXPECT_FALSE(exists(outside.file("tree/new")));
    EXPECT_FALSE(exists(outside.file("tree/sub")));
    EXPECT_FALSE(exists(outside.file("tree/planted")));
}

TEST_F(modulelocal, dirs_rename_and_delete) {
    // Created before the first call, since the checks at the end search the log of the whole test.
    flash_test::log_capture log;
    EXPECT_EQ(ml()->CreateDir(inst, "one/two/three"), PP_OK);
    EXPECT_TRUE(is_dir(at("one/two/three")));
    struct stat st;
    ASSERT_EQ(stat(at("one/two").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u); // searchable, so files can be made in it
    // Creating a directory that is already there counts as success, so a caller may repeat the
    // call.
    EXPECT_EQ(ml()->CreateDir(inst, "one/two/three"), PP_OK);
    int fd = -1;
    ASSERT_EQ(ml()->OpenFile(inst, "one/two/three/f", PP_FILEOPENFLAG_CREATE | PP_FILEOPENFLAG_WRITE, &fd), PP_OK);
    close(fd);

    EXPECT_EQ(ml()->RenameFile(inst, "one/two/three/f", "one/g"), PP_OK);
    EXPECT_TRUE(exists(at("one/g")));
    EXPECT_EQ(ml()->RenameFile(inst, "nothing", "one/h"), PP_ERROR_FILENOTFOUND);

    // The order matters: after "one/g" is deleted, "one" still holds "two", so the plain delete
    // fails and only the recursive one in the last row removes it. The "gone" column gives the
    // state after the call, so it is also true for "nothing", which never existed.
    struct {
        const char *path;
        PP_Bool recursive;
        int32_t result;
        bool gone;
    } cases[] = {
        {"one/g", PP_FALSE, PP_OK, true},
        {"one", PP_FALSE, PP_ERROR_FAILED, false}, // not empty
        {"nothing", PP_FALSE, PP_ERROR_FILENOTFOUND, true},
        {"", PP_TRUE, PP_ERROR_FAILED, false}, // the area itself stays
        {"one", PP_TRUE, PP_OK, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(ml()->DeleteFileOrDir(inst, c.path, c.recursive), c.result) << c.path;
        // The empty path is left to the is_dir check after the loop.
        if (*c.path) {
            EXPECT_EQ(exists(at(c.path)), !c.gone) << c.path;
        }
    }
    EXPECT_TRUE(is_dir(local.path()));
    EXPECT_EQ(ml()->CreateThreadAdapterForInstance(inst), false);
    EXPECT_EQ(ml()->CreateTemporaryFile(inst, &fd), 0);
    const std::string t = log.text();
    EXPECT_NE(t.find("r=0, path_from=[one/two/three/f], path_to=[one/g]"), std::string::npos) << t;
    // The log holds the bare -1 of the failed rename, while the caller received
    // PP_ERROR_FILENOTFOUND.
    EXPECT_NE(t.find("r=-1, path_from=[nothing], path_to=[one/h]"), std::string::npos);
    EXPECT_NE(t.find("path=[one], recursive=1"), std::string::npos);
}

TEST_F(modulelocal, fileref_variant_has_no_function) {
    auto *fr = static_cast<const PPB_Flash_File_FileRef_2 *>(
        get_browser_interface_proc(PPB_FLASH_FILE_FILEREF_INTERFACE_2));
    // The table must exist although its functions do no work, so that a plug-in asking for it gets
    // an answer.
    ASSERT_NE(fr, nullptr);
    flash_test::log_capture log;
    int fd = 42;
    PP_FileInfo info = {};
    info.size = 9;
    // The result is 0 yet nothing is written: the markers 42 and 9 come through unchanged, and the
    // only trace of the call is its log line.
    EXPECT_EQ(fr->OpenFile(1, PP_FILEOPENFLAG_READ, &fd), 0);
    EXPECT_EQ(fr->QueryFile(1, &info), 0);
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(info.size, 9);
    const std::string t = log.text();
    EXPECT_NE(t.find(":OpenFile_] NOT IMPLEMENTED"), std::string::npos) << t;
    EXPECT_NE(t.find(":QueryFile_] NOT IMPLEMENTED"), std::string::npos);
}

} // namespace
