// The command line and the start-up output, through the parser and through the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include "main/cli.h"
#include "support/support.h"

namespace rk {
namespace {

using namespace std::chrono_literals;
using rktest::TempDir;

const std::string kUsage =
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
    "Флаги:\n"
    "  -config string\n"
    "    \tпуть к файлу конфигурации (default \"config.json\")\n"
    "  -dry-run\n"
    "    \tпоказать, что и куда уйдёт, ничего не отправляя\n"
    "  -once\n"
    "    \tразослать команды один раз и выйти\n"
    "  -web string\n"
    "    \tадрес веб-интерфейса, перекрывает файл (например :8932); \"off\" — не поднимать\n";

// What a dry run prints after the summary when the broker address is the default one and no topics
// are set.
const std::string kFooter = "\nБрокер: tcp://127.0.0.1:1883, ветки: []\nПробный прогон: ничего не отправлено.\n";

// Flags are read until the first non-flag. A single leftover argument replaces the config path,
// and two or more leftovers are all ignored, along with any flags among them. For example,
// "other.json -once" keeps config.json and once false. A text flag takes the next argument even if
// it looks like a flag. "--" ends the flags, while a lone "-" counts as a leftover argument. A
// later -web overrides an earlier one. Booleans accept forms such as =1, =0, =T and =false but
// reject "maybe" and an empty value. Help wins even with an unknown flag after it.
TEST(CliParse, Table) {
    struct Case {
        std::vector<std::string> args;
        CliParse::Outcome outcome;
        std::string config, web;
        bool once, dry;
        std::string message;
    };
    using O = CliParse::Outcome;
    std::vector<Case> cases = {
        {{}, O::Run, "config.json", "", false, false, ""},
        {{"-once", "other.json"}, O::Run, "other.json", "", true, false, ""},
        {{"other.json", "-once"}, O::Run, "config.json", "", false, false, ""},
        {{"-config", "a.json", "b.json"}, O::Run, "b.json", "", false, false, ""},
        {{"-config", "a.json", "b.json", "c.json"}, O::Run, "a.json", "", false, false, ""},
        {{"--config=x.json", "--web", ":9000", "--dry-run"}, O::Run, "x.json", ":9000", false, true, ""},
        {{"-web=", "-once=false", "-dry-run=T"}, O::Run, "config.json", "", false, true, ""},
        {{"-once=1", "-once=0"}, O::Run, "config.json", "", false, false, ""},
        {{"-config", "-once"}, O::Run, "-once", "", false, false, ""},  // a text flag takes the next argument
        {{"--", "-once"}, O::Run, "-once", "", false, false, ""},
        {{"-", "-once"}, O::Run, "config.json", "", false, false, ""},
        {{"-dry-run", "-"}, O::Run, "-", "", false, true, ""},
        {{"-web", "off", "-web=x=y"}, O::Run, "config.json", "x=y", false, false, ""},
        {{"-h"}, O::Help, "", "", false, false, ""},
        {{"--help=1", "-x"}, O::Help, "", "", false, false, ""},
        {{"-x"}, O::Error, "", "", false, false, "flag provided but not defined: -x"},
        {{"-once", "-nope=1"}, O::Error, "", "", false, false, "flag provided but not defined: -nope"},
        {{"-config"}, O::Error, "", "", false, false, "flag needs an argument: -config"},
        {{"-once=maybe"}, O::Error, "", "", false, false, "invalid boolean value \"maybe\" for -once: parse error"},
        {{"-dry-run="}, O::Error, "", "", false, false, "invalid boolean value \"\" for -dry-run: parse error"},
        {{"---once"}, O::Error, "", "", false, false, "bad flag syntax: ---once"},
        {{"-=x"}, O::Error, "", "", false, false, "bad flag syntax: -=x"},
    };
    // The label joins the arguments so a failing case can be told apart.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        CliParse p = ParseArgs(c.args);
        EXPECT_EQ(p.outcome, c.outcome) << label;
        // The parsed arguments are compared only for Run, and the message only for Error.
        if (c.outcome == O::Run) {
            EXPECT_EQ(p.args.config, c.config) << label;
            EXPECT_EQ(p.args.web, c.web) << label;
            EXPECT_EQ(p.args.once, c.once) << label;
            EXPECT_EQ(p.args.dryRun, c.dry) << label;
        }
        if (c.outcome == O::Error) {
            EXPECT_EQ(p.message, c.message) << label;
        }
    }
    EXPECT_EQ(UsageText(), kUsage);
    // -version is not in the table; it is only checked to set args.version.
    EXPECT_TRUE(ParseArgs({"-version"}).args.version);
}

// Running in the temp dir makes the default relative config.json land there.
rktest::Process::Options inDir(const TempDir& dir) {
    rktest::Process::Options o;
    o.cwd = dir.path();
    return o;
}

// Prepends the binary's path, so args hold only the flags. Each run gets 20 s.
rktest::RunResult runIn(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), RK_BINARY);
    return rktest::runCommand(args, inDir(dir), 20s);
}

