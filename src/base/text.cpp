// text.cpp - small text helpers shared by the layers.
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace rk {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only A-Z are folded before the bytes are compared. Texts of different lengths never match, and
// non-ASCII bytes must be equal as they are.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The split is at the last colon. So "[::1]:80" gives host ::1 with bracketed set, "::1:80" gives
// host "::1" and port "80" unbracketed, and ":80" gives an empty host.
std::optional<HostPort> splitHostPort(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    HostPort hp{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
        hp.host = hp.host.substr(1, hp.host.size() - 2);
        hp.bracketed = true;
    }
    return hp;
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Each group of three input bytes becomes four symbols. A short last group fills its missing bytes
// with zero bits and is padded with '=', so "M" encodes as "TQ==" and the output length is always
// a multiple of four.
std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// '=' is accepted only in the third and fourth place of the last group, and after one appears
// every later symbol must be '=' too. So "TQ==" decodes to "M", while "TQ=A" and "T=Q=" fail. Each
// '=' adds zero bits and drops one output byte.
Expected<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return fail("base64: неверная длина");
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = in[i + k];
            size_t d = 0;
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                ++pad;
            } else if (pad || (d = kAlphabet.find(c)) == std::string_view::npos) {
                return fail("base64: неверный символ");
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

Error fsError(const char* op, const std::string& path, int err) {
    return Error(strf("%s %s: %s", op, path.c_str(), errnoText(err).c_str()));
}

// errOut receives the errno of the failing open or read, so a caller can tell a missing file
// (ENOENT) from other failures.
Expected<std::string> readWholeFile(const std::string& path, int* errOut) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errOut) *errOut = errno;
        return fail(fsError("открытие", path, errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errOut) *errOut = errno;
            // The error is built before close, so close cannot change the errno it reports.
            Error e = fsError("чтение", path, errno);
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace rk
