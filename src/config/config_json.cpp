// config_json.cpp - the configuration record's JSON form: the file layout and a strict, case-insensitive reader.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>

#include "base/utf8.h"
#include "config/config.h"
#include "kavro/hexline.h"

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

void putString(std::string& out, std::string_view s) { AppendJSONString(out, s); }

// Writes objects and lists with two blanks per level, one member or element per line,
// or, when compact, with no white space at all.
class Writer {
public:
    explicit Writer(bool compact) : compact_(compact) {}
    std::string out;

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
        putString(out, k);
        out.append(compact_ ? ":" : ": ");
    }
    void item() {
        if (!first_) out.push_back(',');
        newline();
        first_ = false;
    }
    void str(std::string_view k, std::string_view v) {
        key(k);
        putString(out, v);
    }
    void strIfSet(std::string_view k, std::string_view v) {
        if (!v.empty()) str(k, v);
    }
    void num(std::string_view k, long long v) {
        key(k);
        out.append(std::to_string(v));
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out.append(v ? "true" : "false");
    }
    // An absent list is null; a present one, even empty, is a list.
    template <class T, class F>
    void list(std::string_view k, const std::optional<std::vector<T>>& v, F each) {
        key(k);
        if (!v) {
            out.append("null");
            return;
        }
        open('[');
        for (const auto& e : *v) {
            item();
            each(e);
        }
        close(']');
    }

private:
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

struct Member;

// A parsed JSON value that keeps object members in document order, duplicates included.
struct Node {
    enum Kind { Null, Bool, Int, Uint, Float, String, Object, Array } kind = Null;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    std::string s;
    std::vector<Member> members;  // not std::pair: clang cannot instantiate a pair of an incomplete Node
    std::vector<Node> items;
};

struct Member {
    std::string first;
    Node second;
};

