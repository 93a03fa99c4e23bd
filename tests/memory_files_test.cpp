// The in-memory filesystem through the Tcl commands that reach it, in a real Tcl.
#include "tk_runtime/memory_files.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tk_runtime/tk_runtime.h"

namespace {

constexpr std::string_view kRoot = "/vaskel-memory-files";
constexpr int64_t kBuilt = 1700000000;  // the time every file reports

// An archive in the layout the packer writes.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "VASKELFS";
  const auto u32 = [&](size_t n) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(n >> (8 * i) & 0xff);
  };
  u32(files.size());
  for (const auto& [path, bytes] : files) {
    u32(path.size());
    u32(bytes.size());
    out += path;
  }
  for (const auto& file : files) out += file.second;
  return out;
}

const std::string& tree() {
  static const std::string bytes = archive_of({
      {"lib/tcl8.6/init.tcl", "set loaded [info script]\nreturn ok\n"},
      {"lib/tcl8.6/encoding/cp1252.enc", std::string("binary\0\x80\xff", 9)},
      {"lib/tk8.6/tk.tcl", "# tk\n"},
      {"lib/tk8.6/ttk/ttk.tcl", "# ttk\n"},
      // Names in their own case, as Tcl's time zones are.
      {"lib/tcl8.6/tzdata/America/Sao_Paulo", "# zone\n"},
      {"lib/tcl8.6/tzdata/UTC", "# zone\n"},
  });
  return bytes;
}

class MemoryFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Tcl_FindExecutable(nullptr);
    ASSERT_TRUE(mount_memory_files(tree(), kRoot, kBuilt));
  }
  void SetUp() override { interp_ = Tcl_CreateInterp(); }
  void TearDown() override { Tcl_DeleteInterp(interp_); }

  // The result of a command given word by word, or "error: <message>".
  std::string run(const std::vector<std::string>& words) {
    Tcl_Obj* command = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(command);
    for (const auto& word : words) {
      Tcl_ListObjAppendElement(nullptr, command,
                               Tcl_NewStringObj(word.data(), static_cast<int>(word.size())));
    }
    const int rc = Tcl_EvalObjEx(interp_, command, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(command);
    return (rc == TCL_OK ? "" : "error: ") + tcl_result(interp_);
  }
  static std::string at(std::string_view below) { return std::string(kRoot) + std::string(below); }

  Tcl_Interp* interp_ = nullptr;
};

// Before anything is mounted: broken archives are refused whole. (Each test runs in a
// process of its own under ctest; run alone, this one comes first.)
TEST(MemoryFilesMalformedTest, RefusesBrokenArchives) {
  Tcl_FindExecutable(nullptr);
  const std::string good = archive_of({{"a/b.tcl", "x"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"wrong magic", "VASKELFZ" + good.substr(8)},
      {"cut in the index", good.substr(0, 14)},
      {"cut in the data", good.substr(0, good.size() - 1)},
      {"a file over a folder", archive_of({{"a/b", "x"}, {"a", "y"}})},
      {"a folder over a file", archive_of({{"a", "y"}, {"a/b", "x"}})},
      {"a folder over an empty file", archive_of({{"a", ""}, {"a/b", "x"}})},
      {"the same path twice", archive_of({{"a/b", "x"}, {"a/b", "y"}})},
      {"an empty step", archive_of({{"a//b", "x"}})},
      {"the same path in another case", archive_of({{"a/b", "x"}, {"A/B", "y"}})},
      {"absolute path", archive_of({{"/a", "x"}})},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(mount_memory_files(bytes, "/vaskel-broken", kBuilt)) << name;
  }
}

TEST_F(MemoryFilesTest, FilesAndFoldersAreSeenAsOnDisk) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"file", "isfile", at("/lib/tcl8.6/init.tcl")}, "1"},
      {{"file", "isdirectory", at("/lib/tcl8.6")}, "1"},
      {{"file", "isdirectory", at("")}, "1"},
      {{"file", "exists", at("/lib/tcl8.6/missing.tcl")}, "0"},
      {{"file", "exists", at("/lib/tcl8.6/init.tcl/x")}, "0"},
      {{"file", "exists", at("/lib/tcl8.6/../tk8.6/./tk.tcl")}, "1"},
      {{"file", "size", at("/lib/tcl8.6/encoding/cp1252.enc")}, "9"},
      {{"file", "readable", at("/lib/tk8.6/tk.tcl")}, "1"},
      {{"file", "writable", at("/lib/tk8.6/tk.tcl")}, "0"},
      // Only the mount's own folder, not a name that merely starts like it.
      {{"file", "exists", at("lib/tcl8.6/init.tcl")}, "0"},
      // As a Windows folder answers: names in any case, an empty step as one separator,
      // and a time for every file and folder.
      {{"file", "isfile", at("/LIB/Tcl8.6/Init.TCL")}, "1"},
      {{"file", "isdirectory", at("/Lib/TK8.6/TTK")}, "1"},
      {{"file", "isfile", at("/lib/tcl8.6/TZDATA/america/sao_paulo")}, "1"},
      {{"file", "isfile", "/VASKEL-Memory-Files/lib/tcl8.6/init.tcl"}, "1"},
      {{"file", "size", at("/lib//tcl8.6///encoding/cp1252.enc")}, "9"},
      {{"file", "isfile", at("//lib/tk8.6//tk.tcl")}, "1"},
      {{"file", "mtime", at("/lib/tcl8.6/init.tcl")}, std::to_string(kBuilt)},
      {{"file", "mtime", at("/lib/tk8.6")}, std::to_string(kBuilt)},
      {{"file", "atime", at("/lib/tk8.6/tk.tcl")}, std::to_string(kBuilt)},
      {{"apply", "{f} {file stat $f s; list $s(type) $s(size) $s(mtime)}",
        at("/lib/tk8.6/ttk/ttk.tcl")},
       "file 6 " + std::to_string(kBuilt)},
  };
  for (const auto& [words, expected] : cases) {
    EXPECT_EQ(run(words), expected) << words[1] << " " << words[2];
  }
}

