// migrate.cpp - converts the legacy plain-text command file into a configuration record.
#include "config/migrate.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "kavro/hexline.h"

namespace rk {

// Looks beside the configuration file, in its directory, for the legacy file. The extension is cut
// from the base name only, so dots in directory names do not matter: "/etc/rk/config.json" tries
// "/etc/rk/config.txt", then "/etc/rk/voverizu.txt".
std::optional<std::string> findLegacyFile(const std::string& configPath) {
    size_t slash = configPath.rfind('/');
    std::string prefix = slash == std::string::npos ? "" : configPath.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? configPath : configPath.substr(slash + 1);
    if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
    for (const std::string& name : {base + ".txt", std::string("voverizu.txt")}) {
        std::string candidate = prefix + name;
        struct stat st;
        // Any existing entry that is not a directory is accepted.
        if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
    }
    return std::nullopt;
}

// Three or more dots make a word an address, whatever else it holds. Otherwise it needs host:port
// with a non-empty, all-digit port. A dotless host counts only when isHex rejects it, so a word
// isHex accepts stays part of the command.
bool looksLikeAddr(std::string_view word) {
    if (std::count(word.begin(), word.end(), '.') >= 3) return true;
    size_t colon = word.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = word.substr(0, colon), port = word.substr(colon + 1);
    if (host.empty() || port.empty()) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (host.find('.') != std::string_view::npos) return true;
    return !isHex(host);
}

namespace {

// Reads the legacy file one line at a time into cfg. selected_ is the controller that commands go
// to, so command lines met before any selection are dropped.
class Importer {
public:
    Config cfg = DefaultConfig();

    // A line is tried in this order: a directive, then a "[addr]" section, then an optional
    // leading address word followed by the command. The comment is taken from the raw line,
    // because StripComment has already removed it from s.
    void line(std::string_view raw) {
        std::string s = StripComment(raw);
        if (s.empty()) return;
        if (s[0] == '@') {
            directive(std::string_view(s).substr(1));
            return;
        }
        if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
            select(std::string(trimSpace(std::string_view(s).substr(1, s.size() - 2))));
            return;
        }
        std::string_view text = s;
        size_t gap = s.find_first_of(" \t");
        if (gap != std::string::npos && looksLikeAddr(text.substr(0, gap))) {
            select(std::string(text.substr(0, gap)));
            text = trimSpace(text.substr(gap + 1));
        }
        command(text, commentOf(raw));
    }

private:
    // Kept as an index, not a reference, because select's push_back may reallocate the list.
    std::optional<size_t> selected_;

    std::vector<Controller>& controllers() {
        if (!cfg.Controllers) cfg.Controllers.emplace();
        return *cfg.Controllers;
    }

    // Addresses are compared after normalizeAddr, so two spellings of one address share a
    // controller. A new controller is enabled and has an empty name.
    void select(const std::string& addr) {
        std::string a = normalizeAddr(addr);
        auto& list = controllers();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].Addr == a) {
                selected_ = i;
                return;
            }
        }
        Controller c;
        c.Addr = a;
        c.Enabled = true;
        list.push_back(std::move(c));
        selected_ = list.size() - 1;
    }

    // The command text is stored as written, not in parsed form. Lines that ParseHexLine rejects
    // are skipped.
    void command(std::string_view text, std::string comment) {
        if (!selected_ || !ParseHexLine(text)) return;
        auto& ctl = controllers()[*selected_];
        if (!ctl.Voverizu) ctl.Voverizu.emplace();
        ctl.Voverizu->push_back(CmdItem{std::string(text), std::move(comment), true});
    }

    // The key is matched in lower case, and the value is the trimmed rest after the first blank.
    // Unknown keys, a qos other than 0, 1 or 2, and empty topics change nothing.
    void directive(std::string_view body) {
        size_t blank = body.find(' ');
        std::string key = asciiLower(trimSpace(body.substr(0, blank)));
        std::string value = blank == std::string_view::npos ? "" : std::string(trimSpace(body.substr(blank + 1)));
        auto& b = cfg.Broker;
        if (key == "plc" || key == "addr" || key == "host") {
            select(value);
        } else if (key == "broker") {
            b.URL = value;
        } else if (key == "user" || key == "login") {
            b.User = value;
        } else if (key == "pass" || key == "password") {
            b.Pass = value;
        } else if (key == "client" || key == "clientid") {
            b.ClientID = value;
        } else if (key == "qos") {
            if (value == "0" || value == "1" || value == "2") b.QoS = static_cast<uint8_t>(value[0] - '0');
        } else if (key == "topic" || key == "subscribe") {
            if (!value.empty()) {
                if (!b.Topics) b.Topics.emplace();
                b.Topics->push_back(value);
            }
        }
    }
};

}  // namespace

Expected<Config> ImportLegacy(const std::string& path) {
    auto read = readWholeFile(path);
    if (!read) return fail(read.error());
    const std::string& text = *read;
    Importer imp;
    // Absent lists stay absent unless the file adds to them, so the defaults' lists are not mixed
    // with imported ones.
    imp.cfg.Broker.Topics.reset();
    imp.cfg.Controllers.reset();
    size_t start = 0;
    std::string lineBuf;
    // The piece after the last line feed is passed to line() too, so a final line without a line
    // feed is not lost.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        lineBuf.assign(text, start, end - start);
        // CR LF pairs become LF; a lone CR stays part of the line.
        if (!lineBuf.empty() && lineBuf.back() == '\r') lineBuf.pop_back();
        imp.line(lineBuf);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return std::move(imp.cfg);
}

}  // namespace rk
