#include <gtest/gtest.h>

#include "probes/text.h"
#include "probes/tool_run.h"
#include "project/project.h"
#include "win_support.h"

namespace {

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

}  // namespace
