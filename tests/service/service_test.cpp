// service_test.cpp - the service binary end to end: start lines, signals, web address cases, broker triggers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "config/config.h"
#include "kavro/hexline.h"
#include "plc/sim.h"
#include "support/mosquitto.h"

namespace rk {
namespace {

using namespace rktest;

const std::string kRunning = "Работаем. Выход — Ctrl+C.\n";
const std::string kBye = "\nЗавершение работы.\n";

class Service : public ::testing::Test {
protected:
    // Writes the configuration and starts the binary on it; waits for the running line.
    std::unique_ptr<Process> start(const Config& c, std::vector<std::string> extra = {}, bool waitRunning = true) {
        auto p = startService(dir, EncodeConfigFile(c), extra);
        if (waitRunning) {
            EXPECT_TRUE(p->waitForOutput(kRunning, 20s)) << p->out() << p->err();
            // The handlers come just after that line; a signal sent before them ends the program at once.
            EXPECT_TRUE(waitUntil(
                [&] { return catchesSignal(p->pid(), SIGTERM) && catchesSignal(p->pid(), SIGINT); }, 5s));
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
        httplib::Client cli("127.0.0.1", port);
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
        httplib::Client cli("127.0.0.1", port);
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
    httplib::Client idle("127.0.0.1", port);
    idle.set_keep_alive(true);
    ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(idle.Get("/api/state")); }, 5s));

    Config c = base("127.0.0.1:" + std::to_string(port));
    c.Broker.URL = silentBroker.url();
    c.Broker.Topics = std::vector<std::string>{"t"};
    std::thread saver([&] {
        httplib::Client cli("127.0.0.1", port);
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

}  // namespace
}  // namespace rk
