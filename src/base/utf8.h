// utf8.h - UTF-8 helpers for texts that come from outside (payloads, files, peers' messages):
// validity, cuts on character boundaries, and a form that is safe to print as one console line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rk {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Len(std::string_view s, size_t i);

// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);

// The largest n <= maxBytes at which s can be cut without splitting a character
// (a byte of invalid UTF-8 counts as a character of its own).
size_t utf8Cut(std::string_view s, size_t maxBytes);

// s as it may be printed inside one console line: control characters (C0, DEL, C1) and bytes of
// invalid UTF-8 become readable escapes (\n, \r, \t, \x1B, \u009B); everything else stays as it is.
void appendConsoleText(std::string& out, std::string_view s);
std::string consoleText(std::string_view s);

}  // namespace rk
