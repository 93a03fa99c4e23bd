// Lower-casing by Unicode's rules, the way Windows compares file names, so that a
// folder written "C:\Users\JOÃO" or "Дмитрий" in any letter case is the same folder.
#pragma once

#include <string>
#include <string_view>

// `text` is UTF-8.
std::string lower_case(std::string_view text);
