// hexline.h - the operator's hexadecimal text form of frames.
#pragma once

#include <string>
#include <string_view>

#include "kavro/kavro.h"

namespace rk {

// Hex text (blanks, tabs, commas, hyphens, colons, underscores and 0x prefixes allowed) to bytes.
Expected<Bytes> ParseHexLine(std::string_view text);

// Upper-case two-digit hex, single blanks between bytes.
std::string FormatHex(ByteView data);

// The value of one hex digit (0-9, a-f, A-F), or -1.
int hexValue(unsigned char c);

// True for a non-empty text of 0-9, a-f, A-F only.
bool isHex(std::string_view s);

// The text without leading and trailing white space (ASCII and the Unicode space characters).
std::string_view trimSpace(std::string_view s);

// Comments of the legacy command file: "#", ";" or "//" at the start of a line or right after a blank or tab.
// Where the comment starts, or npos when the line has none.
size_t commentPos(std::string_view line);
// The line without its comment, trimmed.
std::string StripComment(std::string_view line);
// The comment's text without its leading "#", ";" and "/" characters, trimmed; empty when there is none.
std::string commentOf(std::string_view line);

}  // namespace rk
