// text.h - small text helpers shared by the layers: ASCII case, host:port, base64, whole files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rk {

// Only A-Z change: protocol words (header values, schemes, configuration keys) are ASCII, and a
// locale-dependent tolower could touch the bytes of a UTF-8 text.
std::string asciiLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// "host:port", "[v6]:port" or ":port", split at the last colon; the brackets are dropped. nullopt when
// there is no colon. A bare IPv6 address ("::1:80") splits too: bracketed tells the caller which it got.
struct HostPort {
    std::string host;
    std::string port;
    bool bracketed = false;
};
std::optional<HostPort> splitHostPort(std::string_view addr);

// Standard alphabet with padding.
std::string base64Encode(std::string_view in);
Expected<std::string> base64Decode(std::string_view in);

// "<op> <path>: <system reason>" for a failed file-system call.
Error fsError(const char* op, const std::string& path, int err);

// The whole file, or the file system's error ("открытие <path>: ..." / "чтение <path>: ...");
// errOut, when given, receives errno.
Expected<std::string> readWholeFile(const std::string& path, int* errOut = nullptr);

}  // namespace rk
