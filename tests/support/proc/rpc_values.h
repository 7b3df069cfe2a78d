// Readers that walk an XML-RPC result (rpc_result::value) member by member
// and item by item. References are borrowed from the enclosing value; a
// missing member, an item out of range or a value of another type reads as
// null, -999999 or "<none>", so a test's comparison fails with a readable
// value instead of crashing.
#pragma once

#include <string>

struct _xmlrpc_value;

namespace vorlix_test {

// Member of a struct.
_xmlrpc_value *member(_xmlrpc_value *st, const char *name);
int member_int(_xmlrpc_value *st, const char *name);
std::string member_string(_xmlrpc_value *st, const char *name);
// Item i of an array, and the array's size (-1 for no array).
_xmlrpc_value *item(_xmlrpc_value *array, int i);
int size_of(_xmlrpc_value *array);

} // namespace vorlix_test
