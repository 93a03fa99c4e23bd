#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "probes/text.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "win_support.h"

namespace {

// The time stamp in a program's PE header.
uint32_t link_time(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto u32 = [&](size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
  };
  return u32(u32(0x3c) + 8);  // e_lfanew, then "PE\0\0" and two 16-bit fields
}

// Each text a Tcl list of paths that all lie in the built-in tree.
bool all_built_in(const std::string& list) {
  std::istringstream words(list);
  std::string word;
  int count = 0;
  for (; words >> word; ++count) {
    if (word != "//./vaskel/lib" && !word.starts_with("//./vaskel/lib/")) return false;
  }
  return count > 0;
}

// The program alone in a project's subfolder, the way vaskel.exe is installed, under a
// folder name Tcl handles as text and one it cannot use as a path (beyond the Basic
// Multilingual Plane): the script libraries, the encodings and the icon all come from
// inside the program, while a path on disk is still the disk's (a file in the project
// folder, or beside it where Tcl cannot name that folder).
TEST(TclSetupWinTest, StartsFromInsideTheProgramWhereverItLies) {
  struct Case {
    const char8_t* folder;
    bool tcl_names_it;
  };
  for (const Case& c : {Case{u8"pasta ção", true}, Case{u8"proj \U0001F680 ção", false}}) {
    TempDir tmp;
    const fs::path project = tmp.path() / c.folder;
    fs::create_directories(project / "vaskel");
    fs::copy_file(helper_program("tcl_probe.exe"), project / "vaskel" / "tcl_probe.exe");
    const fs::path marker = c.tcl_names_it ? project / "config.env" : tmp.path() / u8"marcação";
    write_file(marker, "FLASK_PORT=5000\n");

    const auto out =
        run_hidden_tool(path_text(project / "vaskel" / "tcl_probe.exe"), {path_text(marker)});
    ASSERT_TRUE(out);
    Settings seen = parse_config(*out);
    const std::string where = reinterpret_cast<const char*>(c.folder) + ("\n" + *out);
    EXPECT_EQ(seen["encoding"], seen["ansi"]) << where;
    EXPECT_EQ(seen["library"], "//./vaskel/lib/tcl8.6") << where;
    EXPECT_EQ(seen["tk_library"], "//./vaskel/lib/tk8.6") << where;
    EXPECT_EQ(seen["disk_file"], "1") << where;
    // The built-in files report the program's link time, as file mtime of a disk's
    // file reports its own.
    EXPECT_EQ(seen["file_time"], std::to_string(link_time(helper_program("tcl_probe.exe"))))
        << where;
    // The window icon's photos, made from the PNG images of the program's icon.
    for (const char* photo :
         {"::vaskel_icon16", "::vaskel_icon32", "::vaskel_icon48", "::vaskel_icon256"}) {
      EXPECT_NE(seen["images"].find(photo), std::string::npos) << where;
    }
    EXPECT_EQ(seen["TCL_LIBRARY"], "unset");
    EXPECT_EQ(seen["TK_LIBRARY"], "unset");
    // Nothing unpacked beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(project / "vaskel"), fs::directory_iterator()),
              1)
        << where;
  }
}

// Every place on disk Tcl and Tk would look for their scripts, packages, modules and
// encodings, filled with files that leave a marker if they run, and a system code page
// that reads every byte as "X": the probe's interpreter still has only the built-in
// tree in its paths, runs none of them and decodes as Windows does.
TEST(TclSetupWinTest, TakesNoScriptOrEncodingFromDisk) {
  TempDir tmp;
  const fs::path project = tmp.path() / "projeto";
  fs::create_directories(project / "vaskel");
  fs::copy_file(helper_program("tcl_probe.exe"), project / "vaskel" / "tcl_probe.exe");
  const fs::path markers = tmp.path() / "markers";
  fs::create_directories(markers);
  const auto tcl_path = [](const fs::path& path) {  // forward slashes, as Tcl lists take
    std::string text = path_text(path);
    for (char& c : text) c = c == '\\' ? '/' : c;
    return text;
  };
  const auto plant = [&](const fs::path& file, const std::string& marker) {
    fs::create_directories(file.parent_path());
    write_file(file, "close [open {" + tcl_path(markers / marker) + "} w]\n");
  };
  const fs::path above = project / "lib";
  plant(above / "x" / "pkgIndex.tcl", "lib-pkgIndex");
  plant(above / "tcl8" / "8.5" / "msgcat-9.0.tm", "lib-msgcat");
  fs::create_directories(above);
  write_file(above / "tclIndex", "# Tcl autoload index file, version 2.0\nclose [open {" +
                                     tcl_path(markers / "lib-tclIndex") + "} w]\n");
  plant(tmp.path() / "tcl-library" / "init.tcl", "TCL_LIBRARY");
  plant(tmp.path() / "tk-library" / "tk.tcl", "TK_LIBRARY");
  plant(tmp.path() / "packages" / "x" / "pkgIndex.tcl", "TCLLIBPATH");
  plant(tmp.path() / "modules" / "msgcat-9.0.tm", "TCL8_5_TM_PATH");
  const std::string code_page = "cp" + std::to_string(GetACP());
  std::string every_byte_x = "# Encoding file: " + code_page + ", single-byte\nS\n003F 0 1\n00\n";
  for (int row = 0; row < 16; ++row) {
    for (int column = 0; column < 16; ++column) every_byte_x += "0058";
    every_byte_x += "\n";
  }
  for (const fs::path& library : {above / "tcl8.6", tmp.path() / "tcl-library"}) {
    fs::create_directories(library / "encoding");
    write_file(library / "encoding" / (code_page + ".enc"), every_byte_x);
  }
  ScopedEnv tcl_library("TCL_LIBRARY", path_text(tmp.path() / "tcl-library"));
  ScopedEnv tk_library("TK_LIBRARY", path_text(tmp.path() / "tk-library"));
  ScopedEnv tcllibpath("TCLLIBPATH", tcl_path(tmp.path() / "packages"));
  ScopedEnv tm_path("TCL8_5_TM_PATH", path_text(tmp.path() / "modules"));

  const auto out = run_hidden_tool(path_text(project / "vaskel" / "tcl_probe.exe"),
                                   {path_text(project / "config.env")});
  ASSERT_TRUE(out);
  Settings seen = parse_config(*out);
  EXPECT_EQ(seen.count("start"), 0U) << *out;
  EXPECT_EQ(seen["library"], "//./vaskel/lib/tcl8.6") << *out;
  EXPECT_EQ(seen["tk_library"], "//./vaskel/lib/tk8.6") << *out;
  EXPECT_TRUE(all_built_in(seen["auto_path"])) << *out;
  EXPECT_TRUE(all_built_in(seen["tm_path"])) << *out;
  if (GetACP() != CP_UTF8) {
    wchar_t wide[2];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80\xe7", 2, wide, 2), 2);
    EXPECT_EQ(seen["decoded"], to_utf8(std::wstring_view(wide, 2))) << *out;
  }
  std::string ran;
  for (const auto& marker : fs::directory_iterator(markers)) {
    ran += path_text(marker.path().filename()) + " ";
  }
  EXPECT_EQ(ran, "") << *out;
}

}  // namespace
