// vaskel.exe's load configuration: what Windows reads from the program's header before
// it loads anything the program imports. Its one setting, DependentLoadFlags, makes
// Windows (10 1607 and later) take those imports, and the libraries they import in
// turn, from System32 only, never from the program's folder (see
// launcher/library_search_win.cpp for the libraries loaded later).
//
// GNU ld neither points the header at this structure nor knows its current layout
// (mingw's IMAGE_LOAD_CONFIG_DIRECTORY64 ends at 0x70 bytes): after the link,
// launcher/win/set_load_config.py points the header's load-configuration entry at the
// symbol below. The layout is the full x64 one, 0x140 bytes; every field but the size
// and the flags is zero (no security cookie or control-flow guard tables for the
// loader to use).
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace {

struct LoadConfiguration {
  uint32_t Size;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t GlobalFlagsClear;
  uint32_t GlobalFlagsSet;
  uint32_t CriticalSectionDefaultTimeout;
  uint64_t DeCommitFreeBlockThreshold;
  uint64_t DeCommitTotalFreeThreshold;
  uint64_t LockPrefixTable;
  uint64_t MaximumAllocationSize;
  uint64_t VirtualMemoryThreshold;
  uint64_t ProcessAffinityMask;
  uint32_t ProcessHeapFlags;
  uint16_t CSDVersion;
  uint16_t DependentLoadFlags;
  // EditList, SecurityCookie and the fields of control-flow guard, code integrity,
  // hot patching, enclaves and the later guards.
  uint8_t later_fields[0x140 - 0x50];
};
static_assert(offsetof(LoadConfiguration, DependentLoadFlags) == 0x4E);
static_assert(sizeof(LoadConfiguration) == 0x140);

constexpr LoadConfiguration load_configuration() {
  LoadConfiguration config{};
  config.Size = sizeof(LoadConfiguration);
  config.DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return config;
}

}  // namespace

// The name Microsoft's linker gives this structure; set_load_config.py looks for it.
extern "C" __attribute__((used)) constinit const LoadConfiguration _load_config_used =
    load_configuration();
