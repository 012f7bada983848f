// Dispatcher against kavro-sim: outcome texts, pass order, pauses, coalescing, debounce, status, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/loop.h"
#include "kavro/hexline.h"
#include "plc/sim.h"
#include "support/support.h"

namespace rk {
namespace {

using namespace std::chrono_literals;
using rktest::Sim;

std::string frameHex(uint8_t cmd, Bytes payload, uint8_t flag = kFlagSet) {
    return FormatHex(Frame{2, flag, 257, cmd, std::move(payload), 0}.Encode());
}

// emplace() makes Voverizu an empty vector, not nullopt, even when hexes is empty. Each hex
// becomes one enabled command with no comment.
Controller ctrl(const std::string& addr, std::vector<std::string> hexes, std::string name = "") {
    Controller c;
    c.Name = std::move(name);
    c.Addr = addr;
    c.Enabled = true;
    c.Voverizu.emplace();
    for (auto& h : hexes) c.Voverizu->push_back(CmdItem{h, "", true});
    return c;
}

Config config(std::vector<Controller> cs, int delayMs = 1, int waitMs = 1000) {
    Config c = DefaultConfig();
    c.Options.DelayMs = delayMs;
    c.Options.WaitMs = waitMs;
    c.Options.TimeoutMs = 2000;
    c.Controllers = std::move(cs);
    return c;
}

// Each test gets its own temp dir for the store file and a log buffer whose sink discards every
// line. It also gets one loop, started in SetUp.
struct AppTest : ::testing::Test {
    rktest::TempDir dir;
    std::shared_ptr<LogBuffer> log = NewLogBuffer([](std::string_view) {});
    EventLoop loop;  // outlives every App of the test

    // ASSERT here ends the test before any App is built if the loop cannot start.
    void SetUp() override { ASSERT_TRUE(loop.Start()); }

