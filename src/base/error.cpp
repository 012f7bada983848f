// error.cpp - wrapping and formatting helpers for rk::Error.
#include "base/error.h"

#include <cstdio>
#include <cstring>

namespace rk {

const Sentinel errShutdown{"работа завершается"};

// Reserving room for context, the two-byte separator and the inner text lets the appends run
// without reallocating.
Error Error::wrap(std::string_view context) const {
    std::string t;
    t.reserve(context.size() + 2 + text_.size());
    t.append(context).append(": ").append(text_);
    return withText(std::move(t));
}

// Because the copy is marked wrapped, isBare fails on it while is still matches the kind it keeps.
Error Error::withText(std::string text) const {
    Error e(std::move(text));
    e.kind_ = kind_;
    e.wrapped_ = true;
    return e;
}

// The first pass formats from a copy of ap, since vsnprintf consumes the list. Only output of 256
// bytes or more takes the second pass, which writes into a string sized by the first count. A
// format error gives an empty string.
std::string vstrf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

std::string strf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    return s;
}

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return msg ? std::string(msg) : strf("errno %d", err);
}

}  // namespace rk
