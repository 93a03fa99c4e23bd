#include <windows.h>

#include "probes/lower_case.h"
#include "probes/windows_util.h"

std::string lower_case(std::string_view text) {
  const std::wstring wide = to_wide(text);
  if (wide.empty()) return std::string(text);
  const int size = static_cast<int>(wide.size());
  // The invariant locale: a Turkish user's "I" must still lower to "i" here, since
  // the file system itself does not know the user's language.
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), size, nullptr, 0,
                              nullptr, nullptr, 0);
  if (n <= 0) return std::string(text);
  std::wstring lower(static_cast<size_t>(n), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), size, lower.data(), n, nullptr,
                nullptr, 0);
  return to_utf8(lower);
}
