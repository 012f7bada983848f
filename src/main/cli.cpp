// cli.cpp - flag parsing in the usual one-or-two-dash style, the usage text, and the start-up sequence.
#include "main/cli.h"

#include <cstdio>

#include "base/utf8.h"

#include "config/config.h"
#include "kavro/hexline.h"
#include "kavro/voverizu.h"
#include "main/modes.h"

namespace rk {

namespace {

// isBool flags take no separate argument, only a value after "="; def is text for the usage alone,
// the real defaults are in CliArgs; listed false hides a flag from the usage.
struct FlagDef {
    const char* name;
    bool isBool;
    const char* help;
    const char* def;  // shown as (default "...") when not empty
    bool listed;
};

// In alphabetical order, as the flag list prints them.
const FlagDef kFlags[] = {
    {"config", false, "путь к файлу конфигурации", "config.json", true},
    {"dry-run", true, "показать, что и куда уйдёт, ничего не отправляя", "", true},
    {"once", true, "разослать команды один раз и выйти", "", true},
    {"version", true, "показать версию и выйти", "", false},
    {"web", false, "адрес веб-интерфейса, перекрывает файл (например :8932); \"off\" — не поднимать", "", true},
};

// Exact match only; "h" and "help" are not in the table and are handled by ParseArgs.
const FlagDef* findFlag(std::string_view name) {
    for (const auto& f : kFlags)
        if (name == f.name) return &f;
    return nullptr;
}

// The spellings a boolean flag value may take.
std::optional<bool> parseBool(std::string_view v) {
    // Any other text, such as "yes", is no boolean and becomes a parse error.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

// A text in double quotes with the usual backslash escapes.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void printOut(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Flushed at once, so the text is on stdout before the function returns.
    std::fflush(stdout);
}

std::string joinTopics(const std::optional<std::vector<std::string>>& topics) {
    std::string s = "[";
    // Absent topics and an empty list both print as "[]".
    if (topics) {
        for (size_t i = 0; i < topics->size(); ++i) {
            if (i) s.push_back(' ');
            s += (*topics)[i];
        }
    }
    s.push_back(']');
    return s;
}

void dryRun(const Config& cfg, const std::vector<Task>& tasks) {
    std::string out;
    for (const auto& t : tasks) {
        // Each task gives two lines, "[ctrl] SET → addr  0x34 — … · comment" and the encoded bytes
        // below; operator texts pass through consoleText so each stays on its line.
        std::string what = CmdName(t.Frame->Cmd);
        if (!t.Comment.empty()) what += " · " + t.Comment;
        out += strf("[%s] %s → %s  %s\n  → %s\n", consoleText(t.Ctrl).c_str(), FlagName(t.Frame->Flag).c_str(),
                    consoleText(t.Addr).c_str(), consoleText(what).c_str(), FormatHex(t.Out).c_str());
    }
    out += strf("\nБрокер: %s, ветки: %s\nПробный прогон: ничего не отправлено.\n", consoleText(cfg.Broker.URL).c_str(),
                consoleText(joinTopics(cfg.Broker.Topics)).c_str());
    printOut(out);
}

}  // namespace

CliParse ParseArgs(const std::vector<std::string>& args) {
    CliParse r;
    // Returns a copy of r, so every error path leaves with outcome Error and its message.
    auto failWith = [&](std::string msg) {
        r.outcome = CliParse::Error;
        r.message = std::move(msg);
        return r;
    };
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // Parsing stops at the first argument that is not a flag; it and everything after it stay
        // positional.
        if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument ("-" alone is one too)
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags
                ++i;
                break;
            }
        }
        ++i;
        std::string name = arg.substr(dashes);
        // Rejects "---x", "-=x" and the like: a name may not start with a dash or "=".
        if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);
        std::optional<std::string> value;
        // "-web=:8932" splits into name "web" and value ":8932"; "-config=" gives an empty value.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const FlagDef* f = findFlag(name);
        if (!f) {
            if (name == "h" || name == "help") {
                r.outcome = CliParse::Help;
                return r;
            }
            return failWith("flag provided but not defined: -" + name);
        }
        // A boolean flag never takes the next argument: "-once false" sets once and leaves "false"
        // as a positional argument. A flag given twice keeps the later value.
        if (f->isBool) {
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) return failWith("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
                on = *b;
            }
            if (name == "once") r.args.once = on;
            if (name == "dry-run") r.args.dryRun = on;
            if (name == "version") r.args.version = on;
        } else {
            if (!value) {
                if (i >= args.size()) return failWith("flag needs an argument: -" + name);
                // The next argument is taken even when it starts with a dash, so "-web -once" sets
                // web to "-once".
                value = args[i++];
            }
            if (name == "config") r.args.config = *value;
            if (name == "web") r.args.web = *value;
        }
    }
    // Exactly one leftover argument replaces config, overriding any -config; with none or several,
    // config keeps its flag or default value.
    if (args.size() - i == 1) r.args.config = args[i];
    return r;
}

std::string UsageText() {
    std::string s =
        "Ruvo-KavroVoverizu — рассылка пакетов Kavro по контроллерам при событиях MQTT.\n"
        "\n"
        "Использование:\n"
        "  ruvo-kavrocommands [флаги] [файл-конфигурации]\n"
        "\n"
        "Конфигурация — JSON: брокер, ветки подписки, контроллеры и их команды.\n"
        "Если файла нет, он создаётся с настройками по умолчанию; лежащий рядом\n"
        "файл старого текстового формата (voverizu.txt) импортируется автоматически.\n"
        "\n"
        "Веб-интерфейс: http://<адрес объекта>:8932\n"
        "\n"
        "Флаги:\n";
    for (const auto& f : kFlags) {
        if (!f.listed) continue;
        // Each listed flag prints as "  -config string" plus an indented help line; boolean flags
        // drop " string", and an empty def adds no default.
        s += strf("  -%s%s\n    \t%s", f.name, f.isBool ? "" : " string", f.help);
        if (*f.def) s += " (default " + quote(f.def) + ")";
        s += "\n";
    }
    return s;
}

Expected<int> run(const std::string& configPath, const std::string& web, bool once, bool dry) {
    auto store = NewStore(configPath);
    // A load failure ends the run as a fatal error before any summary is printed.
    if (auto l = store->Load(); !l) return fail(l.error());
    Config cfg = store->Get();
    auto [tasks, problems] = cfg.Tasks();
    std::string summary = strf("Конфигурация %s: контроллеров — %zu, команд к отправке — %zu\n",
                               consoleText(configPath).c_str(), cfg.Controllers ? cfg.Controllers->size() : size_t{0},
                               tasks.size());
    // Names and comments in problems are the operator's texts: one line each, whatever they hold.
    for (const auto& p : problems) summary += "  !  " + consoleText(p) + "\n";
    printOut(summary);
    // The dry run is checked before -once, so with both only the preview is printed and no mode is
    // started.
    if (dry) {
        dryRun(cfg, tasks);
        return 0;
    }
    // -once returns whatever runOnce gives; only the service path turns success into exit status
    // 0.
    if (once) return runOnce(store);
    if (auto s = runService(store, cfg, web); !s) return fail(s.error());
    return 0;
}

}  // namespace rk
