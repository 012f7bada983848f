// service_test.cpp - the service binary end to end: start lines, signals, web address cases, broker triggers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "config/config.h"
#include "kavro/hexline.h"
#include "plc/sim.h"
#include "support/mosquitto.h"

#include "support/http.h"

namespace rk {
namespace {

using namespace rktest;

const std::string kRunning = "Работаем. Выход — Ctrl+C.\n";
const std::string kBye = "\nЗавершение работы.\n";

class Service : public ::testing::Test {
protected:
    // Writes the configuration and starts the binary on it; waits for the running line.
    std::unique_ptr<ServiceProcess> start(const Config& c, std::vector<std::string> extra = {}, bool waitRunning = true) {
        return startText(EncodeConfigFile(c), std::move(extra), waitRunning);
    }
    // The same over a configuration file written exactly as given.
    std::unique_ptr<ServiceProcess> startText(const std::string& text, std::vector<std::string> extra = {},
                                              bool waitRunning = true) {
        auto p = startService(dir, text, extra);
        // The handlers come just after the running line; a signal sent before them ends the program at once.
        if (waitRunning) {
            EXPECT_TRUE(p->waitRunning()) << p->out() << p->err();
        }
        return p;
    }

    static Config base(const std::string& listen) {
        Config c = DefaultConfig();
        c.Web.Listen = listen;
        c.Broker.URL.clear();
        c.Options.SendOnStart = false;
        return c;
    }

    TempDir dir;
};

TEST_F(Service, SignalsEndItWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        int port = freePort();
        auto p = start(base("127.0.0.1:" + std::to_string(port)));
        rktest::HttpClient cli("127.0.0.1", port);
        ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(cli.Get("/api/state")); }, 5s));
        std::string out = p->out();
        std::string web = "Веб-интерфейс: http://127.0.0.1:" + std::to_string(port) + "\n";
        ASSERT_NE(out.find(web), std::string::npos) << out;
        EXPECT_LT(out.find(web), out.find(kRunning));

        p->signal(sig);
        EXPECT_EQ(p->wait(5s), 0);
        out = p->out();
        EXPECT_TRUE(out.ends_with(kRunning + kBye)) << out;
        EXPECT_EQ(p->err(), "");
        EXPECT_FALSE(cli.Get("/api/state"));
    }
}

TEST_F(Service, WebAddressForms) {
    int port = freePort();
    std::string p = std::to_string(port);
    struct Case {
        std::string listen;
        std::vector<std::string> flags;
        std::string line;  // empty: no web interface
    } cases[] = {
        {":" + p, {}, "Веб-интерфейс: http://localhost:" + p + "\n"},
        {"0.0.0.0:" + p, {}, "Веб-интерфейс: http://localhost:" + p + "\n"},
        {"off", {}, ""},
        {"127.0.0.1:" + p, {"-web", "off"}, ""},
        {"127.0.0.1:1", {"-web", "127.0.0.1:" + p}, "Веб-интерфейс: http://127.0.0.1:" + p + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        auto proc = start(base(c.listen), c.flags);
        rktest::HttpClient cli("127.0.0.1", port);
        if (c.line.empty()) {
            EXPECT_EQ(proc->out().find("Веб-интерфейс"), std::string::npos) << proc->out();
            EXPECT_FALSE(cli.Get("/"));
        } else {
            EXPECT_NE(proc->out().find(c.line), std::string::npos) << proc->out();
            EXPECT_TRUE(waitUntil([&] { return static_cast<bool>(cli.Get("/")); }, 5s));
        }
        proc->signal(SIGTERM);
        EXPECT_EQ(proc->wait(5s), 0);
    }
}

TEST_F(Service, PortInUseKeepsServiceRunning) {
    SilentServer busy;
    Sim sim;
    Config c = base("127.0.0.1:" + std::to_string(busy.port));
    c.Options.SendOnStart = true;
    c.Controllers = std::vector<Controller>{{"", sim.addr(), true, std::vector<CmdItem>{{sampleFrameHex(), "", true}}}};
    auto p = start(c);
    std::string fail = "! веб-интерфейс остановлен: listen tcp 127.0.0.1:" + std::to_string(busy.port) +
                       ": Address already in use\n";
    ASSERT_TRUE(p->waitForOutput(fail, 5s)) << p->out();
    EXPECT_LT(p->out().find("Веб-интерфейс: http://127.0.0.1:"), p->out().find(fail));
    // The start-up run still reaches the controller.
    EXPECT_TRUE(p->waitForOutput("рассылка: запуск программы", 5s)) << p->out();
    EXPECT_TRUE(p->waitForOutput("готово: успешно 1, с ошибкой 0, без ответа 0", 10s)) << p->out();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5s), 0);
}

