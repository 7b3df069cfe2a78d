// The browser interfaces this host offers without function: their published
// member lists, in the published order, as one table from which both the
// declarations here and the host's members are generated.
//
// A row is X(interface, member, return type, parameters, log word, result):
// the log word is NI ("NOT IMPLEMENTED" at level 0), TODO ("TODO" at level 30)
// or SELF (the result logs its own line); the result is an expression over the
// parameters, (void)0 for members without a value.
#pragma once

#include "pepper/pp_array_output.h"
#include "pepper/pp_file_info.h"
#include "pepper/pp_types.h"
#include "pepper/ppb_browser_font_trusted.h"
#include "pepper/ppb_net_address_private.h"

extern "C" {
// Expands one table into the function-pointer structs of 17 interfaces. PPB_NF_INTERFACES ties
// each interface to its row list and member count; PPB_NF_STRUCT makes a struct of each entry by
// applying PPB_NF_FIELD to its rows, then checks the size. Log words and results are dropped here
// and matter only to code that expands the lists with macros of its own. A row's position sets the
// member's slot, so adding, removing or moving a row changes the layout a plug-in calls through.
// The two structs declared first serve only as pointer targets, so they can stay incomplete.
struct PP_Flash_Menu;
struct PP_PrintSettings_Dev;
// The sample buffer is writable because the plug-in fills it with sound to be played. user_data is
// the pointer that was given to Create along with the callback, and is how the plug-in finds its
// own state again.
typedef void (*PPB_Audio_Callback)(void *sample_buffer, uint32_t buffer_size_in_bytes, PP_TimeDelta latency,
                                   void *user_data);
// Differs from PPB_Audio_Callback in the const on the sample buffer: here the samples are recorded
// input which the plug-in only reads. The two pointer types therefore do not convert to each other
// without a cast.
typedef void (*PPB_AudioInput_Callback)(const void *sample_buffer, uint32_t buffer_size_in_bytes,
                                        PP_TimeDelta latency, void *user_data);
// devices is a plain pointer despite the brackets, so device_count is the only measure of how many
// entries may be read.
typedef void (*PP_MonitorDeviceChangeCallback)(void *user_data, uint32_t device_count,
                                               const PP_Resource devices[]);
}

// Create is marked SELF, so a generator must not add a log line of its own for it; the other five
// rows are NI. The stored-value side is consistent: Set answers PP_FALSE and HasKey answers
// PP_FALSE for every key, so a plug-in is never told that an entry exists.
#define PPB_NF_VARDICTIONARY_1_0(X)                                                                       \
    X(PPB_VarDictionary_1_0, Create, struct PP_Var, (void), SELF, nf_var_container(PP_VARTYPE_DICTIONARY)) \
    X(PPB_VarDictionary_1_0, Get, struct PP_Var, (struct PP_Var dict, struct PP_Var key), NI, nf_var(0, 0))  \
    X(PPB_VarDictionary_1_0, Set, PP_Bool, (struct PP_Var dict, struct PP_Var key, struct PP_Var value), NI, \
      PP_FALSE)                                                                                              \
    X(PPB_VarDictionary_1_0, Delete, void, (struct PP_Var dict, struct PP_Var key), NI, (void)0)             \
    X(PPB_VarDictionary_1_0, HasKey, PP_Bool, (struct PP_Var dict, struct PP_Var key), NI, PP_FALSE)         \
    X(PPB_VarDictionary_1_0, GetKeys, struct PP_Var, (struct PP_Var dict), NI, nf_var(0, 0))

// The result of Create does not use size_in_bytes, so Create(16) and Create(0) evaluate the same
// expression. ByteLength answers PP_FALSE and Map answers a null pointer, which tells the plug-in
// that there is neither a length nor memory to work on. Unmap has no value, hence (void)0.
#define PPB_NF_VARARRAYBUFFER_1_0(X)                                                                       \
    X(PPB_VarArrayBuffer_1_0, Create, struct PP_Var, (uint32_t size_in_bytes), SELF,                        \
      nf_var_container(PP_VARTYPE_ARRAY_BUFFER))                                                            \
    X(PPB_VarArrayBuffer_1_0, ByteLength, PP_Bool, (struct PP_Var array, uint32_t * byte_length), NI,       \
      PP_FALSE)                                                                                             \
    X(PPB_VarArrayBuffer_1_0, Map, void *, (struct PP_Var array), NI, nullptr)                              \
    X(PPB_VarArrayBuffer_1_0, Unmap, void, (struct PP_Var array), NI, (void)0)

