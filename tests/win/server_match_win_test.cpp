// Which Windows command lines run this project's server: read from the text alone where
// it names the project folder, and through the file system where it names it otherwise.
#include <gtest/gtest.h>
#include <windows.h>

#include "probes/server_match.h"
#include "probes/text.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "server_match_cases.h"
#include "win_support.h"

namespace {

TEST(ServerMatchWinTest, CommandLines) {
  for (const auto& c : kServerMatchCases) {
    // Unresolved: the table's folders exist nowhere, and the text alone must tell.
    const ProjectFolder folder{c.project_dir, ""};
    EXPECT_EQ(is_project_server_command_line(c.command_line, folder), c.passes)
        << c.what << ": " << c.command_line;
  }
}

TEST(ServerMatchWinTest, ScanOutput) {
  const std::string dir = R"(C:\Users\João\Área de Trabalho\loja)";
  const std::string script = "\"" + dir + R"(\run_prod.py")";
  const std::string output =
      "\xEF\xBB\xBF"
      "4|System\r\n"
      "\r\n"
      "no bar here python " +
      script + "\r\n  101 |python " + script +
      " --x|y\r\n"
      "202|python C:\\other\\run_prod.py\r\n"
      "x3|python " +
      script + "\r\n404|\"C:\\Program Files\\Notepad++\\notepad++.exe\" " + script + "\r\n303|\"" +
      dir + "\\venv\\Scripts\\python.exe\" \"" + dir + "\\main.py\"\r\n";
  EXPECT_EQ(parse_project_server_scan(split_lines(without_utf8_bom(output)), {dir, ""}),
            (std::vector<long>{101, 303}));
}

// The same folder by other names: its short (8.3) name, a drive that stands for it, a
// link to it (Wine makes a link where Windows would make a junction). Each way round:
// the other name in the command line, and in the launcher's own path.
TEST(ServerMatchWinTest, OtherNamesOfTheFolderThroughTheFileSystem) {
  TempDir root{"vaskel-names"};
  const fs::path project = root.path() / "Projeto com nome longo";
  const fs::path sibling = root.path() / "Projeto com nome longo-old";
  fs::create_directories(project / "tarefas");
  fs::create_directories(sibling);
  const std::string long_name = path_text(project);

  std::wstring short_form(MAX_PATH, L'\0');
  const DWORD n = GetShortPathNameW(project.c_str(), short_form.data(), MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  short_form.resize(n);
  const std::string short_name = to_utf8(short_form);
  ASSERT_NE(short_name, long_name);

  const fs::path link = root.path() / "atalho";
  ASSERT_TRUE(make_symbolic_link(project, link));
  struct Unlink {
    fs::path link;
    ~Unlink() { remove_symbolic_link(link); }
  } unlink{link};

  struct Case {
    const char* what;
    std::string project_dir;
    std::string script;
    bool passes;
  };
  const Case cases[] = {
      {"the short name in the command line", long_name, short_name + R"(\run_prod.py)", true},
      {"the short name in the launcher's path", short_name, long_name + R"(\run_prod.py)", true},
      {"through the link", long_name, path_text(link) + R"(\tarefas\main.py)", true},
      {"the link as the launcher's path", path_text(link), long_name + R"(\run_prod.py)", true},
      {"through the link, then out with ..", long_name, path_text(link) + R"(\..\run_prod.py)",
       false},
      {"the sibling", long_name, path_text(sibling) + R"(\run_prod.py)", false},
      {"through the link into a folder that does not exist", long_name,
       path_text(link) + R"(\nada\main.py)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_project_server_command_line("python \"" + c.script + "\"",
                                             project_folder(c.project_dir)),
              c.passes)
        << c.what << ": " << c.script << " in " << c.project_dir;
  }

  const SubstDrive drive(project);
  ASSERT_FALSE(drive.drive().empty());
  const std::string on_drive = to_utf8(drive.drive());
  EXPECT_TRUE(is_project_server_command_line("python " + on_drive + R"(\run_prod.py)",
                                             project_folder(long_name)))
      << "on the drive that stands for it";
  EXPECT_TRUE(is_project_server_command_line("python \"" + long_name + R"(\tarefas\main.py")",
                                             project_folder(on_drive + "\\")))
      << "the drive as the launcher's path";
}

}  // namespace
