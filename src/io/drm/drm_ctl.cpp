/*
 * Serves remote XML-RPC calls that control the DRM outputs and report on them. The setters decode
 * their parameters, check the slot, take the slot's lock, record the wish in the shared
 * connections and the slot's state, and then call drm_output_amend; they request a change and do
 * not wait for it. The queries build arrays of structs from the slots, cached connector data or
 * the driver. A fault in env makes a method return null, and values built up to then are released
 * first.
 */
#include "io/drm/drm_ctl.h"

#include <cstdio>
#include <cstring>

#include "common/runtime/logger.h"
#include "io/drm/drm_element.h"

namespace {

// The info pointer registered with these methods has to be the instance, since the cast checks
// nothing.
instance *of(void *p) {
    return static_cast<instance *>(p);
}

// The methods address four fixed slots: another number is refused with a
// fault that names it, and nothing changes.
bool check_slot(xmlrpc_env *env, int slot) {
    if (slot >= 0 && slot < DRM_OUTPUT_CRTCS)
        return true;
    xmlrpc_env_set_fault_formatted(env, XMLRPC_INDEX_ERROR, "slot %d is not one of 0..%d", slot,
                                   DRM_OUTPUT_CRTCS - 1);
    return false;
}

// The setters' reply of 0 means that the call was well formed, not that it changed anything: a
// request that does not fit the slot's state gets the same answer.
xmlrpc_value *ok(xmlrpc_env *env) {
    return xmlrpc_int_new(env, 0);
}

// {"name", "conn", "conn_str"} of one connector.
xmlrpc_value *connector_entry(xmlrpc_env *env, int type, int conn) {
    return xmlrpc_build_value(env, "{s:s,s:i,s:s}", "name", drm_connector_type_name(type), "conn",
                              conn, "conn_str", drm_connection_name(conn));
}

// A finished array or struct, or null (and v dropped) on a fault.
xmlrpc_value *finish(xmlrpc_env *env, xmlrpc_value *v) {
    // The pointer is not enough to judge by, because an append can fail after the array was
    // created; the fault flag covers both cases.
    if (env->fault_occurred) {
        if (v)
            xmlrpc_DECREF(v);
        return nullptr;
    }
    return v;
}

// Changes the slot's connector only while the slot is idle. In another state the call does nothing
// and still returns 0.
xmlrpc_value *ctl_method_SetConnector(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    instance *inst = of(info);
    int slot, connector;
    if (!CTL_DECOMPOSE(env, params, "(ii)", &slot, &connector) || !check_slot(env, slot))
        return nullptr;
    drm_output *d = &inst->drm;
    drm_output_crtc *c = &d->crtcs[slot];
    drm_slot_lock l(c);
    if (c->state == DRM_OUTPUT_IDLE) {
        if (connector >= 0 && connector <= d->drm_res->count_connectors)
            inst->connections.connector[slot] = connector;
        drm_output_amend(d);
    }
    return ok(env);
}

// Unlike SetConnector, this has no state test: the pin is stored as sent, even while the slot is
// running.
xmlrpc_value *ctl_method_SetPin(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    instance *inst = of(info);
    int slot, pin;
    if (!CTL_DECOMPOSE(env, params, "(ii)", &slot, &pin) || !check_slot(env, slot))
        return nullptr;
    drm_output_crtc *c = &inst->drm.crtcs[slot];
    drm_slot_lock l(c);
    inst->connections.pin[slot] = pin;
    drm_output_amend(&inst->drm);
    return ok(env);
}

// Moves an idle slot to DRM_OUTPUT_START_REQUESTED and stores the mode with it. A second Start
// before the slot is idle again changes neither, so the first mode stands.
xmlrpc_value *ctl_method_Start(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    instance *inst = of(info);
    int slot, mode;
    if (!CTL_DECOMPOSE(env, params, "(ii)", &slot, &mode) || !check_slot(env, slot))
        return nullptr;
    drm_output_crtc *c = &inst->drm.crtcs[slot];
    drm_slot_lock l(c);
    if (c->state == DRM_OUTPUT_IDLE) {
        // State and mode are both written under the slot lock, so code that takes the lock sees
        // them together.
        c->state = DRM_OUTPUT_START_REQUESTED;
        inst->connections.mode[slot] = mode;
        drm_output_amend(&inst->drm);
    }
    return ok(env);
}

// Acts only on a running slot. A Stop that arrives while a start is still just requested leaves
// that request in place and returns 0.
xmlrpc_value *ctl_method_Stop(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    instance *inst = of(info);
    int slot;
    if (!CTL_DECOMPOSE(env, params, "(i)", &slot) || !check_slot(env, slot))
        return nullptr;
    drm_output_crtc *c = &inst->drm.crtcs[slot];
    drm_slot_lock l(c);
    if (c->state == DRM_OUTPUT_RUNNING) {
        c->state = DRM_OUTPUT_STOP_REQUESTED;
        drm_output_amend(&inst->drm);
    }
    return ok(env);
}

// Asks the driver about each connector at the time of the call, whereas GetTally reports cached
// values.
xmlrpc_value *ctl_method_GetConnectors(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    drm_output *d = &of(info)->drm;
    xmlrpc_value *list = xmlrpc_array_new(env);
    for (int i = 0; i < d->drm_res->count_connectors && !env->fault_occurred; i++) {
        drmModeConnectorPtr c = d->sys->ModeGetConnector(d->drm_fd, d->drm_res->connectors[i]);
        // A connector the driver does not return still gets an entry, with type 0 and connection
        // 0, so that array positions keep matching the indexes in drm_res.
        xmlrpc_value *e = c ? connector_entry(env, int(c->connector_type), int(c->connection))
                            : connector_entry(env, 0, 0);
        if (c)
            d->sys->ModeFreeConnector(c);
        if (e) {
            xmlrpc_array_append_item(env, list, e);
            // The array holds its own reference after the append, so the local one is dropped;
            // keeping it would leak one struct per connector.
            xmlrpc_DECREF(e);
        }
    }
    if (!finish(env, list))
        return nullptr;
    xmlrpc_value *r = xmlrpc_build_value(env, "{s:A}", "connectors", list);
    // The "A" in the format makes the struct take its own reference, which is why the list is
    // released even on success.
    xmlrpc_DECREF(list);
    return r;
}

// Reports slots and connectors in one reply. Each slot is copied under its own lock, so its fields
// agree with one another, but two slots may be seen at slightly different moments.
xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    instance *inst = of(info);
    drm_output *d = &inst->drm;
    xmlrpc_value *crts = xmlrpc_array_new(env);
    for (int s = 0; s < DRM_OUTPUT_CRTCS && !env->fault_occurred; s++) {
        drm_output_crtc *c = &d->crtcs[s];
        int state, hd, vd, hz, connector, pin;
        uint32_t crtc_id;
        char error[DRM_OUTPUT_ERROR_MAX];
        {
            // The lock covers only the copying. The XML-RPC values are built from the locals
            // afterwards, so allocation does not hold up other users of the slot.
            drm_slot_lock l(c);
            state = c->state;
            crtc_id = c->crtc_id;
            hd = c->mode.hdisplay;
            vd = c->mode.vdisplay;
            hz = int(c->mode.vrefresh);
            snprintf(error, sizeof error, "%s", c->error);
            connector = inst->connections.connector[s];
            pin = inst->connections.pin[s];
        }
        xmlrpc_value *text = ctl_string_new(env, error, strnlen(error, sizeof error));
        // A null string comes with a fault in env, which also skips the connector loop and leaves
        // the result null.
        if (!text)
            break;
        xmlrpc_value *e = xmlrpc_build_value(
            env, "{s:i,s:i,s:i,s:i,s:i,s:V,s:i,s:i}", "state", state, "crtc_id", int(crtc_id),
            "hdisplay", hd, "vdisplay", vd, "vrefresh", hz, "error", text, "connector", connector,
            "pin", pin);
        xmlrpc_DECREF(text);
        if (e) {
            xmlrpc_array_append_item(env, crts, e);
            xmlrpc_DECREF(e);
        }
    }
    xmlrpc_value *connectors = xmlrpc_array_new(env);
    int n = drm_output_connector_count(d);
    for (int i = 0; i < n && !env->fault_occurred; i++) {
        xmlrpc_value *e =
            connector_entry(env, d->connector_type[i],
                            __atomic_load_n(&d->connector_connection[i], __ATOMIC_ACQUIRE));
        if (e) {
            xmlrpc_array_append_item(env, connectors, e);
            xmlrpc_DECREF(e);
        }
    }
    xmlrpc_value *r = nullptr;
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:i,s:A,s:A}", "amend",
                               __atomic_load_n(&inst->connections.amend, __ATOMIC_ACQUIRE), "crts",
                               crts, "connectors", connectors);
    // Both arrays are released on success and on fault alike; a finished reply keeps them through
    // its own references.
    xmlrpc_DECREF(crts);
    xmlrpc_DECREF(connectors);
    return r;
}

