// The browser interfaces the host offers the plug-in, in table order. Each
// interface's function table comes from the getter defined beside its members
// (in PPB/); a getter that is not linked in leaves its name unanswered.
#pragma once

extern "C++" {
// A weak declaration lets the program link without a definition; the getter's address is then
// null, and the lookup reads that as absent. The linker therefore gives no warning about a
// misspelled getter or one defined with C linkage: the extern "C++" block makes the mangled C++
// name the one that must match. A weak reference also does not pull a member out of a static
// archive, so a getter kept in one has to be brought in by some other reference.
const void *ppb_core_1_0_interface(void) __attribute__((weak));
const void *ppb_audioconfig_1_1_interface(void) __attribute__((weak));
const void *ppb_audioinput_dev_0_4_interface(void) __attribute__((weak));
const void *ppb_audio_1_1_interface(void) __attribute__((weak));
const void *ppb_browserfont_trusted_1_0_interface(void) __attribute__((weak));
const void *ppb_buffer_dev_0_4_interface(void) __attribute__((weak));
const void *ppb_charset_dev_0_4_interface(void) __attribute__((weak));
const void *ppb_crypto_dev_0_1_interface(void) __attribute__((weak));
const void *ppb_cursorcontrol_dev_0_4_interface(void) __attribute__((weak));
const void *ppb_filechooser_dev_0_6_interface(void) __attribute__((weak));
const void *ppb_filechoosertrusted_0_6_interface(void) __attribute__((weak));
const void *ppb_fileref_1_2_interface(void) __attribute__((weak));
const void *ppb_flash_clipboard_5_1_interface(void) __attribute__((weak));
const void *ppb_flash_file_fileref_2_interface(void) __attribute__((weak));
const void *ppb_flash_file_modulelocal_3_interface(void) __attribute__((weak));
const void *ppb_flash_fontfile_0_2_interface(void) __attribute__((weak));
const void *ppb_flashfullscreen_1_0_interface(void) __attribute__((weak));
// Two versions of this interface are offered, 13.0 here and 12.6 further down. Each has its own
// getter and its own row, because function tables of different versions need not have the same
// layout.
const void *ppb_flash_13_0_interface(void) __attribute__((weak));
const void *ppb_flash_menu_0_2_interface(void) __attribute__((weak));
const void *ppb_graphics2d_1_1_interface(void) __attribute__((weak));
const void *ppb_graphics3d_1_0_interface(void) __attribute__((weak));
const void *ppb_imagedata_1_0_interface(void) __attribute__((weak));
const void *ppb_imeinputevent_dev_0_2_interface(void) __attribute__((weak));
const void *ppb_inputevent_1_0_interface(void) __attribute__((weak));
const void *ppb_instance_1_0_interface(void) __attribute__((weak));
const void *ppb_memory_dev_0_1_interface(void) __attribute__((weak));
const void *ppb_netaddress_private_1_1_interface(void) __attribute__((weak));
const void *ppb_opengles2_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2chromiumenablefeature_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2chromiummapsub_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2drawbuffers_dev_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2framebufferblit_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2framebuffermultisample_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2instancedarrays_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2query_1_0_interface(void) __attribute__((weak));
const void *ppb_opengles2vertexarrayobject_1_0_interface(void) __attribute__((weak));
const void *ppb_tcpsocket_private_0_5_interface(void) __attribute__((weak));
const void *ppb_textinput_dev_0_2_interface(void) __attribute__((weak));
const void *ppb_udpsocket_private_0_4_interface(void) __attribute__((weak));
// load_document() fetches this table and the one for PPB_URLRequestInfo by name. If either is
// absent it logs the fact and answers false, so the instance still runs, but without its template.
const void *ppb_urlloader_1_0_interface(void) __attribute__((weak));
const void *ppb_urlloadertrusted_0_3_interface(void) __attribute__((weak));
const void *ppb_urlrequestinfo_1_0_interface(void) __attribute__((weak));
const void *ppb_urlresponseinfo_1_0_interface(void) __attribute__((weak));
const void *ppb_urlutil_dev_0_7_interface(void) __attribute__((weak));
const void *ppb_var_1_2_interface(void) __attribute__((weak));
const void *ppb_videocapture_dev_0_3_interface(void) __attribute__((weak));
const void *ppb_view_1_2_interface(void) __attribute__((weak));
const void *ppb_printing_dev_0_7_interface(void) __attribute__((weak));
// instantiate() creates the window object through this table before it calls the plug-in's
// DidCreate, so a program that runs instances needs this getter linked in, not just declared.
const void *ppb_var_deprecated_0_3_interface(void) __attribute__((weak));
const void *ppb_brokertrusted_0_3_interface(void) __attribute__((weak));
const void *ppb_networkmonitor_1_0_interface(void) __attribute__((weak));
// Both sides of the instance's life use this table: the instance thread creates, attaches and runs
// its loop through it, and main() posts the quit through it. A program that runs instances needs
// this getter linked in.
const void *ppb_messageloop_1_0_interface(void) __attribute__((weak));
const void *ppb_flash_12_6_interface(void) __attribute__((weak));
const void *ppb_instance_private_0_1_interface(void) __attribute__((weak));
const void *ppb_vararraybuffer_1_0_interface(void) __attribute__((weak));
const void *ppb_vararray_1_0_interface(void) __attribute__((weak));
const void *ppb_vardictionary_1_0_interface(void) __attribute__((weak));
// This is a separate interface from PPB_NetAddress_Private;1.1 above. The names differ before the
// version, so neither row can answer for the other.
const void *ppb_netaddress_1_0_interface(void) __attribute__((weak));
const void *ppb_deviceref_dev_0_1_interface(void) __attribute__((weak));
}

