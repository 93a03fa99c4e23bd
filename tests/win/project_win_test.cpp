#include <gtest/gtest.h>

#include "config_cases.h"
#include "probes/text.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "win_support.h"

namespace {

TEST(ProjectWinTest, ReadConfigLines) {
  for (const auto& c : kConfigCases) EXPECT_EQ(parse_config(c.file), c.expected) << c.name;
}

TEST(ProjectWinTest, ReadConfigFromFileOrDefaults) {
  TempDir dir("vaskel-ção");
  EXPECT_EQ(read_config(dir.path() / "config.env"), (Settings{{"FLASK_PORT", "5000"}}));
  write_file(dir.path() / "config.env", "FLASK_PORT=0808\r\nOTHER=x");
  EXPECT_EQ(read_config(dir.path() / "config.env"),
            (Settings{{"FLASK_PORT", "0808"}, {"OTHER", "x"}}));
}

TEST(ProjectWinTest, ParsePort) {
  for (const auto& [text, port] : kPortCases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(ProjectWinTest, InterpreterChoiceIsAskedAnewEachTime) {
  TempDir dir;
  const fs::path scripts = dir.path() / "venv" / "Scripts";
  EXPECT_EQ(get_python_executable(dir.path()), "python");
  write_file(scripts / "python.exe", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(scripts / "python.exe"));
  write_file(scripts / "pythonw.exe", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(scripts / "pythonw.exe"));
  EXPECT_EQ(path_text(scripts / "pythonw.exe").find('/'), std::string::npos);
}

// What the helper printed, without its line end (CR LF: its output is in text mode).
std::string project_dir_seen_from(const fs::path& exe) {
  const auto out = run_hidden_tool(path_text(exe), {});
  return out ? trim(*out) : "(did not run)";
}

TEST(ProjectWinTest, FindProjectDirFromTheRealExecutable) {
  TempDir tmp;
  const fs::path project = tmp.path() / u8"projeto ção [x] {y} $z";
  const fs::path sub = project / "sub";
  fs::create_directories(sub);
  const fs::path exe = sub / "vaskel.exe";
  fs::copy_file(helper_program("print_project_dir.exe"), exe);

  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub));
  write_file(project / "run_prod.py", "");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(project));
  fs::create_directory(sub / "run_prod.py");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub));
}

// Started through links, the real executable's place counts: a link to the folder
// and a link to the executable itself, each beside a decoy run_prod.py.
TEST(ProjectWinTest, FindProjectDirFollowsLinks) {
  TempDir tmp;
  const fs::path project = tmp.path() / "project";
  const fs::path sub = project / "launcher";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(sub);
  fs::create_directories(elsewhere / "folder-link-parent");
  fs::copy_file(helper_program("print_project_dir.exe"), sub / "vaskel.exe");
  write_file(project / "run_prod.py", "");
  write_file(elsewhere / "run_prod.py", "");
  write_file(elsewhere / "folder-link-parent" / "run_prod.py", "");

  const fs::path folder_link = elsewhere / "folder-link-parent" / "launcher";
  const fs::path file_link = elsewhere / "vaskel.exe";
  ASSERT_TRUE(make_symbolic_link(sub, folder_link));
  ASSERT_TRUE(make_symbolic_link(sub / "vaskel.exe", file_link));
  EXPECT_EQ(project_dir_seen_from(folder_link / "vaskel.exe"), path_text(project));
  EXPECT_EQ(project_dir_seen_from(file_link), path_text(project));
}

TEST(ProjectWinTest, FinalPathsAreShownWithoutTheirPrefix) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {LR"(\\?\C:\proj\vaskel.exe)", LR"(C:\proj\vaskel.exe)"},
      {LR"(\\?\UNC\server\share\proj)", LR"(\\server\share\proj)"},
      {LR"(C:\proj)", LR"(C:\proj)"},
      {LR"(\\server\share)", LR"(\\server\share)"},
  };
  for (const auto& [final_path, shown] : cases) {
    EXPECT_EQ(without_extended_prefix(final_path), shown) << to_utf8(final_path);
  }
}

}  // namespace
