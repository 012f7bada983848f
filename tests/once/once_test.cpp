// One-shot mode end to end: the program with -once against kavro-sim, console lines and exit status.
#include <gtest/gtest.h>

#include <sstream>

#include "app/app.h"
#include "main/modes.h"
#include "plc/sim.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using rktest::Sim;

const char* kSample = "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB";
const char* kSampleOK = "7E 02 01 00 00 01 01 00 02 35 FF B1 91";  // answer FF to the sample

struct Ctl {
    std::string name, addr;
    std::vector<std::string> hexes;
};

std::string configJSON(const std::vector<Ctl>& cs) {
    std::ostringstream o;
    o << R"({"options": {"delayMs": 1, "waitMs": 300, "timeoutMs": 1000}, "controllers": [)";
    for (size_t i = 0; i < cs.size(); ++i) {
        o << (i ? "," : "") << R"({"name": ")" << cs[i].name << R"(", "addr": ")" << cs[i].addr
          << R"(", "enabled": true, "voverizu": [)";
        for (size_t k = 0; k < cs[i].hexes.size(); ++k)
            o << (k ? "," : "") << R"({"hex": ")" << cs[i].hexes[k] << R"(", "comment": "", "enabled": true})";
        o << "]}";
    }
    o << "]}";
    return o.str();
}

// Console lines with the clock time in front of log lines taken off, and the duration masked.
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        v.push_back(rktest::regexReplace(rktest::regexReplace(l, "^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ", ""),
                                         "заняло [0-9]+ мс", "заняло N мс"));
    return v;
}

struct OnceTest : ::testing::Test {
    rktest::TempDir dir;
    rktest::RunResult run(const std::vector<Ctl>& cs) {
        const std::string path = dir.file("kavro.json");
        rktest::writeFile(path, configJSON(cs));
        rktest::Process::Options opt;
        opt.cwd = dir.path();
        return rktest::runCommand({RK_BINARY, "-once", path}, opt, 30s);
    }
};

TEST_F(OnceTest, AllAnsweredPrintsTheRunAndExitsZero) {
    Sim sim;
    const std::string a = sim.addr();
    auto r = run({{"Щит 1", a, {kSample}}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "Конфигурация " + dir.file("kavro.json") + ": контроллеров — 1, команд к отправке — 1",
                                ">>> рассылка: запуск с -once",
                                "→ [" + a + "] SET 0x35 — диммер: время плавного разгорания | " + kSample,
                                "· [" + a + "] соединение с контроллером установлено",
                                "← [" + a + "] SET 0x35 — диммер: время плавного разгорания → OK | " + kSampleOK,
                                "= готово: успешно 1, с ошибкой 0, без ответа 0, заняло N мс",
                            }));
    EXPECT_EQ(r.err, "");
}

TEST_F(OnceTest, ExitStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;  // of the second controller; empty name: not reachable
        int status;
        const char* doneLine;
    } cases[] = {
        {"error answer among successes", {"-error", "EA"}, 1, "= готово: успешно 2, с ошибкой 1, без ответа 0, заняло N мс"},
        {"one unanswered", {"-silent"}, 1, "= готово: успешно 2, с ошибкой 0, без ответа 1, заняло N мс"},
        {"all fine", {"-data", "01"}, 0, "= готово: успешно 3, с ошибкой 0, без ответа 0, заняло N мс"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim good, second(c.simArgs);
        auto r = run({{"", good.addr(), {kSample, kSample}}, {"", second.addr(), {kSample}}});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        auto ls = lines(r.out);
        ASSERT_FALSE(ls.empty());
        EXPECT_EQ(ls.back(), c.doneLine);
    }
}

TEST_F(OnceTest, UnreachableControllerFailsAndTheOthersAreServed) {
    Sim after;
    const std::string down = "127.0.0.1:" + std::to_string(rktest::freePort());
    auto r = run({{"", down, {kSample}}, {"", after.addr(), {kSample}}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto ls = lines(r.out);
    EXPECT_NE(std::find(ls.begin(), ls.end(), "! [" + down + "] подключение к " + down + ": Connection refused"), ls.end())
        << r.out;
    EXPECT_EQ(ls.back(), "= готово: успешно 1, с ошибкой 1, без ответа 0, заняло N мс");
}

TEST_F(OnceTest, NothingToSendOrOnlyProblemsExitsZero) {
    auto empty = run({});
    EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
    EXPECT_EQ(lines(empty.out).back(), "= готово: успешно 0, с ошибкой 0, без ответа 0, заняло N мс");

    auto odd = run({{"Щит", "127.0.0.1:1", {"7E0"}}});
    EXPECT_EQ(odd.status, 0) << odd.out << odd.err;
    auto ls = lines(odd.out);
    ASSERT_GE(ls.size(), 4u);
    EXPECT_EQ(ls[1], "  !  Щит, команда 1: нечётное число шестнадцатеричных цифр (3)");
    EXPECT_EQ(ls[2], "! команда пропущена: Щит, команда 1: нечётное число шестнадцатеричных цифр (3)");
    EXPECT_EQ(ls[3], ">>> рассылка: запуск с -once");
}

// The mode itself, in process: the exit status follows the two counters.
TEST(RunOnce, StatusFollowsFailedAndNoAnswer) {
    rktest::TempDir dir;
    for (auto [args, want] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{}, 0}, {{"-error", "03"}, 1}, {{"-silent"}, 1}}) {
        Sim sim(args);
        auto store = rk::NewStore(dir.file("c.json"));
        rk::Config c = rk::DefaultConfig();
        c.Options.WaitMs = 200;
        rk::Controller ct{"", sim.addr(), true, std::vector<rk::CmdItem>{{kSample, "", true}}};
        c.Controllers = std::vector<rk::Controller>{ct};
        ASSERT_TRUE(store->Save(c));
        auto st = rk::runOnce(store);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, want);
    }
}

}  // namespace