    std::shared_ptr<App> make(Config c) {
        auto store = NewStore(dir.file("config.json"));
        auto saved = store->Save(std::move(c));
        EXPECT_TRUE(saved) << saved.error().text();
        return App::NewApp(store, log, loop);
    }
    std::vector<LogEntry> entries() const { return log->Since(0).first; }
    // Keeps log order, so tests can compare whole sequences of texts of one kind.
    std::vector<std::string> texts(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.Kind == kind) out.push_back(e.Text);
        return out;
    }
    // Waits (bounded) until n entries of the kind exist.
    bool waitKind(const std::string& kind, size_t n, std::chrono::milliseconds t = 5s) const {
        // Polls until the count is reached or t runs out and returns false on timeout, so callers
        // wrap it in ASSERT_TRUE.
        return rktest::waitUntil([&] { return texts(kind).size() >= n; }, t);
    }
};

// Every way one command can end: the entry after the exchange and where it is counted.
TEST_F(AppTest, OutcomeOfOneCommand) {
    // Names which single counter of the Result must be 1. A pass with one command can bump exactly
    // one of them.
    enum Count { OK, FAILED, NOANSWER };
    // answer is nullopt when nothing came back, and then the outcome entry must carry an empty
    // Hex.
    struct Case {
        std::vector<std::string> sim;
        uint8_t cmd;
        const char* kind;
        std::string text;
        std::optional<Bytes> answer;  // payload of the answer shown as hex
        Count counted;
    } cases[] = {
        {{}, 0x35, "rx", "SET 0x35 — диммер: время плавного разгорания → OK", Bytes{0xFF}, OK},
        {{"-data", "01 02"}, 0x35, "rx", "SET 0x35 — диммер: время плавного разгорания → OK, данные: 01 02",
         Bytes{0xFF, 1, 2}, OK},
        {{"-error", "EA"}, 0x14, "rx-error", "0x14 — реле: состояние → ОШИБКА 0xEA: не сошлась CRC", Bytes{0xFE, 0xEA},
         FAILED},
        {{"-error", "E9"}, 0x31, "rx-error", "0x31 → ОШИБКА 0xE9: неверная версия протокола", Bytes{0xFE, 0xE9}, FAILED},
        {{"-error", "EB"}, 0x35, "rx-error",
         "0x35 — диммер: время плавного разгорания → ОШИБКА 0xEB: len не соответствует длине кадра", Bytes{0xFE, 0xEB},
         FAILED},
        {{"-error", "BB"}, 0x35, "rx-error", "0x35 — диммер: время плавного разгорания → ОШИБКА 0xBB: неизвестная команда",
         Bytes{0xFE, 0xBB}, FAILED},
        {{"-error", "03"}, 0x34, "rx-error", "0x34 — диммер: яркость канала → ОШИБКА 0x03: яркость вне границ min/max",
         Bytes{0xFE, 3}, FAILED},
        {{"-error", "03"}, 0x35, "rx-error",
         "0x35 — диммер: время плавного разгорания → ОШИБКА 0x03: номер канала вне диапазона 0–4", Bytes{0xFE, 3}, FAILED},
        {{"-error", "04"}, 0x36, "rx-error",
         "0x36 — диммер: дискретный режим канала → ОШИБКА 0x04: номер канала вне диапазона 0–4", Bytes{0xFE, 4}, FAILED},
        {{"-error", "04"}, 0x34, "rx-error",
         "0x34 — диммер: яркость канала → ОШИБКА 0x04: код команды-специфичный, см. docs/KAVRO_PROTOCOL.md",
         Bytes{0xFE, 4}, FAILED},
        {{"-error", "03"}, 0x36, "rx-error",
         "0x36 — диммер: дискретный режим канала → ОШИБКА 0x03: код команды-специфичный, см. docs/KAVRO_PROTOCOL.md",
         Bytes{0xFE, 3}, FAILED},
        {{"-payload", "FE"}, 0x35, "rx-error", "неожиданный ответ", Bytes{0xFE}, FAILED},
        {{"-payload", ""}, 0x35, "rx-error", "неожиданный ответ", Bytes{}, FAILED},
        {{"-payload", "00 FF"}, 0x35, "rx-error", "неожиданный ответ", Bytes{0, 0xFF}, FAILED},
        {{"-silent"}, 0x35, "error", "ответа нет (ждали 150 мс)", std::nullopt, NOANSWER},
    };
    // Each case builds its own simulator and App, and only the simulator arguments and the command
    // code differ between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Sim sim(c.sim);
        auto app = make(config({ctrl(sim.addr(), {frameHex(c.cmd, {0x00})})}, 1, 150));
        // Taking the position before SendAll limits the checks to entries of this pass.
        const int64_t before = log->Since(0).second;
        Result r = app->SendAll("тест", "");
        auto es = log->Since(before).first;
        ASSERT_GE(es.size(), 2u);
        // The outcome entry sits just before "done", so es.size() - 2. The ASSERT above keeps that
        // index from wrapping.
        const LogEntry& out = es[es.size() - 2];  // the last one is "done"
        EXPECT_EQ(out.Kind, c.kind);
        EXPECT_EQ(out.Text, c.text);
        EXPECT_EQ(out.Addr, sim.addr());
        // The expected answer hex is rebuilt with frameHex, so it matches only if the answer
        // echoes the request's header fields.
        EXPECT_EQ(out.Hex, c.answer ? frameHex(c.cmd, *c.answer) : "");
        // With one command, each counter is 0 or 1, and exactly one of the three comparisons
        // expects true.
        EXPECT_EQ(r.OK, c.counted == OK);
        EXPECT_EQ(r.Failed, c.counted == FAILED);
        EXPECT_EQ(r.NoAnswer, c.counted == NOANSWER);
        EXPECT_EQ(r.Reason, "тест");
        app->Close();
    }
}

// freePort gives a port nothing listens on, so the connect is refused. The unreachable controller
// comes first, and the second must still be served in the same pass.
TEST_F(AppTest, UnreachableControllerIsCountedAsFailedAndOthersAreStillServed) {
    Sim sim;
    const std::string down = "127.0.0.1:" + std::to_string(rktest::freePort());
    auto app = make(config({ctrl(down, {frameHex(0x35, {0})}), ctrl(sim.addr(), {frameHex(0x35, {0})})}));
    Result r = app->SendAll("тест", "");
    EXPECT_EQ(r.Failed, 1);
    EXPECT_EQ(r.OK, 1);
    auto errs = texts("error");
    ASSERT_EQ(errs.size(), 1u);
    // The refused connect yields the only "error" entry, naming the address and the system's error
    // text.
    EXPECT_EQ(errs[0], "подключение к " + down + ": Connection refused");
}

