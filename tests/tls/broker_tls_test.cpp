// The service against a real mosquitto: a TLS listener (certificates made here with openssl), and the run
// status it publishes (online, result, offline, the will).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "kavro/hexline.h"
#include "plc/sim.h"
#include "support/http.h"
#include "support/mosquitto.h"

namespace rk {
namespace {

using namespace rktest;

// The retained message of a topic as "<retained flag> <payload>", empty when there is none.
std::string retained(int port, const std::string& topic) {
    // Runs mosquitto_sub for one message only (-C 1), gives up after 2 s with none (-W 2) and
    // prints the retained flag and payload (-F "%r %p"). A retained message arrives as soon as the
    // subscription is made, so a topic without one ends in the timeout, and any non-zero status
    // gives "". The 10 s bound of runCommand only matters if the tool itself hangs.
    auto r = runCommand({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-C",
                         "1", "-W", "2", "-F", "%r %p"},
                        {}, 10s);
    // Cuts trailing newlines: for "1 online\n" the last non-newline is at index 7, so 8 characters
    // stay. Output made only of newlines gives npos + 1, which wraps to 0, so the result is "".
    return r.status == 0 ? r.out.substr(0, r.out.find_last_not_of('\n') + 1) : "";
}

// "2026-12-16T09:46:20+03:00": local time to the second with its offset.
bool rfc3339WithOffset(const std::string& s) {
    // Each 'd' takes one digit and '+' takes a sign of either kind; every other character must
    // match exactly. Only the length and shape are checked, not the ranges: a month of 13 passes.
    const std::string form = "dddd-dd-ddTdd:dd:dd+dd:dd";
    if (s.size() != form.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The byte is cast to unsigned char before isdigit, so a byte above 127 (from UTF-8 text)
        // never reaches it as a negative value.
        const bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0
                        : form[i] == '+' ? (s[i] == '+' || s[i] == '-')
                                         : s[i] == form[i];
        if (!ok) return false;
    }
    return true;
}

// Each test gets its own free web port, a running simulator for the service to send to, and a temp
// dir that holds config.json. The topic carries the test process id, so two test runs on one
// broker never trigger each other.
class Broker : public ::testing::Test {
protected:
    // The service on a configuration that sends one command to the simulator on every trigger.
    Config base(const std::string& url, const std::string& topic) {
        // DefaultConfig supplies every field; the lines below pin only the fields the tests depend
        // on.
        Config c = DefaultConfig();
        c.Web.Listen = "127.0.0.1:" + std::to_string(webPort);
        c.Broker.URL = url;
        c.Broker.Topics = std::vector<std::string>{topic};
        // Start-up sending is off and the trigger delay is zero, so the only run is the one a test
        // triggers, and it starts at once.
        c.Options.SendOnStart = false;
        c.Options.TriggerDelaySec = 0;
        // One enabled controller at the simulator's address, with one enabled command: the sample
        // frame in hex. Each run therefore ends with one success.
        c.Controllers = std::vector<Controller>{{"", sim.addr(), true, std::vector<CmdItem>{{sampleFrameHex(), "", true}}}};
        return c;
    }

    std::unique_ptr<ServiceProcess> start(const Config& c, std::vector<std::string> extra = {}) {
        auto p = startService(dir, EncodeConfigFile(c), extra);
        // With extra flags such as --dry-run the service can exit without ever printing the
        // running line. So waitRunning is awaited only for a plain start, and callers with flags
        // wait for the exit themselves.
        if (extra.empty()) {
            EXPECT_TRUE(p->waitRunning()) << p->out() << p->err();
        }
        return p;
    }

    // The status object of the state endpoint.
    nlohmann::json state() {
        rktest::HttpClient cli("127.0.0.1", webPort);
        auto r = cli.Get("/api/state");
        // A failed request, a body that is not JSON, or a body without "status" all give an empty
        // object. Polling loops then see the defaults of value() and retry, instead of throwing.
        if (!r) return nlohmann::json::object();
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.is_object() && j.contains("status") ? j["status"] : nlohmann::json::object();
    }

