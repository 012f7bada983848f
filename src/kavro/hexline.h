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

}  // namespace rk