// The whole sequence of one pass: problems, start, tx, recomputed CRC, connection, answer, done.
TEST_F(AppTest, PassRecordsEveryStepInOrder) {
    Sim sim;
    Controller good = ctrl(sim.addr(), {"7E 02 01 00 00 01 01 00 03 35 00 0A 12 34"});
    (*good.Voverizu)[0].Comment = "свет в холле";
    // A named controller with no address and no commands. Its skip note uses the trimmed name
    // "Hall" and is logged before "start".
    Controller noAddr = ctrl("", {}, " Hall ");
    auto app = make(config({noAddr, good}));
    Result r = app->SendAll("кнопка в веб-интерфейсе", "");
    EXPECT_EQ(r.OK, 1);
    auto es = entries();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : es) got.emplace_back(e.Kind, e.Text);
    // The seven entries are: skip note, start, tx, CRC note, connection note, rx and done.
    ASSERT_EQ(es.size(), 7u);
    EXPECT_EQ(got[0], std::make_pair(std::string("error"), std::string("команда пропущена: Hall: не указан адрес")));
    EXPECT_EQ(got[1], std::make_pair(std::string("start"), std::string("рассылка: кнопка в веб-интерфейсе")));
    EXPECT_EQ(got[2].first, "tx");
    // The tx text joins the command description and the item's comment with " · ".
    EXPECT_EQ(got[2].second, "SET 0x35 — диммер: время плавного разгорания · свет в холле");
    EXPECT_EQ(es[2].Hex, "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB");
    EXPECT_EQ(es[2].Addr, sim.addr());
    EXPECT_EQ(got[3], std::make_pair(std::string("info"), std::string("CRC пересчитана: 1234 → F2FB")));
    EXPECT_EQ(got[4], std::make_pair(std::string("info"), std::string("соединение с контроллером установлено")));
    EXPECT_EQ(got[5].first, "rx");
    EXPECT_EQ(got[6].first, "done");
    EXPECT_TRUE(rktest::regexMatch(got[6].second, "готово: успешно 1, с ошибкой 0, без ответа 0, заняло [0-9]+ мс"))
        << got[6].second;
    // "done" belongs to the pass, not to a controller, so it carries no address.
    EXPECT_EQ(es[6].Addr, "");
    // The sent bytes are the recomputed ones.
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("| 7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB") == 1; }, 2s));
}

// A pass over no commands still logs start and done and records its reason and time in the status.
TEST_F(AppTest, EmptyTaskListStillMakesAPass) {
    auto app = make(config({}));
    Result r = app->SendAll("запуск с -once", "");
    EXPECT_EQ(r.OK + r.Failed + r.NoAnswer, 0);
    EXPECT_EQ(texts("start"), std::vector<std::string>{"рассылка: запуск с -once"});
    EXPECT_EQ(texts("done").size(), 1u);
    EXPECT_EQ(app->Status().lastResult.Reason, "запуск с -once");
    EXPECT_NE(app->Status().lastSendAt, "");
}

// Pauses come only between handled commands; skipped commands neither pause nor count.
TEST_F(AppTest, PausesBetweenSelectedCommandsOnly) {
    Sim a, b, c;
    const std::string cmd = frameHex(0x35, {0});
    // Controller b has two commands and a and c have one each, with a 300 ms pause between handled
    // commands.
    auto app = make(config({ctrl(a.addr(), {cmd}), ctrl(b.addr(), {cmd, cmd}), ctrl(c.addr(), {cmd})}, 300));
    struct Case {
        std::string filter;
        int handled;
        int pauses;
    } cases[] = {{b.addr(), 2, 1}, {c.addr(), 1, 0}, {"", 4, 3}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.filter);
        const int64_t before = log->Since(0).second;
        Result r = app->SendAll("тест", k.filter);
        EXPECT_EQ(r.OK, k.handled);
        int tx = 0;
        for (const auto& e : log->Since(before).first) {
            if (e.Kind != "tx") continue;
            ++tx;
            // With a filter, every tx must go to the filtered address, so no other controller's
            // command slipped in.
            if (!k.filter.empty()) {
                EXPECT_EQ(e.Addr, k.filter);
            }
        }
        EXPECT_EQ(tx, k.handled);
        // Filter b must take at least 300 ms and under 550 ms. The 250 ms margin covers connects
        // and exchanges with the simulators.
        EXPECT_GE(r.TookMs, 300 * k.pauses);
        EXPECT_LT(r.TookMs, 300 * k.pauses + 250);
    }
}

