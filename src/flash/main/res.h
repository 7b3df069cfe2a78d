// Process-wide registry of browser-side objects: every object is a
// reference-counted record with a zeroed private block, known to the plug-in
// by a small integer id (0 is never handed out and stands for "none").
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*res_destructor_fn)(void *private_data);

int res_init(void);
int32_t res_create(size_t private_size, const void *interface, res_destructor_fn destructor);
int32_t res_add_ref(int32_t id);
int32_t res_release(int32_t id);
void *res_private(int32_t id);
// The private data only when the live record's interface is `interface`
// (looked up in one step, so an id freed and reused meanwhile never passes).
void *res_private_of(int32_t id, const void *interface);
int64_t res_size(int32_t id);
const void *res_interface(int32_t id);
void res_leaks_dump(void);
void res_end(void);
