/*
 * Loads libjq at run time and fills one process-wide table of function pointers, which the macros
 * of jqlib.h call through. LoadJqLib() has to come first: it runs Load once and gives every caller
 * the same outcome, a failure included. JqApi() and JvIsValid() read the table without checking
 * that outcome.
 */
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

// The real declarations, before jqlib.h turns the names into library lookups.
extern "C" {
#include <jq.h>
}

#include "nodeinfo/jqlib.h"

#include "common/dynlib.h"

namespace zorvane::nodeinfo {

namespace {

// Its pointers are null until Load binds them.
JqLib g_lib;
// Starts as an error and becomes a pointer to the table only at the very end of Load.
Result<const JqLib*> g_loaded = Err("jq library not loaded");
std::once_flag g_once;

void Load() {
  // Kept open for the life of the process: jq values may outlive any one query.
  auto dl = DynLib::Open("libjq.so.1", "jq");
  if (!dl) {
    g_loaded = tl::unexpected(dl.error());
    return;
  }
#undef jq_compile
#undef jq_get_error_message
#undef jq_halted
#undef jq_init
#undef jq_next
#undef jq_set_error_cb
#undef jq_start
#undef jq_teardown
#undef jv_array
#undef jv_array_append
#undef jv_array_get
#undef jv_array_length
#undef jv_bool
#undef jv_copy
#undef jv_dump_string
#undef jv_free
#undef jv_get_kind
#undef jv_invalid_get_msg
#undef jv_invalid_has_msg
#undef jv_keys
#undef jv_object_iter
#undef jv_object_iter_key
#undef jv_object_iter_next
#undef jv_object_iter_valid
#undef jv_object_iter_value
#undef jv_null
#undef jv_number
#undef jv_number_value
#undef jv_object
#undef jv_object_get
#undef jv_object_set
#undef jv_string_length_bytes
#undef jv_string_sized
#undef jv_string_value
  // The #undef lines above are needed here: with the macros in force, g_lib.jq_compile would
  // expand into a JqApi() expression and not compile.
  ZV_BIND(*dl, g_lib.jq_compile, jq_compile);
  ZV_BIND(*dl, g_lib.jq_get_error_message, jq_get_error_message);
  ZV_BIND(*dl, g_lib.jq_halted, jq_halted);
  ZV_BIND(*dl, g_lib.jq_init, jq_init);
  ZV_BIND(*dl, g_lib.jq_next, jq_next);
  ZV_BIND(*dl, g_lib.jq_set_error_cb, jq_set_error_cb);
  ZV_BIND(*dl, g_lib.jq_start, jq_start);
  ZV_BIND(*dl, g_lib.jq_teardown, jq_teardown);
  ZV_BIND(*dl, g_lib.jv_array, jv_array);
  ZV_BIND(*dl, g_lib.jv_array_append, jv_array_append);
  ZV_BIND(*dl, g_lib.jv_array_get, jv_array_get);
  ZV_BIND(*dl, g_lib.jv_array_length, jv_array_length);
  ZV_BIND(*dl, g_lib.jv_bool, jv_bool);
  ZV_BIND(*dl, g_lib.jv_copy, jv_copy);
  ZV_BIND(*dl, g_lib.jv_dump_string, jv_dump_string);
  ZV_BIND(*dl, g_lib.jv_free, jv_free);
  ZV_BIND(*dl, g_lib.jv_get_kind, jv_get_kind);
  ZV_BIND(*dl, g_lib.jv_invalid_get_msg, jv_invalid_get_msg);
  ZV_BIND(*dl, g_lib.jv_invalid_has_msg, jv_invalid_has_msg);
  ZV_BIND(*dl, g_lib.jv_keys, jv_keys);
  ZV_BIND(*dl, g_lib.jv_object_iter, jv_object_iter);
  ZV_BIND(*dl, g_lib.jv_object_iter_key, jv_object_iter_key);
  ZV_BIND(*dl, g_lib.jv_object_iter_next, jv_object_iter_next);
  ZV_BIND(*dl, g_lib.jv_object_iter_valid, jv_object_iter_valid);
  ZV_BIND(*dl, g_lib.jv_object_iter_value, jv_object_iter_value);
  ZV_BIND(*dl, g_lib.jv_null, jv_null);
  ZV_BIND(*dl, g_lib.jv_number, jv_number);
  ZV_BIND(*dl, g_lib.jv_number_value, jv_number_value);
  ZV_BIND(*dl, g_lib.jv_object, jv_object);
  ZV_BIND(*dl, g_lib.jv_object_get, jv_object_get);
  ZV_BIND(*dl, g_lib.jv_object_set, jv_object_set);
  ZV_BIND(*dl, g_lib.jv_string_length_bytes, jv_string_length_bytes);
  ZV_BIND(*dl, g_lib.jv_string_sized, jv_string_sized);
  ZV_BIND(*dl, g_lib.jv_string_value, jv_string_value);
  // Checked once after all the binds; on an error g_loaded never points at the table, even if some
  // entries were filled.
  if (auto r = dl->Check(); !r) {
    g_loaded = tl::unexpected(r.error());
    return;
  }
  g_loaded = &g_lib;
}

}  // namespace

Result<const JqLib*> LoadJqLib() {
  // Threads arriving during the first load wait for it. Load returns normally on failure too, so a
  // failed load is not tried again.
  std::call_once(g_once, Load);
  return g_loaded;
}

const JqLib& JqApi() { return g_lib; }

// jv_get_kind does not consume x, so the caller keeps its reference.
int JvIsValid(jv x) { return g_lib.jv_get_kind(x) != JV_KIND_INVALID; }

}  // namespace zorvane::nodeinfo
