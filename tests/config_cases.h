// Settings files and port texts with what the reader makes of them, shared by the
// POSIX and Windows tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "project/project.h"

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