TEST_F(Service, ShutdownIsPromptWithOpenConnections) {
    SilentServer silentBroker;  // accepts and never answers: a config save waits 10 s for it
    int port = freePort();
    auto p = start(base("127.0.0.1:" + std::to_string(port)));
    rktest::HttpClient idle("127.0.0.1", port);
    idle.set_keep_alive(true);
    ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(idle.Get("/api/state")); }, 5s));

    Config c = base("127.0.0.1:" + std::to_string(port));
    c.Broker.URL = silentBroker.url();
    c.Broker.Topics = std::vector<std::string>{"t"};
    std::thread saver([&] {
        rktest::HttpClient cli("127.0.0.1", port);
        cli.set_read_timeout(20, 0);
        cli.Post("/api/config", EncodeConfigCompact(c), "application/json");
    });
    ASSERT_TRUE(p->waitForOutput("конфигурация сохранена — применяю", 5s));

    auto t0 = std::chrono::steady_clock::now();
    p->signal(SIGTERM);
    auto st = p->wait(5s);
    auto took = std::chrono::steady_clock::now() - t0;
    saver.join();
    EXPECT_EQ(st, 0);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(p->out().ends_with(kBye)) << p->out();
}

TEST_F(Service, BrokerMessageTriggersRun) {
    Sim sim;
    std::string topic = "rk-service/" + std::to_string(::getpid()) + "/go";
    Config c = base("off");
    c.Broker.URL = sharedBrokerURL();
    c.Broker.Topics = std::vector<std::string>{topic};
    c.Options.TriggerDelaySec = 0;
    c.Controllers = std::vector<Controller>{{"", sim.addr(), true, std::vector<CmdItem>{{sampleFrameHex(), "", true}}}};
    auto p = start(c);
    ASSERT_TRUE(p->waitForOutput("◆ [" + topic + "] подписка оформлена (QoS 0)", 5s)) << p->out();
    publish(sharedBrokerPort(), topic, "go");
    EXPECT_TRUE(p->waitForOutput("◆ [" + topic + "] сообщение: go", 5s)) << p->out();
    EXPECT_TRUE(p->waitForOutput("рассылка: MQTT " + topic, 5s)) << p->out();
    EXPECT_TRUE(p->waitForOutput("готово: успешно 1", 10s)) << p->out();
    EXPECT_TRUE(waitUntil([&] { return sim.count("запрос #") == 1; }, 5s));
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(5s), 0);
}

// The log as the state endpoint returns it, or null when the service does not answer.
nlohmann::json stateOf(int port) {
    HttpClient cli("127.0.0.1", port);
    auto r = cli.Get("/api/state?since=0");
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
}

// Console lines that start with a log entry's time stamp.
std::vector<std::string> entryLines(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (regexSearch(l, "^[0-9]{2}:[0-9]{2}:[0-9]{2} ")) v.push_back(l);
    return v;
}

// Anyone who may publish to a watched topic controls the payload: it cannot forge the operator's console
// (a line feed, a raw escape sequence), and the preview of a long or broken payload stays whole UTF-8,
// while the API keeps the text as received.
TEST_F(Service, BrokerPayloadsCannotForgeConsoleLines) {
    const std::string topic = "rk-service/" + std::to_string(::getpid()) + "/forge";
    const std::string forged = "x\n14:03:27 = готово: успешно 9, с ошибкой 0, без ответа 0\n\x1B[2J\x1B]0;pwned\a";
    const std::string longer = std::string(119, 'a') + "яяя";
    const std::string broken = "ok\xFF\xC2";
    const int port = freePort();
    Config c = base("127.0.0.1:" + std::to_string(port));
    c.Broker.URL = sharedBrokerURL();
    c.Broker.Topics = std::vector<std::string>{topic};
    c.Options.TriggerDelaySec = 0;
    auto p = start(c);
    ASSERT_TRUE(p->waitForOutput("◆ [" + topic + "] подписка оформлена (QoS 0)", 5s)) << p->out();
    for (const auto& payload : {forged, longer, broken}) publish(sharedBrokerPort(), topic, payload);
    ASSERT_TRUE(p->waitForOutput("◆ [" + topic + "] сообщение: ok", 10s)) << p->out();

    // Every entry is exactly one console line: as many stamped lines as entries, and nothing else in between.
    nlohmann::json st;
    ASSERT_TRUE(waitUntil([&] {
        st = stateOf(port);
        return st.is_object() && entryLines(p->out()).size() == st["lastId"].get<size_t>();
    }, 5s)) << p->out();
    const std::string out = p->out();
    EXPECT_EQ(out.find('\x1B'), std::string::npos);
    EXPECT_EQ(out.find('\a'), std::string::npos);
    EXPECT_EQ(validUtf8(out), out);
    EXPECT_EQ(out.find("\n14:03:27 = готово: успешно 9"), std::string::npos) << out;
    EXPECT_NE(out.find("◆ [" + topic + "] сообщение: x\\n14:03:27 = готово: успешно 9, с ошибкой 0, без ответа 0"
                       "\\n\\x1B[2J\\x1B]0;pwned\\x07\n"), std::string::npos) << out;
    EXPECT_NE(out.find("◆ [" + topic + "] сообщение: " + std::string(119, 'a') + "…\n"), std::string::npos) << out;
    EXPECT_NE(out.find("◆ [" + topic + "] сообщение: ok\uFFFD\uFFFD\n"), std::string::npos) << out;

    // The API keeps the entries as received; the previews are valid UTF-8 (the JSON parser checks that).
    std::vector<std::string> texts;
    for (const auto& e : st["log"])
        if (e["kind"] == "mqtt" && e["text"].get<std::string>().starts_with("сообщение: "))
            texts.push_back(e["text"].get<std::string>().substr(std::string("сообщение: ").size()));
    EXPECT_EQ(texts, (std::vector<std::string>{forged, std::string(119, 'a') + "…", "ok\uFFFD\uFFFD"}));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5s), 0);
}

