#include "tk_runtime/tcl_setup.h"

#include <gtest/gtest.h>

namespace {

// The Windows user's locale name, and the language Tk's own texts then come in.
TEST(TclSetupTest, MsgcatLocaleOfWindowsLocaleNames) {
  const struct {
    const char* windows;
    const char* msgcat;
  } cases[] = {
      {"pt-BR", "pt_br"},
      {"en-US", "en_us"},
      {"de", "de"},
      {"haw-US", "haw_us"},
      {"de-DE_phoneb", "de_de"},  // with a sort order
      {"sr-Latn-RS", "sr_rs_latin"},
      {"sr-Cyrl-RS", "sr_rs_cyrillic"},
      {"uz-Latn-UZ", "uz_uz_latin"},
      {"sr-Latn", "sr_latin"},
      {"zh-Hans-CN", "zh_cn"},  // a script msgcat has no name for
      {"es-419", "es"},         // a region by number
      {"", ""},
      {"x-custom", ""},
      {"1234", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(msgcat_locale(c.windows), c.msgcat) << c.windows;
}

}  // namespace
