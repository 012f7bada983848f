// api.cpp - the API endpoints: JSON answers built from the store, the dispatcher, the log and the codec.
#include "web/api.h"

#include <charconv>
#include <climits>

#include <nlohmann/json.hpp>

#include "kavro/hexline.h"
#include "kavro/kavro.h"
#include "kavro/voverizu.h"
#include "web/assets.h"
#include "web/guard.h"

namespace rk::web {

namespace {

using J = nlohmann::ordered_json;  // keys are written in insertion order: callers insert them sorted

// Compact JSON with "<", ">" and "&" escaped; these bytes occur only inside strings in JSON text.
std::string jsonText(const J& j) {
    // Compact output, with invalid UTF-8 replaced instead of thrown. The escapes keep the JSON
    // value the same while the text carries no raw '<', '>' or '&'.
    std::string s = j.dump(-1, ' ', false, J::error_handler_t::replace);
    std::string out;
    out.reserve(s.size() + 16);
    for (char c : s) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

Answer jsonAnswer(std::string text) {
    // Every JSON answer ends with a newline and is marked no-store, so a polled state is never
    // served from a cache.
    text += '\n';
    Answer a;
    a.contentType = "application/json; charset=utf-8";
    a.body = std::move(text);
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

Answer writeJSON(const J& j) { return jsonAnswer(jsonText(j)); }

J failure(const std::string& err) {
    // "error" goes before "ok" to keep the sorted key order that ordered_json preserves.
    J j;
    j["error"] = err;
    j["ok"] = false;
    return j;
}

// The configuration in its file's field order, secrets masked.
std::string configJSON(Config c) {
    // c is a copy, so masking never touches the stored configuration.
    MaskSecrets(c);
    return EncodeConfigCompact(c);
}

// Log entries written straight into the answer: the state answer is polled and carries up to 500 of them.
void appendEntries(std::string& out, const std::vector<LogEntry>& entries) {
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry& e = entries[i];
        // Keys go in sorted order by hand. The hex key appears only for entries that carry bytes.
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(e.ID) + ",\"time\":";
        AppendJSONString(out, e.Time);
        out += ",\"kind\":";
        AppendJSONString(out, e.Kind);
        out += ",\"addr\":";
        AppendJSONString(out, e.Addr);
        out += ",\"text\":";
        AppendJSONString(out, e.Text);
        if (!e.Hex.empty()) {
            out += ",\"hex\":";
            AppendJSONString(out, e.Hex);
        }
        out += '}';
    }
    out += ']';
}

J statusJSON(const AppStatus& s) {
    J r;
    r["ok"] = s.lastResult.OK;
    r["failed"] = s.lastResult.Failed;
    r["noAnswer"] = s.lastResult.NoAnswer;
    r["reason"] = s.lastResult.Reason;
    r["tookMs"] = s.lastResult.TookMs;
    // The outer keys are inserted alphabetically.
    J j;
    j["brokerConnected"] = s.brokerConnected;
    j["brokerMessage"] = s.brokerMessage;
    j["lastResult"] = std::move(r);
    j["lastSendAt"] = s.lastSendAt;
    j["problems"] = s.problems;  // an empty array, never null
    j["sending"] = s.sending;
    j["taskCount"] = s.taskCount;
    j["waitingSec"] = s.waitingSec;
    return j;
}

// A decimal 64-bit integer; 0 when absent or not a number, clamped when out of range.
int64_t parseSince(const std::string& s) {
    // Examples: "" gives 0; "+42" gives 42, since from_chars rejects '+' and it is skipped here;
    // "12abc" gives 0 because parsing stops before the end; "+" gives 0. Twenty nines give
    // INT64_MAX, and with a leading '-' INT64_MIN, the sign taken from the first character.
    if (s.empty()) return 0;
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (p != e) return 0;
    if (ec == std::errc::result_out_of_range) return s[0] == '-' ? INT64_MIN : INT64_MAX;
    if (ec != std::errc()) return 0;
    return v;
}

// -1 marks a byte that is not a hex digit, upper or lower case.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes only: a '+' stays itself ("since=+1"); the panel encodes blanks as %20.
std::string urlDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded: "a%20b" becomes "a b", while "%zz" and
        // a trailing "100%" are copied as they are.
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Refusal of a state-changing request: the method first, then where it comes from.
std::optional<Answer> refusePost(const Request& req) {
    // The method is checked first, so a cross-site GET gets 405, not 403.
    if (req.method != "POST") return TextAnswer(405, "нужен POST");
    if (auto why = CrossSite(req.secFetchSite, req.origin, req.host); !why.empty()) return TextAnswer(403, why);
    return std::nullopt;
}

}  // namespace

// Comparison is exact: "/api/state/" or an unknown "/api/x" falls through to the static file
// lookup.
Route RouteOf(const std::string& path) {
    if (path == "/api/state") return Route::State;
    if (path == "/api/config") return Route::Config;
    if (path == "/api/send") return Route::Send;
    if (path == "/api/decode") return Route::Decode;
    return Route::Static;
}

// Pairs split on '&'. Each name is decoded before comparing, so "%73ince=5" matches "since". The
// first match wins, and a name without '=' yields an empty string, the same as an absent one.
std::string QueryParam(const std::string& query, std::string_view name) {
    std::string_view q(query);
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        auto eq = pair.find('=');
        if (urlDecode(pair.substr(0, eq)) != name) continue;
        return eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1));
    }
    return {};
}

