// broker.cpp - the dispatcher's broker glue: (re)connecting, broker state, messages as triggers.
#include <utility>

#include "app/app.h"
#include "mqtt/mqtt.h"

namespace rk {

namespace {

constexpr int kReplaceQuiesceMs = 200;

// Ends a client that left the App: a polite disconnect when it is connected, then destruction,
// which also stops a reconnection loop still running.
void dropClient(std::shared_ptr<BrokerClient> c) {
    if (c && c->IsConnected()) c->Disconnect(kReplaceQuiesceMs);
}

}  // namespace

void App::ConnectBroker() {
    Config cfg = store_->Get();
    std::shared_ptr<BrokerClient> prev;
    {
        std::lock_guard lk(mu_);
        prev = std::exchange(client_, nullptr);
        brokerOK_ = false;
    }
    dropClient(std::move(prev));

    const BrokerConfig& b = cfg.Broker;
    if (b.URL.empty() || !b.Topics || b.Topics->empty()) {
        setBrokerState(false, "брокер или ветки не заданы — работаем без триггеров");
        return;
    }
    // A status topic that a watched filter matches would make every result trigger the next run.
    if (auto why = statusTopicProblem(cfg.Broker); !why.empty()) {
        log_->Add("error", b.URL, why);
        cfg.Broker.StatusTopic.clear();
    }

    // The handlers hold the App weakly: a client never keeps a finished App alive.
    std::weak_ptr<App> self = weak_from_this();
    auto onMsg = [self](const std::string& topic, const std::string& payload, bool retained) {
        if (auto a = self.lock()) a->onMessage(topic, payload, retained);
    };
    auto onState = [self](bool ok, const std::string& message) {
        if (auto a = self.lock()) a->setBrokerState(ok, message);
    };
    BrokerLink link = subscribeBroker(cfg, log_, std::move(onMsg), std::move(onState));
    if (link.err) {
        setBrokerState(false, link.err->text());
        log_->Add("error", b.URL, "брокер: " + link.err->text());
    }
    // A client whose first connection failed keeps retrying; it is kept here so that the next
    // ConnectBroker or Close ends it, and its later connection is picked up meanwhile.
    if (link.client) {
        {
            std::lock_guard lk(mu_);
            prev = std::exchange(client_, std::move(link.client));
        }
        dropClient(std::move(prev));  // a ConnectBroker that ran at the same time
    }
}

void App::Reload() {
    log_->Add("info", "", "конфигурация сохранена — применяю");
    applyOptions();
    ConnectBroker();
}

void App::setBrokerState(bool ok, std::string message) {
    std::lock_guard lk(mu_);
    brokerOK_ = ok;
    brokerMsg_ = std::move(message);
}

void App::onMessage(const std::string& topic, const std::string& payload, bool retained) {
    std::string reason = "MQTT " + topic;
    std::string label = "сообщение";
    if (retained) {
        reason += " (retain)";
        label = "сохранённое сообщение (retain)";
    }
    log_->Add("mqtt", topic, label + ": " + shorten(payload));
    TriggerFromMQTT(reason);
}

}  // namespace rk
