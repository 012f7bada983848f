// mqtt.cpp - the broker client on Eclipse Paho: settings, resubscription after every connection, state reports.
#include "mqtt/mqtt.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <mqtt/async_client.h>

#include "base/utf8.h"

namespace rk {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstWait = 10s;
constexpr auto kGiveUpCheck = 20ms;
constexpr auto kConnectTimeout = 30s;
constexpr auto kKeepAlive = 30s;
// Paho retries a failed first connection and a lost one on the same schedule, doubling from the minimum:
// a steady 5 s gives the first connection its 5 s retry and stays within 30 s between reconnection attempts.
constexpr auto kRetryMin = 5s;
constexpr auto kRetryMax = 5s;
constexpr int kStatusQoS = 1;
constexpr const char* kTLSPort = ":8883";

// Set while this thread runs one of the client's callbacks: the destructor must not wait for itself.
thread_local const void* tlsInCallback = nullptr;

std::string tokenError(const mqtt::token& t) {
    // The library has no text of its own for a refusal in the broker's SUBACK.
    if (t.get_return_code() == MQTT_BAD_SUBSCRIBE) return "брокер отказал в подписке (код 0x80)";
    return mqtt::exception(t.get_return_code(), t.get_reason_code()).what();
}

class PahoClient final : public BrokerClient {
public:
    PahoClient(const Config& cfg, std::shared_ptr<LogBuffer> log, MessageFunc onMessage, StateFunc onState)
        : b_(cfg.Broker),
          topics_(cfg.Broker.Topics.value_or(std::vector<std::string>{})),
          log_(std::move(log)),
          onMessage_(std::move(onMessage)),
          onState_(std::move(onState)),
          cli_(clientAddress(b_.URL), clientID(b_), mqtt::create_options(MQTTVERSION_3_1_1)) {
        for (size_t i = 0; i < topics_.size(); ++i) listeners_.emplace_back(new SubListener(this, i));
        cli_.set_connected_handler([this](const std::string&) {
            if (Entry e{this}) onConnected();
        });
        cli_.set_connection_lost_handler([this](const std::string& cause) {
            if (Entry e{this}) onLost(cause);
        });
        cli_.set_message_callback([this](mqtt::const_message_ptr m) {
            if (Entry e{this}; e && m) onMessage_(m->get_topic(), m->get_payload_str(), m->is_retained());
        });
    }

    ~PahoClient() override {
        std::unique_lock lk(mu_);
        closed_ = true;
        if (tlsInCallback != this) cv_.wait(lk, [this] { return inflight_ == 0; });
        // cli_ is destroyed after this body, which ends its reconnection loop.
    }

    mqtt::token_ptr start() {
        auto opts = mqtt::connect_options_builder()
                        .mqtt_version(MQTTVERSION_3_1_1)
                        .clean_session(true)
                        .keep_alive_interval(kKeepAlive)
                        .connect_timeout(kConnectTimeout)
                        .automatic_reconnect(kRetryMin, kRetryMax)
                        .finalize();
        if (!b_.User.empty()) {
            opts.set_user_name(b_.User);
            opts.set_password(b_.Pass);
        }
        if (brokerUsesTLS(b_.URL)) opts.set_ssl(tlsOptions());
        if (!b_.StatusTopic.empty())
            opts.set_will(mqtt::will_options(b_.StatusTopic + "/state", std::string("offline"), kStatusQoS, true));
        return cli_.connect(opts);
    }

    void PublishStatus(const std::string& leaf, const std::string& payload, int waitMs) override {
        if (b_.StatusTopic.empty() || !cli_.is_connected()) return;
        try {
            auto tok = cli_.publish(b_.StatusTopic + "/" + leaf, payload.data(), payload.size(), kStatusQoS, true);
            if (waitMs > 0) tok->wait_for(std::chrono::milliseconds(waitMs));
        } catch (const mqtt::exception&) {
            // Lost meanwhile: the state is published again after the next connection, the result after the next run.
        }
    }

    bool IsConnected() const override { return cli_.is_connected(); }

    void Disconnect(int quiesceMs) override {
        try {
            cli_.disconnect(quiesceMs)->wait_for(std::chrono::milliseconds(quiesceMs) + 1s);
        } catch (const mqtt::exception&) {
            // Already gone: nothing left to close.
        }
    }

private:
    // The broker's certificate is always checked, host name included; there is no switch to skip that.
    mqtt::ssl_options tlsOptions() {
        mqtt::ssl_options ssl;
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);
        if (!b_.CAFile.empty()) ssl.set_trust_store(b_.CAFile);
        if (!b_.CertFile.empty() && !b_.KeyFile.empty()) {
            ssl.set_key_store(b_.CertFile);
            ssl.set_private_key(b_.KeyFile);
        }
        // No error handler: Paho C keeps a pointer to the options object that connect() received by value,
        // and calls the handler through it after that object is gone.
        return ssl;
    }

    // Counts a callback in progress; false once the client is being destroyed.
    struct Entry {
        PahoClient* c;
        bool ok;
        const void* prev;
        explicit Entry(PahoClient* cl) : c(cl), prev(tlsInCallback) {
            std::lock_guard lk(c->mu_);
            ok = !c->closed_;
            if (ok) ++c->inflight_;
            tlsInCallback = c;
        }
        ~Entry() {
            tlsInCallback = prev;
            if (!ok) return;
            std::lock_guard lk(c->mu_);
            if (--c->inflight_ == 0) c->cv_.notify_all();
        }
        explicit operator bool() const { return ok; }
    };