// Requests during a pass are merged into exactly one further pass over all controllers, with the latest reason,
// whether the passes run on the caller (SendAll) or on the run worker (StartRun).
TEST_F(AppTest, RequestsDuringAPassAreCoalesced) {
    // Both ways of starting a pass, each with one and with three requests arriving while it runs.
    for (bool worker : {false, true}) {
        for (int extra : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << (worker ? "StartRun " : "SendAll ") << extra);
            // The 200 ms delay on the first controller keeps the first pass busy long enough for
            // the requests to land inside it.
            Sim slow({"-delay-ms", "200"}), other;
            const std::string cmd = frameHex(0x35, {0});
            auto app = make(config({ctrl(slow.addr(), {cmd}), ctrl(other.addr(), {cmd})}));
            const int64_t before = log->Since(0).second;
            Result first;
            std::thread runner;
            if (worker) {
                app->StartRun("первый", "");
                EXPECT_TRUE(app->Status().sending);  // at once, before the worker has taken it
            } else {
                // SendAll blocks for the whole pass, so it runs on its own thread while this
                // thread fires the extra requests.
                runner = std::thread([&] { first = app->SendAll("первый", ""); });
                ASSERT_TRUE(rktest::waitUntil([&] { return app->Status().sending; }, 2s));
            }
            for (int i = 1; i <= extra; ++i) {
                const std::string why = "запрос " + std::to_string(i);
                if (worker) {
                    app->StartRun(why, other.addr());
                } else {
                    // A SendAll made while a pass runs returns at once with an all-zero Result and
                    // an empty reason.
                    Result r = app->SendAll(why, other.addr());
                    EXPECT_EQ(r.OK + r.Failed + r.NoAnswer + r.TookMs, 0);
                    EXPECT_EQ(r.Reason, "");
                }
            }
            const std::string last = "запрос " + std::to_string(extra);
            if (worker) {
                ASSERT_TRUE(rktest::waitUntil([&] { return !app->Status().sending; }, 5s));
                // In worker mode there is no returned Result, so the merged pass's outcome is read
                // from the status.
                first = app->Status().lastResult;
            } else {
                runner.join();
            }
            // The first SendAll returns the result of the merged pass, carrying the latest
            // request's reason.
            EXPECT_EQ(first.Reason, last);
            EXPECT_EQ(first.OK, 2);  // the further pass went to both controllers
            std::vector<std::string> starts, infos;
            int tx = 0;
            for (const auto& e : log->Since(before).first) {
                if (e.Kind == "start") starts.push_back(e.Text);
                if (e.Kind == "tx") ++tx;
                // rfind(..., 0) == 0 is a prefix test. One such note is logged per extra request.
                if (e.Kind == "info" && e.Text.rfind("рассылка уже идёт", 0) == 0) infos.push_back(e.Text);
            }
            // Exactly two passes whether one or three requests arrived, and the second is named
            // after the last request.
            EXPECT_EQ(starts, (std::vector<std::string>{"рассылка: первый", "рассылка: " + last}));
            // Two passes over two controllers give four tx entries.
            EXPECT_EQ(tx, 4);
            ASSERT_EQ(infos.size(), static_cast<size_t>(extra));
            EXPECT_EQ(infos.back(), "рассылка уже идёт — повторю сразу после неё (" + last + ")");
            EXPECT_FALSE(app->Status().sending);
            EXPECT_EQ(app->Status().lastResult.Reason, last);
            app->Close();
        }
    }
}