    // The topic path holds the process id; "/go" is the leaf the tests publish to.
    std::string topic = "rk-tls/" + std::to_string(::getpid()) + "/go";
    int webPort = freePort();
    Sim sim;
    TempDir dir;
};

TEST_F(Broker, RunsAreTriggeredOverTLS) {
    struct Case {
        const char* name;
        const char* scheme;
        bool clientCert;  // the listener requires one, and the service gives it
    };
    // The "mqtts" and "ssl" schemes must both open TLS. The third case also needs a client
    // certificate.
    const Case cases[] = {{"mqtts", "mqtts", false}, {"ssl", "ssl", false}, {"client certificate", "mqtts", true}};
    TestCerts certs(dir.path());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets a fresh port and broker, so the listener settings of one case never carry
        // over to the next.
        const int tlsPort = freePort();
        Mosquitto m = tlsBroker(certs, tlsPort, tc.clientCert);
        const std::string url = std::string(tc.scheme) + "://127.0.0.1:" + std::to_string(tlsPort);
        Config c = base(url, topic);
        // The service trusts the test CA only through CAFile. The next test shows that a
        // self-signed chain is refused without it.
        c.Broker.CAFile = certs.ca;
        if (tc.clientCert) {
            c.Broker.CertFile = certs.client;
            c.Broker.KeyFile = certs.clientKey;
        }
        auto p = start(c);
        // The subscription line shows that both the TLS handshake and the subscribe went through.
        ASSERT_TRUE(p->waitForOutput("[" + topic + "] подписка оформлена (QoS 0)", 10s)) << p->out();
        // Polled because the state endpoint can lag behind the log line. The expected message is
        // the URL followed by the subscription count, 1 here.
        EXPECT_TRUE(waitUntil([&] { return state().value("brokerMessage", "") == url + " — подписок: 1"; }, 5s))
            << state().dump();
        EXPECT_EQ(state().value("brokerConnected", false), true);
        publish(m.port(), topic, "go");  // through the plain listener of the same broker
        // The run names the MQTT topic as its reason, and the summary counts one success: the
        // single command to the simulator.
        EXPECT_TRUE(p->waitForOutput("рассылка: MQTT " + topic, 5s)) << p->out();
        EXPECT_TRUE(p->waitForOutput("готово: успешно 1", 10s)) << p->out();
        // waitRunning already confirmed READY=1, so SIGTERM is handled and the exit status is 0
        // rather than 128 + 15.
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(5s), 0);
    }
}

