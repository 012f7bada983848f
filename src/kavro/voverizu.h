// voverizu.h - command-name table and the controllers' answer error codes.
#pragma once

#include <cstdint>
#include <string>

namespace rk {

// "0x%02X — description" for a known command code, "0x%02X" otherwise.
std::string CmdName(uint8_t code);

// Operator text for an error code in an answer to the given command.
std::string ErrNumText(uint8_t cmd, uint8_t code);

}  // namespace rk