// Close wakes a run wherever it waits (a connect that is never accepted, an answer that never comes, the
// pause before the next command), joins the run worker within a second, and nothing goes out twice.
TEST_F(AppTest, CloseWakesARunAndJoinsTheWorker) {
    enum Where { CONNECT, ANSWER, PAUSE };
    for (Where where : {CONNECT, ANSWER, PAUSE}) {
        SCOPED_TRACE(where);
        // Its address is used only in the CONNECT case. There the connect is never accepted.
        rktest::DeafListener deaf;
        Sim sim(where == ANSWER ? std::vector<std::string>{"-silent"} : std::vector<std::string>{});
        const std::string cmd = frameHex(0x35, {0});
        const std::string addr = where == CONNECT ? deaf.addr() : sim.addr();
        Config c = config({ctrl(addr, {cmd, cmd})}, where == PAUSE ? 30000 : 1, 30000);
        c.Options.TimeoutMs = 30000;
        auto app = make(c);
        app->StartRun("тест", "");
        if (where == CONNECT) {
            // After the first tx, the extra 200 ms lets the run get into the connect that never
            // completes.
            ASSERT_TRUE(waitKind("tx", 1));
            std::this_thread::sleep_for(200ms);
        } else if (where == PAUSE) {
            ASSERT_TRUE(waitKind("rx", 1));
        } else {
            // Waits until the simulator has received the first request, so the run sits waiting
            // for an answer that the silent simulator never sends.
            ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("запрос #1.1") == 1; }, 5s));
        }
        const auto t0 = std::chrono::steady_clock::now();
        app->Close();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        // The first command's tx is the only one, since each case has two commands.
        EXPECT_EQ(texts("tx").size(), 1u);  // the pass ended: the second command was never started
        // In the CONNECT case no simulator ever saw a connection, so there is nothing to count.
        if (where != CONNECT) {
            std::this_thread::sleep_for(100ms);
            // The 100 ms sleep gives any late send time to show. The simulator must record one
            // request and no second connection.
            EXPECT_EQ(sim.count("запрос #"), 1);
            EXPECT_EQ(sim.count("соединение #2"), 0);
        }
        // After Close, a StartRun neither starts nor marks a pass as sending.
        app->StartRun("после закрытия", "");  // ignored: nothing left to run it
        EXPECT_FALSE(app->Status().sending);
        // A fresh buffer makes the next case's texts() counts start from zero.
        log = NewLogBuffer([](std::string_view) {});
    }
}

// The task count and problems follow every save, though they are derived once per saved configuration.
TEST_F(AppTest, StatusFollowsEverySave) {
    // The address is never contacted, since the test only reads the status.
    auto app = make(config({ctrl("10.0.0.5:1824", {frameHex(0x35, {0})})}));
    EXPECT_EQ(app->Status().taskCount, 1);
    EXPECT_TRUE(app->Status().problems.empty());
    // Saving through the App's own store is what must update its status. "7E0" becomes a problem,
    // not a task, so three hexes give two tasks.
    ASSERT_TRUE(app->store()->Save(config({ctrl("10.0.0.5:1824", {frameHex(0x35, {0}), frameHex(0x34, {0}), "7E0"})})));
    AppStatus s = app->Status();
    EXPECT_EQ(s.taskCount, 2);
    ASSERT_EQ(s.problems.size(), 1u);
    // An empty controller list clears both the count and the problems.
    ASSERT_TRUE(app->store()->Save(config({})));
    EXPECT_EQ(app->Status().taskCount, 0);
    EXPECT_TRUE(app->Status().problems.empty());
}

TEST_F(AppTest, StatusBeforeAnyRun) {
    auto app = make(config({ctrl("10.0.0.5:1824", {frameHex(0x35, {0}), "7E0"})}));
    AppStatus s = app->Status();
    EXPECT_FALSE(s.sending);
    EXPECT_FALSE(s.brokerConnected);
    EXPECT_EQ(s.lastSendAt, "");
    EXPECT_EQ(s.lastResult.OK + s.lastResult.Failed + s.lastResult.NoAnswer + s.lastResult.TookMs, 0);
    EXPECT_EQ(s.lastResult.Reason, "");
    EXPECT_EQ(s.waitingSec, 0);
    EXPECT_EQ(s.taskCount, 1);
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0].rfind("10.0.0.5:1824, команда 2: ", 0), 0u) << s.problems[0];
    EXPECT_TRUE(entries().empty());  // creating the App logs nothing
}