// The rows describe an array that stays empty: SetLength(array, 5) answers PP_FALSE and GetLength
// still answers 0. Get passes other arguments to nf_var than the Get of PPB_VarDictionary_1_0
// does, so a row copied from one list to the other would change the result.
#define PPB_NF_VARARRAY_1_0(X)                                                                              \
    X(PPB_VarArray_1_0, Create, struct PP_Var, (void), SELF, nf_var_container(PP_VARTYPE_ARRAY))             \
    X(PPB_VarArray_1_0, Get, struct PP_Var, (struct PP_Var array, uint32_t index), NI, nf_var(1, 0))         \
    X(PPB_VarArray_1_0, Set, PP_Bool, (struct PP_Var array, uint32_t index, struct PP_Var value), NI,        \
      PP_FALSE)                                                                                              \
    X(PPB_VarArray_1_0, GetLength, uint32_t, (struct PP_Var array), NI, 0)                                   \
    X(PPB_VarArray_1_0, SetLength, PP_Bool, (struct PP_Var array, uint32_t length), NI, PP_FALSE)

// Create answers 0, the null resource, so a plug-in gets no audio object, and the result makes no
// use of audio_callback. The remaining rows agree with that: no resource is an audio one, there is
// no current configuration, and playback neither starts nor stops successfully.
#define PPB_NF_AUDIO_1_1(X)                                                                                 \
    X(PPB_Audio_1_1, Create, PP_Resource,                                                                    \
      (PP_Instance instance, PP_Resource config, PPB_Audio_Callback audio_callback, void *user_data), NI, 0) \
    X(PPB_Audio_1_1, IsAudio, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                                 \
    X(PPB_Audio_1_1, GetCurrentConfig, PP_Resource, (PP_Resource audio), NI, 0)                              \
    X(PPB_Audio_1_1, StartPlayback, PP_Bool, (PP_Resource audio), NI, PP_FALSE)                              \
    X(PPB_Audio_1_1, StopPlayback, PP_Bool, (PP_Resource audio), NI, PP_FALSE)

#define PPB_NF_AUDIOINPUT_DEV_0_4(X)                                                                        \
    X(PPB_AudioInput_Dev_0_4, Create, PP_Resource, (PP_Instance instance), TODO, nf_instance_ref(instance))  \
    X(PPB_AudioInput_Dev_0_4, IsAudioInput, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                   \
    X(PPB_AudioInput_Dev_0_4, EnumerateDevices, int32_t,                                                     \
      (PP_Resource audio_input, struct PP_ArrayOutput output, struct PP_CompletionCallback callback), TODO,  \
      PP_OK_COMPLETIONPENDING)                                                                               \
    X(PPB_AudioInput_Dev_0_4, MonitorDeviceChange, int32_t,                                                  \
      (PP_Resource audio_input, PP_MonitorDeviceChangeCallback callback, void *user_data), NI, 0)            \
    X(PPB_AudioInput_Dev_0_4, Open, int32_t,                                                                 \
      (PP_Resource audio_input, PP_Resource device_ref, PP_Resource config,                                  \
       PPB_AudioInput_Callback audio_input_callback, void *user_data, struct PP_CompletionCallback callback), \
      NI, 0)                                                                                                 \
    X(PPB_AudioInput_Dev_0_4, GetCurrentConfig, PP_Resource, (PP_Resource audio_input), NI, 0)               \
    X(PPB_AudioInput_Dev_0_4, StartCapture, PP_Bool, (PP_Resource audio_input), NI, PP_FALSE)                \
    X(PPB_AudioInput_Dev_0_4, StopCapture, PP_Bool, (PP_Resource audio_input), NI, PP_FALSE)                 \
    X(PPB_AudioInput_Dev_0_4, Close, void, (PP_Resource audio_input), NI, (void)0)

// CreateTrusted answers the null resource, IsBrokerTrusted denies every resource and IsAllowed
// answers PP_FALSE, so a plug-in that checks any of these learns that no broker is to be had. The
// handle is passed as a pointer to a 32-bit integer, and that width is part of the signature.
#define PPB_NF_BROKERTRUSTED_0_3(X)                                                                         \
    X(PPB_BrokerTrusted_0_3, CreateTrusted, PP_Resource, (PP_Instance instance), NI, 0)                      \
    X(PPB_BrokerTrusted_0_3, IsBrokerTrusted, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                 \
    X(PPB_BrokerTrusted_0_3, Connect, int32_t, (PP_Resource broker, struct PP_CompletionCallback callback),  \
      NI, 0)                                                                                                 \
    X(PPB_BrokerTrusted_0_3, GetHandle, int32_t, (PP_Resource broker, int32_t * handle), NI, 0)              \
    X(PPB_BrokerTrusted_0_3, IsAllowed, PP_Bool, (PP_Resource broker), NI, PP_FALSE)

// All five members answer PP_FALSE, which keeps the lock calls in step with each other:
// CanLockCursor denies the ability, LockCursor reports failure, and HasCursorLock afterwards
// reports no lock. The hot spot is passed by pointer, while the custom image is a resource number.
#define PPB_NF_CURSORCONTROL_DEV_0_4(X)                                                                     \
    X(PPB_CursorControl_Dev_0_4, SetCursor, PP_Bool,                                                         \
      (PP_Instance instance, int32_t type, PP_Resource custom_image, const struct PP_Point *hot_spot), NI,   \
      PP_FALSE)                                                                                              \
    X(PPB_CursorControl_Dev_0_4, LockCursor, PP_Bool, (PP_Instance instance), NI, PP_FALSE)                  \
    X(PPB_CursorControl_Dev_0_4, UnlockCursor, PP_Bool, (PP_Instance instance), NI, PP_FALSE)                \
    X(PPB_CursorControl_Dev_0_4, HasCursorLock, PP_Bool, (PP_Instance instance), NI, PP_FALSE)               \
    X(PPB_CursorControl_Dev_0_4, CanLockCursor, PP_Bool, (PP_Instance instance), NI, PP_FALSE)

// accept_types, output and callback are structs passed by value, not pointers. Their full
// definitions must therefore be visible wherever a member is defined or called, and changing one
// to a pointer would alter how the arguments travel between plug-in and host.
#define PPB_NF_FILECHOOSER_DEV_0_6(X)                                                                       \
    X(PPB_FileChooser_Dev_0_6, Create, PP_Resource,                                                          \
      (PP_Instance instance, int32_t mode, struct PP_Var accept_types), NI, 0)                               \
    X(PPB_FileChooser_Dev_0_6, IsFileChooser, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                 \
    X(PPB_FileChooser_Dev_0_6, Show, int32_t,                                                                \
      (PP_Resource chooser, struct PP_ArrayOutput output, struct PP_CompletionCallback callback), NI, 0)

// An interface with a single member, whose struct is just one pointer wide. It has no Create of
// its own: the chooser argument belongs to PPB_FileChooser_Dev_0_6, where Create answers the null
// resource.
#define PPB_NF_FILECHOOSERTRUSTED_0_6(X)                                                                    \
    X(PPB_FileChooserTrusted_0_6, ShowWithoutUserGesture, int32_t,                                           \
      (PP_Resource chooser, PP_Bool save_as, struct PP_Var suggested_file_name, struct PP_ArrayOutput output, \
       struct PP_CompletionCallback callback),                                                               \
      NI, 0)

// The longest list, with 12 rows. GetFileSystemType names an enumerator as its result because C++
// does not convert a plain 0 to an enumeration type. Create and GetParent answer the null
// resource, and GetName and GetPath share one nf_var expression. The parameters have to stay exact
// even though no result reads them, because the caller places its arguments according to these
// types: Touch, for instance, takes two PP_Time values between a resource and a callback struct.
#define PPB_NF_FILEREF_1_2(X)                                                                               \
    X(PPB_FileRef_1_2, Create, PP_Resource, (PP_Resource file_system, const char *path), NI, 0)              \
    X(PPB_FileRef_1_2, IsFileRef, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                             \
    X(PPB_FileRef_1_2, GetFileSystemType, PP_FileSystemType, (PP_Resource file_ref), NI,                     \
      PP_FILESYSTEMTYPE_INVALID)                                                                             \
    X(PPB_FileRef_1_2, GetName, struct PP_Var, (PP_Resource file_ref), NI, nf_var(3, 0))                     \
    X(PPB_FileRef_1_2, GetPath, struct PP_Var, (PP_Resource file_ref), NI, nf_var(3, 0))                     \
    X(PPB_FileRef_1_2, GetParent, PP_Resource, (PP_Resource file_ref), NI, 0)                                \
    X(PPB_FileRef_1_2, MakeDirectory, int32_t,                                                               \
      (PP_Resource directory_ref, int32_t make_directory_flags, struct PP_CompletionCallback callback), NI, 0) \
    X(PPB_FileRef_1_2, Touch, int32_t,                                                                       \
      (PP_Resource file_ref, PP_Time last_access_time, PP_Time last_modified_time,                           \
       struct PP_CompletionCallback callback),                                                               \
      NI, 0)                                                                                                 \
    X(PPB_FileRef_1_2, Delete, int32_t, (PP_Resource file_ref, struct PP_CompletionCallback callback), NI, 0) \
    X(PPB_FileRef_1_2, Rename, int32_t,                                                                      \
      (PP_Resource file_ref, PP_Resource new_file_ref, struct PP_CompletionCallback callback), NI, 0)        \
    X(PPB_FileRef_1_2, Query, int32_t,                                                                       \
      (PP_Resource file_ref, struct PP_FileInfo * info, struct PP_CompletionCallback callback), NI, 0)       \
    X(PPB_FileRef_1_2, ReadDirectoryEntries, int32_t,                                                        \
      (PP_Resource file_ref, struct PP_ArrayOutput output, struct PP_CompletionCallback callback), NI, 0)

// IsFormatAvailable answers PP_FALSE for every format, so a plug-in that asks before reading has
// no reason to call ReadData. In WriteData the two arrays run in parallel and share
// data_item_count: entry i of formats describes entry i of data_items. GetSequenceNumber uses its
// PP_Bool to say whether the 64-bit output was filled, and answers PP_FALSE.
#define PPB_NF_FLASH_CLIPBOARD_5_1(X)                                                                       \
    X(PPB_Flash_Clipboard_5_1, RegisterCustomFormat, uint32_t, (PP_Instance instance, const char *format_name), \
      NI, 0)                                                                                                 \
    X(PPB_Flash_Clipboard_5_1, IsFormatAvailable, PP_Bool,                                                   \
      (PP_Instance instance, int32_t clipboard_type, uint32_t format), NI, PP_FALSE)                         \
    X(PPB_Flash_Clipboard_5_1, ReadData, struct PP_Var,                                                      \
      (PP_Instance instance, int32_t clipboard_type, uint32_t format), NI, nf_var(3, 0))                     \
    X(PPB_Flash_Clipboard_5_1, WriteData, int32_t,                                                           \
      (PP_Instance instance, int32_t clipboard_type, uint32_t data_item_count, const uint32_t formats[],     \
       const struct PP_Var data_items[]),                                                                    \
      NI, 0)                                                                                                 \
    X(PPB_Flash_Clipboard_5_1, GetSequenceNumber, PP_Bool,                                                   \
      (PP_Instance instance, int32_t clipboard_type, uint64_t * sequence_number), NI, PP_FALSE)

// The description type comes from ppb_browser_font_trusted.h, which is why that header is
// included. IsSupportedForWindows takes no arguments at all, not even an instance, so its
// parameter list is written (void); the parentheses are needed because the field macro puts the
// list directly after the member name.
#define PPB_NF_FLASH_FONTFILE_0_2(X)                                                                        \
    X(PPB_Flash_FontFile_0_2, Create, PP_Resource,                                                           \
      (PP_Instance instance, const struct PP_BrowserFont_Trusted_Description *description, int32_t charset), \
      NI, 0)                                                                                                 \
    X(PPB_Flash_FontFile_0_2, IsFlashFontFile, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                \
    X(PPB_Flash_FontFile_0_2, GetFontTable, PP_Bool,                                                         \
      (PP_Resource font_file, uint32_t table, void *output, uint32_t *output_length), NI, PP_FALSE)          \
    X(PPB_Flash_FontFile_0_2, IsSupportedForWindows, PP_Bool, (void), NI, PP_FALSE)

// menu_data points to a struct that is only declared in this header, which is enough for passing
// the pointer on. Code that wants to look into the menu needs the full definition first. Create
// answers the null resource, so Show has no menu from this interface to work on.
#define PPB_NF_FLASH_MENU_0_2(X)                                                                            \
    X(PPB_Flash_Menu_0_2, Create, PP_Resource, (PP_Instance instance, const struct PP_Flash_Menu *menu_data), \
      NI, 0)                                                                                                 \
    X(PPB_Flash_Menu_0_2, IsFlashMenu, PP_Bool, (PP_Resource resource), NI, PP_FALSE)                        \
    X(PPB_Flash_Menu_0_2, Show, int32_t,                                                                     \
      (PP_Resource menu_id, const struct PP_Point *location, int32_t *selected_id,                          \
       struct PP_CompletionCallback callback),                                                               \
      NI, 0)

// Create takes nine arguments, among them segment_offsets, which is a pointer in spite of its
// brackets. The numeric getters answer 0 whatever they are asked, so GetSegmentOffset gives the
// same value for index 0 and index 7. GetSelection would deliver its two values through pointers
// and has no return value, hence (void)0.
#define PPB_NF_IMEINPUTEVENT_DEV_0_2(X)                                                                     \
    X(PPB_IMEInputEvent_Dev_0_2, Create, PP_Resource,                                                        \
      (PP_Instance instance, int32_t type, PP_TimeTicks time_stamp, struct PP_Var text,                      \
       uint32_t segment_number, const uint32_t segment_offsets[], int32_t target_segment,                    \
       uint32_t selection_start, uint32_t selection_end),                                                    \
      NI, 0)                                                                                                 \
    X(PPB_IMEInputEvent_Dev_0_2, IsIMEInputEvent, PP_Bool, (PP_Resource resource), NI, PP_FALSE)             \
    X(PPB_IMEInputEvent_Dev_0_2, GetText, struct PP_Var, (PP_Resource ime_event), NI, nf_var(3, 0))          \
    X(PPB_IMEInputEvent_Dev_0_2, GetSegmentNumber, uint32_t, (PP_Resource ime_event), NI, 0)                 \
    X(PPB_IMEInputEvent_Dev_0_2, GetSegmentOffset, uint32_t, (PP_Resource ime_event, uint32_t index), NI, 0) \
    X(PPB_IMEInputEvent_Dev_0_2, GetTargetSegment, int32_t, (PP_Resource ime_event), NI, 0)                  \
    X(PPB_IMEInputEvent_Dev_0_2, GetSelection, void, (PP_Resource ime_event, uint32_t * start, uint32_t * end), \
      NI, (void)0)

#define PPB_NF_PRINTING_DEV_0_7(X)                                                                          \
    X(PPB_Printing_Dev_0_7, Create, PP_Resource, (PP_Instance instance), TODO, nf_instance_ref(instance))    \
    X(PPB_Printing_Dev_0_7, GetDefaultPrintSettings, int32_t,                                                \
      (PP_Resource resource, struct PP_PrintSettings_Dev * print_settings,                                  \
       struct PP_CompletionCallback callback),                                                               \
      NI, PP_OK_COMPLETIONPENDING)

// Every member here returns void. The (void)0 results let a single generator serve these rows and
// the ones with values, because C++ accepts "return (void)0;" in a void function just as it
// accepts "return 0;" in one that returns an integer.
#define PPB_NF_TEXTINPUT_DEV_0_2(X)                                                                         \
    X(PPB_TextInput_Dev_0_2, SetTextInputType, void, (PP_Instance instance, int32_t type), NI, (void)0)      \
    X(PPB_TextInput_Dev_0_2, UpdateCaretPosition, void,                                                      \
      (PP_Instance instance, const struct PP_Rect *caret, const struct PP_Rect *bounding_box), NI, (void)0)  \
    X(PPB_TextInput_Dev_0_2, CancelCompositionText, void, (PP_Instance instance), NI, (void)0)               \
    X(PPB_TextInput_Dev_0_2, UpdateSurroundingText, void,                                                    \
      (PP_Instance instance, const char *text, uint32_t caret, uint32_t anchor), NI, (void)0)                \
    X(PPB_TextInput_Dev_0_2, SelectionChanged, void, (PP_Instance instance), NI, (void)0)

// The addresses are the PP_NetAddress_Private buffers of ppb_net_address_private.h, passed by
// pointer; const marks those the caller supplies, as in Bind and SendTo. The two address getters
// answer PP_FALSE, which tells the caller not to use the buffer it passed in. Buffer lengths are
// signed 32-bit numbers, like the int32_t results of the transfer calls.
#define PPB_NF_UDPSOCKET_PRIVATE_0_4(X)                                                                     \
    X(PPB_UDPSocket_Private_0_4, Create, PP_Resource, (PP_Instance instance), NI, 0)                         \
    X(PPB_UDPSocket_Private_0_4, IsUDPSocket, PP_Bool, (PP_Resource resource_id), NI, PP_FALSE)              \
    X(PPB_UDPSocket_Private_0_4, SetSocketFeature, int32_t,                                                  \
      (PP_Resource udp_socket, int32_t name, struct PP_Var value), NI, 0)                                    \
    X(PPB_UDPSocket_Private_0_4, Bind, int32_t,                                                              \
      (PP_Resource udp_socket, const struct PP_NetAddress_Private *addr, struct PP_CompletionCallback callback), \
      NI, 0)                                                                                                 \
    X(PPB_UDPSocket_Private_0_4, GetBoundAddress, PP_Bool,                                                   \
      (PP_Resource udp_socket, struct PP_NetAddress_Private * addr), NI, PP_FALSE)                           \
    X(PPB_UDPSocket_Private_0_4, RecvFrom, int32_t,                                                          \
      (PP_Resource udp_socket, char *buffer, int32_t num_bytes, struct PP_CompletionCallback callback), NI, 0) \
    X(PPB_UDPSocket_Private_0_4, GetRecvFromAddress, PP_Bool,                                                \
      (PP_Resource udp_socket, struct PP_NetAddress_Private * addr), NI, PP_FALSE)                           \
    X(PPB_UDPSocket_Private_0_4, SendTo, int32_t,                                                            \
      (PP_Resource udp_socket, const char *buffer, int32_t num_bytes,                                       \
       const struct PP_NetAddress_Private *addr, struct PP_CompletionCallback callback),                     \
      NI, 0)                                                                                                 \
    X(PPB_UDPSocket_Private_0_4, Close, void, (PP_Resource udp_socket), NI, (void)0)

// Y(interface, name, getter, member list, member count)
#define PPB_NF_INTERFACES(Y)                                                                                \
    Y(PPB_VarDictionary_1_0, "PPB_VarDictionary;1.0", ppb_vardictionary_1_0_interface,                       \
      PPB_NF_VARDICTIONARY_1_0, 6)                                                                           \
    Y(PPB_VarArrayBuffer_1_0, "PPB_VarArrayBuffer;1.0", ppb_vararraybuffer_1_0_interface,                    \
      PPB_NF_VARARRAYBUFFER_1_0, 4)                                                                          \
    Y(PPB_VarArray_1_0, "PPB_VarArray;1.0", ppb_vararray_1_0_interface, PPB_NF_VARARRAY_1_0, 5)              \
    Y(PPB_Audio_1_1, "PPB_Audio;1.1", ppb_audio_1_1_interface, PPB_NF_AUDIO_1_1, 5)                          \
    Y(PPB_AudioInput_Dev_0_4, "PPB_AudioInput(Dev);0.4", ppb_audioinput_dev_0_4_interface,                   \
      PPB_NF_AUDIOINPUT_DEV_0_4, 9)                                                                          \
    Y(PPB_BrokerTrusted_0_3, "PPB_BrokerTrusted;0.3", ppb_brokertrusted_0_3_interface,                       \
      PPB_NF_BROKERTRUSTED_0_3, 5)                                                                           \
    Y(PPB_CursorControl_Dev_0_4, "PPB_CursorControl(Dev);0.4", ppb_cursorcontrol_dev_0_4_interface,          \
      PPB_NF_CURSORCONTROL_DEV_0_4, 5)                                                                       \
    Y(PPB_FileChooser_Dev_0_6, "PPB_FileChooser(Dev);0.6", ppb_filechooser_dev_0_6_interface,                \
      PPB_NF_FILECHOOSER_DEV_0_6, 3)                                                                         \
    Y(PPB_FileChooserTrusted_0_6, "PPB_FileChooserTrusted;0.6", ppb_filechoosertrusted_0_6_interface,        \
      PPB_NF_FILECHOOSERTRUSTED_0_6, 1)                                                                      \
    Y(PPB_FileRef_1_2, "PPB_FileRef;1.2", ppb_fileref_1_2_interface, PPB_NF_FILEREF_1_2, 12)                 \
    Y(PPB_Flash_Clipboard_5_1, "PPB_Flash_Clipboard;5.1", ppb_flash_clipboard_5_1_interface,                 \
      PPB_NF_FLASH_CLIPBOARD_5_1, 5)                                                                         \
    Y(PPB_Flash_FontFile_0_2, "PPB_Flash_FontFile;0.2", ppb_flash_fontfile_0_2_interface,                    \
      PPB_NF_FLASH_FONTFILE_0_2, 4)                                                                          \
    Y(PPB_Flash_Menu_0_2, "PPB_Flash_Menu;0.2", ppb_flash_menu_0_2_interface, PPB_NF_FLASH_MENU_0_2, 3)      \
    Y(PPB_IMEInputEvent_Dev_0_2, "PPB_IMEInputEvent(Dev);0.2", ppb_imeinputevent_dev_0_2_interface,          \
      PPB_NF_IMEINPUTEVENT_DEV_0_2, 7)                                                                       \
    Y(PPB_Printing_Dev_0_7, "PPB_Printing(Dev);0.7", ppb_printing_dev_0_7_interface, PPB_NF_PRINTING_DEV_0_7, \
      2)                                                                                                     \
    Y(PPB_TextInput_Dev_0_2, "PPB_TextInput(Dev);0.2", ppb_textinput_dev_0_2_interface,                      \
      PPB_NF_TEXTINPUT_DEV_0_2, 5)                                                                           \
    Y(PPB_UDPSocket_Private_0_4, "PPB_UDPSocket_Private;0.4", ppb_udpsocket_private_0_4_interface,           \
      PPB_NF_UDPSOCKET_PRIVATE_0_4, 9)

// Turns a row into a function pointer member and ignores the interface, log word and result. The
// GetLength row of PPB_VarArray_1_0 becomes "uint32_t(*GetLength)(struct PP_Var array);". Since
// the return type is pasted in front of the declarator, "void *" works as it stands, but a
// function pointer type would need a typedef first. The parameters come with their own
// parentheses, which also keep their commas from splitting the macro argument. Because the result
// is dropped, nf_var and its relatives need no declaration here.
#define PPB_NF_FIELD(iface, member, ret, params, word, result) ret(*member) params;
// list receives the name of a row macro; it is not expanded as an argument because no parenthesis
// follows it there, and becomes a call only when PPB_NF_FIELD is supplied in the struct body. The
// linkage block opens and closes within each expansion, so the macro must be used at file scope.
// The assertion compares the struct with the separately written count: 6 rows for
// PPB_VarDictionary_1_0 mean 48 bytes with 8-byte pointers. A lost or extra row fails to compile,
// but two swapped rows or a wrong parameter type pass unnoticed.
#define PPB_NF_STRUCT(iface, name, getter, list, count)                                                     \
    extern "C" {                                                                                             \
    struct iface {                                                                                           \
        list(PPB_NF_FIELD)                                                                                   \
    };                                                                                                       \
    }                                                                                                        \
    static_assert(sizeof(struct iface) == (count) * sizeof(void *));
// Defines all 17 structs and their size checks in one expansion. A compiler error in any row is
// therefore reported at this line, and the struct name in the message is the way back to the list
// concerned. Host code can pass another macro to PPB_NF_INTERFACES in the same manner, provided it
// takes the same five arguments.
PPB_NF_INTERFACES(PPB_NF_STRUCT)
#undef PPB_NF_STRUCT
