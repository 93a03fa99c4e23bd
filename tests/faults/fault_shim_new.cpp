// The fault shim's C++ allocation: operator new fails with std::bad_alloc where the
// rule names "new" (fault_shim.c), and is the next library's operator new (the C++
// runtime's, or a sanitizer's) otherwise.
#include <dlfcn.h>

#include <cstddef>
#include <new>

extern "C" int fault_should_fail(const char* call, const char* path);

void* operator new(std::size_t size) {
  if (fault_should_fail("new", nullptr)) throw std::bad_alloc();
  using New = void* (*)(std::size_t);
  static const auto next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  return next(size);
}
