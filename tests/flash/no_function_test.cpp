// The interfaces answered without function: every member of every table
// called with empty arguments gives its fixed result and logs its fixed word
// under its published name; the var containers and the instance stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/if_table.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "pepper/ppb_no_function.h"

namespace {

// Checks interface tables whose members give fixed answers: macro lists expand into one callable
// per member, each callable passes empty arguments, and its result is turned into text and
// compared, together with the captured log, with a hand-written list in the same order. Further
// tests follow the members that hand out a resource through the registry's reference counts, and
// look up interfaces by name and version. The registry has to be running throughout, so the tests
// do their work between res_init and res_end.
template <class R> std::string show(R r) {
    if constexpr (std::is_same_v<R, PP_Var>) {
        if (r.type == PP_VARTYPE_ARRAY || r.type == PP_VARTYPE_DICTIONARY || r.type == PP_VARTYPE_ARRAY_BUFFER) {
            // The lookup has to come before the release: the release drops the only reference
            // Create gave, and after it the id would no longer lead to a private block.
            const bool live = res_private(int32_t(r.value.as_id)) != nullptr;
            PPB_Var_Release(r);
            return "var " + std::to_string(r.type) + (live ? " on a resource" : " without one");
        }
        // Other var types print as type and integer value, so an undefined var gives "var 0:0", a
        // null var "var 1:0" and an integer zero "var 3:0".
        return "var " + std::to_string(r.type) + ":" + std::to_string(r.value.as_int);
    } else if constexpr (std::is_pointer_v<R>) {
        // Only null or not null is reported, because an address differs from run to run and could
        // not stand in a fixed list.
        return r ? "pointer" : "null";
    } else {
        // Integers, enums and PP_Bool all pass through one cast, so PP_FALSE and a null resource
        // id both print as "0" and an error code of -1 as "-1".
        return std::to_string(static_cast<long long>(r));
    }
}

// Calls a member with every argument empty (zero, null, zeroed records).
template <class R, class... A> std::string call_empty(R (*f)(A...)) {
    // A void call has no value to hand to show, so it needs its own branch; the parameter types
    // are deduced from the function pointer, and each one is value-initialised.
    if constexpr (std::is_void_v<R>) {
        f(std::remove_cv_t<A>{}...);
        return "nothing";
    } else {
        return show(f(std::remove_cv_t<A>{}...));
    }
}

// Both names point to string literals from the macro lists and need no owner; the callable keeps
// just the table pointer and picks the member when it is run.
struct member_call {
    const char *interface;
    const char *member;
    std::function<std::string()> call;
};

// NF_CALL relies on the locals name and table that NF_ROWS declares in the block around it, so the
// two macros work only together. The lambda copies the table pointer, since that local is gone by
// the time the call is made.
std::vector<member_call> all_members() {
    std::vector<member_call> v;
#define NF_CALL(iface, member, ret, params, word, result)                                                   \
    v.push_back({name, #member, [table] { return call_empty(static_cast<const iface *>(table)->member); }});
#define NF_ROWS(iface, iname, getter, list, count)                                                          \
    {                                                                                                        \
        const char *name = iname;                                                                            \
        const void *table = get_browser_interface_proc(iname);                                               \
        list(NF_CALL)                                                                                        \
    }
    // The order of the result is the order of the interface list and, within it, of each member
    // list. The main test pairs entries with k_expected by index, so a member added or moved in a
    // list needs the same change there.
    PPB_NF_INTERFACES(NF_ROWS)
#undef NF_ROWS
#undef NF_CALL
    return v;
}

// The word is the start of the logged message, not all of it: "var.value.as_id=" is followed by an
// id that the list leaves open. The result is the text made by call_empty, "nothing" for a void
// member.
struct expected {
    const char *interface, *member, *word, *result;
};

// What each member answers, in the published order of its interface.
const expected k_expected[] = {
    {"PPB_VarDictionary;1.0", "Create", "var.value.as_id=", "var 8 on a resource"},
    {"PPB_VarDictionary;1.0", "Get", "NOT IMPLEMENTED", "var 0:0"},
    {"PPB_VarDictionary;1.0", "Set", "NOT IMPLEMENTED", "0"},
    {"PPB_VarDictionary;1.0", "Delete", "NOT IMPLEMENTED", "nothing"},
    {"PPB_VarDictionary;1.0", "HasKey", "NOT IMPLEMENTED", "0"},
    {"PPB_VarDictionary;1.0", "GetKeys", "NOT IMPLEMENTED", "var 0:0"},
    {"PPB_VarArrayBuffer;1.0", "Create", "var.value.as_id=", "var 9 on a resource"},
    {"PPB_VarArrayBuffer;1.0", "ByteLength", "NOT IMPLEMENTED", "0"},
    {"PPB_VarArrayBuffer;1.0", "Map", "NOT IMPLEMENTED", "null"},
    {"PPB_VarArrayBuffer;1.0", "Unmap", "NOT IMPLEMENTED", "nothing"},
    {"PPB_VarArray;1.0", "Create", "var.value.as_id=", "var 7 on a resource"},
    {"PPB_VarArray;1.0", "Get", "NOT IMPLEMENTED", "var 1:0"},
    {"PPB_VarArray;1.0", "Set", "NOT IMPLEMENTED", "0"},
    {"PPB_VarArray;1.0", "GetLength", "NOT IMPLEMENTED", "0"},
    {"PPB_VarArray;1.0", "SetLength", "NOT IMPLEMENTED", "0"},
    {"PPB_Audio;1.1", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_Audio;1.1", "IsAudio", "NOT IMPLEMENTED", "0"},
    {"PPB_Audio;1.1", "GetCurrentConfig", "NOT IMPLEMENTED", "0"},
    {"PPB_Audio;1.1", "StartPlayback", "NOT IMPLEMENTED", "0"},
    {"PPB_Audio;1.1", "StopPlayback", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "Create", "TODO", "0"},
    {"PPB_AudioInput(Dev);0.4", "IsAudioInput", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "EnumerateDevices", "TODO", "-1"},
    {"PPB_AudioInput(Dev);0.4", "MonitorDeviceChange", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "Open", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "GetCurrentConfig", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "StartCapture", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "StopCapture", "NOT IMPLEMENTED", "0"},
    {"PPB_AudioInput(Dev);0.4", "Close", "NOT IMPLEMENTED", "nothing"},
    {"PPB_BrokerTrusted;0.3", "CreateTrusted", "NOT IMPLEMENTED", "0"},
    {"PPB_BrokerTrusted;0.3", "IsBrokerTrusted", "NOT IMPLEMENTED", "0"},
    {"PPB_BrokerTrusted;0.3", "Connect", "NOT IMPLEMENTED", "0"},
    {"PPB_BrokerTrusted;0.3", "GetHandle", "NOT IMPLEMENTED", "0"},
    {"PPB_BrokerTrusted;0.3", "IsAllowed", "NOT IMPLEMENTED", "0"},
    {"PPB_CursorControl(Dev);0.4", "SetCursor", "NOT IMPLEMENTED", "0"},
    {"PPB_CursorControl(Dev);0.4", "LockCursor", "NOT IMPLEMENTED", "0"},
    {"PPB_CursorControl(Dev);0.4", "UnlockCursor", "NOT IMPLEMENTED", "0"},
    {"PPB_CursorControl(Dev);0.4", "HasCursorLock", "NOT IMPLEMENTED", "0"},
    {"PPB_CursorControl(Dev);0.4", "CanLockCursor", "NOT IMPLEMENTED", "0"},
    {"PPB_FileChooser(Dev);0.6", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_FileChooser(Dev);0.6", "IsFileChooser", "NOT IMPLEMENTED", "0"},
    {"PPB_FileChooser(Dev);0.6", "Show", "NOT IMPLEMENTED", "0"},
    {"PPB_FileChooserTrusted;0.6", "ShowWithoutUserGesture", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "IsFileRef", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "GetFileSystemType", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "GetName", "NOT IMPLEMENTED", "var 3:0"},
    {"PPB_FileRef;1.2", "GetPath", "NOT IMPLEMENTED", "var 3:0"},
    {"PPB_FileRef;1.2", "GetParent", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "MakeDirectory", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "Touch", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "Delete", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "Rename", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "Query", "NOT IMPLEMENTED", "0"},
    {"PPB_FileRef;1.2", "ReadDirectoryEntries", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Clipboard;5.1", "RegisterCustomFormat", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Clipboard;5.1", "IsFormatAvailable", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Clipboard;5.1", "ReadData", "NOT IMPLEMENTED", "var 3:0"},
    {"PPB_Flash_Clipboard;5.1", "WriteData", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Clipboard;5.1", "GetSequenceNumber", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_FontFile;0.2", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_FontFile;0.2", "IsFlashFontFile", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_FontFile;0.2", "GetFontTable", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_FontFile;0.2", "IsSupportedForWindows", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Menu;0.2", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Menu;0.2", "IsFlashMenu", "NOT IMPLEMENTED", "0"},
    {"PPB_Flash_Menu;0.2", "Show", "NOT IMPLEMENTED", "0"},
    {"PPB_IMEInputEvent(Dev);0.2", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_IMEInputEvent(Dev);0.2", "IsIMEInputEvent", "NOT IMPLEMENTED", "0"},
    {"PPB_IMEInputEvent(Dev);0.2", "GetText", "NOT IMPLEMENTED", "var 3:0"},
    {"PPB_IMEInputEvent(Dev);0.2", "GetSegmentNumber", "NOT IMPLEMENTED", "0"},
    {"PPB_IMEInputEvent(Dev);0.2", "GetSegmentOffset", "NOT IMPLEMENTED", "0"},
    {"PPB_IMEInputEvent(Dev);0.2", "GetTargetSegment", "NOT IMPLEMENTED", "0"},
    {"PPB_IMEInputEvent(Dev);0.2", "GetSelection", "NOT IMPLEMENTED", "nothing"},
    {"PPB_Printing(Dev);0.7", "Create", "TODO", "0"},
    {"PPB_Printing(Dev);0.7", "GetDefaultPrintSettings", "NOT IMPLEMENTED", "-1"},
    {"PPB_TextInput(Dev);0.2", "SetTextInputType", "NOT IMPLEMENTED", "nothing"},
    {"PPB_TextInput(Dev);0.2", "UpdateCaretPosition", "NOT IMPLEMENTED", "nothing"},
    {"PPB_TextInput(Dev);0.2", "CancelCompositionText", "NOT IMPLEMENTED", "nothing"},
    {"PPB_TextInput(Dev);0.2", "UpdateSurroundingText", "NOT IMPLEMENTED", "nothing"},
    {"PPB_TextInput(Dev);0.2", "SelectionChanged", "NOT IMPLEMENTED", "nothing"},
    {"PPB_UDPSocket_Private;0.4", "Create", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "IsUDPSocket", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "SetSocketFeature", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "Bind", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "GetBoundAddress", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "RecvFrom", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "GetRecvFromAddress", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "SendTo", "NOT IMPLEMENTED", "0"},
    {"PPB_UDPSocket_Private;0.4", "Close", "NOT IMPLEMENTED", "nothing"},
};

// Each test gets a fresh registry, so ids and counts left by one test cannot change the numbers
// seen by the next.
struct no_function : ::testing::Test {
    void SetUp() override { res_init(); }
    void TearDown() override { res_end(); }
};

TEST_F(no_function, every_member_gives_its_fixed_result_and_word) {
    const std::vector<member_call> calls = all_members();
    // A fatal check, because the loop indexes k_expected with the position in calls; with unequal
    // sizes it could read past the end or leave rows untested.
    ASSERT_EQ(calls.size(), std::size(k_expected));
    for (size_t i = 0; i < calls.size(); i++) {
        const expected &e = k_expected[i];
        SCOPED_TRACE(std::string(e.interface) + " " + e.member);
        // The names are compared before the call and stop the test on a mismatch: once one row is
        // out of step, the rows after it would be compared with the wrong member too.
        ASSERT_STREQ(calls[i].interface, e.interface);
        ASSERT_STREQ(calls[i].member, e.member);
        // A new capture for each row, opened before the call, keeps the text to what this member
        // logged; otherwise an earlier row's line could satisfy the search.
        flash_test::log_capture log;
        EXPECT_EQ(calls[i].call(), e.result);
        const std::string t = log.text();
        // Under the member's own published name, at the word's level.
        const std::string line = std::string(":") + e.member + "] " + e.word;
        // For GetPath the text looked for is ":GetPath] NOT IMPLEMENTED". The colon and bracket
        // pin the whole member name, so a longer name ending or beginning with it does not match.
        EXPECT_NE(t.find(line), std::string::npos) << t;
        if (!strcmp(e.word, "TODO")) {
            flash_test::log_capture quiet(20);
            // The result was already compared above, so this second call is made just for its log.
            calls[i].call();
            EXPECT_EQ(quiet.text().find(line), std::string::npos);
        }
    }
}

// Follows one container of each kind from creation to its last release, where the destructor's log
// line must name the right destructor and id.
TEST_F(no_function, var_containers_live_as_resources) {
    struct {
        const char *iface;
        PP_VarType type;
        const char *destructor;
    } cases[] = {
        {"PPB_VarDictionary;1.0", PP_VARTYPE_DICTIONARY, "ppb_var_dictionary_destructor"},
        {"PPB_VarArrayBuffer;1.0", PP_VARTYPE_ARRAY_BUFFER, "ppb_var_array_buffer_destructor"},
        {"PPB_VarArray;1.0", PP_VARTYPE_ARRAY, "ppb_var_array_destructor"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.iface);
        const void *table = get_browser_interface_proc(c.iface);
        ASSERT_NE(table, nullptr);
        PP_Var v;
        // The three tables are different struct types, and the array buffer's Create also takes a
        // length, so the cast must follow the type before the call.
        if (c.type == PP_VARTYPE_ARRAY_BUFFER)
            v = static_cast<const PPB_VarArrayBuffer_1_0 *>(table)->Create(64);
        else if (c.type == PP_VARTYPE_DICTIONARY)
            v = static_cast<const PPB_VarDictionary_1_0 *>(table)->Create();
        else
            v = static_cast<const PPB_VarArray_1_0 *>(table)->Create();
        EXPECT_EQ(v.type, c.type);
        const int32_t id = int32_t(v.value.as_id);
        ASSERT_GT(id, 0);
        // The private block begins with the resource's own id, which ties the var, the registry
        // entry and the block together.
        EXPECT_EQ(*static_cast<int32_t *>(res_private(id)), id);
        // The registry keeps the very pointer that the name lookup returns, so comparing addresses
        // is enough to tell which interface a resource belongs to.
        EXPECT_EQ(res_interface(id), table);
        // The count goes from 1 to 2 and back to 1, so the block must still be there; the release
        // further down takes it to 0.
        PPB_Var_AddRef(v);
        PPB_Var_Release(v);
        EXPECT_NE(res_private(id), nullptr);
        // Opened just before the last release, so that the destructor's line falls inside the
        // capture.
        flash_test::log_capture log;
        PPB_Var_Release(v);
        EXPECT_EQ(res_private(id), nullptr);
        const std::string t = log.text();
        // For the array container with id 1 the text is ":ppb_var_array_destructor] {1}".
        EXPECT_NE(t.find(std::string(":") + c.destructor + "] {" + std::to_string(id) + "}"), std::string::npos)
            << t;
    }
}

TEST_F(no_function, audio_input_and_printing_stand_on_the_instance) {
    const PP_Instance inst = app_instance_create();
    auto *ai = static_cast<const PPB_AudioInput_Dev_0_4 *>(get_browser_interface_proc("PPB_AudioInput(Dev);0.4"));
    auto *pr = static_cast<const PPB_Printing_Dev_0_7 *>(get_browser_interface_proc("PPB_Printing(Dev);0.7"));
    ASSERT_NE(ai, nullptr);
    ASSERT_NE(pr, nullptr);
    // Create makes no new resource here: it returns the instance id itself and adds a reference,
    // so two calls raise the count from 1 to 3.
    EXPECT_EQ(ai->Create(inst), inst);
    EXPECT_EQ(pr->Create(inst), inst);
    // The plug-in's releases leave the instance's own reference.
    EXPECT_EQ(res_release(inst), 2);
    // One reference is left after this, the one from app_instance_create, and the instance can
    // still be found; TearDown ends the registry with it in place.
    EXPECT_EQ(res_release(inst), 1);
    EXPECT_NE(app_from_instance(inst), nullptr);
    // An id that belongs to no instance gives 0 rather than being handed back.
    EXPECT_EQ(ai->Create(inst + 1000), 0);
}

// Uses no fixture, so it starts and ends the registry itself. The names written out by hand are
// joined by those of the macro list, so a newly generated interface is covered without an edit
// here.
TEST(interface_table, every_name_answers_with_a_full_table) {
    res_init();
    const char *ours[] = {
        "PPB_AudioConfig;1.1", "PPB_BrowserFont_Trusted;1.0", "PPB_Buffer(Dev);0.4", "PPB_CharSet(Dev);0.4",
        "PPB_Flash_File_FileRef;2", "PPB_Flash_File_ModuleLocal;3", "PPB_FlashFullscreen;1.0", "PPB_Flash;13.0",
        "PPB_NetAddress_Private;1.1", "PPB_TCPSocket_Private;0.5", "PPB_VideoCapture(Dev);0.3",
        "PPB_NetworkMonitor;1.0", "PPB_Flash;12.6", "PPB_NetAddress;1.0", "PPB_DeviceRef(Dev);0.1",
#define NF_NAME(iface, iname, getter, list, count) iname,
        PPB_NF_INTERFACES(NF_NAME)
#undef NF_NAME
    };
    for (const char *name : ours) {
        // Two separate things are checked: that the name has a row in if_table_rows, and that the
        // lookup returns a table for it.
        const bool listed = std::any_of(std::begin(if_table_rows), std::end(if_table_rows),
                                        [&](const if_table_row &r) { return !strcmp(r.name, name); });
        EXPECT_TRUE(listed) << name;
        EXPECT_NE(get_browser_interface_proc(name), nullptr) << name;
    }
    // The version is part of the name: "PPB_Flash;12.6" and "PPB_Flash;13.0" are found above, yet
    // "PPB_Flash;12.5" must give null instead of a neighbouring version.
    for (const char *absent : {"PPB_Var;1.1", "PPB_Flash;12.5", "PPB_TCPSocket_Private;0.4", "PPB_Audio;1.0"})
        EXPECT_EQ(get_browser_interface_proc(absent), nullptr) << absent;
    // Each generated table has every slot filled.
#define NF_FULL(iface, iname, getter, list, count)                                                          \
    {                                                                                                        \
        auto *slots = static_cast<void *const *>(get_browser_interface_proc(iname));                         \
        for (int i = 0; i < (count); i++)                                                                    \
            EXPECT_NE(slots[i], nullptr) << iname << " " << i;                                               \
    }
    // The table is read as a plain array of pointers, which holds as long as the interface struct
    // consists of function pointers alone and count equals their number.
    PPB_NF_INTERFACES(NF_FULL)
#undef NF_FULL
    res_end();
}

} // namespace
