#include <gtest/gtest.h>

#include "probes/text.h"
#include "probes/tool_run.h"
#include "project/project.h"
#include "win_support.h"

namespace {

// A path as Tcl writes it: UTF-8 with forward slashes.
std::string tcl_text(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The bundle's layout: the program, the DLLs and lib\ side by side, here in a folder
// with a non-ASCII name.
TEST(TclSetupWinTest, FlatFolderFindsItsLibraryEncodingAndIcon) {
  TempDir tmp;
  const fs::path bundle = tmp.path() / u8"pasta ção";
  const fs::path source = helper_program("tcltk");
  fs::create_directories(bundle / "lib" / "tcl8.6");
  fs::copy_file(helper_program("tcl_probe.exe"), bundle / "tcl_probe.exe");
  for (const char* dll : {"tcl86.dll", "tk86.dll", "zlib1.dll"}) {
    fs::copy_file(source / dll, bundle / dll);
  }
  // Time zones and message catalogues are not needed for starting up.
  fs::copy(source / "lib" / "tk8.6", bundle / "lib" / "tk8.6", fs::copy_options::recursive);
  for (const auto& entry : fs::directory_iterator(source / "lib" / "tcl8.6")) {
    const auto name = entry.path().filename();
    if (name == "tzdata" || name == "msgs") continue;
    fs::copy(entry.path(), bundle / "lib" / "tcl8.6" / name, fs::copy_options::recursive);
  }

  const auto out = run_hidden_tool(path_text(bundle / "tcl_probe.exe"), {});
  ASSERT_TRUE(out);
  Settings seen = parse_config(*out);
  EXPECT_EQ(seen["encoding"], seen["ansi"]) << *out;
  EXPECT_EQ(seen["library"], tcl_text(bundle / "lib" / "tcl8.6")) << *out;
  EXPECT_EQ(seen["tk_library"], tcl_text(bundle / "lib" / "tk8.6")) << *out;
  // The window icon's photos, made from the PNG images of the program's icon.
  for (const char* photo :
       {"::vaskel_icon16", "::vaskel_icon32", "::vaskel_icon48", "::vaskel_icon256"}) {
    EXPECT_NE(seen["images"].find(photo), std::string::npos) << *out;
  }
  EXPECT_EQ(seen["TCL_LIBRARY"], "unset");
  EXPECT_EQ(seen["TK_LIBRARY"], "unset");
}

}  // namespace