Answer TextAnswer(int status, const std::string& text) {
    Answer a;
    a.status = status;
    a.contentType = "text/plain; charset=utf-8";
    a.body = text + "\n";
    return a;
}

Answer Unauthorized() {
    // The Basic challenge header makes a browser prompt for the password.
    Answer a = TextAnswer(401, "нужен пароль");
    a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Ruvo-KavroVoverizu\"");
    return a;
}

Answer handleState(const Api& api, const Request& req) {
    auto [entries, lastId] = api.app->LogSince(parseSince(QueryParam(req.query, "since")));
    // Keys in sorted order; the configuration comes already encoded in its own field order.
    std::string out;
    // Entries are serialized by hand into one preallocated string; the reserve assumes about 256
    // bytes per entry.
    out.reserve(1024 + entries.size() * 256);
    out += "{\"config\":" + configJSON(api.store->Get()) + ",\"lastId\":" + std::to_string(lastId) + ",\"log\":";
    appendEntries(out, entries);
    out += ",\"path\":";
    AppendJSONString(out, api.store->Path());
    // The status part goes through jsonText, so it gets the same escaping as the other JSON
    // answers.
    out += ",\"status\":" + jsonText(statusJSON(api.app->Status())) + "}";
    return jsonAnswer(std::move(out));
}

Answer handleConfig(const Api& api, const Request& req) {
    if (auto refused = refusePost(req)) return *refused;
    auto cfg = DecodeConfigBody(req.body);
    // A bad body still answers with status 200, carrying ok false and the reason.
    if (!cfg) return writeJSON(failure("не разбирается JSON: " + cfg.error().text()));
    // The panel gets masked secrets and posts the mask back: keep the stored ones then.
    KeepMaskedSecrets(*cfg, api.store->Get());
    if (auto saved = api.store->Save(std::move(*cfg)); !saved)
        return writeJSON(failure("не сохранилось: " + saved.error().text()));
    // The configuration is reloaded only after a successful save; problems are then read from the
    // store's current configuration, null when there are none.
    api.app->Reload();
    auto problems = api.store->Current()->Tasks().second;
    J j;
    j["ok"] = true;
    j["problems"] = problems.empty() ? J(nullptr) : J(problems);
    return writeJSON(j);
}

Answer handleSend(const Api& api, const Request& req) {
    if (auto refused = refusePost(req)) return *refused;
    std::string addr = QueryParam(req.query, "addr");
    // The reason text depends on whether an address was given; an empty addr is passed to StartRun
    // as it is. The answer carries no outcome of the run.
    std::string reason = addr.empty() ? "кнопка в веб-интерфейсе" : "веб-интерфейс: " + addr;
    api.app->StartRun(reason, addr);
    J j;
    j["ok"] = true;
    return writeJSON(j);
}

Answer handleDecode(const Api&, const Request& req) {
    auto bytes = ParseHexLine(QueryParam(req.query, "hex"));
    if (!bytes) return writeJSON(failure(bytes.error().text()));
    auto f = ParseFrame(*bytes);
    if (!f) return writeJSON(failure(f.error().text()));
    Bytes enc = f->Encode();
    J j;
    j["cmd"] = CmdName(f->Cmd);
    // True when the received CRC differs from the last two bytes of the re-encoded frame; "normal"
    // is that re-encoded frame as hex.
    j["crcFixed"] = f->CRC != beUint16(ByteView(enc).subspan(enc.size() - 2));
    j["flag"] = FlagName(f->Flag);
    j["id"] = f->ID;
    j["normal"] = FormatHex(enc);
    j["ok"] = true;
    j["payload"] = FormatHex(f->Payload);
    return writeJSON(j);
}

Answer handleStatic(const Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return TextAnswer(405, "нужен GET");
    // "/" serves index.html. Assets are matched by exact path in a linear scan, the content type
    // comes from the extension with octet-stream as the fallback, and no match gives 404.
    std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const auto& f : embeddedAssets()) {
        if (f.path != path) continue;
        Answer a;
        a.contentType = "application/octet-stream";
        if (path.ends_with(".html")) a.contentType = "text/html; charset=utf-8";
        if (path.ends_with(".css")) a.contentType = "text/css; charset=utf-8";
        if (path.ends_with(".js")) a.contentType = "text/javascript; charset=utf-8";
        a.headers.emplace_back("Cache-Control", "no-cache");
        a.body = std::string(f.body);
        return a;
    }
    return TextAnswer(404, "404 page not found");
}

}  // namespace rk::web
