// utf8.cpp - UTF-8 validity, safe cuts and console escapes.
#include "base/utf8.h"

namespace rk {

// Bytes past the end read as 0x100, so a truncated sequence fails its continuation check instead
// of reading outside s. The narrowed second-byte ranges reject overlong forms after E0 and F0,
// surrogates after ED, and code points above U+10FFFF after F4. C0, C1 and F5..FF start nothing.
size_t utf8Len(std::string_view s, size_t i) {
    auto b = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    unsigned c = b(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// Only the first byte of a bad sequence is replaced, and the scan resumes at the next byte. So a
// truncated E2 82 becomes two U+FFFD.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Len(s, i);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// An invalid byte counts as one step, so the loop always moves forward. For "aé" (61 C3 A9) with
// maxBytes 2 the result is 1, because the two-byte é would end at 3.
size_t utf8Cut(std::string_view s, size_t maxBytes) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8Len(s, i);
        if (n == 0) n = 1;
        if (i + n > maxBytes) break;
        i += n;
    }
    return i;
}

void appendConsoleText(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto hexByte = [&](const char* prefix, unsigned char c) {
        out.append(prefix);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Runs of plain ASCII are the common case: copy them whole.
            size_t j = i + 1;
            while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) < 0x7F) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        // Bytes below 0x80 that reach this point are C0 controls and DEL. All of them except
        // newline, return and tab become \xNN.
        if (c < 0x80) {
            switch (c) {
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default: hexByte("\\x", c);
            }
            ++i;
            continue;
        }
        size_t n = utf8Len(s, i);
        if (n == 0) {
            hexByte("\\x", c);  // a lone byte: an 8-bit terminal could take 0x80..0x9F for a control
            ++i;
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            hexByte("\\u00", static_cast<unsigned char>(s[i + 1]));  // C1 control, U+0080..U+009F
            i += 2;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
}

// The reserve is only a lower bound, since escapes make the output longer than s.
std::string consoleText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendConsoleText(out, s);
    return out;
}

}  // namespace rk
