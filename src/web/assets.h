// assets.h - the panel's files compiled into the executable.
#pragma once

#include <span>
#include <string_view>

namespace rk {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/style.css", "/app.js"
    std::string_view body;
};

std::span<const EmbeddedFile> embeddedAssets();

}  // namespace rk
