#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <climits>

#include "probes/lower_case.h"

namespace {

// The user's own locale may be "C" or some 8-bit one; the case tables needed here are
// Unicode's whatever it is. Made once and kept for the life of the program.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string lower_case(std::string_view text) {
  const locale_t utf8 = utf8_locale();
  std::string out;
  out.reserve(text.size());
  if (utf8 == static_cast<locale_t>(0)) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  // mbrtowc and wcrtomb follow the calling thread's locale only, set just for this.
  const locale_t previous = uselocale(utf8);
  mbstate_t state{};
  size_t i = 0;
  while (i < text.size()) {
    wchar_t wc = 0;
    const size_t len = mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0) {
      out += text[i++];
      state = mbstate_t{};
      continue;
    }
    char bytes[MB_LEN_MAX];
    mbstate_t out_state{};
    const size_t written =
        wcrtomb(bytes, static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wc), utf8)), &out_state);
    if (written == static_cast<size_t>(-1)) {
      out.append(text.substr(i, len));
    } else {
      out.append(bytes, written);
    }
    i += len;
  }
  uselocale(previous);
  return out;
}
