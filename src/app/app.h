// app.h - the dispatcher: broadcast runs, coalescing, triggers, status, shutdown and broker glue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "logbuf/logbuf.h"

namespace rk {

class PLCPool;
class BrokerClient;
class OneShotTimer;

// Counters of one broadcast run; the zero value stands for "no run".
struct Result {
    int OK = 0;
    int Failed = 0;
    int NoAnswer = 0;
    std::string Reason;
    int64_t TookMs = 0;
};

// Snapshot for the web panel.
struct AppStatus {
    bool brokerConnected = false;
    std::string brokerMessage;
    bool sending = false;
    int64_t waitingSec = 0;
    std::string lastSendAt;  // HH:MM:SS, empty before the first run
    Result lastResult;
    int64_t taskCount = 0;
    std::vector<std::string> problems;
};

class App : public std::enable_shared_from_this<App> {
public:
    // Creates the event log (unless one is given) and the pool; sends and logs nothing.
    static std::shared_ptr<App> NewApp(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log = nullptr);
    ~App();

    // One broadcast run (plus coalesced further runs); returns the zero Result when it only recorded a request.
    Result SendAll(const std::string& reason, const std::string& filter);
    // Hands one broadcast run to the run worker and returns at once (web sends, the start-up run).
    void StartRun(const std::string& reason, const std::string& filter);
    // Restarts the settling timer (or runs at once with a delay of 0). Never blocks on a run.
    void TriggerFromMQTT(const std::string& reason);
    AppStatus Status();
    // Stops the settling timer, disconnects the broker, closes controller connections.
    void Close();
    std::pair<std::vector<LogEntry>, int64_t> LogSince(int64_t after) const;

    // Broker glue: (re)builds the broker connection from the current configuration.
    void ConnectBroker();
    // Applies a configuration that was just saved.
    void Reload();
    void setBrokerState(bool ok, std::string message);

    LogBuffer& log() const { return *log_; }
    const std::shared_ptr<Store>& store() const { return store_; }

private:
    App(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log);
    void applyOptions();
    Result sendOnce(const std::string& reason, const std::string& filter);
    void onMessage(const std::string& topic, const std::string& payload, bool retained);
    // Run status on the broker (status.cpp): never waits for the broker.
    void publishResult(const Result& res, std::chrono::system_clock::time_point end);
    // "offline" before a clean disconnect at shutdown (the will covers every other way out).
    void publishOffline(BrokerClient& client);

    std::shared_ptr<Store> store_;
    std::shared_ptr<PLCPool> pool_;

    std::mutex mu_;  // leaf lock over the fields below, never held while sending, sleeping or waiting
    std::shared_ptr<BrokerClient> client_;
    bool running_ = false;
    std::string pending_;
    std::shared_ptr<OneShotTimer> triggerTimer_;
    std::chrono::steady_clock::time_point triggerAt_{};  // zero: no delayed run waiting
    std::string triggerWhy_;
    std::chrono::system_clock::time_point lastSend_{};  // zero: never
    Result lastRes_;
    bool brokerOK_ = false;
    std::string brokerMsg_;

    std::shared_ptr<LogBuffer> log_;
};

}  // namespace rk
