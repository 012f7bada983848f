// client_test.cpp - the broker client against a real mosquitto: subscriptions, state, messages, reconnection.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "mqtt/mqtt.h"
#include "support/mosquitto.h"

namespace rk {
namespace {

using namespace rktest;

struct Msg {
    std::string topic, payload;
    bool retained;
};

// Collects what the client reports, from its callback threads.
struct Sink {
    std::shared_ptr<LogBuffer> log = NewLogBuffer([](std::string_view) {});
    std::mutex mu;
    std::vector<Msg> msgs;
    std::vector<std::pair<bool, std::string>> states;

    MessageFunc onMessage() {
        return [this](const std::string& t, const std::string& p, bool r) {
            std::lock_guard lk(mu);
            msgs.push_back({t, p, r});
        };
    }
    StateFunc onState() {
        return [this](bool ok, const std::string& m) {
            std::lock_guard lk(mu);
            states.emplace_back(ok, m);
        };
    }
    BrokerLink connect(const Config& cfg) { return subscribeBroker(cfg, log, onMessage(), onState()); }

    size_t stateCount() {
        std::lock_guard lk(mu);
        return states.size();
    }
    std::pair<bool, std::string> lastState() {
        std::lock_guard lk(mu);
        return states.empty() ? std::pair<bool, std::string>{} : states.back();
    }
    std::vector<Msg> messages() {
        std::lock_guard lk(mu);
        return msgs;
    }
    // "kind|addr|text" of every entry.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (auto& e : log->Since(0).first) out.push_back(e.Kind + "|" + e.Addr + "|" + e.Text);
        return out;
    }
    size_t countEntries(const std::string& needle) {
        size_t n = 0;
        for (auto& e : entries()) n += e.find(needle) != std::string::npos;
        return n;
    }
};

Config brokerConfig(const std::string& url, std::vector<std::string> topics, uint8_t qos = 0) {
    Config c;
    c.Broker.URL = url;
    c.Broker.QoS = qos;
    c.Broker.Topics = std::move(topics);
    return c;
}

TEST(Shorten, PreviewRule) {
    EXPECT_EQ(shorten(""), "(пусто)");
    EXPECT_EQ(shorten("hello"), "hello");
    std::string exact(120, 'x');
    EXPECT_EQ(shorten(exact), exact);
    std::string long200(200, 'y');
    EXPECT_EQ(shorten(long200), std::string(120, 'y') + "…");
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The cut never splits a character, and whatever bytes a payload holds, the preview is valid UTF-8.
TEST(Shorten, CutsBetweenCharactersAndStaysValidUtf8) {
    const std::string a119(119, 'a'), a118(118, 'a');
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string payload, preview;
    } cases[] = {
        {"two-byte letter across the limit", a119 + "яяя", a119 + "…"},
        {"two-byte letter ending at the limit", a118 + "яяя", a118 + "я…"},
        {"four-byte character across the limit", a118 + "😀😀", a118 + "…"},
        {"three-byte character in the short form", "€", "€"},
        {"120 letters of two bytes", repeat("я", 120), repeat("я", 60) + "…"},
        {"invalid bytes in a short payload", "a\xFF\xC3(b", "a" + fffd + fffd + "(b"},
        {"a truncated sequence at the end", "ok\xD1", "ok" + fffd},
        {"invalid bytes across the limit", a119 + "\xFF\xFE\xFD", a119 + fffd + "…"},
        {"control characters stay as received", "a\nb\x1B", "a\nb\x1B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shorten(c.payload), c.preview);
        const std::string p = shorten(c.payload);
        EXPECT_EQ(validUtf8(p), p);
    }
}

TEST(ClientAddress, TLSSchemesAndDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1883"}, {"tcp://broker", "tcp://broker"},
        {"mqtts://broker", "ssl://broker:8883"},          {"mqtts://broker:9883", "ssl://broker:9883"},
        {"ssl://10.0.0.2", "ssl://10.0.0.2:8883"},       {"ssl://[::1]", "ssl://[::1]:8883"},
        {"mqtts://[fe80::1]:1234", "ssl://[fe80::1]:1234"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(clientAddress(url), want) << url;
}

TEST(ClientID, ConfiguredOrFromPid) {
    BrokerConfig b;
    EXPECT_EQ(clientID(b), "ruvo-kavrocommands-" + std::to_string(::getpid()));
    EXPECT_EQ(clientID(b), clientID(b));
    b.ClientID = " my id ";
    EXPECT_EQ(clientID(b), " my id ");
}

TEST(Broker, SubscribesInOrderAndReportsCount) {
    Mosquitto m = refusingBroker("deny/#");
    Sink s;
    auto cfg = brokerConfig(m.url(), {"a/1", "deny/x", "c/#"}, 1);
    auto link = s.connect(cfg);
    ASSERT_FALSE(link.err) << link.err->text();
    ASSERT_TRUE(link.client);
    ASSERT_TRUE(waitUntil([&] { return s.stateCount() == 1; }, 5s));
    EXPECT_EQ(s.lastState(), std::make_pair(true, m.url() + " — подписок: 2"));
    auto e = s.entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], "mqtt|a/1|подписка оформлена (QoS 1)");
    EXPECT_EQ(e[1], "error|" + m.url() + "|не удалось подписаться на deny/x: брокер отказал в подписке (код 0x80)");
    EXPECT_EQ(e[2], "mqtt|c/#|подписка оформлена (QoS 1)");
    EXPECT_TRUE(link.client->IsConnected());

    // The connection stays up and the other topics deliver.
    publish(m.port(), "c/z", "payload");
    ASSERT_TRUE(waitUntil([&] { return !s.messages().empty(); }, 5s));
    EXPECT_EQ(s.messages()[0].topic, "c/z");
    EXPECT_EQ(s.messages()[0].payload, "payload");
    EXPECT_FALSE(s.messages()[0].retained);
}

TEST(Broker, MessagesCarryPayloadAndRetainFlag) {
    int port = sharedBrokerPort();
    std::string base = "rk-test/" + std::to_string(::getpid()) + "/msg";
    publish(port, base + "/kept", "old state", true);

    Sink s;
    auto link = s.connect(brokerConfig(sharedBrokerURL(), {base + "/#"}));
    ASSERT_FALSE(link.err) << link.err->text();
    ASSERT_TRUE(waitUntil([&] { return s.messages().size() == 1; }, 5s));
    publish(port, base + "/live", std::string(200, 'z'));
    publish(port, base + "/empty", "");
    ASSERT_TRUE(waitUntil([&] { return s.messages().size() == 3; }, 5s));
    auto msgs = s.messages();
    EXPECT_EQ(msgs[0].topic, base + "/kept");
    EXPECT_EQ(msgs[0].payload, "old state");
    EXPECT_TRUE(msgs[0].retained);
    EXPECT_EQ(msgs[1].payload.size(), 200u);
    EXPECT_FALSE(msgs[1].retained);
    EXPECT_EQ(msgs[2].payload, "");
    publish(port, base + "/kept", "", true);  // clears the retained message
}

TEST(Broker, ReconnectsAndSubscribesAgainAfterRestart) {
    Mosquitto m;
    Sink s;
    auto link = s.connect(brokerConfig(m.url(), {"x/1", "x/2"}));
    ASSERT_FALSE(link.err) << link.err->text();
    ASSERT_TRUE(waitUntil([&] { return s.stateCount() == 1; }, 5s));

    m.stop();
    ASSERT_TRUE(waitUntil([&] { return s.stateCount() == 2; }, 5s));
    auto lost = s.lastState();
    EXPECT_FALSE(lost.first);
    EXPECT_EQ(lost.second.rfind("связь потеряна: ", 0), 0u) << lost.second;
    EXPECT_EQ(s.countEntries("связь с брокером потеряна: "), 1u);
    EXPECT_EQ(s.countEntries("— переподключаемся"), 1u);

    m.start();
    ASSERT_TRUE(waitUntil([&] { return s.stateCount() == 3; }, 40s));
    EXPECT_EQ(s.lastState(), std::make_pair(true, m.url() + " — подписок: 2"));
    EXPECT_EQ(s.countEntries("mqtt|x/1|подписка оформлена (QoS 0)"), 2u);
    EXPECT_EQ(s.countEntries("mqtt|x/2|подписка оформлена (QoS 0)"), 2u);

    publish(m.port(), "x/2", "after restart");
    ASSERT_TRUE(waitUntil([&] { return s.messages().size() == 1; }, 5s));
}

TEST(Broker, FirstConnectionFailsFastThenRetries) {
    int port = freePort();
    Sink s;
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    auto t0 = std::chrono::steady_clock::now();
    auto link = s.connect(brokerConfig(url, {"r/1"}));
    ASSERT_TRUE(link.err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(link.err->text().rfind("подключение к брокеру " + url + ": ", 0), 0u) << link.err->text();
    ASSERT_TRUE(link.client);  // still retrying: its owner keeps it

    Mosquitto m(port);
    ASSERT_TRUE(waitUntil([&] { return s.stateCount() == 1; }, 15s));
    EXPECT_EQ(s.lastState(), std::make_pair(true, url + " — подписок: 1"));
    link.client.reset();  // destroying it ends the connection for good
}

TEST(Broker, SilentServerTimesOutAfterTenSeconds) {
    SilentServer silent;
    std::string url = silent.url();

    Sink s;
    auto t0 = std::chrono::steady_clock::now();
    auto link = s.connect(brokerConfig(url, {"t"}));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(link.err);
    EXPECT_EQ(link.err->text(), "брокер " + url + " не отвечает");
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 12s);
    auto d0 = std::chrono::steady_clock::now();
    link.client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - d0, 3s);
}

TEST(Broker, CredentialsOnlyWithUser) {
    Mosquitto m(0, "password_file %DIR%/passwd", [](const std::string& dir) {
        auto r = runCommand({"/usr/bin/mosquitto_passwd", "-b", "-c", dir + "/passwd", "u", "right"});
        ASSERT_EQ(r.status, 0) << r.err;
    });

    struct Case {
        std::string user, pass;
        bool ok;
    } cases[] = {{"", "wrong", true}, {"u", "right", true}, {"u", "wrong", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.pass);
        Sink s;
        auto cfg = brokerConfig(m.url(), {"p"});
        cfg.Broker.User = c.user;
        cfg.Broker.Pass = c.pass;
        auto link = s.connect(cfg);
        EXPECT_EQ(!link.err, c.ok) << (link.err ? link.err->text() : "");
    }
}

}  // namespace
}  // namespace rk
