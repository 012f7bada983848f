// migrate_fuzz.cpp - the legacy import on arbitrary file contents (through a temporary file, its only
// entry point): never fails once the file is read, and the record it builds saves and loads back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/migrate.h"

namespace {

char gPath[] = "/dev/shm/migrate_fuzz-XXXXXX";

const char* tempPath() {
    static bool made = [] {
        int fd = mkstemp(gPath);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { std::remove(gPath); });
        return true;
    }();
    (void)made;
    return gPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = tempPath();
    FILE* f = std::fopen(path, "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    auto cfg = rk::ImportLegacy(path);
    if (!cfg) std::abort();
    // What the import builds is an ordinary record: it normalises, derives tasks and writes a file
    // that the loader reads back (invalid UTF-8 in the legacy text becomes U+FFFD on that way; the
    // round trip itself is config_fuzz's business).
    rk::Normalize(*cfg);
    (void)cfg->Tasks();
    auto back = rk::DecodeConfig(rk::EncodeConfigFile(*cfg), rk::DefaultConfig());
    if (!back) std::abort();
    size_t controllers = cfg->Controllers ? cfg->Controllers->size() : 0;
    if ((back->Controllers ? back->Controllers->size() : 0) != controllers) std::abort();
    return 0;
}
