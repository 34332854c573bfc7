#pragma once
// A shared library opened on first use (libjq, libcurl, c-ares): most starts of a dynamic
// executable never need it, so it is not linked. The handle is kept for the life of the
// process. In a static executable (ZV_LINKED_LIBS) the libraries are linked in: Open
// loads nothing and ZV_BIND takes the linked function, so callers have one code path.
#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "common/error.h"

namespace zorvane {

class DynLib {
 public:
  // what names the library in errors ("jq" gives "cannot load jq library: ...").
  static Result<DynLib> Open(const char* file, const std::string& what, int code = 0) {
#ifdef ZV_LINKED_LIBS
    (void)file;
    return DynLib(nullptr, what, code);
#else
    void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      return Err("cannot load " + what + " library: " + (e ? e : "unknown error"), code);
    }
    return DynLib(h, what, code);
#endif
  }
  // Resolves fn; a missing symbol is remembered for Check.
  template <class F>
  void Sym(F& fn, const char* name) {
    void* p = ::dlsym(handle_, name);
    if (p == nullptr) {
      if (missing_.empty()) missing_ = name;
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<F>>(p);
  }
  // Fails with "cannot load <what> library: missing <symbol>" when a Sym failed.
  Result<> Check() const {
    if (missing_.empty()) return {};
    return Err("cannot load " + what_ + " library: missing " + missing_, code_);
  }

 private:
  DynLib(void* h, std::string what, int code) : handle_(h), what_(std::move(what)), code_(code) {}
  void* handle_;
  std::string what_;
  int code_;
  std::string missing_;
};

}  // namespace zorvane

// Fills a function pointer of a library wrapper: the library's own function when it is linked
// in, else the symbol of the opened library (a missing one is remembered for Check).
#ifdef ZV_LINKED_LIBS
#define ZV_BIND(dl, field, name) ((void)(dl), (field) = &::name)
#else
#define ZV_BIND(dl, field, name) (dl).Sym(field, #name)
#endif
