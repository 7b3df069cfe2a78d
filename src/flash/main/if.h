// The browser-interface lookup handed to the plug-in.
#pragma once

// The function table of the named interface ("PPB_Core;1.0"), or none.
const void *get_browser_interface_proc(const char *interface_name);
