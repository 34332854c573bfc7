#pragma once
// libjq is loaded on the first query instead of at every start of the executable: most
// invocations (built-in functions, short commands) never run a jq filter, and loading
// libjq and its regex library costs every one of them.
// Include after <jq.h>; the jq names below then resolve through the loaded library.
extern "C" {
#include <jq.h>
}

#include "common/error.h"

namespace zorvane::nodeinfo {

struct JqLib {
  decltype(&::jq_compile) jq_compile;
  decltype(&::jq_get_error_message) jq_get_error_message;
  decltype(&::jq_halted) jq_halted;
  decltype(&::jq_init) jq_init;
  decltype(&::jq_next) jq_next;
  decltype(&::jq_set_error_cb) jq_set_error_cb;
  decltype(&::jq_start) jq_start;
  decltype(&::jq_teardown) jq_teardown;
  decltype(&::jv_array) jv_array;
  decltype(&::jv_array_append) jv_array_append;
  decltype(&::jv_array_get) jv_array_get;
  decltype(&::jv_array_length) jv_array_length;
  decltype(&::jv_bool) jv_bool;
  decltype(&::jv_copy) jv_copy;
  decltype(&::jv_dump_string) jv_dump_string;
  decltype(&::jv_free) jv_free;
  decltype(&::jv_get_kind) jv_get_kind;
  decltype(&::jv_invalid_get_msg) jv_invalid_get_msg;
  decltype(&::jv_invalid_has_msg) jv_invalid_has_msg;
  decltype(&::jv_keys) jv_keys;
  decltype(&::jv_object_iter) jv_object_iter;
  decltype(&::jv_object_iter_key) jv_object_iter_key;
  decltype(&::jv_object_iter_next) jv_object_iter_next;
  decltype(&::jv_object_iter_valid) jv_object_iter_valid;
  decltype(&::jv_object_iter_value) jv_object_iter_value;
  decltype(&::jv_null) jv_null;
  decltype(&::jv_number) jv_number;
  decltype(&::jv_number_value) jv_number_value;
  decltype(&::jv_object) jv_object;
  decltype(&::jv_object_get) jv_object_get;
  decltype(&::jv_object_set) jv_object_set;
  decltype(&::jv_string_length_bytes) jv_string_length_bytes;
  decltype(&::jv_string_sized) jv_string_sized;
  decltype(&::jv_string_value) jv_string_value;
};

// The loaded library, or the error of loading it (once per process).
Result<const JqLib*> LoadJqLib();
// Only valid after LoadJqLib() succeeded.
const JqLib& JqApi();
// jv.h's static inline jv_is_valid over the loaded library.
int JvIsValid(jv x);

}  // namespace zorvane::nodeinfo

#define jq_compile (::zorvane::nodeinfo::JqApi().jq_compile)
#define jq_get_error_message (::zorvane::nodeinfo::JqApi().jq_get_error_message)
#define jq_halted (::zorvane::nodeinfo::JqApi().jq_halted)
#define jq_init (::zorvane::nodeinfo::JqApi().jq_init)
#define jq_next (::zorvane::nodeinfo::JqApi().jq_next)
#define jq_set_error_cb (::zorvane::nodeinfo::JqApi().jq_set_error_cb)
#define jq_start (::zorvane::nodeinfo::JqApi().jq_start)
#define jq_teardown (::zorvane::nodeinfo::JqApi().jq_teardown)
#define jv_array (::zorvane::nodeinfo::JqApi().jv_array)
#define jv_array_append (::zorvane::nodeinfo::JqApi().jv_array_append)
#define jv_array_get (::zorvane::nodeinfo::JqApi().jv_array_get)
#define jv_array_length (::zorvane::nodeinfo::JqApi().jv_array_length)
#define jv_bool (::zorvane::nodeinfo::JqApi().jv_bool)
#define jv_copy (::zorvane::nodeinfo::JqApi().jv_copy)
#define jv_dump_string (::zorvane::nodeinfo::JqApi().jv_dump_string)
#define jv_free (::zorvane::nodeinfo::JqApi().jv_free)
#define jv_get_kind (::zorvane::nodeinfo::JqApi().jv_get_kind)
#define jv_invalid_get_msg (::zorvane::nodeinfo::JqApi().jv_invalid_get_msg)
#define jv_invalid_has_msg (::zorvane::nodeinfo::JqApi().jv_invalid_has_msg)
// A static inline of jv.h; spelled out so that it too goes through the loaded library.
#define jv_is_valid(x) ::zorvane::nodeinfo::JvIsValid(x)
#define jv_keys (::zorvane::nodeinfo::JqApi().jv_keys)
#define jv_object_iter (::zorvane::nodeinfo::JqApi().jv_object_iter)
#define jv_object_iter_key (::zorvane::nodeinfo::JqApi().jv_object_iter_key)
#define jv_object_iter_next (::zorvane::nodeinfo::JqApi().jv_object_iter_next)
#define jv_object_iter_valid (::zorvane::nodeinfo::JqApi().jv_object_iter_valid)
#define jv_object_iter_value (::zorvane::nodeinfo::JqApi().jv_object_iter_value)
#define jv_null (::zorvane::nodeinfo::JqApi().jv_null)
#define jv_number (::zorvane::nodeinfo::JqApi().jv_number)
#define jv_number_value (::zorvane::nodeinfo::JqApi().jv_number_value)
#define jv_object (::zorvane::nodeinfo::JqApi().jv_object)
#define jv_object_get (::zorvane::nodeinfo::JqApi().jv_object_get)
#define jv_object_set (::zorvane::nodeinfo::JqApi().jv_object_set)
#define jv_string_length_bytes (::zorvane::nodeinfo::JqApi().jv_string_length_bytes)
#define jv_string_sized (::zorvane::nodeinfo::JqApi().jv_string_sized)
#define jv_string_value (::zorvane::nodeinfo::JqApi().jv_string_value)
