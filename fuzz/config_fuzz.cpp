// config_fuzz.cpp - the configuration JSON reader on arbitrary text, in the file form and the API form:
// never crashes, fails with a text, and whatever it accepts encodes and decodes back to the same record.
#include <cstdlib>

#include "config/config.h"
#include "config_same.h"

namespace {

// Both written forms of a decoded record read back to that record, and normalising is idempotent.
void roundTrip(const rk::Config& c) {
    auto file = rk::DecodeConfig(rk::EncodeConfigFile(c), rk::DefaultConfig());
    if (!file || !rkfuzz::same(*file, c)) std::abort();
    auto body = rk::DecodeConfigBody(rk::EncodeConfigCompact(c));
    if (!body || !rkfuzz::same(*body, c)) std::abort();
    rk::Config n = c;
    rk::Normalize(n);
    rk::Config twice = n;
    rk::Normalize(twice);
    if (!rkfuzz::same(n, twice)) std::abort();
    (void)n.Tasks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = rk::DecodeConfig(text, rk::DefaultConfig());
    if (file) {
        roundTrip(*file);
    } else if (file.error().text().empty()) {
        std::abort();
    }
    auto body = rk::DecodeConfigBody(text);
    if (body) {
        roundTrip(*body);
    } else if (body.error().text().empty()) {
        std::abort();
    }
    // A text the file form accepts holds one value, so the API form accepts it too.
    if (file && !body) std::abort();
    return 0;
}
