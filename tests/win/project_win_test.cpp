#include <gtest/gtest.h>
#include <windows.h>

#include <functional>

#include "config_cases.h"
#include "probes/text.h"
#include "probes/tool_run.h"
#include "probes/windows_util.h"
#include "project/project.h"
#include "win_support.h"

namespace {

// A symbolic link as Windows makes one (Developer Mode spares the privilege); why not
// when it cannot. Wine 8 answers success and makes nothing.
std::string make_file_link(const fs::path& link, const fs::path& target) {
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return system_error_text(GetLastError());
  }
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return "no link was made";
  return "";
}

TEST(ProjectWinTest, ReadConfigLines) {
  for (const auto& c : kConfigCases) EXPECT_EQ(parse_config(c.file), c.expected) << c.name;
}

TEST(ProjectWinTest, ReadConfigFromFileOrDefaults) {
  std::vector<ConfigFileCase> cases =
      portable_config_files(system_error_text(ERROR_FILE_TOO_LARGE));
  cases.push_back({"folder",
                   [](const fs::path& at) { fs::create_directory(at); },
                   {},
                   system_error_text(ERROR_ACCESS_DENIED)});
  expect_config_files(cases, "vaskel-ção");
}

TEST(ProjectWinTest, ConfigThroughLinks) {
  TempDir dir;
  const fs::path config = dir.path() / "config.env";
  write_file(dir.path() / "real.env", "FLASK_PORT=7000\r\n");
  const std::string refused = make_file_link(config, dir.path() / "real.env");
  if (!refused.empty()) GTEST_SKIP() << "no symbolic links here: " << refused;
  std::string error;
  EXPECT_EQ(read_config(config, error), (Settings{{"FLASK_PORT", "7000"}}));
  EXPECT_EQ(error, "");
  fs::remove(dir.path() / "real.env");
  EXPECT_EQ(read_config(config, error), std::nullopt);
  EXPECT_EQ(error, system_error_text(ERROR_FILE_NOT_FOUND));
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

// What a venv keeps after the Python it was made from has been uninstalled.
TEST(ProjectWinTest, DanglingInterpreterLinkIsPassedOver) {
  TempDir dir;
  const fs::path scripts = dir.path() / "venv" / "Scripts";
  fs::create_directories(scripts);
  const fs::path gone = dir.path() / "Python39" / "pythonw.exe";
  const std::string refused = make_file_link(scripts / "pythonw.exe", gone);
  if (!refused.empty()) GTEST_SKIP() << "no symbolic links here: " << refused;
  EXPECT_EQ(get_python_executable(dir.path()), "python");
  write_file(scripts / "python.exe", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(scripts / "python.exe"));
  write_file(gone, "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(scripts / "pythonw.exe"));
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

// NTFS takes any 16-bit units as a name, UTF-16 or not; the text shown and matched
// holds U+FFFD for a unit that is no character, and nothing throws.
TEST(ProjectWinTest, PathTextOfANameWithAnUnpairedSurrogate) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"C:\\proj\xD800x", "C:\\proj\xEF\xBF\xBDx"},
      {L"C:\\proj\xDC00", "C:\\proj\xEF\xBF\xBD"},
      {L"C:\\a\xD83D\xDE00/b", "C:\\a\xF0\x9F\x98\x80\\b"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(path_text(fs::path(name)), text) << text;
  }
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
