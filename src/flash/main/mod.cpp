/*
 * Loads a plug-in library and keeps its record in the private block of a resource, so that the
 * resource's reference count decides when the library is unloaded. mod_load creates the resource
 * first and then fills the record step by step; a failure on the way goes through fail, whose
 * release leads to mod_destroy. The caller's pointer is set last and stays null while the plug-in
 * initialises.
 */
#include "flash/main/mod.h"

#include <dlfcn.h>

#include <cerrno>

#include "flash/main/if.h"
#include "flash/main/log.h"
#include "flash/main/res.h"

namespace {

void mod_destroy(void *priv) {
    auto *m = static_cast<struct mod *>(priv);
    if (m->handle) {
        dlclose(m->handle);
        m->handle = nullptr;
    }
}

// Gives up the reference from res_create. When it is the last one, the library is closed and m is
// freed, so m must not be touched afterwards.
int fail(struct mod *m, int r) {
    res_release(m->id);
    return r;
}

} // namespace

int mod_load(struct mod **module, const char *path) {
    *module = nullptr;
    const int32_t id = res_create(sizeof(struct mod), nullptr, mod_destroy);
    auto *m = static_cast<struct mod *>(res_private(id));
    m->id = id;

    // dlopen reports through dlerror and need not set errno, so an old value is cleared first. If
    // errno is still 0 after a failure, ENOENT stands in and the result is -2.
    errno = 0;
    m->handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!m->handle) {
        const int r = -(errno ? errno : ENOENT);
        FLASH_LOG(0, "dlopen(%s) failed, r=%d", path, r);
        const char *why = dlerror();
        FLASH_LOG(0, "%s", why ? why : "");
        return fail(m, r);
    }
    m->initialize_module =
        reinterpret_cast<PPP_InitializeModule_Func>(dlsym(m->handle, "PPP_InitializeModule"));
    if (!m->initialize_module)
        FLASH_LOG(0, "dlopen(%s) failed", "PPP_InitializeModule");
    m->get_interface = reinterpret_cast<PPP_GetInterface_Func>(dlsym(m->handle, "PPP_GetInterface"));
    if (!m->get_interface)
        FLASH_LOG(0, "dlopen(%s) failed", "PPP_GetInterface");
    if (!m->initialize_module || !m->get_interface)
        return fail(m, -2);

    const int32_t r = m->initialize_module(id, get_browser_interface_proc);
    if (r != 0) {
        FLASH_LOG(0, "PPP_InitializeModule failed, r=%d", r);
        return fail(m, r);
    }
    m->instance_interface =
        static_cast<const PPP_Instance_1_1 *>(m->get_interface(PPP_INSTANCE_INTERFACE_1_1));
    if (!m->instance_interface) {
        FLASH_LOG(0, "PPP_GetInterface(%s) failed", PPP_INSTANCE_INTERFACE_1_1);
        return fail(m, -2);
    }
    // May end up null: unlike the instance interface, this one is not required for success.
    m->interface.instance_private = static_cast<const PPP_Instance_Private_0_1 *>(
        m->get_interface(PPP_INSTANCE_PRIVATE_INTERFACE_0_1));
    *module = m;
    return 0;
}