TEST_F(MemoryFilesTest, ScriptsAreSourcedAndFilesReadByteForByte) {
  EXPECT_EQ(run({"source", at("/lib/tcl8.6/init.tcl")}), "ok");
  EXPECT_EQ(run({"set", "loaded"}), at("/lib/tcl8.6/init.tcl"));
  EXPECT_EQ(run({"source", at("/LIB//TCL8.6/INIT.tcl")}), "ok");
  const std::string channel = run({"open", at("/lib/tcl8.6/encoding/cp1252.enc"), "rb"});
  ASSERT_EQ(channel.substr(0, 6), "memory");
  const std::string hex_of_read = "{channel args} {binary encode hex [read $channel {*}$args]}";
  EXPECT_EQ(run({"apply", hex_of_read, channel}), "62696e6172790080ff");
  EXPECT_EQ(run({"seek", channel, "6"}), "");
  EXPECT_EQ(run({"apply", hex_of_read, channel, "2"}), "0080");
  EXPECT_EQ(run({"tell", channel}), "8");
  EXPECT_EQ(run({"eof", channel}), "0");
  EXPECT_EQ(run({"seek", channel, "-1", "end"}), "");
  EXPECT_EQ(run({"apply", hex_of_read, channel}), "ff");
  EXPECT_EQ(run({"eof", channel}), "1");
  EXPECT_EQ(run({"seek", channel, "-1", "start"}).substr(0, 7), "error: ");
  EXPECT_EQ(run({"close", channel}), "");
}

TEST_F(MemoryFilesTest, GlobListsFolders) {
  EXPECT_EQ(run({"apply", "{folder} {lsort [glob -directory $folder *]}", at("/lib")}),
            at("/lib/tcl8.6") + " " + at("/lib/tk8.6"));
  EXPECT_EQ(run({"glob", "-directory", at("/lib/tk8.6"), "-types", "f", "*"}),
            at("/lib/tk8.6/tk.tcl"));
  EXPECT_EQ(run({"glob", "-directory", at("/lib/tk8.6"), "-types", "d", "*"}),
            at("/lib/tk8.6/ttk"));
  EXPECT_EQ(run({"glob", "-directory", at("/lib"), "*/ttk/*.tcl"}), at("/lib/tk8.6/ttk/ttk.tcl"));
  EXPECT_EQ(run({"glob", "-nocomplain", "-directory", at("/lib"), "*.enc"}), "");
  // A listing keeps the names' own case; a pattern matches them in any case.
  EXPECT_EQ(run({"glob", "-directory", at("/lib/tk8.6"), "-types", "f", "TK.*"}),
            at("/lib/tk8.6/tk.tcl"));
  EXPECT_EQ(run({"glob", "-directory", at("/LIB/TK8.6"), "-types", "d", "*"}),
            at("/LIB/TK8.6/ttk"));
  const std::string zones = at("/lib/tcl8.6/tzdata");
  EXPECT_EQ(run({"glob", "-directory", zones, "-types", "d", "*"}), zones + "/America");
  EXPECT_EQ(run({"glob", "-directory", zones, "-types", "f", "*"}), zones + "/UTC");
  EXPECT_EQ(run({"glob", "-directory", zones, "-types", "f", "*/sao_*"}),
            zones + "/America/Sao_Paulo");
}

TEST_F(MemoryFilesTest, NothingCanBeChanged) {
  const std::string file = at("/lib/tk8.6/tk.tcl");
  for (const char* mode : {"w", "a", "r+", "RDWR CREAT"}) {
    EXPECT_EQ(run({"open", file, mode}).substr(0, 7), "error: ") << mode;
  }
  EXPECT_EQ(run({"open", at("/lib/new.tcl"), "w"}).substr(0, 7), "error: ");
  EXPECT_EQ(run({"file", "mkdir", at("/lib/new")}).substr(0, 7), "error: ");
  EXPECT_EQ(run({"file", "delete", file}).substr(0, 7), "error: ");
  EXPECT_EQ(run({"file", "delete", "-force", at("/lib/tk8.6")}).substr(0, 7), "error: ");
  EXPECT_EQ(run({"file", "rename", file, at("/lib/tk8.6/renamed.tcl")}).substr(0, 7), "error: ");
  EXPECT_EQ(run({"file", "exists", file}), "1");
  EXPECT_EQ(run({"file", "exists", at("/lib/tk8.6/ttk/ttk.tcl")}), "1");
  EXPECT_EQ(run({"file", "exists", at("/lib/new")}), "0");
}

TEST_F(MemoryFilesTest, PathsOutsideTheMountAreTheDisks) {
  TempDir tmp;
  const std::string real = (tmp.path() / "real.txt").string();
  std::ofstream(real) << "on disk";
  EXPECT_EQ(run({"file", "exists", real}), "1");
  EXPECT_EQ(run({"file", "size", real}), "7");
  EXPECT_EQ(run({"glob", "-directory", tmp.path().string(), "*"}), real);
}

}  // namespace