// Builds a Node tree from the parser's events. Nesting below kMaxDepth holds nothing this record
// could use, so it is only checked for syntax, which also keeps the tree shallow.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    static constexpr size_t kMaxDepth = 16;

    Node root;
    bool gotValue = false;
    std::string error;

    bool null() override { return value(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Bool;
        n.b = v;
        return value(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.kind = Node::Int;
        n.i = v;
        return value(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Uint;
        n.u = v;
        return value(std::move(n));
    }
    bool number_float(number_float_t, const string_t&) override {
        Node n;
        n.kind = Node::Float;
        return value(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::String;
        n.s = std::move(v);
        return value(std::move(n));
    }
    bool binary(binary_t&) override { return value(Node{}); }
    bool start_object(std::size_t) override { return start(Node::Object); }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override { return start(Node::Array); }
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
    // Appends n where the parser stands and returns where it went (nullptr while skipping).
    Node* put(Node&& n) {
        if (skip_ > 0) return nullptr;
        if (stack_.empty()) {
            root = std::move(n);
            gotValue = true;
            return &root;
        }
        Node* top = stack_.back();
        if (top->kind == Node::Array) {
            top->items.push_back(std::move(n));
            return &top->items.back();
        }
        top->members.emplace_back(std::move(key_), std::move(n));
        return &top->members.back().second;
    }
    bool value(Node&& n) {
        put(std::move(n));
        return true;
    }
    bool start(Node::Kind k) {
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        Node n;
        n.kind = k;
        Node* p = put(std::move(n));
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
    std::vector<Node*> stack_;
    std::string key_;
    size_t skip_ = 0;
};

const char* kindName(Node::Kind k) {
    switch (k) {
        case Node::Null: return "null";
        case Node::Bool: return "логическое значение";
        case Node::Int:
        case Node::Uint:
        case Node::Float: return "число";
        case Node::String: return "текст";
        case Node::Object: return "объект";
        case Node::Array: return "список";
    }
    return "?";
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Walks a Node tree into the record; stops at the first fault and keeps its text.
class Reader {
public:
    std::string error;

    bool config(const Node& n, Config& c) {
        return object(n, "", {
            {"web", [&](const Node& v, const std::string& p) {
                 return object(v, p, {
                     {"listen", [&](const Node& x, const std::string& q) { return text(x, q, c.Web.Listen); }},
                     {"password", [&](const Node& x, const std::string& q) { return text(x, q, c.Web.Password); }},
                 });
             }},
            {"broker", [&](const Node& v, const std::string& p) {
                 auto& b = c.Broker;
                 return object(v, p, {
                     {"url", [&](const Node& x, const std::string& q) { return text(x, q, b.URL); }},
                     {"user", [&](const Node& x, const std::string& q) { return text(x, q, b.User); }},
                     {"pass", [&](const Node& x, const std::string& q) { return text(x, q, b.Pass); }},
                     {"clientId", [&](const Node& x, const std::string& q) { return text(x, q, b.ClientID); }},
                     {"qos", [&](const Node& x, const std::string& q) { return integer(x, q, b.QoS); }},
                     {"topics", [&](const Node& x, const std::string& q) {
                          return list<std::string>(x, q, b.Topics, [&](const Node& e, const std::string& r, std::string& t) {
                              return text(e, r, t);
                          });
                      }},
                     {"caFile", [&](const Node& x, const std::string& q) { return text(x, q, b.CAFile); }},
                     {"certFile", [&](const Node& x, const std::string& q) { return text(x, q, b.CertFile); }},
                     {"keyFile", [&](const Node& x, const std::string& q) { return text(x, q, b.KeyFile); }},
                     {"statusTopic", [&](const Node& x, const std::string& q) { return text(x, q, b.StatusTopic); }},
                 });
             }},
            {"options", [&](const Node& v, const std::string& p) {
                 auto& o = c.Options;
                 return object(v, p, {
                     {"triggerDelaySec", [&](const Node& x, const std::string& q) { return integer(x, q, o.TriggerDelaySec); }},
                     {"delayMs", [&](const Node& x, const std::string& q) { return integer(x, q, o.DelayMs); }},
                     {"waitMs", [&](const Node& x, const std::string& q) { return integer(x, q, o.WaitMs); }},
                     {"timeoutMs", [&](const Node& x, const std::string& q) { return integer(x, q, o.TimeoutMs); }},
                     {"sendOnStart", [&](const Node& x, const std::string& q) { return boolean(x, q, o.SendOnStart); }},
                     {"keepCrc", [&](const Node& x, const std::string& q) { return boolean(x, q, o.KeepCRC); }},
                 });
             }},
            {"controllers", [&](const Node& v, const std::string& p) {
                 return list<Controller>(v, p, c.Controllers, [&](const Node& e, const std::string& r, Controller& ctl) {
                     return controller(e, r, ctl);
                 });
             }},
        });
    }

private:
    using Field = std::pair<const char*, std::function<bool(const Node&, const std::string&)>>;

    bool controller(const Node& n, const std::string& path, Controller& ctl) {
        return object(n, path, {
            {"name", [&](const Node& x, const std::string& q) { return text(x, q, ctl.Name); }},
            {"addr", [&](const Node& x, const std::string& q) { return text(x, q, ctl.Addr); }},
            {"enabled", [&](const Node& x, const std::string& q) { return boolean(x, q, ctl.Enabled); }},
            {"voverizu", [&](const Node& x, const std::string& q) {
                 return list<CmdItem>(x, q, ctl.Voverizu, [&](const Node& e, const std::string& r, CmdItem& cmd) {
                     return object(e, r, {
                         {"hex", [&](const Node& y, const std::string& s) { return text(y, s, cmd.Hex); }},
                         {"comment", [&](const Node& y, const std::string& s) { return text(y, s, cmd.Comment); }},
                         {"enabled", [&](const Node& y, const std::string& s) { return boolean(y, s, cmd.Enabled); }},
                     });
                 });
             }},
        });
    }

    bool wrongType(const Node& n, const std::string& path, const char* want) {
        if (path.empty()) {
            error = strf("ожидался %s JSON, а не %s", want, kindName(n.kind));
        } else {
            error = strf("\"%s\": ожидалось значение типа «%s», а не %s", path.c_str(), want, kindName(n.kind));
        }
        return false;
    }

    // Members in document order, so of two keys that match one field the later wins.
    bool object(const Node& n, const std::string& path, const std::vector<Field>& fields) {
        if (n.kind == Node::Null) return true;
        if (n.kind != Node::Object) return wrongType(n, path, "объект");
        for (const auto& [k, v] : n.members) {
            for (const auto& [name, decode] : fields) {
                if (!equalFold(k, name)) continue;
                if (!decode(v, path.empty() ? std::string(name) : path + "." + name)) return false;
                break;
            }
        }
        return true;
    }

    // null makes the list absent; a list is decoded element by element into fresh elements.
    template <class T, class F>
    bool list(const Node& n, const std::string& path, std::optional<std::vector<T>>& dst, F each) {
        if (n.kind == Node::Null) {
            dst.reset();
            return true;
        }
        if (n.kind != Node::Array) return wrongType(n, path, "список");
        std::vector<T> out;
        out.reserve(n.items.size());
        for (size_t i = 0; i < n.items.size(); ++i) {
            T e{};
            if (!each(n.items[i], strf("%s[%zu]", path.c_str(), i), e)) return false;
            out.push_back(std::move(e));
        }
        dst = std::move(out);
        return true;
    }

    bool text(const Node& n, const std::string& path, std::string& dst) {
        if (n.kind == Node::Null) return true;
        if (n.kind != Node::String) return wrongType(n, path, "текст");
        dst = n.s;
        return true;
    }

    bool boolean(const Node& n, const std::string& path, bool& dst) {
        if (n.kind == Node::Null) return true;
        if (n.kind != Node::Bool) return wrongType(n, path, "true или false");
        dst = n.b;
        return true;
    }

    template <class T>
    bool integer(const Node& n, const std::string& path, T& dst) {
        using L = std::numeric_limits<T>;
        if (n.kind == Node::Null) return true;
        if (n.kind == Node::Float) {
            error = strf("\"%s\": ожидалось целое число", path.c_str());
            return false;
        }
        if (n.kind != Node::Int && n.kind != Node::Uint) return wrongType(n, path, "целое число");
        bool fits = n.kind == Node::Int ? n.i >= static_cast<int64_t>(L::min()) && n.i <= static_cast<int64_t>(L::max())
                                        : n.u <= static_cast<uint64_t>(L::max());
        if (!fits) {
            error = strf("\"%s\": число вне пределов %lld…%lld", path.c_str(), static_cast<long long>(L::min()),
                         static_cast<long long>(L::max()));
            return false;
        }
        dst = n.kind == Node::Int ? static_cast<T>(n.i) : static_cast<T>(n.u);
        return true;
    }
};

// The parser refuses a \u escape of a surrogate that is not half of a pair, which would make the
// whole text unreadable over one broken character. Such an escape is read as U+FFFD instead, as
// invalid UTF-8 bytes are. The rewrite keeps the length, so byte positions in errors stay right.
void replaceLoneSurrogates(std::string& t) {
    auto code = [&](size_t i) -> int {  // the four hex digits of a \u escape starting at i, or -1
        if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
        int v = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
            int h = hexValue(static_cast<unsigned char>(t[k]));
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    };
    bool inString = false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '"') {
            inString = !inString;
            continue;
        }
        if (!inString || t[i] != '\\') continue;
        int v = code(i);
        if (v < 0xD800 || v > 0xDFFF) {
            ++i;  // any other escape (a malformed one is the parser's to report)
            continue;
        }
        if (v <= 0xDBFF) {
            int low = code(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 11;
                continue;
            }
        }
        t.replace(i + 2, 4, "fffd");
        i += 5;
    }
}

Expected<Config> decode(std::string_view raw, Config base, bool strict) {
    std::string text = validUtf8(raw);
    replaceLoneSurrogates(text);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail("нет данных JSON");
    TreeBuilder tree;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &tree, nlohmann::json::input_format_t::json, strict);
    } catch (const std::exception& e) {
        return fail(strf("синтаксическая ошибка: %s", e.what()));
    }
    if (!ok || !tree.gotValue) return fail(tree.error.empty() ? "синтаксическая ошибка" : tree.error);
    Reader r;
    if (!r.config(tree.root, base)) return fail(r.error);
    return base;
}

void writeConfig(Writer& w, const Config& c) {
    w.open('{');
    w.key("web");
    w.open('{');
    w.str("listen", c.Web.Listen);
    w.str("password", c.Web.Password);
    w.close('}');
    w.key("broker");
    w.open('{');
    w.str("url", c.Broker.URL);
    w.str("user", c.Broker.User);
    w.str("pass", c.Broker.Pass);
    w.str("clientId", c.Broker.ClientID);
    w.num("qos", c.Broker.QoS);
    w.list("topics", c.Broker.Topics, [&](const std::string& t) { putString(w.out, t); });
    // Written only when set, so a file without them keeps its old form.
    w.strIfSet("caFile", c.Broker.CAFile);
    w.strIfSet("certFile", c.Broker.CertFile);
    w.strIfSet("keyFile", c.Broker.KeyFile);
    w.strIfSet("statusTopic", c.Broker.StatusTopic);
    w.close('}');
    w.key("options");
    w.open('{');
    w.num("triggerDelaySec", c.Options.TriggerDelaySec);
    w.num("delayMs", c.Options.DelayMs);
    w.num("waitMs", c.Options.WaitMs);
    w.num("timeoutMs", c.Options.TimeoutMs);
    w.boolean("sendOnStart", c.Options.SendOnStart);
    w.boolean("keepCrc", c.Options.KeepCRC);
    w.close('}');
    w.list("controllers", c.Controllers, [&](const Controller& ctl) {
        w.open('{');
        w.str("name", ctl.Name);
        w.str("addr", ctl.Addr);
        w.boolean("enabled", ctl.Enabled);
        w.list("voverizu", ctl.Voverizu, [&](const CmdItem& cmd) {
            w.open('{');
            w.str("hex", cmd.Hex);
            w.str("comment", cmd.Comment);
            w.boolean("enabled", cmd.Enabled);
            w.close('}');
        });
        w.close('}');
    });
    w.close('}');
}

}  // namespace

std::string EncodeConfigFile(const Config& c) {
    Writer w(false);
    writeConfig(w, c);
    w.out.push_back('\n');
    return std::move(w.out);
}

std::string EncodeConfigCompact(const Config& c) {
    Writer w(true);
    writeConfig(w, c);
    return std::move(w.out);
}

Expected<Config> DecodeConfig(std::string_view text, Config base) { return decode(text, std::move(base), true); }

Expected<Config> DecodeConfigBody(std::string_view body) { return decode(body, Config{}, false); }

}  // namespace rk