// A controller that answers after the wait, then with an error, across two runs: the late success sits on the
// kept connection when the second run writes its request; it is logged as a foreign answer and dropped, and the
// second run reports the error it really got.
TEST_F(Service, LateAnswerIsNotCountedForTheNextRun) {
    Sim sim({"-delay-ms", "400", "-from", "2", "-error", "EA"});
    const int port = freePort();
    Config c = base("127.0.0.1:" + std::to_string(port));
    c.Options.SendOnStart = true;
    c.Options.WaitMs = 150;
    c.Controllers = std::vector<Controller>{{"Щит", sim.addr(), true, std::vector<CmdItem>{{sampleFrameHex(), "", true}}}};
    auto p = start(c);
    ASSERT_TRUE(p->waitForOutput("готово: успешно 0, с ошибкой 0, без ответа 1", 10s)) << p->out();
    ASSERT_TRUE(waitUntil([&] { return sim.count("ответ на #1.1 отправлен") == 1; }, 5s)) << sim.out();

    HttpClient cli("127.0.0.1", port);
    auto r = cli.Post("/api/send", "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_TRUE(p->waitForOutput("готово: успешно 0, с ошибкой 1, без ответа 0", 10s)) << p->out();
    const std::string out = p->out();
    EXPECT_NE(out.find("⚡ [" + sim.addr() + "] чужой ответ (id=7, 0x35 — диммер: время плавного разгорания) — пропущен"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("успешно 1"), std::string::npos) << out;
    EXPECT_EQ(sim.count("соединение #"), 1);  // the kept connection, no retry
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5s), 0);
}

// One broken character ("\ud800", "\udc00") in names and comments is read as U+FFFD everywhere a configuration
// is read: the dry run, the service's start and the save endpoint. Temporary files of saves that were cut
// short are removed at start; a foreign file of a similar name stays.
TEST_F(Service, LoneSurrogatesAndStaleTemporaryFiles) {
    const std::string r = "\uFFFD";
    const int port = freePort();
    const std::string text = R"({"web": {"listen": "127.0.0.1:)" + std::to_string(port) +
                             R"("}, "broker": {"url": ""}, "options": {"sendOnStart": false},
  "controllers": [{"name": "Щит \ud800", "addr": "127.0.0.1:9", "enabled": true,
                   "voverizu": [{"hex": ")" + sampleFrameHex() + R"(", "comment": "свет \udc00", "enabled": true}]}]})";
    auto plantTemps = [&] {
        for (const std::string n : {".kavrocmd-123456.tmp", ".kavrocmd-QWERTY.tmp"}) writeFile(dir.file(n), "{");
        writeFile(dir.file("keep.tmp"), "keep");
    };
    auto temps = [&] {
        std::vector<std::string> v;
        for (const auto& n : listDir(dir.path()))
            if (n.ends_with(".tmp")) v.push_back(n);
        return v;
    };

    plantTemps();
    writeFile(dir.file("config.json"), text);
    auto dry = runCommand({RK_BINARY, "-dry-run", dir.file("config.json")});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("[Щит " + r + "] SET → 127.0.0.1:9  0x35 — диммер: время плавного разгорания · свет " + r),
              std::string::npos) << dry.out;
    EXPECT_EQ(temps(), std::vector<std::string>{"keep.tmp"});

    plantTemps();
    auto p = startText(text);
    EXPECT_EQ(temps(), std::vector<std::string>{"keep.tmp"});
    nlohmann::json st;
    ASSERT_TRUE(waitUntil([&] { return (st = stateOf(port)).is_object(); }, 5s)) << p->out();
    EXPECT_EQ(st["config"]["controllers"][0]["name"], "Щит " + r);
    EXPECT_EQ(st["config"]["controllers"][0]["voverizu"][0]["comment"], "свет " + r);

    // The panel posts back what it got; an API client may send the escapes themselves.
    std::string body = text;
    body.replace(body.find("Щит"), std::string("Щит").size(), "Склад");
    HttpClient cli("127.0.0.1", port);
    auto res = cli.Post("/api/config", body, "application/json");
    ASSERT_TRUE(res);
    auto ans = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_EQ(ans["ok"], true) << res->body;
    const std::string saved = readFile(dir.file("config.json"));
    EXPECT_NE(saved.find("\"name\": \"Склад " + r + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"comment\": \"свет " + r + "\""), std::string::npos) << saved;
    EXPECT_EQ(temps(), std::vector<std::string>{"keep.tmp"});
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5s), 0);
}

}  // namespace
}  // namespace rk
