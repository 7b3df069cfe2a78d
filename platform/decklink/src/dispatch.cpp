// Dispatch code compiled into the programs: the card library is not linked,
// it is opened on the first factory call and its entry points looked up.
#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "DeckLinkAPI.h"

namespace {

std::once_flag g_once;
CreateDeckLinkIteratorFunc g_create_iterator = nullptr;

void load_library() {
    void *lib = dlopen("libDeckLinkAPI.so", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return;
    }
    g_create_iterator =
        reinterpret_cast<CreateDeckLinkIteratorFunc>(dlsym(lib, "CreateDeckLinkIteratorInstance_0004"));
}

} // namespace

IDeckLinkIterator *CreateDeckLinkIteratorInstance(void) {
    std::call_once(g_once, load_library);
    return g_create_iterator ? g_create_iterator() : nullptr;
}
