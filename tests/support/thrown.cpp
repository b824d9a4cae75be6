#include "support/thrown.hpp"

#include <dlfcn.h>

#include <typeinfo>

namespace testing_support {
namespace {
thread_local std::size_t thrown = 0;
}

std::size_t exceptions_thrown_here() { return thrown; }

}  // namespace testing_support

// Every throw expression calls this; the next definition (the sanitizer's, then the runtime's)
// does the throwing.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  ++testing_support::thrown;
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}
