// Recognising, listing and ending this project's servers among real processes, as
// Linux shows them under /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "probes/process_table.h"
#include "probes/server_match.h"
#include "project/project.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// An interpreter every user may run (the search path may lead to one below /root).
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// A program started in `cwd` in a session of its own, killed with the object.
class Process {
 public:
  Process(std::vector<std::string> args, const fs::path& cwd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  long pid() const { return pid_; }

  // Once the program named `program` runs (a program that starts another by exec,
  // such as setpriv, shows its own name first).
  bool runs(const std::string& program, std::chrono::milliseconds limit = 5s) const {
    return poll_until(
        [&] {
          const auto args = process_arguments(pid_);
          return !args.empty() && fs::path(args[0]).filename() == program;
        },
        std::chrono::steady_clock::now() + limit);
  }

 private:
  pid_t pid_ = -1;
};

class ProcessQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project / "tarefas");
    fs::create_directories(project / "venv" / "bin");
    fs::create_directories(sibling);
    const std::string sleeper = "import time\ntime.sleep(60)\n";
    for (const fs::path& script :
         {project / "run_prod.py", project / "tarefas" / "main.py", sibling / "run_prod.py"}) {
      write_file(script, sleeper);
    }
    fs::create_symlink(fs::canonical(python_path()), project / "venv" / "bin" / "python3");
    fs::permissions(root.path(),
                    fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  }

  static fs::path python_path() {
    const std::string p = python();
    if (p.starts_with('/')) return p;
    FILE* out = popen("python3 -c 'import sys; print(sys.executable)'", "r");
    char line[4096] = {};
    if (out != nullptr && fgets(line, sizeof line, out) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
    }
    if (out != nullptr) pclose(out);
    return line;
  }

  ProjectFolder folder() const { return project_folder(path_text(project)); }

  TempDir root{"vaskel-query"};
  // Blanks and letters beyond ASCII, which the arguments keep as they are.
  const fs::path project = root.path() / "loja nova ção";
  const fs::path sibling = root.path() / "loja nova ção-old";
};

TEST_F(ProcessQueryTest, ServersOfTheProjectAmongLookAlikes) {
  const std::string script = path_text(project / "run_prod.py");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path cwd;
    const char* program;
    bool is_server;
  };
  const Case cases[] = {
      {"the venv's interpreter, the script relative to its folder",
       {"venv/bin/python3", "run_prod.py"},
       project,
       "python3",
       true},
      {"a subfolder's main.py by its full path, from elsewhere",
       {python(), "-u", path_text(project / "tarefas" / "main.py")},
       "/",
       "python3",
       true},
      {"an editor-like program with the script open", {"tail", "-f", script}, "/", "tail", false},
      {"Python running code given with -c, the script an argument",
       {python(), "-c", "import time; time.sleep(60)", script},
       project,
       "python3",
       false},
      {"the sibling project's server",
       {python(), path_text(sibling / "run_prod.py")},
       sibling,
       "python3",
       false},
      {"the server, relative, run from the sibling's folder",
       {python(), "run_prod.py"},
       sibling,
       "python3",
       false},
  };
  std::vector<std::unique_ptr<Process>> processes;
  std::vector<long> expected;
  for (const auto& c : cases) {
    processes.push_back(std::make_unique<Process>(c.args, c.cwd));
    ASSERT_TRUE(processes.back()->runs(fs::path(c.program).filename())) << c.what;
    if (c.is_server) expected.push_back(processes.back()->pid());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_project_server_process(processes[i]->pid(), folder()), cases[i].is_server)
        << cases[i].what;
  }

  // Another user's server of this very project is none of this launcher's business.
  std::unique_ptr<Process> other_user;
  if (geteuid() == 0) {
    other_user = std::make_unique<Process>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 python(), script},
        "/");
    ASSERT_TRUE(other_user->runs("python3")) << "nobody cannot run " << python();
    EXPECT_FALSE(is_project_server_process(other_user->pid(), folder())) << "another user's";
  } else {
    std::cout << "not root: no server of another user to pass over\n";
  }

  std::vector<long> listed;
  for (const long pid : get_project_server_pids(folder())) {
    for (const auto& p : processes) {
      if (p->pid() == pid) listed.push_back(pid);
    }
    if (other_user) {
      EXPECT_NE(pid, other_user->pid());
    }
    EXPECT_NE(pid, getpid());
  }
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// Where the script really is, as the process itself opens it, whatever way its path is
// written: the folders compared whole and in their letter case.
TEST_F(ProcessQueryTest, WhereTheScriptReallyIs) {
  const fs::path capitals = root.path() / "LOJA NOVA ÇÃO";
  const fs::path link = root.path() / "atalho";
  const fs::path outside = root.path() / "fora";
  const fs::path gone = project / "velho";
  fs::create_directories(project / "launcher");
  for (const fs::path& script : {capitals / "run_prod.py", outside / "run_prod.py",
                                 gone / "main.py", project / "RUN_PROD.PY"}) {
    fs::create_directories(script.parent_path());
    write_file(script, "import time\ntime.sleep(60)\n");
  }
  fs::create_directory_symlink(project, link);
  fs::create_directory_symlink(outside, project / "fora");
  const std::string top = path_text(root.path());
  struct Case {
    const char* what;
    std::string script;
    fs::path cwd;
    bool is_server;
  };
  const Case cases[] = {
      {"from the launcher's subfolder, up with ..", "../run_prod.py", project / "launcher", true},
      {"out of the folder with .. and back in", top + "/loja nova ção/../loja nova ção/run_prod.py",
       "/", true},
      {". in the path", "./tarefas/./main.py", project, true},
      {"doubled slashes", top + "//loja nova ção//tarefas//main.py", "/", true},
      {"through a link to the folder", path_text(link / "run_prod.py"), "/", true},
      {"relative, in the folder reached through the link", "tarefas/main.py", link, true},
      {"the folder in capitals (another folder)", path_text(capitals / "run_prod.py"), "/", false},
      {"relative, in the folder in capitals", "run_prod.py", capitals, false},
      {"the script's name in capitals (another file)", "RUN_PROD.PY", project, false},
      {"into the folder, out with ..",
       path_text(project / "tarefas/../../loja nova ção-old/run_prod.py"), "/", false},
      {"relative, out to the sibling with ..", "../loja nova ção-old/run_prod.py", project, false},
      {"the sibling whose name starts with the project's", path_text(sibling / "run_prod.py"), "/",
       false},
      {"through a link in the folder that leads out", "fora/run_prod.py", project, false},
      {"its folder removed since", path_text(gone / "main.py"), "/", false},
  };
  std::vector<std::unique_ptr<Process>> processes;
  for (const auto& c : cases) {
    processes.push_back(
        std::make_unique<Process>(std::vector<std::string>{python(), c.script}, c.cwd));
    ASSERT_TRUE(processes.back()->runs("python3")) << c.what;
  }
  fs::remove_all(gone);
  // The launcher's own path may lead through a link too: it is resolved the same way.
  for (const auto& dir : {path_text(project), path_text(link)}) {
    const ProjectFolder resolved = project_folder(dir);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(is_project_server_process(processes[i]->pid(), resolved), cases[i].is_server)
          << cases[i].what << ": " << cases[i].script << " in " << cases[i].cwd << ", for " << dir;
    }
  }
}

