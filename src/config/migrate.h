// migrate.h - one-time import of the legacy plain-text command file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace rk {

// The legacy file beside the configuration path: "<name without extension>.txt", then "voverizu.txt".
std::optional<std::string> findLegacyFile(const std::string& configPath);

// Reads a legacy command file into a record built on the defaults. Only reading can fail;
// lines that cannot be used are skipped.
Expected<Config> ImportLegacy(const std::string& path);

// Whether the first word of a legacy line is a controller address (192.168.0.10, 10.1:502, plc1:1824).
bool looksLikeAddr(std::string_view word);

}  // namespace rk
