// kavro.cpp - Kavro frame codec and CRC.
#include "kavro/kavro.h"

#include <array>

namespace rk {

// Reasons ParseFrame fails with, in the order it checks them; each detailed message below starts
// with the sentinel's own text.
const Sentinel errFrameShort{"кадр короче минимального (12 байт)"};
const Sentinel errFrameStart{"первый байт не 0x7E"};
const Sentinel errFrameLenLimit{"поле len больше разумного предела"};
const Sentinel errFrameLen{"поле len не совпадает с фактической длиной"};

namespace {

// Entry i is the CRC register after byte i, placed in the high half, has gone through the eight
// shift-and-XOR steps of polynomial 0x1021, so Crc16 handles a whole byte with one lookup.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
        t[i] = r;
    }
    return t;
}

constexpr auto kCrcTable = makeCrcTable();

}  // namespace

uint16_t Crc16(ByteView data) {
    uint16_t crc = 0xFFFF;
    // The index is the register's high byte XORed with the data byte; shifting left by eight and
    // XORing the entry gives the same value as eight bitwise steps.
    for (uint8_t b : data) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

uint16_t Crc16Bitwise(ByteView data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Reads data[0] and data[1] without a size check, so callers pass at least two bytes.
uint16_t beUint16(ByteView data) { return static_cast<uint16_t>((data[0] << 8) | data[1]); }

size_t FrameLen(ByteView data) {
    if (data.size() < 9) return 0;
    // len counts Cmd plus payload; the other 11 bytes are start, Ver, Flag, four ID bytes, two len
    // bytes and two CRC bytes, so len 5 gives 16.
    return static_cast<size_t>(beUint16(data.subspan(7, 2))) + 11;
}

Expected<Frame> ParseFrame(ByteView data) {
    if (data.size() < kFrameMin) return fail(errFrameShort);
    if (data[0] != kFrameStart)
        return fail(Error(errFrameStart).withText(strf("%s (получен 0x%02X)", errFrameStart.text.data(), data[0])));
    unsigned len = beUint16(data.subspan(7, 2));
    // len 0 would leave no Cmd byte; the limit is checked before the total, so an oversized len is
    // reported as such and not as a length mismatch.
    if (len == 0 || len > kFrameLenLimit)
        return fail(Error(errFrameLenLimit).withText(strf("%s: len=%u", errFrameLenLimit.text.data(), len)));
    if (data.size() != len + 11)
        return fail(Error(errFrameLen).withText(strf("%s: len=%u, ожидалось всего %u байт, получено %zu",
                                                     errFrameLen.text.data(), len, len + 11, data.size())));
    Frame f;
    f.Ver = data[1];
    f.Flag = data[2];
    f.ID = (uint32_t{data[3]} << 24) | (uint32_t{data[4]} << 16) | (uint32_t{data[5]} << 8) | data[6];
    f.Cmd = data[9];
    f.Payload.assign(data.begin() + 10, data.begin() + 10 + (len - 1));
    f.CRC = beUint16(data.subspan(data.size() - 2));
    return f;
}

Bytes Frame::Encode() const {
    const size_t n = Payload.size();
    Bytes out(n + 12);
    out[0] = kFrameStart;
    out[1] = Ver == 0 ? 2 : Ver;
    out[2] = Flag;
    out[3] = static_cast<uint8_t>(ID >> 24);
    out[4] = static_cast<uint8_t>(ID >> 16);
    out[5] = static_cast<uint8_t>(ID >> 8);
    out[6] = static_cast<uint8_t>(ID);
    out[7] = static_cast<uint8_t>((n + 1) >> 8);
    out[8] = static_cast<uint8_t>(n + 1);
    out[9] = Cmd;
    std::copy(Payload.begin(), Payload.end(), out.begin() + 10);
    // The CRC covers Ver through the last payload byte, n+9 bytes from index 1, leaving out the
    // start byte and the CRC itself; with no payload that is bytes 1-9.
    uint16_t crc = Crc16(ByteView(out).subspan(1, n + 9));
    out[n + 10] = static_cast<uint8_t>(crc >> 8);
    out[n + 11] = static_cast<uint8_t>(crc);
    return out;
}

AnswerStatus Frame::Status() const {
    // Only the first payload bytes count: 0xFF is success, 0xFE plus a code byte is an error, and
    // anything else, an empty payload or a lone 0xFE included, leaves every field false.
    if (!Payload.empty() && Payload[0] == 0xFF) return {true, 0, false};
    if (Payload.size() >= 2 && Payload[0] == 0xFE) return {false, Payload[1], true};
    return {};
}

std::string FlagName(uint8_t flag) {
    switch (flag) {
        case kFlagGet: return "GET";
        case kFlagSet: return "SET";
        case kFlagEvent: return "EVENT";
        default: return strf("0x%02X", flag);
    }
}

}  // namespace rk