// The start time tells a process from a later one under its PID, which may be reused
// before an ending process is signalled.
TEST_F(ProcessQueryTest, StartTimesTellProcessesApart) {
  Process first({"sleep", "60"}, "/");
  ASSERT_TRUE(first.runs("sleep"));
  std::this_thread::sleep_for(50ms);  // a few of the kernel's clock ticks
  Process second({"sleep", "60"}, "/");
  ASSERT_TRUE(second.runs("sleep"));
  const auto earlier = read_process(first.pid());
  const auto later = read_process(second.pid());
  ASSERT_TRUE(earlier && later);
  EXPECT_GT(earlier->start_time, 0u);
  EXPECT_GT(later->start_time, earlier->start_time);
  EXPECT_TRUE(still_runs(*earlier));
  ProcessEntry reused = *earlier;
  reused.start_time = later->start_time;
  EXPECT_FALSE(still_runs(reused));
}

// A program that writes a title over its arguments, as some servers do, may leave
// its command line without the closing NUL; the last argument is still there. Past
// its arguments' end the kernel shows such a title up to one page.
TEST_F(ProcessQueryTest, ArgumentsWithoutTheClosingNul) {
  const std::string code =
      "import time\n"
      "stat = open('/proc/self/stat').read().rsplit(')', 1)[1].split()\n"
      "start, end = int(stat[45]), int(stat[46])  # arg_start, arg_end\n"
      "with open('/proc/self/mem', 'r+b') as mem:\n"
      "    mem.seek(start)\n"
      "    mem.write(b'x' * (end - start))\n"
      "time.sleep(60)\n";
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Process titled({python(), "-c", code, std::string(page, 'a')}, "/");
  const auto one_title = [&] {
    const auto args = process_arguments(titled.pid());
    return args.size() == 1 && args[0].size() == page &&
           args[0].find_first_not_of('x') == std::string::npos;
  };
  EXPECT_TRUE(poll_until(one_title, std::chrono::steady_clock::now() + 5s));
  const std::string cmdline = read_file("/proc/" + std::to_string(titled.pid()) + "/cmdline");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_NE(cmdline.back(), '\0');
}

// A server whose worker left its session, and whose other worker ignores the request
// to end: all go, the last one killed once the grace is over.
TEST_F(ProcessQueryTest, TerminateEndsTheTreeWithinTheGrace) {
  // Each says who it is once it is ready, the stubborn one once it ignores the request.
  const fs::path tree = project / "tree.py";
  write_file(tree,
             "import os, signal, subprocess, sys, time\n"
             "role = sys.argv[1] if len(sys.argv) > 1 else 'parent'\n"
             "if role == 'stubborn':\n"
             "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
             "if role == 'parent':\n"
             "    subprocess.Popen([sys.executable, __file__, 'away'], start_new_session=True)\n"
             "    subprocess.Popen([sys.executable, __file__, 'stubborn'])\n"
             "print(role, os.getpid(), flush=True)\n"
             "time.sleep(60)\n");
  FILE* out = popen(("exec " + python() + " '" + tree.string() + "'").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::map<std::string, long> pids;
  char role[16] = {};
  long pid = 0;
  while (pids.size() < 3 && std::fscanf(out, "%15s %ld", role, &pid) == 2) pids[role] = pid;
  ASSERT_EQ(pids.size(), 3u);
  const long parent = pids["parent"];
  std::vector<ProcessEntry> all;
  for (const auto& [name, id] : pids) {
    const auto entry = read_process(id);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->parent, name == "parent" ? getpid() : parent) << name;
    all.push_back(*entry);
  }
  const auto start = std::chrono::steady_clock::now();
  terminate_process_tree(parent, 1000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& entry : all) EXPECT_FALSE(still_runs(entry)) << entry.pid;
  EXPECT_GE(took, 1000ms);  // the stubborn one had its grace
  EXPECT_LT(took, 2500ms);
  pclose(out);

  // A process that has ended: nothing happens, at once.
  const auto again = std::chrono::steady_clock::now();
  terminate_process_tree(parent, 1000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

}  // namespace
