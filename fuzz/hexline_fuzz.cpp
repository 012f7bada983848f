// hexline_fuzz.cpp - ParseHexLine on arbitrary text: never crashes, and what it accepts prints back canonically.
#include <cstdlib>

#include "kavro/hexline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = rk::ParseHexLine(text);
    if (!bytes) {
        if (bytes.error().text().empty()) std::abort();
        return 0;
    }
    // The canonical form parses back to the same bytes.
    std::string canon = rk::FormatHex(*bytes);
    auto again = rk::ParseHexLine(canon);
    if (!again || *again != *bytes) std::abort();
    return 0;
}
