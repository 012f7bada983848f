// frame_fuzz.cpp - ParseFrame/Encode round trip on arbitrary bytes.
#include <cstdlib>

#include "kavro/kavro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rk::ByteView in(data, size);
    auto frame = rk::ParseFrame(in);
    if (!frame) return 0;
    if (size != rk::FrameLen(in) || size < rk::kFrameMin) std::abort();
    rk::Bytes out = frame->Encode();
    if (out.size() != size) std::abort();
    // Re-encoding keeps every field; only the version 0 and the CRC may change.
    auto back = rk::ParseFrame(out);
    if (!back || back->Flag != frame->Flag || back->ID != frame->ID || back->Cmd != frame->Cmd ||
        back->Payload != frame->Payload || back->Ver != (frame->Ver == 0 ? 2 : frame->Ver))
        std::abort();
    if (back->CRC != rk::Crc16(rk::ByteView(out).subspan(1, out.size() - 3))) std::abort();
    if (frame->Ver != 0 && frame->CRC == rk::Crc16(in.subspan(1, size - 3)) &&
        !std::equal(out.begin(), out.end(), in.begin()))
        std::abort();
    return 0;
}
