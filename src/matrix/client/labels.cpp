/*
 * Answers a control call with the label texts of all matrix outputs and inputs. The handler finds
 * the segment through the control server, builds one string array per table, and joins both into a
 * struct. The shared env carries failures: once a fault is set, the remaining steps are skipped
 * and null is returned.
 */
#include "matrix/client/matrix_labels.h"

#include <cstring>

#include "matrix/client/matrix_segment.h"

xmlrpc_value *ctl_method_GetLabels(xmlrpc_env *env, xmlrpc_value *params, void *inst,
                                   void *call_info) {
    (void)params;
    (void)call_info;
    // The instance begins with its control server pointer.
    ctl_server *ctl = inst ? *static_cast<ctl_server **>(inst) : nullptr;
    const matrix_segment *seg = ctl && ctl->segment ? *ctl->segment : nullptr;
    if (!seg) {
        xmlrpc_env_set_fault_formatted(env, 1, "%s: no matrix attached", "ctl_method_GetLabels");
        return nullptr;
    }
    auto labels = [&](const char(*table)[MATRIX_LABEL_LEN], int count) -> xmlrpc_value * {
        xmlrpc_value *a = xmlrpc_array_new(env);
        for (int i = 0; i < count && !env->fault_occurred; ++i) {
            // A label that fills all 16 bytes has no NUL, so its length must be bounded.
            xmlrpc_value *s = ctl_string_new(env, table[i], strnlen(table[i], MATRIX_LABEL_LEN));
            if (!s)
                break;
            xmlrpc_array_append_item(env, a, s);
            // The array holds its own reference to the item, so the local one is dropped.
            xmlrpc_DECREF(s);
        }
        return a;
    };
    xmlrpc_value *outputs = labels(seg->outputs_label, MATRIX_OUTPUTS);
    xmlrpc_value *inputs = labels(seg->inputs_label, MATRIX_INPUTS);
    xmlrpc_value *result = nullptr;
    if (!env->fault_occurred)
        result = xmlrpc_build_value(env, "{s:A,s:A}", "outputs", outputs, "inputs", inputs);
    // The result struct keeps its own references, so both arrays are released on success and on a
    // fault alike.
    if (outputs)
        xmlrpc_DECREF(outputs);
    if (inputs)
        xmlrpc_DECREF(inputs);
    return env->fault_occurred ? nullptr : result;
}

