// Defaults read by the sanitizers at start-up in sanitizer builds; in other
// builds these functions are never called. Every program and test links this
// one file, so all suppressions of third-party code live here.
//
// - xmlrpc-c's abyss server threads share state without annotations, and its
//   localtime() calls meet glibc's internal tzset lock, which the thread
//   sanitizer cannot see. xmlrpc_server_abyss_create keeps 24 bytes when it
//   cannot bind its port (the program then ends with its own error).
// - fontconfig keeps its configuration for the life of the process. Pango,
//   HarfBuzz, fontconfig, FreeType and GLib are not instrumented: their own
//   threads and locks (Pango sorts font sets on a thread of its own) are
//   invisible to the thread sanitizer.

// Weak: every static library carries a copy, and a library that links two
// of them whole (the MLT module) must not see them clash.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions() {
    return "leak:xmlrpc_server_abyss_create\n"
           "leak:libfontconfig.so\n";
}

extern "C" __attribute__((weak)) const char *__tsan_default_suppressions() {
    return "race:libxmlrpc_abyss.so\n"
           "race:tzset_internal\n"
           "called_from_lib:libfontconfig.so.1\n"
           "called_from_lib:libfreetype.so.6\n"
           "called_from_lib:libharfbuzz.so.0\n"
           "called_from_lib:libpango-1.0.so.0\n"
           "called_from_lib:libpangoft2-1.0.so.0\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "race:libfontconfig.so.1\n"
           "race:libfreetype.so.6\n"
           "race:libharfbuzz.so.0\n"
           "race:libpango-1.0.so.0\n"
           "race:libpangoft2-1.0.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "mutex:libpangoft2-1.0.so.0\n"
           "mutex:libglib-2.0.so.0\n"
           "mutex:libgobject-2.0.so.0\n"
           "deadlock:libgobject-2.0.so.0\n"
           "deadlock:libglib-2.0.so.0\n";
}