// One row pairs a full interface name with the getter for its function table. The pairing is made
// by hand and the compiler cannot check it: a getter placed beside the wrong name would give the
// plug-in a table of the wrong layout.
struct if_table_row {
    // The whole string is the key, including the "(Dev)" or "_Private" part and the version after
    // the semicolon. The lookup compares with strcmp, so "PPB_Flash;13.0" answers neither
    // "PPB_Flash" nor "PPB_Flash;12.6", and no nearest version is chosen.
    const char *name;
    // Null when the weak getter has no definition, so it must be tested before it is called. The
    // result is untyped; the caller casts it to the struct of exactly the version it named, as
    // instantiate() does with PPB_MessageLoop_1_0.
    const void *(*get)(void);
};

// The lookup walks these rows from the top and stops at the first equal name, even when that row
// has no table, so a second row with the same name would never be reached. Order matters for
// nothing else. Being static in a header, the array is copied into each source that includes it,
// but the copies hold the same getter addresses.
static const if_table_row if_table_rows[] = {
    {"PPB_Core;1.0", ppb_core_1_0_interface},
    {"PPB_AudioConfig;1.1", ppb_audioconfig_1_1_interface},
    {"PPB_AudioInput(Dev);0.4", ppb_audioinput_dev_0_4_interface},
    {"PPB_Audio;1.1", ppb_audio_1_1_interface},
    {"PPB_BrowserFont_Trusted;1.0", ppb_browserfont_trusted_1_0_interface},
    {"PPB_Buffer(Dev);0.4", ppb_buffer_dev_0_4_interface},
    {"PPB_CharSet(Dev);0.4", ppb_charset_dev_0_4_interface},
    {"PPB_Crypto(Dev);0.1", ppb_crypto_dev_0_1_interface},
    {"PPB_CursorControl(Dev);0.4", ppb_cursorcontrol_dev_0_4_interface},
    {"PPB_FileChooser(Dev);0.6", ppb_filechooser_dev_0_6_interface},
    {"PPB_FileChooserTrusted;0.6", ppb_filechoosertrusted_0_6_interface},
    {"PPB_FileRef;1.2", ppb_fileref_1_2_interface},
    {"PPB_Flash_Clipboard;5.1", ppb_flash_clipboard_5_1_interface},
    {"PPB_Flash_File_FileRef;2", ppb_flash_file_fileref_2_interface},
    {"PPB_Flash_File_ModuleLocal;3", ppb_flash_file_modulelocal_3_interface},
    {"PPB_Flash_FontFile;0.2", ppb_flash_fontfile_0_2_interface},
    {"PPB_FlashFullscreen;1.0", ppb_flashfullscreen_1_0_interface},
    {"PPB_Flash;13.0", ppb_flash_13_0_interface},
    {"PPB_Flash_Menu;0.2", ppb_flash_menu_0_2_interface},
    {"PPB_Graphics2D;1.1", ppb_graphics2d_1_1_interface},
    {"PPB_Graphics3D;1.0", ppb_graphics3d_1_0_interface},
    {"PPB_ImageData;1.0", ppb_imagedata_1_0_interface},
    {"PPB_IMEInputEvent(Dev);0.2", ppb_imeinputevent_dev_0_2_interface},
    {"PPB_InputEvent;1.0", ppb_inputevent_1_0_interface},
    {"PPB_Instance;1.0", ppb_instance_1_0_interface},
    {"PPB_Memory(Dev);0.1", ppb_memory_dev_0_1_interface},
    {"PPB_NetAddress_Private;1.1", ppb_netaddress_private_1_1_interface},
    {"PPB_OpenGLES2;1.0", ppb_opengles2_1_0_interface},
    {"PPB_OpenGLES2ChromiumEnableFeature;1.0", ppb_opengles2chromiumenablefeature_1_0_interface},
    {"PPB_OpenGLES2ChromiumMapSub;1.0", ppb_opengles2chromiummapsub_1_0_interface},
    {"PPB_OpenGLES2DrawBuffers(Dev);1.0", ppb_opengles2drawbuffers_dev_1_0_interface},
    {"PPB_OpenGLES2FramebufferBlit;1.0", ppb_opengles2framebufferblit_1_0_interface},
    {"PPB_OpenGLES2FramebufferMultisample;1.0", ppb_opengles2framebuffermultisample_1_0_interface},
    {"PPB_OpenGLES2InstancedArrays;1.0", ppb_opengles2instancedarrays_1_0_interface},
    {"PPB_OpenGLES2Query;1.0", ppb_opengles2query_1_0_interface},
    {"PPB_OpenGLES2VertexArrayObject;1.0", ppb_opengles2vertexarrayobject_1_0_interface},
    {"PPB_TCPSocket_Private;0.5", ppb_tcpsocket_private_0_5_interface},
    {"PPB_TextInput(Dev);0.2", ppb_textinput_dev_0_2_interface},
    {"PPB_UDPSocket_Private;0.4", ppb_udpsocket_private_0_4_interface},
    {"PPB_URLLoader;1.0", ppb_urlloader_1_0_interface},
    {"PPB_URLLoaderTrusted;0.3", ppb_urlloadertrusted_0_3_interface},
    {"PPB_URLRequestInfo;1.0", ppb_urlrequestinfo_1_0_interface},
    {"PPB_URLResponseInfo;1.0", ppb_urlresponseinfo_1_0_interface},
    {"PPB_URLUtil(Dev);0.7", ppb_urlutil_dev_0_7_interface},
    {"PPB_Var;1.2", ppb_var_1_2_interface},
    {"PPB_VideoCapture(Dev);0.3", ppb_videocapture_dev_0_3_interface},
    {"PPB_View;1.2", ppb_view_1_2_interface},
    {"PPB_Printing(Dev);0.7", ppb_printing_dev_0_7_interface},
    {"PPB_Var(Deprecated);0.3", ppb_var_deprecated_0_3_interface},
    {"PPB_BrokerTrusted;0.3", ppb_brokertrusted_0_3_interface},
    {"PPB_NetworkMonitor;1.0", ppb_networkmonitor_1_0_interface},
    {"PPB_MessageLoop;1.0", ppb_messageloop_1_0_interface},
    {"PPB_Flash;12.6", ppb_flash_12_6_interface},
    {"PPB_Instance_Private;0.1", ppb_instance_private_0_1_interface},
    {"PPB_VarArrayBuffer;1.0", ppb_vararraybuffer_1_0_interface},
    {"PPB_VarArray;1.0", ppb_vararray_1_0_interface},
    {"PPB_VarDictionary;1.0", ppb_vardictionary_1_0_interface},
    {"PPB_NetAddress;1.0", ppb_netaddress_1_0_interface},
    {"PPB_DeviceRef(Dev);0.1", ppb_deviceref_dev_0_1_interface},
};
// Pins the row count, so a row lost or added by accident stops the build. To offer another
// interface, declare its getter, add its row and raise this number together. The check counts rows
// only; it does not notice a wrong name, a duplicate or a getter that is not linked in.
static_assert(sizeof(if_table_rows) / sizeof(if_table_rows[0]) == 59);
