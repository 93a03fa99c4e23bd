#include "project/project.h"

#include <gtest/gtest.h>

#include "config_cases.h"
#include "probes/tool_run.h"
#include "test_support.h"

namespace {

TEST(ProjectTest, ReadConfigLines) {
  for (const auto& c : kConfigCases) {
    EXPECT_EQ(parse_config(c.file), c.expected) << c.name;
  }
}

TEST(ProjectTest, ReadConfigFromFileOrDefaults) {
  TempDir dir;
  EXPECT_EQ(read_config(dir.path() / "config.env"), (Settings{{"FLASK_PORT", "5000"}}));
  write_file(dir.path() / "config.env", "FLASK_PORT=0808\r\nOTHER=x");
  EXPECT_EQ(read_config(dir.path() / "config.env"),
            (Settings{{"FLASK_PORT", "0808"}, {"OTHER", "x"}}));
}

TEST(ProjectTest, ParsePort) {
  for (const auto& [text, port] : kPortCases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(ProjectTest, InterpreterChoiceIsAskedAnewEachTime) {
  TempDir dir;
  const fs::path bin = dir.path() / "venv" / "bin";
  EXPECT_EQ(get_python_executable(dir.path()), "python3");
  write_file(bin / "python", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(bin / "python"));
  write_file(bin / "python3", "");
  EXPECT_EQ(get_python_executable(dir.path()), path_text(bin / "python3"));
}

// Runs a copy of the discovery helper from `exe` and returns what it printed.
std::string project_dir_seen_from(const fs::path& exe) {
  const auto out = run_hidden_tool(exe.string(), {});
  return out ? *out : "(did not run)";
}

TEST(ProjectTest, FindProjectDirFromTheRealExecutable) {
  TempDir tmp;
  const fs::path project = tmp.path() / "proj ção [x] {y} $z";
  const fs::path sub = project / "launcher";
  fs::create_directories(sub);
  const fs::path exe = sub / "vaskel";
  fs::copy_file(PRINT_PROJECT_DIR, exe);

  // Nothing marks a project: the executable's own folder.
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub) + "\n");
  // run_prod.py only in the parent: the parent.
  write_file(project / "run_prod.py", "");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(project) + "\n");
  // In both: the executable's folder wins. Any kind of entry counts.
  fs::create_directory(sub / "run_prod.py");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub) + "\n");
  fs::remove(sub / "run_prod.py");
  // A link whose target is gone is still an entry of that name.
  fs::create_symlink(tmp.path() / "gone", sub / "run_prod.py");
  EXPECT_EQ(project_dir_seen_from(exe), path_text(sub) + "\n");
  fs::remove(sub / "run_prod.py");

  // Started through a symbolic link elsewhere: the real executable's place counts.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "run_prod.py", "");
  fs::create_symlink(exe, elsewhere / "vaskel");
  EXPECT_EQ(project_dir_seen_from(elsewhere / "vaskel"), path_text(project) + "\n");
}

}  // namespace
