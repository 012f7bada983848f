// config_json.cpp - the configuration record's JSON form: the file layout and a strict, case-insensitive reader,
// both driven by the record's schema (schema.h), and the masking of its secrets.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/schema.h"

namespace rk {

// ---- writing ----

void AppendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8Len(s, i);
            if (n == 0) {
                out.append("\\ufffd");
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

namespace {

using schema::IsInteger;
using schema::IsList;
using schema::IsRecord;

// Writes objects and lists with two blanks per level, one member or element per line,
// or, when compact, with no white space at all. nlohmann's serializer is not used: the file
// escapes "<", ">" and "&" and writes invalid UTF-8 as the escape \ufffd, which it cannot.
class Writer {
public:
    explicit Writer(bool compact) : compact_(compact) {}
    std::string out;

    template <class T>
    void value(const T& v) {
        if constexpr (IsRecord<T>) {
            open('{');
            schema::forEachField<T>([&](const auto& f) {
                const auto& x = v.*f.member;
                if constexpr (std::is_same_v<schema::TypeOf<decltype(f)>, std::string>) {
                    if ((f.flags & schema::kOmitEmpty) && x.empty()) return;
                }
                key(f.name);
                value(x);
            });
            close('}');
        } else if constexpr (IsList<T>) {
            // An absent list is null; a present one, even empty, is a list.
            if (!v) {
                out.append("null");
                return;
            }
            open('[');
            for (const auto& e : *v) {
                item();
                value(e);
            }
            close(']');
        } else if constexpr (std::is_same_v<T, std::string>) {
            AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
            out.append(v ? "true" : "false");
        } else {
            static_assert(IsInteger<T>, "a field of a kind the file has no form for");
            out.append(std::to_string(static_cast<long long>(v)));
        }
    }

private:
    void open(char bracket) {
        out.push_back(bracket);
        ++depth_;
        first_ = true;
    }
    void close(char bracket) {
        --depth_;
        if (!first_) newline();
        out.push_back(bracket);
        first_ = false;
    }
    void key(std::string_view k) {
        item();
        AppendJSONString(out, k);
        out.append(compact_ ? ":" : ": ");
    }
    void item() {
        if (!first_) out.push_back(',');
        newline();
        first_ = false;
    }
    void newline() {
        if (compact_) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(depth_) * 2, ' ');
    }

    bool compact_;
    int depth_ = 0;
    bool first_ = true;
};

// ---- reading ----

using Tree = nlohmann::ordered_json;

// Builds nlohmann's ordered tree from the parser's events, for two rules its own builder breaks:
// - an object keeps every member in document order, duplicates included, because keys match their
//   field without regard to case and of two keys for one field the later wins ("listen", "LISTEN",
//   "listen"): a map, or the library's merging of equal keys, loses that order;
// - nesting below kMaxDepth holds nothing this record could use, so it is only checked for syntax,
//   which keeps the tree small whatever depth an unknown key has.
class TreeBuilder : public nlohmann::json_sax<Tree> {
public:
    static constexpr size_t kMaxDepth = 16;

    Tree root;
    bool gotValue = false;
    std::string error;

    bool null() override { return put(Tree()); }
    bool boolean(bool v) override { return put(Tree(v)); }
    bool number_integer(number_integer_t v) override { return put(Tree(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Tree(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Tree(v)); }
    bool string(string_t& v) override { return put(Tree(std::move(v))); }
    bool binary(binary_t&) override { return put(Tree()); }
    bool start_object(std::size_t) override { return start(Tree::object()); }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override { return start(Tree::array()); }
    bool end_array() override { return end(); }
    bool key(string_t& k) override {
        if (skip_ == 0) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) override {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
        error = strf("синтаксическая ошибка (байт %zu): %s", pos, what.c_str());
        return false;
    }

private:
    // Appends v where the parser stands and returns where it went (nullptr while skipping).
    Tree* place(Tree&& v) {
        if (skip_ > 0) return nullptr;
        if (stack_.empty()) {
            root = std::move(v);
            gotValue = true;
            return &root;
        }
        Tree* top = stack_.back();
        if (top->is_array()) {
            auto& items = top->get_ref<Tree::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // The vector under the ordered map, so that an equal key is appended rather than merged.
        auto& members = top->get_ref<Tree::object_t&>();
        members.Container::emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool put(Tree&& v) {
        place(std::move(v));
        return true;
    }
    bool start(Tree&& empty) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        Tree* p = place(std::move(empty));
        if (stack_.size() >= kMaxDepth) {
            skip_ = 1;
        } else {
            stack_.push_back(p);
        }
        return true;
    }
    bool end() {
        if (skip_ > 0) {
            --skip_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    // Containers still open; each lives in its parent, which is not appended to while it is open.
    std::vector<Tree*> stack_;
    std::string key_;
    size_t skip_ = 0;
};

const char* kindName(const Tree& n) {
    switch (n.type()) {
        case Tree::value_t::boolean: return "логическое значение";
        case Tree::value_t::number_integer:
        case Tree::value_t::number_unsigned:
        case Tree::value_t::number_float: return "число";
        case Tree::value_t::string: return "текст";
        case Tree::value_t::object: return "объект";
        case Tree::value_t::array: return "список";
        default: return "null";
    }
}

// Where a value stands ("controllers[0].voverizu[1].hex"), spelled out only for an error text.
struct Path {
    const Path* up = nullptr;   // none at the top
    const char* key = nullptr;  // a member of up, or else
    size_t index = 0;           // an element of up

    bool top() const { return up == nullptr; }
    std::string str() const {
        if (top()) return "";
        std::string s = up->str();
        if (key) {
            if (!s.empty()) s.push_back('.');
            s.append(key);
        } else {
            s.append(strf("[%zu]", index));
        }
        return s;
    }
};

// Walks the tree into the record as its schema describes it; stops at the first fault and keeps
// its text. null leaves a field as it is, except that it makes a list absent.
class Reader {
public:
    std::string error;

    template <class T>
    bool value(const Tree& n, const Path& path, T& dst) {
        if (n.is_null()) {
            if constexpr (IsList<T>) dst.reset();
            return true;
        }
        if constexpr (IsRecord<T>) {
            return object(n, path, dst);
        } else if constexpr (IsList<T>) {
            return list(n, path, dst);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!n.is_string()) return wrongType(n, path, "текст");
            dst = n.get_ref<const Tree::string_t&>();
            return true;
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!n.is_boolean()) return wrongType(n, path, "true или false");
            dst = n.get<bool>();
            return true;
        } else {
            static_assert(IsInteger<T>, "a field of a kind the file has no form for");
            return integer(n, path, dst);
        }
    }

private:
    bool wrongType(const Tree& n, const Path& path, const char* want) {
        if (path.top()) {
            error = strf("ожидался %s JSON, а не %s", want, kindName(n));
        } else {
            error = strf("\"%s\": ожидалось значение типа «%s», а не %s", path.str().c_str(), want, kindName(n));
        }
        return false;
    }

    // Members in document order, so of two keys that match one field the later wins.
    template <class R>
    bool object(const Tree& n, const Path& path, R& dst) {
        if (!n.is_object()) return wrongType(n, path, "объект");
        for (const auto& [k, v] : n.get_ref<const Tree::object_t&>()) {
            bool ok = true;
            schema::anyField<R>([&](const auto& f) {
                if (!equalsIgnoreCase(k, f.name)) return false;
                ok = value(v, Path{&path, f.name}, dst.*f.member);
                return true;
            });
            if (!ok) return false;
        }
        return true;
    }

    // A list is decoded element by element into fresh elements.
    template <class E>
    bool list(const Tree& n, const Path& path, std::optional<std::vector<E>>& dst) {
        if (!n.is_array()) return wrongType(n, path, "список");
        const auto& items = n.get_ref<const Tree::array_t&>();
        std::vector<E> out;
        out.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            E e{};
            if (!value(items[i], Path{&path, nullptr, i}, e)) return false;
            out.push_back(std::move(e));
        }
        dst = std::move(out);
        return true;
    }

    template <class T>
    bool integer(const Tree& n, const Path& path, T& dst) {
        using L = std::numeric_limits<T>;
        if (n.is_number_float()) {
            error = strf("\"%s\": ожидалось целое число", path.str().c_str());
            return false;
        }
        if (!n.is_number()) return wrongType(n, path, "целое число");
        bool fits;
        if (n.is_number_unsigned()) {
            fits = n.get<uint64_t>() <= static_cast<uint64_t>(L::max());
        } else {
            int64_t i = n.get<int64_t>();
            fits = i >= static_cast<int64_t>(L::min()) && i <= static_cast<int64_t>(L::max());
        }
        if (!fits) {
            error = strf("\"%s\": число вне пределов %lld…%lld", path.str().c_str(), static_cast<long long>(L::min()),
                         static_cast<long long>(L::max()));
            return false;
        }
        dst = n.is_number_unsigned() ? static_cast<T>(n.get<uint64_t>()) : static_cast<T>(n.get<int64_t>());
        return true;
    }
};

// The value of four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
    if (i + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Rewrites a \u escape of a high surrogate without a low one after it, or of a low surrogate without
// a high one before it, as \ufffd: the same kind of fault as a stray byte, read the same way (the
// parser would refuse the whole text). A backslash starts an escape when an even number of
// backslashes stands before it; outside strings none is valid JSON anyway. The length stays, so
// byte positions in syntax errors stay true. Malformed escapes are left for the parser to report.
void replaceLoneSurrogates(std::string& s) {
    auto high = [](int v) { return v >= 0xD800 && v <= 0xDBFF; };
    auto low = [](int v) { return v >= 0xDC00 && v <= 0xDFFF; };
    for (size_t i = s.find('\\'); i != std::string::npos; i = s.find('\\', i)) {
        size_t end = s.find_first_not_of('\\', i);
        if (end == std::string::npos) break;
        bool escape = (end - i) % 2 == 1 && s[end] == 'u';
        i = end;
        if (!escape) continue;
        size_t at = end - 1;  // the escape's backslash
        int v = hex4(s, at + 2);
        if (v < 0) continue;
        if (high(v) && s.compare(at + 6, 2, "\\u") == 0 && low(hex4(s, at + 8))) {
            i = at + 12;  // a whole pair
            continue;
        }
        if (high(v) || low(v)) s.replace(at, 6, "\\ufffd");
        i = at + 6;
    }
}

Expected<Config> decode(std::string_view raw, Config base, bool strict) {
    std::string text = validUtf8(raw);
    replaceLoneSurrogates(text);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail("нет данных JSON");
    TreeBuilder tree;
    bool ok = false;
    try {
        ok = Tree::sax_parse(text, &tree, Tree::input_format_t::json, strict);
    } catch (const std::exception& e) {
        return fail(strf("синтаксическая ошибка: %s", e.what()));
    }
    if (!ok || !tree.gotValue) return fail(tree.error.empty() ? "синтаксическая ошибка" : tree.error);
    Reader r;
    if (!r.value(tree.root, Path{}, base)) return fail(r.error);
    return base;
}

// Calls f(secret text of a, the same field of b) for every secret field, sections included.
template <class R, class A, class B, class F>
void forEachSecret(A& a, B& b, F&& f) {
    schema::forEachField<R>([&](const auto& fd) {
        using T = schema::TypeOf<decltype(fd)>;
        if constexpr (IsRecord<T>) {
            forEachSecret<T>(a.*fd.member, b.*fd.member, f);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (fd.flags & schema::kSecret) f(a.*fd.member, b.*fd.member);
        }
    });
}

}  // namespace

std::string EncodeConfigFile(const Config& c) {
    Writer w(false);
    w.value(c);
    w.out.push_back('\n');
    return std::move(w.out);
}

std::string EncodeConfigCompact(const Config& c) {
    Writer w(true);
    w.value(c);
    return std::move(w.out);
}

Expected<Config> DecodeConfig(std::string_view text, Config base) { return decode(text, std::move(base), true); }

Expected<Config> DecodeConfigBody(std::string_view body) { return decode(body, Config{}, false); }

void MaskSecrets(Config& c) {
    forEachSecret<Config>(c, c, [](std::string& s, std::string&) {
        if (!s.empty()) s = kMaskedSecret;
    });
}

void KeepMaskedSecrets(Config& posted, const Config& stored) {
    forEachSecret<Config>(posted, stored, [](std::string& s, const std::string& old) {
        if (s == kMaskedSecret) s = old;
    });
}

}  // namespace rk
