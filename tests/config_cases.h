// Settings files and port texts with what the reader makes of them, shared by the
// POSIX and Windows tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/platform.h"
#include "project/project.h"
#include "test_support.h"

// `text` as UTF-16 bytes in the given order, after a byte order mark.
inline std::string utf16_file(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

struct ConfigCase {
  const char* name;
  std::string file;
  Settings expected;
};

inline const ConfigCase kConfigCases[] = {
    {"empty file gives the defaults", "", {{"FLASK_PORT", "5000"}}},
    {"blanks around key, equals and value", "  FLASK_PORT \t=  8080  \n", {{"FLASK_PORT", "8080"}}},
    {"second equals belongs to the value", "A=b=c\n", {{"FLASK_PORT", "5000"}, {"A", "b=c"}}},
    {"line starting with equals", "=x\n", {{"FLASK_PORT", "5000"}, {"", "x"}}},
    {"comments and lines without equals",
     "# FLASK_PORT=1\nFLASK_PORT 2\n  # x=y\n",
     {{"FLASK_PORT", "5000"}}},
    {"later line wins", "FLASK_PORT=1\nFLASK_PORT=2\n", {{"FLASK_PORT", "2"}}},
    {"remark belongs to the value", "FLASK_PORT=5000 # dev\n", {{"FLASK_PORT", "5000 # dev"}}},
    {"empty value", "FLASK_PORT=\n", {{"FLASK_PORT", ""}}},
    {"LF, CRLF and CR",
     "A=1\r\nB=2\rC=3\nD=4",
     {{"FLASK_PORT", "5000"}, {"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
    {"invalid UTF-8 dropped",
     "NAME=Jo\xe3o\xff\xc3\xa3\n",
     {{"FLASK_PORT", "5000"}, {"NAME", "Joo\xc3\xa3"}}},
    {"keys are case-sensitive", "flask_port=1\n", {{"FLASK_PORT", "5000"}, {"flask_port", "1"}}},
    {"UTF-8 byte order mark",
     "\xEF\xBB\xBF"
     "FLASK_PORT=8086\n",
     {{"FLASK_PORT", "8086"}}},
    {"UTF-16 little endian",
     utf16_file(u"FLASK_PORT=8086\r\nNOME=Jo\u00e3o \U0001F600\r\n", false),
     {{"FLASK_PORT", "8086"}, {"NOME", "Jo\xc3\xa3o \xf0\x9f\x98\x80"}}},
    {"UTF-16 big endian", utf16_file(u"FLASK_PORT=8087\n", true), {{"FLASK_PORT", "8087"}}},
    {"UTF-16 ending in a pair of surrogates, no line end",
     utf16_file(u"A=\U0001F600", false),
     {{"FLASK_PORT", "5000"}, {"A", "\xf0\x9f\x98\x80"}}},
    {"UTF-16 big endian ending in a pair of surrogates, no line end",
     utf16_file(u"A=\U0001F600", true),
     {{"FLASK_PORT", "5000"}, {"A", "\xf0\x9f\x98\x80"}}},
    {"UTF-16 unpaired surrogates and an odd last byte dropped",
     utf16_file(u"A=x\xD800y\xDC00z\n", false) + "\x41",
     {{"FLASK_PORT", "5000"}, {"A", "xyz"}}},
    {"trailing no-break space", "FLASK_PORT=8086\xC2\xA0\n", {{"FLASK_PORT", "8086"}}},
    {"Unicode white space around key and value, not inside",
     "\xE3\x80\x80KEY\xE2\x80\x83=\xE2\x80\xAFv\xC2\xA0w\xE2\x80\xA8\xC2\x85\n",
     {{"FLASK_PORT", "5000"}, {"KEY", "v\xC2\xA0w"}}},
    {"a byte order mark inside a joined file",
     "A=1\n\xEF\xBB\xBF"
     "FLASK_PORT=8088\n",
     {{"FLASK_PORT", "8088"}, {"A", "1"}}},
    {"comment indented by an ideographic space", "\xE3\x80\x80# A=1\n", {{"FLASK_PORT", "5000"}}},
    {"zero width space is no white space",
     "FLASK_PORT=8086\xE2\x80\x8B\n",
     {{"FLASK_PORT", "8086\xE2\x80\x8B"}}},
};

inline const std::pair<std::string, std::optional<int>> kPortCases[] = {
    {"5000", 5000},
    {"1", 1},
    {"65535", 65535},
    {"0005000", 5000},
    {"", {}},
    {"0", {}},
    {"000", {}},
    {"65536", {}},
    {"70000", {}},
    {"+5000", {}},
    {"-1", {}},
    {"50 00", {}},
    {"5000 # comment", {}},
    {"0x1388", {}},
    {"99999999999999999999", {}},
    {"00000000000000000080", 80},
    {"５０００", {}},
};

// A settings file made on disk, and what read_config makes of it.
struct ConfigFileCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::optional<Settings> expected;  // empty: refused with `error`
  std::string error;
};

// Files that every system reads alike; each platform's test adds its own kinds of entry.
// `too_large` is the system's own text for a file too large, as the refusal begins.
inline std::vector<ConfigFileCase> portable_config_files(const std::string& too_large) {
  const auto contents = [](std::string bytes) {
    return [bytes](const fs::path& at) { write_file(at, bytes); };
  };
  return {
      {"no file", [](const fs::path&) {}, Settings{{"FLASK_PORT", "5000"}}, ""},
      {"plain", contents("FLASK_PORT=0808\r\nOTHER=x"),
       Settings{{"FLASK_PORT", "0808"}, {"OTHER", "x"}}, ""},
      {"UTF-8 with byte order mark",
       contents("\xEF\xBB\xBF"
                "FLASK_PORT=8086\r\n"),
       Settings{{"FLASK_PORT", "8086"}}, ""},
      {"UTF-16 little endian, as Notepad saves Unicode",
       contents(utf16_file(u"FLASK_PORT=8086\r\nNOME=Jo\u00e3o\r\n", false)),
       Settings{{"FLASK_PORT", "8086"}, {"NOME", "Jo\xc3\xa3o"}}, ""},
      {"UTF-16 big endian", contents(utf16_file(u"FLASK_PORT=8086\r\n", true)),
       Settings{{"FLASK_PORT", "8086"}}, ""},
      {"trailing no-break space", contents("FLASK_PORT=8086\xC2\xA0\r\n"),
       Settings{{"FLASK_PORT", "8086"}}, ""},
      // The bound lies far beyond any settings file; past it nothing is read, not even
      // a file of gigabytes that the disk holds as a hole.
      {"1 MiB, the most read", contents("FLASK_PORT=8086\r\n" + std::string(1048559, '#')),
       Settings{{"FLASK_PORT", "8086"}}, ""},
      {"a byte over 1 MiB", contents("FLASK_PORT=8086\r\n" + std::string(1048560, '#')),
       std::nullopt, too_large + " (1048577 bytes)"},
      {"4 GiB, sparse",
       [](const fs::path& at) {
         write_file(at, "FLASK_PORT=8086\r\n");
         fs::resize_file(at, 4ull << 30);
       },
       std::nullopt, too_large + " (4294967296 bytes)"},
  };
}

// Each case's file as config.env in a fresh folder named after `folder_hint`. A read,
// refused or not, leaves no descriptor (handle) open.
inline void expect_config_files(const std::vector<ConfigFileCase>& cases,
                                const std::string& folder_hint) {
  for (const auto& c : cases) {
    TempDir dir(folder_hint);
    const fs::path config = dir.path() / "config.env";
    c.make(config);
    std::string error = "stale";
    const int descriptors = open_descriptor_count();
    EXPECT_EQ(read_config(config, error), c.expected) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(open_descriptor_count(), descriptors) << c.name;
  }
}
