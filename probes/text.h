// Small text helpers shared by the settings reader and the tool-output parsers.
// All text is UTF-8 in std::string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits at LF, CR LF and CR. A final line end does not start an empty line.
std::vector<std::string> split_lines(std::string_view text);

// Splits at runs of blanks, tabs and other ASCII white space.
std::vector<std::string> split_fields(std::string_view line);

std::string trim(std::string_view text);

// Trims the characters Unicode calls White_Space, and the byte order mark U+FEFF that
// a joined file leaves inside the text; the text is valid UTF-8.
std::string trim_unicode_space(std::string_view text);

// ASCII and Latin letters folded the way a Windows path compares in practice.
std::string to_lower(std::string_view text);
std::string to_upper_ascii(std::string_view text);

bool is_decimal_digits(std::string_view text);

bool ends_with(std::string_view text, std::string_view suffix);

// The first `count` characters of UTF-8 `text`, and "..." when that cut something.
std::string shortened(std::string_view text, size_t count);

// Drops byte sequences that are not valid UTF-8.
std::string drop_invalid_utf8(std::string_view bytes);

// UTF-16 bytes (without their byte order mark) as UTF-8; unpaired surrogates and an
// odd last byte are dropped.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);

// Drops a leading UTF-8 byte order mark.
std::string_view without_utf8_bom(std::string_view text);