// A burst of triggers gives one run, one full delay after the last, with the last reason.
TEST_F(AppTest, TriggersAreDebounced) {
    // With a 1 s trigger delay, three triggers arrive 300 ms apart, and each restarts the wait.
    Config c = config({});
    c.Options.TriggerDelaySec = 1;
    auto app = make(c);
    auto lastTrigger = std::chrono::steady_clock::now();
    for (const char* topic : {"a", "b", "c"}) {
        lastTrigger = std::chrono::steady_clock::now();
        app->TriggerFromMQTT(std::string("MQTT ") + topic);
        // Right after each trigger, the status reports the full delay again.
        EXPECT_EQ(app->Status().waitingSec, 1);
        std::this_thread::sleep_for(300ms);
    }
    // Each trigger logs its own delay note, but no pass has started yet.
    EXPECT_EQ(texts("info"), std::vector<std::string>(
                                 3, "отправка отложена на 1 с — ждём, пока отработает чужая настройка"));
    EXPECT_TRUE(texts("start").empty());
    ASSERT_TRUE(waitKind("done", 1));
    // The single pass finishes no earlier than one full delay after the last trigger.
    EXPECT_GE(std::chrono::steady_clock::now() - lastTrigger, 1s);
    EXPECT_EQ(app->Status().waitingSec, 0);
    // By now a timer armed by the first or second trigger would have fired a second pass.
    std::this_thread::sleep_for(1200ms);  // the stopped timers never fire
    // Only one pass ran, named after the last trigger.
    EXPECT_EQ(texts("start"), std::vector<std::string>{"рассылка: MQTT c"});
    EXPECT_EQ(app->Status().lastResult.Reason, "MQTT c");
}

// A delay of 0 runs the pass at once, with no delay note and no waiting time shown.
TEST_F(AppTest, ZeroDelayRunsAtOnceWithoutNote) {
    Config c = config({});
    c.Options.TriggerDelaySec = 0;
    auto app = make(c);
    app->TriggerFromMQTT("MQTT x (retain)");
    ASSERT_TRUE(waitKind("done", 1, 2s));
    EXPECT_EQ(texts("start"), std::vector<std::string>{"рассылка: MQTT x (retain)"});
    EXPECT_TRUE(texts("info").empty());
    EXPECT_EQ(app->Status().waitingSec, 0);
}

TEST_F(AppTest, CloseStopsAWaitingRunAndClosesConnections) {
    Sim sim;
    Config c = config({ctrl(sim.addr(), {frameHex(0x35, {0})})});
    c.Options.TriggerDelaySec = 1;
    auto app = make(c);
    // The first pass leaves a connection to the simulator that Close is expected to end.
    ASSERT_EQ(app->SendAll("первый", "").OK, 1);
    app->TriggerFromMQTT("MQTT a");
    // Close comes while the 1 s trigger delay is still pending.
    app->Close();
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("закрыто") == 1; }, 2s));
    // The 1.3 s sleep outlasts the pending delay, and still only the first pass has a start entry.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(texts("start").size(), 1u);
}

// The loop's handlers hold the App while they run, so its last reference can go on the loop thread:
// the App then ends there (worker joined, timer released) and the loop goes on, to be joined by its owner.
TEST_F(AppTest, AppReleasedOnItsLoopThreadEndsThere) {
    Config c = config({});
    c.Options.TriggerDelaySec = 1;
    auto app = make(c);
    // A finished StartRun leaves the run worker in place, which the App must join when it ends on
    // the loop thread.
    app->StartRun("работник запущен", "");
    ASSERT_TRUE(waitKind("done", 1));
    app->TriggerFromMQTT("MQTT a");  // arms the settling timer on the loop
    ASSERT_TRUE(rktest::waitUntil([&] { return app->Status().waitingSec == 1; }, 2s));
    // The weak pointer is the only way left to see whether the App was destroyed.
    std::weak_ptr<App> gone = app;
    std::atomic<bool> endedOnLoop{false};
    // The App's only reference moves into the handler, leaving app empty here, so reset() inside
    // it destroys the App on the loop thread.
    loop.Post([a = std::move(app), &gone, &endedOnLoop, this]() mutable {
        a.reset();
        // Set only if the App is gone at that moment and this ran on the loop thread.
        endedOnLoop = gone.expired() && loop.InLoopThread();
    });
    ASSERT_TRUE(rktest::waitUntil([&] { return endedOnLoop.load(); }, 5s));
    bool loopAlive = false;
    // The flag is expected set right after Call, showing the loop still runs handlers after the
    // App ended inside one.
    loop.Call([&] { loopAlive = true; });
    EXPECT_TRUE(loopAlive);
    // The sleep outlasts the 1 s timer. Only the StartRun pass must have a start entry.
    std::this_thread::sleep_for(1200ms);  // the timer it armed never fires into the ended App
    EXPECT_EQ(texts("start").size(), 1u);
}

}  // namespace
}  // namespace rk