// Each case sets up a broker the service cannot verify, or one that turns the service away. The
// test checks the text in the log and in the state, then, where the case gives a new CA text, that
// the periodic retry gets through.
TEST_F(Broker, RefusedTLSIsShownAndRetried) {
    TestCerts certs(dir.path());
    struct Case {
        const char* name;
        bool wrongHostCert;     // the listener shows a certificate for another host name
        bool requireClientCert;
        std::string caFile;     // what the service is given
        std::string reason;     // part of the library's reason in the broker state
        std::string fix;        // written over caFile to let the retries succeed; empty: not retried here
    };
    // A CA file the test can rewrite while the service runs.
    const std::string caCopy = dir.file("site-ca.pem");
    const std::vector<Case> cases = {
        {"unknown CA", false, false, caCopy,
         "TLS-соединение не установлено: сертификат брокера не принят: self-signed certificate in certificate chain",
         readFile(certs.ca)},
        {"missing CA file", false, false, dir.file("absent-ca.pem"),
         "TLS-соединение не установлено: caFile " + dir.file("absent-ca.pem") + " не читается (No such file or directory)",
         readFile(certs.ca)},
        {"wrong host name", true, false, certs.ca,
         "TLS-соединение не установлено: сертификат брокера не принят: IP address mismatch", ""},
        {"client certificate required", false, true, certs.ca,
         "TLS-соединение не установлено: брокер отказал после рукопожатия: tlsv13 alert certificate required", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Rewritten with the other CA at the start of every case. "unknown CA" thus always meets a
        // wrong CA, and the CA text written into it during an earlier case does not carry over.
        writeFile(caCopy, readFile(certs.otherCA));
        const int tlsPort = freePort();
        Mosquitto m = tc.wrongHostCert ? tlsBroker(certs, tlsPort, false, certs.wrongHost, certs.wrongHostKey)
                                       : tlsBroker(certs, tlsPort, tc.requireClientCert);
        const std::string url = "mqtts://127.0.0.1:" + std::to_string(tlsPort);
        Config c = base(url, topic);
        c.Broker.CAFile = tc.caFile;
        auto p = start(c);
        // Every refusal begins with this prefix. The log line is awaited first, so the state read
        // next already holds the failure.
        const std::string refused = "подключение к брокеру " + url + ": ";
        ASSERT_TRUE(p->waitForOutput("брокер: " + refused, 15s)) << p->out();
        std::string msg = state().value("brokerMessage", "");
        EXPECT_TRUE(msg.starts_with(refused)) << msg;
        // The whole message is compared, so the TLS library's own reason text is part of what is
        // expected.
        EXPECT_EQ(msg, refused + tc.reason);
        EXPECT_EQ(state().value("brokerConnected", true), false);
        // While TLS fails, no subscription line may appear.
        EXPECT_EQ(p->out().find("подписка оформлена"), std::string::npos) << p->out();
        if (!tc.fix.empty()) {
            // The service reads the file again on each attempt, so the right CA written to the
            // configured path lets a later attempt succeed. The 15 s wait covers several 5 s retry
            // rounds.
            writeFile(tc.caFile, tc.fix);  // the next attempt (every 5 s) reads it again
            EXPECT_TRUE(p->waitForOutput("[" + topic + "] подписка оформлена", 15s)) << p->out();
            EXPECT_TRUE(waitUntil([&] { return state().value("brokerConnected", false); }, 5s));
        }
        // Refusals never stop the service: it keeps running until SIGTERM.
        EXPECT_TRUE(p->running());
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(5s), 0);
    }
}

TEST_F(Broker, SettingsThatCannotWorkAreProblems) {
    // With --dry-run the service prints its start-up summary and exits, and start skips
    // waitRunning for it. Exit status 0 shows these problems are reported, not fatal.
    Config c = base("tcp://127.0.0.1:1", topic);
    c.Broker.CAFile = "/etc/ssl/certs/ca-certificates.crt";
    c.Broker.StatusTopic = "rk-tls/+";
    auto p = start(c, {"--dry-run"});
    EXPECT_EQ(p->wait(10s), 0);
    const std::string out = p->out();
    // The search includes the newlines on both sides, so the marker and the text must fill one
    // line of their own.
    EXPECT_NE(out.find("\n  !  брокер: caFile задан, а адрес tcp://127.0.0.1:1 без TLS — нужен mqtts:// или ssl://\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  !  брокер: в ветке статуса rk-tls/+ не может быть + или # — статус не публикуется\n"),
              std::string::npos)
        << out;
}

