// hexline.cpp - parsing and printing the operator's hex text.
#include "kavro/hexline.h"

namespace rk {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '-' || c == ':' || c == '_'; }

// One left-to-right pass: an occurrence formed only by a removal stays.
std::string removeAll(const std::string& s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, what.size(), what) == 0) {
            i += what.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string describeBadChar(unsigned char c) {
    if (c >= 0x21 && c < 0x7F) return strf("недопустимый символ '%c' (0x%02X)", c, c);
    return strf("недопустимый байт 0x%02X", c);
}

}  // namespace

Expected<Bytes> ParseHexLine(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (!isSeparator(c)) s.push_back(c);
    s = removeAll(removeAll(s, "0x"), "0X");
    if (s.empty()) return fail("пустая строка");
    if (s.size() % 2 != 0) return fail(strf("нечётное число шестнадцатеричных цифр (%zu)", s.size()));
    Bytes out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hexValue(static_cast<unsigned char>(s[i]));
        if (hi < 0) return fail("не шестнадцатеричные данные: " + describeBadChar(static_cast<unsigned char>(s[i])));
        int lo = hexValue(static_cast<unsigned char>(s[i + 1]));
        if (lo < 0) return fail("не шестнадцатеричные данные: " + describeBadChar(static_cast<unsigned char>(s[i + 1])));
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string FormatHex(ByteView data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    if (data.empty()) return s;
    s.resize(data.size() * 3 - 1);
    size_t j = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) s[j++] = ' ';
        s[j++] = kDigits[data[i] >> 4];
        s[j++] = kDigits[data[i] & 0xF];
    }
    return s;
}

}  // namespace rk

namespace rk {

bool isHex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (hexValue(static_cast<unsigned char>(c)) < 0) return false;
    return true;
}

namespace {

// Length of the white-space character at s[i], or 0. Covers ASCII white space, NEL, NBSP and the
// Unicode space separators, so text pasted from other programs trims the way an operator expects.
size_t spaceAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    size_t left = s.size() - i;
    if (c == 0xC2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (left >= 3) {
        unsigned c1 = b(i + 1), c2 = b(i + 2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
    for (size_t n = 1; n <= 3 && n <= end; ++n)
        if (spaceAt(s, end - n) == n) return n;
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    size_t start = 0, end = s.size();
    while (start < end) {
        size_t n = spaceAt(s, start);
        if (n == 0 || start + n > end) break;
        start += n;
    }
    while (end > start) {
        size_t n = spaceBefore(s, end);
        if (n == 0 || end - n < start) break;
        end -= n;
    }
    return s.substr(start, end - start);
}

size_t commentPos(std::string_view line) {
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        bool marker = c == '#' || c == ';' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/');
        if (marker && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return i;
    }
    return std::string_view::npos;
}

std::string StripComment(std::string_view line) {
    size_t pos = commentPos(line);
    return std::string(trimSpace(line.substr(0, pos)));
}

std::string commentOf(std::string_view line) {
    size_t pos = commentPos(line);
    if (pos == std::string_view::npos) return {};
    std::string_view rest = line.substr(pos);
    size_t skip = rest.find_first_not_of("#;/");
    rest = skip == std::string_view::npos ? std::string_view{} : rest.substr(skip);
    return std::string(trimSpace(rest));
}

}  // namespace rk
