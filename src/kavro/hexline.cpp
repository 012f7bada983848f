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