TEST_F(Broker, StatusOnlineResultOffline) {
    struct Case {
        const char* name;
        int sig;
        int status;  // the service's exit status
    };
    // A clean disconnect never sends the will: "offline" after SIGTERM is the service's own message.
    const Case cases[] = {{"SIGTERM", SIGTERM, 0}, {"kill -9 leaves it to the will", SIGKILL, 128 + SIGKILL}};
    // The first case checks the service's own "offline" after SIGTERM. The second kills it
    // outright, so only the broker's will can publish "offline".
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh broker for each case, so the retained messages of the earlier case cannot
        // satisfy the checks.
        Mosquitto m;
        const std::string prefix = "rk-status/site";
        Config c = base(m.url(), topic);
        c.Broker.StatusTopic = prefix;
        auto p = start(c);
        ASSERT_TRUE(p->waitForOutput("[" + topic + "] подписка оформлена", 10s)) << p->out();
        // "1 online" means the retained flag is set and the payload is "online" under
        // prefix/state.
        EXPECT_TRUE(waitUntil([&] { return retained(m.port(), prefix + "/state") == "1 online"; }, 5s));
        EXPECT_EQ(retained(m.port(), prefix + "/result"), "");  // nothing before the first run

        publish(m.port(), topic, "go");
        ASSERT_TRUE(p->waitForOutput("готово: успешно 1", 10s)) << p->out();
        std::string res;
        // res is assigned inside the predicate, so the last value fetched stays available for the
        // checks below.
        ASSERT_TRUE(waitUntil([&] { return !(res = retained(m.port(), prefix + "/result")).empty(); }, 5s));
        ASSERT_TRUE(res.starts_with("1 ")) << res;
        // substr(2) drops the flag and the space ("1 ").
        auto j = nlohmann::json::parse(res.substr(2), nullptr, false);
        ASSERT_TRUE(j.is_object()) << res;
        // "{\"at\":\"" is 7 characters, so this checks that "at" comes first in the raw text. The
        // parsed json object sorts its keys and cannot show the order.
        EXPECT_EQ(res.substr(2, 7), "{\"at\":\"") << res;  // the members in their documented order
        // Six members: at, reason, ok, failed, noAnswer and tookMs.
        EXPECT_EQ(j.size(), 6u) << res;
        EXPECT_EQ(j.value("reason", ""), "MQTT " + topic);
        EXPECT_EQ(j.value("ok", -1), 1);
        EXPECT_EQ(j.value("failed", -1), 0);
        EXPECT_EQ(j.value("noAnswer", -1), 0);
        EXPECT_GE(j.value("tookMs", -1), 0);
        EXPECT_TRUE(rfc3339WithOffset(j.value("at", ""))) << res;

        p->signal(tc.sig);
        // For SIGKILL, Process::wait reports 128 + 9 = 137.
        EXPECT_EQ(p->wait(5s), tc.status);
        // Well within the keep-alive of 30 s: the broker sees the connection end at once.
        EXPECT_TRUE(waitUntil([&] { return retained(m.port(), prefix + "/state") == "1 offline"; }, 10s));
    }
}

// The status topic rk-site/service falls under the watched filter rk-site/#, so the service's own
// status messages would come back to it as triggers. The service reports this as a problem and
// publishes no status.
TEST_F(Broker, StatusTopicUnderAWatchedFilterPublishesNothing) {
    Mosquitto m;
    Config c = base(m.url(), "rk-site/#");
    c.Broker.StatusTopic = "rk-site/service";
    // SendOnStart gives one run without any MQTT trigger. Its summary line appears, and a result
    // would have been published if status were on.
    c.Options.SendOnStart = true;
    auto p = start(c);
    const std::string why = "брокер: ветку статуса rk-site/service ловит подписка rk-site/#";
    EXPECT_NE(p->out().find("  !  " + why), std::string::npos) << p->out();  // in the start-up summary
    ASSERT_TRUE(p->waitForOutput("готово: успешно 1", 10s)) << p->out();
    ASSERT_TRUE(p->waitForOutput("[rk-site/#] подписка оформлена", 10s)) << p->out();
    std::string out = p->out();
    EXPECT_NE(out.find("] " + why), std::string::npos) << out;  // the "error" entry of the connection
    // The last entry of the problems array must begin with the same text as the summary line.
    auto problems = state()["problems"];
    EXPECT_TRUE(problems.is_array() && !problems.empty() && problems.back().get<std::string>().starts_with(why))
        << problems.dump();
    // The "#" filter covers every topic under the status branch, so any retained status message
    // would make this non-empty.
    EXPECT_EQ(retained(m.port(), "rk-site/service/#"), "");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5s), 0);
    // Checked again after SIGTERM, when an "offline" message would have been sent on exit.
    EXPECT_EQ(retained(m.port(), "rk-site/service/#"), "");
    // No run may name the status topic as its reason: the service's own topic never triggered a
    // send.
    EXPECT_EQ(out.find("рассылка: MQTT rk-site/service"), std::string::npos) << out;
}

}  // namespace
}  // namespace rk
