// hexline.cpp - parsing and printing the operator's hex text.
#include "kavro/hexline.h"

#include "base/utf8.h"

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

// The character at s[i] as the operator typed it, for the error text. Controls and invisible
// characters are given by their code only, so the message stays one readable line.
std::string describeBadChar(std::string_view s, size_t i) {
    const size_t n = utf8Len(s, i);
    if (n == 0) return strf("недопустимый байт 0x%02X", static_cast<unsigned char>(s[i]));
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) << 6 | (b(1) & 0x3F)
                  : n == 3 ? (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)
                           : (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    const bool visible = cp > 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0xA0) && cp != 0xAD &&
                         !(cp >= 0x2000 && cp <= 0x200F) && !(cp >= 0x2028 && cp <= 0x202F) && cp != 0xFEFF;
    if (!visible) return strf("недопустимый символ U+%04X", static_cast<unsigned>(cp));
    return strf("недопустимый символ «%s» (U+%04X)", std::string(s.substr(i, n)).c_str(), static_cast<unsigned>(cp));
}

}  // namespace

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Expected<Bytes> ParseHexLine(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (!isSeparator(c)) s.push_back(c);
    s = removeAll(removeAll(s, "0x"), "0X");
    if (s.empty()) return fail("пустая строка");
    // A stray character is named before the digits are counted: a Cyrillic look-alike such as «Е»
    // takes two bytes and would otherwise pass as an even count or show up as half a character.
    for (size_t i = 0; i < s.size(); ++i)
        if (hexValue(static_cast<unsigned char>(s[i])) < 0) return fail("не шестнадцатеричные данные: " + describeBadChar(s, i));
    if (s.size() % 2 != 0) return fail(strf("нечётное число шестнадцатеричных цифр (%zu)", s.size()));
    Bytes out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hexValue(static_cast<unsigned char>(s[i])) << 4 |
                                           hexValue(static_cast<unsigned char>(s[i + 1]))));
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
