#include "project/project.h"

#include <gtest/gtest.h>

#include "probes/tool_run.h"
#include "test_support.h"

namespace {

struct ConfigCase {
  const char* name;
  std::string file;
  Settings expected;
};

const ConfigCase kConfigCases[] = {
    {"empty file gives the defaults", "", {{"FLASK_PORT", "5000"}}},
    {"blanks around key, equals and value", "  FLASK_PORT \t=  8080  \n",
     {{"FLASK_PORT", "8080"}}},
    {"second equals belongs to the value", "A=b=c\n", {{"FLASK_PORT", "5000"}, {"A", "b=c"}}},
    {"line starting with equals", "=x\n", {{"FLASK_PORT", "5000"}, {"", "x"}}},
    {"comments and lines without equals", "# FLASK_PORT=1\nFLASK_PORT 2\n  # x=y\n",
     {{"FLASK_PORT", "5000"}}},
    {"later line wins", "FLASK_PORT=1\nFLASK_PORT=2\n", {{"FLASK_PORT", "2"}}},
    {"remark belongs to the value", "FLASK_PORT=5000 # dev\n", {{"FLASK_PORT", "5000 # dev"}}},
    {"empty value", "FLASK_PORT=\n", {{"FLASK_PORT", ""}}},
    {"LF, CRLF and CR", "A=1\r\nB=2\rC=3\nD=4", {{"FLASK_PORT", "5000"}, {"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
    {"invalid UTF-8 dropped", "NAME=Jo\xe3o\xff\xc3\xa3\n", {{"FLASK_PORT", "5000"}, {"NAME", "Joo\xc3\xa3"}}},
    {"keys are case-sensitive", "flask_port=1\n", {{"FLASK_PORT", "5000"}, {"flask_port", "1"}}},
};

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
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"5000", 5000}, {"1", 1},          {"65535", 65535},       {"0005000", 5000},
      {"", {}},       {"0", {}},         {"000", {}},            {"65536", {}},
      {"70000", {}},  {"+5000", {}},     {"-1", {}},             {"50 00", {}},
      {"5000 # comment", {}},            {"0x1388", {}},         {"99999999999999999999", {}},
      {"00000000000000000080", 80},      {"５０００", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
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

  // Started through a symbolic link elsewhere: the real executable's place counts.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "run_prod.py", "");
  fs::create_symlink(exe, elsewhere / "vaskel");
  EXPECT_EQ(project_dir_seen_from(elsewhere / "vaskel"), path_text(project) + "\n");
}

}  // namespace