    // Completion of one subscription; the next topic is subscribed only after it, so the log keeps topic order
    // and the library's callback thread never waits.
    struct SubListener final : mqtt::iaction_listener {
        PahoClient* c;
        size_t index;
        SubListener(PahoClient* cl, size_t i) : c(cl), index(i) {}
        void on_success(const mqtt::token& t) override {
            if (Entry e{c}) c->subscribed(t, index, "");
        }
        void on_failure(const mqtt::token& t) override {
            if (Entry e{c}) c->subscribed(t, index, tokenError(t));
        }
    };

    void onConnected() {
        uint64_t gen;
        {
            std::lock_guard lk(mu_);
            gen = ++gen_;
            count_ = 0;
        }
        subscribeFrom(gen, 0);
    }

    // Subscribes topics_[i]; after the last one reports the state.
    void subscribeFrom(uint64_t gen, size_t i) {
        if (i >= topics_.size()) {
            int n;
            {
                std::lock_guard lk(mu_);
                if (gen != gen_) return;
                n = count_;
            }
            PublishStatus("state", "online", 0);  // ready: every watched topic has its answer
            onState_(true, strf("%s — подписок: %d", b_.URL.c_str(), n));
            return;
        }
        try {
            cli_.subscribe(topics_[i], b_.QoS, reinterpret_cast<void*>(static_cast<uintptr_t>(gen)), *listeners_[i]);
        } catch (const mqtt::exception& ex) {
            // Not connected any more: the next connection starts over.
            if (cli_.is_connected()) {
                log_->Add("error", b_.URL, "не удалось подписаться на " + topics_[i] + ": " + ex.what());
                subscribeFrom(gen, i + 1);
            }
        }
    }

    void subscribed(const mqtt::token& t, size_t i, const std::string& err) {
        auto gen = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.get_user_context()));
        {
            std::lock_guard lk(mu_);
            if (gen != gen_) return;
            if (err.empty()) ++count_;
        }
        if (err.empty())
            log_->Add("mqtt", topics_[i], strf("подписка оформлена (QoS %d)", b_.QoS));
        else
            log_->Add("error", b_.URL, "не удалось подписаться на " + topics_[i] + ": " + err);
        subscribeFrom(gen, i + 1);
    }

    void onLost(std::string cause) {
        {
            std::lock_guard lk(mu_);
            ++gen_;  // a subscription chain of the lost connection stops here
        }
        if (cause.empty()) cause = "соединение разорвано";
        log_->Add("error", b_.URL, "связь с брокером потеряна: " + cause + " — переподключаемся");
        onState_(false, "связь потеряна: " + cause);
    }

    const BrokerConfig b_;
    const std::vector<std::string> topics_;
    std::shared_ptr<LogBuffer> log_;
    MessageFunc onMessage_;
    StateFunc onState_;
    std::vector<std::unique_ptr<SubListener>> listeners_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    int inflight_ = 0;
    uint64_t gen_ = 0;  // connection generation: tags the subscriptions of one connection
    int count_ = 0;     // successful subscriptions of the current generation

    mqtt::async_client cli_;  // last: destroyed first, before everything its callbacks use
};

}  // namespace

std::string clientAddress(const std::string& url) {
    if (!brokerUsesTLS(url)) return url;
    const std::string rest = url.substr(url.find("://") + 3);
    const size_t host = rest.starts_with('[') ? rest.find(']') : 0;  // an IPv6 literal holds colons
    const bool hasPort = host != std::string::npos && rest.find(':', host) != std::string::npos;
    return "ssl://" + rest + (hasPort ? "" : kTLSPort);
}

std::string clientID(const BrokerConfig& b) {
    if (!b.ClientID.empty()) return b.ClientID;
    return strf("ruvo-kavrocommands-%d", static_cast<int>(::getpid()));
}

std::string shorten(std::string_view payload) {
    constexpr size_t kPreview = 120;
    if (payload.empty()) return "(пусто)";
    // A payload is any bytes: the preview is cut between characters and made valid UTF-8.
    if (payload.size() <= kPreview) return validUtf8(payload);
    return validUtf8(payload.substr(0, utf8Cut(payload, kPreview))) + "…";
}

BrokerLink subscribeBroker(const Config& cfg, std::shared_ptr<LogBuffer> log, MessageFunc onMessage,
                           StateFunc onState, const std::atomic<bool>* giveUp) {
    const std::string& url = cfg.Broker.URL;
    std::shared_ptr<PahoClient> c;
    mqtt::token_ptr tok;
    try {
        c = std::make_shared<PahoClient>(cfg, std::move(log), std::move(onMessage), std::move(onState));
        tok = c->start();
    } catch (const mqtt::exception& ex) {
        // Bad address or options: there is no client that could ever connect.
        return {nullptr, Error(strf("подключение к брокеру %s: %s", url.c_str(), ex.what()))};
    }
    try {
        // In short slices, so that shutdown need not wait out a broker that does not answer.
        const auto until = std::chrono::steady_clock::now() + kFirstWait;
        while (!tok->wait_for(kGiveUpCheck)) {
            if (giveUp && giveUp->load()) return {c, Error(errShutdown).wrap("брокер " + url)};
            if (std::chrono::steady_clock::now() >= until)
                return {c, Error(strf("брокер %s не отвечает", url.c_str()))};
        }
    } catch (const mqtt::exception& ex) {
        if (brokerUsesTLS(url)) {
            return {c, Error(strf("подключение к брокеру %s: TLS-соединение не установлено: %s", url.c_str(),
                                  tlsDiagnosis(cfg.Broker, ex.what()).c_str()))};
        }
        return {c, Error(strf("подключение к брокеру %s: %s", url.c_str(), ex.what()))};
    }
    return {c, std::nullopt};
}

}  // namespace rk
