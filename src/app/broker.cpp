// broker.cpp - the dispatcher's broker glue: (re)connecting, broker state, messages as triggers.
#include <utility>

#include "app/app.h"
#include "app/loop.h"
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
    uint64_t gen;
    {
        std::lock_guard lk(mu_);
        prev = std::exchange(client_, nullptr);
        brokerOK_ = false;
        gen = ++brokerGen_;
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

    // The handlers hold the App weakly: a client never keeps a finished App alive. They only hand the
    // work to the event loop, so the client's own thread is never held up. A state change carries the
    // client's generation: one reported late by a replaced client is ignored.
    std::weak_ptr<App> self = weak_from_this();
    EventLoop* loop = loop_;
    auto onMsg = [self, loop](const std::string& topic, const std::string& payload, bool retained) {
        loop->Post([self, topic, payload, retained] {
            if (auto a = self.lock()) a->onMessage(topic, payload, retained);
        });
    };
    auto onState = [self, loop, gen](bool ok, const std::string& message) {
        loop->Post([self, gen, ok, message] {
            if (auto a = self.lock()) a->setBrokerStateOf(gen, ok, message);
        });
    };
    BrokerLink link = subscribeBroker(cfg, log_, std::move(onMsg), std::move(onState), &closing_);
    if (link.err && !link.err->is(errShutdown)) {
        setBrokerState(false, link.err->text());
        log_->Add("error", b.URL, "брокер: " + link.err->text());
    }
    // A client whose first connection failed keeps retrying; it is kept here so that the next
    // ConnectBroker or Close ends it, and its later connection is picked up meanwhile.
    if (link.client) {
        {
            std::lock_guard lk(mu_);
            // Close came meanwhile: the new client is not kept, as Close would never end it.
            if (closed_) {
                prev = std::move(link.client);
            } else {
                prev = std::exchange(client_, std::move(link.client));
            }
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

void App::setBrokerStateOf(uint64_t gen, bool ok, std::string message) {
    std::lock_guard lk(mu_);
    if (gen != brokerGen_) return;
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
