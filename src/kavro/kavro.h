// kavro.h - the Kavro frame: layout, CRC, encoding, parsing and answer status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace rk {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kFrameStart = 0x7E;
inline constexpr size_t kFrameMin = 12;         // len 1, no payload
inline constexpr unsigned kFrameLenLimit = 512;  // largest accepted len field

inline constexpr uint8_t kFlagGet = 0;
inline constexpr uint8_t kFlagSet = 1;
inline constexpr uint8_t kFlagEvent = 2;

extern const Sentinel errFrameShort;     // "кадр короче минимального (12 байт)"
extern const Sentinel errFrameStart;     // "первый байт не 0x7E"
extern const Sentinel errFrameLenLimit;  // "поле len больше разумного предела"
extern const Sentinel errFrameLen;       // "поле len не совпадает с фактической длиной"

// What the first payload byte of an answer says.
struct AnswerStatus {
    bool success = false;
    uint8_t code = 0;
    bool error = false;
};

struct Frame {
    uint8_t Ver = 0;  // 0 encodes as version 2
    uint8_t Flag = 0;
    uint32_t ID = 0;
    uint8_t Cmd = 0;
    Bytes Payload;
    uint16_t CRC = 0;  // as it stood in the parsed bytes; never verified by ParseFrame

    bool IsEvent() const { return Flag == kFlagEvent; }
    // The frame with a freshly computed CRC; the CRC field is ignored.
    Bytes Encode() const;
    AnswerStatus Status() const;
};

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
uint16_t Crc16(ByteView data);
// The bitwise form of the same CRC; kept for cross-checking the table one.
uint16_t Crc16Bitwise(ByteView data);

// Decodes exactly one whole frame.
Expected<Frame> ParseFrame(ByteView data);

// Total length (len + 11) of the frame starting at data[0]; 0 with fewer than 9 bytes.
size_t FrameLen(ByteView data);

// First two bytes, big-endian.
uint16_t beUint16(ByteView data);

// "GET", "SET", "EVENT" or "0x%02X".
std::string FlagName(uint8_t flag);

}  // namespace rk
