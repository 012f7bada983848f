// error.h - errors as values: a text plus an optional sentinel kind that survives wrapping.
#pragma once

#include <cstdarg>
#include <expected>
#include <string>
#include <string_view>

namespace rk {

// A fixed error with a fixed text; recognised by identity (its address).
struct Sentinel {
    std::string_view text;
};

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    // The sentinel itself, bare.
    Error(const Sentinel& s) : text_(s.text), kind_(&s) {}  // NOLINT: implicit on purpose

    const std::string& text() const { return text_; }
    const Sentinel* kind() const { return kind_; }

    // True when this error is the sentinel or wraps it.
    bool is(const Sentinel& s) const { return kind_ == &s; }
    // True only for the sentinel itself, not wrapped.
    bool isBare(const Sentinel& s) const { return kind_ == &s && !wrapped_; }

    // "context: inner text", keeping the kind.
    Error wrap(std::string_view context) const;
    // Any other layout around the inner text, keeping the kind.
    Error withText(std::string text) const;

private:
    std::string text_;
    const Sentinel* kind_ = nullptr;
    bool wrapped_ = false;
};

template <class T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Work given up because the service is shutting down.
extern const Sentinel errShutdown;  // "работа завершается"

// printf-style formatting into a std::string (g++ 12 has no <format>).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap);

// Text of errno, for errors raised at the system boundary.
std::string errnoText(int err);

}  // namespace rk