// Lists the modes of one connector, numbered from 0. A bad index is a fault, but a connector that
// is absent, not connected or without modes is logged and gives an empty list.
xmlrpc_value *ctl_method_GetModes(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    static const char *fn = "ctl_method_GetModes";
    drm_output *d = &of(info)->drm;
    int k;
    if (!CTL_DECOMPOSE(env, params, "(i)", &k))
        return nullptr;
    if (k < 0 || k >= d->drm_res->count_connectors) {
        xmlrpc_env_set_fault_formatted(env, XMLRPC_INDEX_ERROR,
                                       "connector %d is not one of the %d connectors", k,
                                       d->drm_res->count_connectors);
        return nullptr;
    }
    xmlrpc_value *modes = xmlrpc_array_new(env);
    drmModeConnectorPtr c = d->sys->ModeGetConnector(d->drm_fd, d->drm_res->connectors[k]);
    if (!c) {
        logger_printf(LOGGER_ERROR, "%s: Failed to get information about connector[%d]", fn, k);
    } else if (c->connection != 1) {
        logger_printf(LOGGER_ERROR, "%s: Connector[%d] not connected", fn, k);
    } else if (c->count_modes <= 0) {
        logger_printf(LOGGER_ERROR, "%s: Connector[%d] has no mode available", fn, k);
    } else {
        for (int m = 0; m < c->count_modes && !env->fault_occurred; m++) {
            char name[128];
            // Joins mode name and refresh rate, as in "1920x1080@60". Two modes can share that
            // text, so idx, the position in the driver's list, is what tells them apart.
            snprintf(name, sizeof name, "%s@%d", c->modes[m].name, int(c->modes[m].vrefresh));
            xmlrpc_value *text = ctl_string_new(env, name, strnlen(name, sizeof name));
            if (!text)
                break;
            xmlrpc_value *e = xmlrpc_build_value(env, "{s:V,s:i}", "name", text, "idx", m);
            xmlrpc_DECREF(text);
            if (e) {
                xmlrpc_array_append_item(env, modes, e);
                xmlrpc_DECREF(e);
            }
        }
    }
    // Freed only after the loop, because the mode names are read from this structure.
    if (c)
        d->sys->ModeFreeConnector(c);
    if (!finish(env, modes))
        return nullptr;
    xmlrpc_value *r = xmlrpc_build_value(env, "{s:A}", "modes", modes);
    xmlrpc_DECREF(modes);
    return r;
}

} // namespace

// Maps each public method name to its handler. The null pair marks the end, so new entries belong
// above it.
const ctl_method drm_methods[] = {
    {DRM_PROGRAM ".GetLabels", ctl_method_GetLabels},
    {DRM_PROGRAM ".SetConnector", ctl_method_SetConnector},
    {DRM_PROGRAM ".SetPin", ctl_method_SetPin},
    {DRM_PROGRAM ".Start", ctl_method_Start},
    {DRM_PROGRAM ".Stop", ctl_method_Stop},
    {DRM_PROGRAM ".GetConnectors", ctl_method_GetConnectors},
    {DRM_PROGRAM ".GetTally", ctl_method_GetTally},
    {DRM_PROGRAM ".GetModes", ctl_method_GetModes},
    {nullptr, nullptr},
};