// The note printed when the configuration file does not exist and is created.
std::string created(const std::string& path) {
    return "Файл " + path + " не найден — создаю с настройками по умолчанию\n";
}

// The start-up line with the number of controllers and of commands to send.
std::string summary(const std::string& path, int ctl, int cmds) {
    return "Конфигурация " + path + ": контроллеров — " + std::to_string(ctl) + ", команд к отправке — " +
           std::to_string(cmds) + "\n";
}

// Help exits 0 with the usage on stderr and nothing on stdout. Parse errors exit 2 with the
// message line, then the usage. -version prints to stdout.
TEST(CliBinary, HelpErrorsAndVersion) {
    TempDir dir;
    for (const std::string h : {"-h", "--help"}) {
        auto r = runIn(dir, {h});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
    }
    struct C {
        std::vector<std::string> args;
        std::string message;
    };
    for (const auto& c : std::vector<C>{{{"-x"}, "flag provided but not defined: -x"},
                                        {{"-config"}, "flag needs an argument: -config"},
                                        {{"-once=yes"}, "invalid boolean value \"yes\" for -once: parse error"}}) {
        auto r = runIn(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + "\n" + kUsage);
    }
    auto v = runIn(dir, {"-version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("ruvo-kavrocommands ") + kVersion + "\n");
    // None of these runs may create a configuration file in the directory.
    EXPECT_TRUE(rktest::listDir(dir.path()).empty());  // none of these touched a configuration
}

// A dry run creates the missing default file and still exits 0.
TEST(CliBinary, DryRunCreatesTheDefaultFile) {
    TempDir dir;
    auto r = runIn(dir, {"-dry-run", "-once"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, created("config.json") + summary("config.json", 0, 0) + kFooter);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(rktest::fileExists(dir.file("config.json")));

    // Two leftovers after -config a.json: "b.json" alone is the single leftover and wins, so
    // a.json is never created.
    auto b = runIn(dir, {"-dry-run", "-config", "a.json", "b.json"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, created("b.json") + summary("b.json", 0, 0) + kFooter);
    EXPECT_FALSE(rktest::fileExists(dir.file("a.json")));
}

// The nameless-address controller is a problem, not a controller to skip from the count, so there
// are 2 controllers. The disabled third command is not counted, so there are 2 commands. The zero
// checksum is shown recomputed, and the lowercase unspaced hex comes out in spaced uppercase. The
// address given without a port is shown with :1824, and the padded topic " a/b " is printed
// trimmed.
TEST(CliBinary, DryRunListsTasksAndProblems) {
    TempDir dir;
    rktest::writeFile(dir.file("plant.json"), R"({
      "broker": {"url": "tcp://broker:1883", "topics": [" a/b ", "c"]},
      "controllers": [
        {"name": " Hall ", "addr": "", "enabled": true, "voverizu": [{"hex": "7E", "enabled": true}]},
        {"name": "Щит", "addr": "10.0.0.5", "enabled": true, "voverizu": [
          {"hex": "7E 02 01 00 00 01 01 00 03 35 00 0A 00 00", "comment": "разгон", "enabled": true},
          {"hex": "7e0000000000020001fe0000", "comment": "", "enabled": true},
          {"hex": "7E 0", "enabled": false}
        ]}
      ]})");
    auto r = runIn(dir, {"--dry-run", "plant.json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, summary("plant.json", 2, 2) +
                         "  !  Hall: не указан адрес\n"
                         "[Щит] SET → 10.0.0.5:1824  0x35 — диммер: время плавного разгорания · разгон\n"
                         "  → 7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB\n"
                         "[Щит] GET → 10.0.0.5:1824  0xFE — система: версия\n"
                         "  → 7E 02 00 00 00 00 02 00 01 FE 0E 9D\n"
                         "\nБрокер: tcp://broker:1883, ветки: [a/b c]\nПробный прогон: ничего не отправлено.\n");
}

// A fractional delayMs makes the file unreadable as configuration. The run must exit 1 with
// nothing on stdout.
TEST(CliBinary, BadFileIsFatal) {
    TempDir dir;
    rktest::writeFile(dir.file("config.json"), "{\"options\": {\"delayMs\": 1.5}}");
    auto r = runIn(dir, {"-dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ошибка: config.json: не разбирается как JSON: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // The error is a single line: the only newline is the last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

// The real modes run until signalled or end by themselves; either way the start-up shows which
// configuration was taken.
std::string startAndStop(const TempDir& dir, const std::vector<std::string>& args, bool* endedAlone) {
    // Waits for the summary, then gives the process 1.5 s to end by itself. Otherwise it sends
    // SIGTERM and, failing that within 15 s, SIGKILL, so no process is left behind.
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), RK_BINARY);
    rktest::Process p(argv, inDir(dir));
    bool summaryShown = p.waitForOutput("Конфигурация ", 10s);
    EXPECT_TRUE(summaryShown);
    auto st = p.wait(1500ms);
    *endedAlone = st.has_value();
    if (!st) {
        p.signal(SIGTERM);
        if (!p.wait(15s)) p.signal(SIGKILL);
        p.wait(5s);
    }
    // stdout and stderr are joined, so callers search one text.
    return p.out() + p.err();
}

TEST(CliBinary, PositionalArgumentRule) {
    TempDir dir;
    // A quiet configuration: no web interface, no broker, no start-up run.
    const std::string quiet =
        R"({"web": {"listen": "off"}, "broker": {"url": ""}, "options": {"sendOnStart": false}})";
    rktest::writeFile(dir.file("config.json"), quiet);
    rktest::writeFile(dir.file("other.json"), quiet);

    bool ended = false;
    // With -once before the file, other.json is taken, and the one-shot run ends on its own.
    std::string once = startAndStop(dir, {"-once", "other.json"}, &ended);
    EXPECT_NE(once.find(summary("other.json", 0, 0)), std::string::npos) << once;
    EXPECT_TRUE(ended) << once;  // one-shot mode ends by itself

    // With the file first, both leftovers are ignored. The service runs on config.json and never
    // mentions other.json.
    std::string service = startAndStop(dir, {"other.json", "-once"}, &ended);
    EXPECT_NE(service.find(summary("config.json", 0, 0)), std::string::npos) << service;
    EXPECT_EQ(service.find("other.json"), std::string::npos) << service;
}

// The first output lines are the creation note and then the summary for config.json.
TEST(CliBinary, NoArgumentsCreateConfigJson) {
    TempDir dir;
    bool ended = false;
    std::string out = startAndStop(dir, {}, &ended);
    EXPECT_EQ(out.rfind(created("config.json") + summary("config.json", 0, 0), 0), 0u) << out;
    EXPECT_TRUE(rktest::fileExists(dir.file("config.json")));
}

}  // namespace
}  // namespace rk
