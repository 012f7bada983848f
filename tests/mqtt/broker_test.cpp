// broker_test.cpp - the dispatcher's broker glue with a real mosquitto: state texts, messages as triggers,
// debounce, reload, and no client left alive beside its successor.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/loop.h"
#include "mqtt/mqtt.h"
#include "support/mosquitto.h"

namespace rk {
namespace {

using namespace rktest;

class BrokerGlue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.Start()); }
    void TearDown() override {
        if (app) app->Close();
    }

    void make(const std::string& url, std::optional<std::vector<std::string>> topics, int delaySec = 0) {
        Config c;
        c.Broker.URL = url;
        c.Broker.Topics = std::move(topics);
        c.Options.TriggerDelaySec = delaySec;
        store = NewStore(dir.file("config.json"));
        ASSERT_TRUE(store->Save(c));
        app = App::NewApp(store, NewLogBuffer([](std::string_view) {}), loop);
    }
    void save(std::function<void(Config&)> edit) {
        Config c = store->Get();
        edit(c);
        ASSERT_TRUE(store->Save(c));
    }

    // "kind|addr|text" of every entry.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (auto& e : app->LogSince(0).first) out.push_back(e.Kind + "|" + e.Addr + "|" + e.Text);
        return out;
    }
    size_t count(const std::string& needle) {
        size_t n = 0;
        for (auto& e : entries()) n += e.find(needle) != std::string::npos;
        return n;
    }
    bool waitFor(const std::string& needle, size_t n, std::chrono::milliseconds t) {
        return waitUntil([&] { return count(needle) >= n; }, t);
    }

    TempDir dir;
    EventLoop loop;  // outlives the App
    std::shared_ptr<Store> store;
    std::shared_ptr<App> app;
    std::string base = "rk-glue/" + std::to_string(::getpid()) + "/" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(BrokerGlue, NoTopicsOrNoURL) {
    struct Case {
        std::string url;
        std::optional<std::vector<std::string>> topics;
    } cases[] = {{sharedBrokerURL(), std::nullopt}, {"", std::vector<std::string>{"a"}}};
    for (auto& c : cases) {
        make(c.url, c.topics);
        auto t0 = std::chrono::steady_clock::now();
        app->ConnectBroker();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        auto s = app->Status();
        EXPECT_FALSE(s.brokerConnected);
        EXPECT_EQ(s.brokerMessage, "брокер или ветки не заданы — работаем без триггеров");
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(BrokerGlue, StateBeforeAndAfterConnect) {
    make(sharedBrokerURL(), std::vector<std::string>{base + "/a", base + "/b"});
    EXPECT_FALSE(app->Status().brokerConnected);
    EXPECT_EQ(app->Status().brokerMessage, "");
    app->ConnectBroker();
    ASSERT_TRUE(waitUntil([&] { return app->Status().brokerConnected; }, 5s));
    EXPECT_EQ(app->Status().brokerMessage, sharedBrokerURL() + " — подписок: 2");
    EXPECT_EQ(count("|подписка оформлена (QoS 0)"), 2u);
}

TEST_F(BrokerGlue, MessagesBecomeEntriesAndRuns) {
    int port = sharedBrokerPort();
    publish(port, base + "/kept", "retained <state>", true);
    make(sharedBrokerURL(), std::vector<std::string>{base + "/#"});
    app->ConnectBroker();
    ASSERT_TRUE(waitFor("сохранённое сообщение (retain): retained <state>", 1, 5s));
    EXPECT_EQ(count("mqtt|" + base + "/kept|сохранённое сообщение (retain): retained <state>"), 1u);
    ASSERT_TRUE(waitUntil([&] { return app->Status().lastResult.Reason == "MQTT " + base + "/kept (retain)"; }, 5s));

    publish(port, base + "/live", std::string(200, 'p'));
    ASSERT_TRUE(waitFor("mqtt|" + base + "/live|сообщение: " + std::string(120, 'p') + "…", 1, 5s));
    publish(port, base + "/empty", "");
    ASSERT_TRUE(waitFor("mqtt|" + base + "/empty|сообщение: (пусто)", 1, 5s));
    ASSERT_TRUE(waitUntil([&] { return app->Status().lastResult.Reason == "MQTT " + base + "/empty"; }, 5s));
    publish(port, base + "/kept", "", true);
}

TEST_F(BrokerGlue, BurstOfMessagesGivesOneDelayedRun) {
    int port = sharedBrokerPort();
    make(sharedBrokerURL(), std::vector<std::string>{base + "/#"}, 1);
    app->ConnectBroker();
    ASSERT_TRUE(waitUntil([&] { return app->Status().brokerConnected; }, 5s));
    for (int i = 0; i < 3; ++i) publish(port, base + "/m" + std::to_string(i), "x");
    ASSERT_TRUE(waitUntil([&] { return !app->Status().lastResult.Reason.empty(); }, 10s));
    EXPECT_EQ(app->Status().lastResult.Reason, "MQTT " + base + "/m2");
    EXPECT_EQ(count("info||отправка отложена на 1 с — ждём, пока отработает чужая настройка"), 3u);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count("start|"), 1u);
}

TEST_F(BrokerGlue, ReloadReconnectsAndRedeliversRetained) {
    int port = sharedBrokerPort();
    publish(port, base + "/kept", "v1", true);
    make(sharedBrokerURL(), std::vector<std::string>{base + "/kept"});
    app->ConnectBroker();
    ASSERT_TRUE(waitFor("сохранённое сообщение (retain): v1", 1, 5s));
    app->Reload();
    EXPECT_EQ(count("info||конфигурация сохранена — применяю"), 1u);
    ASSERT_TRUE(waitFor("сохранённое сообщение (retain): v1", 2, 5s));
    EXPECT_EQ(count("подписка оформлена"), 2u);
    EXPECT_EQ(count("связь с брокером потеряна"), 0u);  // the old client left cleanly
    publish(port, base + "/kept", "", true);
}

TEST_F(BrokerGlue, ReconnectsAfterBrokerRestart) {
    Mosquitto m;
    make(m.url(), std::vector<std::string>{"r/1"});
    app->ConnectBroker();
    ASSERT_TRUE(waitUntil([&] { return app->Status().brokerConnected; }, 5s));
    m.stop();
    ASSERT_TRUE(waitUntil([&] { return !app->Status().brokerConnected; }, 5s));
    EXPECT_TRUE(app->Status().brokerMessage.starts_with("связь потеряна: ")) << app->Status().brokerMessage;
    EXPECT_EQ(count("error|" + m.url() + "|связь с брокером потеряна: "), 1u);
    m.start();
    ASSERT_TRUE(waitUntil([&] { return app->Status().brokerConnected; }, 20s));
    EXPECT_EQ(count("mqtt|r/1|подписка оформлена (QoS 0)"), 2u);
    publish(m.port(), "r/1", "again");
    EXPECT_TRUE(waitFor("mqtt|r/1|сообщение: again", 1, 5s));
}

TEST_F(BrokerGlue, RefusedSubscriptionCountsOut) {
    Mosquitto m = refusingBroker("no/#");
    make(m.url(), std::vector<std::string>{"a", "no/b", "c"});
    app->ConnectBroker();
    ASSERT_TRUE(waitUntil([&] { return app->Status().brokerConnected; }, 5s));
    EXPECT_EQ(app->Status().brokerMessage, m.url() + " — подписок: 2");
    EXPECT_EQ(entries(), (std::vector<std::string>{
                             "mqtt|a|подписка оформлена (QoS 0)",
                             "error|" + m.url() + "|не удалось подписаться на no/b: брокер отказал в подписке (код 0x80)",
                             "mqtt|c|подписка оформлена (QoS 0)"}));
}

TEST_F(BrokerGlue, FailedFirstConnectionIsKeptAndReplacedCleanly) {
    int port = freePort();
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    make(url, std::vector<std::string>{"k/1"});
    app->ConnectBroker();
    auto s = app->Status();
    EXPECT_FALSE(s.brokerConnected);
    EXPECT_TRUE(s.brokerMessage.starts_with("подключение к брокеру " + url + ": ")) << s.brokerMessage;
    EXPECT_EQ(count("error|" + url + "|брокер: подключение к брокеру " + url + ": "), 1u);

    // The same broker address again: the first client must be gone, or the two would take turns
    // throwing each other off the broker (same client identifier).
    app->Reload();
    Mosquitto m(port);
    ASSERT_TRUE(waitUntil([&] { return app->Status().brokerConnected; }, 15s));
    std::this_thread::sleep_for(6s);  // longer than one retry period of a client left behind
    EXPECT_TRUE(app->Status().brokerConnected);
    EXPECT_EQ(count("подписка оформлена"), 1u);
    EXPECT_EQ(count("связь с брокером потеряна"), 0u);
}

TEST_F(BrokerGlue, SilentBrokerTimesOut) {
    SilentServer silent;
    std::string url = silent.url();
    make(url, std::vector<std::string>{"t"});
    app->ConnectBroker();
    EXPECT_EQ(app->Status().brokerMessage, "брокер " + url + " не отвечает");
    EXPECT_EQ(entries(), std::vector<std::string>{"error|" + url + "|брокер: брокер " + url + " не отвечает"});
}

// A broker rebuild waiting for a silent broker (a configuration save) gives up as soon as Close comes:
// shutdown never waits out the 10 s, and nothing is logged about it.
TEST_F(BrokerGlue, CloseEndsAWaitForASilentBroker) {
    SilentServer silent;
    make(silent.url(), std::vector<std::string>{"t"});
    std::thread reload([&] { app->Reload(); });
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    app->Close();
    reload.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(entries(), std::vector<std::string>{"info||конфигурация сохранена — применяю"});
    EXPECT_FALSE(app->Status().brokerConnected);
}

}  // namespace
}  // namespace rk
