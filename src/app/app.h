// app.h - the dispatcher: broadcast runs, coalescing, triggers, status, shutdown and broker glue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "logbuf/logbuf.h"

namespace rk {

class PLCPool;
class BrokerClient;
class EventLoop;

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

// Threads: one run worker, owned here, executes the broadcast runs handed over by StartRun one after
// another; the settling timer and the broker's callbacks run on the event loop; SendAll runs on its caller.
class App : public std::enable_shared_from_this<App> {
public:
    // Creates the event log (unless one is given) and the pool; sends and logs nothing. The settling timer
    // and the broker's callbacks go to the given loop, which must outlive the App. The loop's handlers hold
    // the App only while they run, so the last reference may go on the loop thread: the loop is never
    // the App's to end.
    static std::shared_ptr<App> NewApp(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log,
                                       EventLoop& loop);
    ~App();

    // One broadcast run on the calling thread (plus coalesced further runs); returns the zero Result when
    // it only recorded a request.
    Result SendAll(const std::string& reason, const std::string& filter);
    // Hands one broadcast run to the run worker and returns at once (web sends, the start-up run, triggers).
    // During a run it only records the request, exactly as SendAll does.
    void StartRun(const std::string& reason, const std::string& filter);
    // Restarts the settling timer (or runs at once with a delay of 0). Never blocks on a run.
    void TriggerFromMQTT(const std::string& reason);
    AppStatus Status();
    // At shutdown: cancels the settling timer, disconnects the broker, closes controller connections for
    // good (a connect, write or wait in progress ends at once), ends a pause and joins the run worker.
    void Close();
    std::pair<std::vector<LogEntry>, int64_t> LogSince(int64_t after) const;

    // Broker glue: (re)builds the broker connection from the current configuration. Blocks up to 10 s:
    // never call it on the event loop.
    void ConnectBroker();
    // Applies a configuration that was just saved (blocks like ConnectBroker).
    void Reload();
    void setBrokerState(bool ok, std::string message);

    LogBuffer& log() const { return *log_; }
    const std::shared_ptr<Store>& store() const { return store_; }

private:
    struct TriggerTimer;
    struct Job {
        std::string reason, filter;
    };

    App(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log, EventLoop* loop);
    void applyOptions();
    // Under mu_: claims the run (true), or records reason as the further run owed (false).
    bool claimRunLocked(const std::string& reason);
    void noteCoalesced(const std::string& reason);
    Result runPasses(std::string reason, std::string filter);
    Result sendOnce(const std::string& reason, const std::string& filter);
    // Sleeps until t; false when Close came first.
    bool pauseUntil(std::chrono::steady_clock::time_point t);
    void workerLoop();
    void armTimer(uint64_t gen, std::chrono::steady_clock::time_point due);
    void onTimer(uint64_t gen);
    void onMessage(const std::string& topic, const std::string& payload, bool retained);
    void setBrokerStateOf(uint64_t gen, bool ok, std::string message);
    // Run status on the broker (status.cpp): never waits for the broker.
    void publishResult(const Result& res, std::chrono::system_clock::time_point end);
    // "offline" before a clean disconnect at shutdown (the will covers every other way out).
    void publishOffline(BrokerClient& client);

    std::shared_ptr<Store> store_;
    std::shared_ptr<PLCPool> pool_;
    EventLoop* loop_;

    std::mutex mu_;  // leaf lock over the fields below, never held while sending, sleeping or waiting
    std::condition_variable wake_;  // a job for the worker, or Close
    std::shared_ptr<BrokerClient> client_;
    uint64_t brokerGen_ = 0;  // which client's state changes count
    bool running_ = false;
    std::string pending_;
    std::optional<Job> job_;  // handed to the worker, not yet taken
    bool closed_ = false;
    std::atomic<bool> closing_{false};  // closed_, readable without the lock (a broker connect gives up on it)
    uint64_t triggerGen_ = 0;  // the live settling timer; bumped by each trigger and by Close
    std::chrono::steady_clock::time_point triggerAt_{};  // zero: no delayed run waiting
    std::string triggerWhy_;
    std::chrono::system_clock::time_point lastSend_{};  // zero: never
    Result lastRes_;
    bool brokerOK_ = false;
    std::string brokerMsg_;
    // Task count and problems of the published configuration they were derived from.
    std::shared_ptr<const Config> tasksOf_;
    int64_t taskCount_ = 0;
    std::vector<std::string> problems_;

    std::unique_ptr<TriggerTimer> timer_;  // used on the loop thread only
    std::thread worker_;
    std::shared_ptr<LogBuffer> log_;
};

}  // namespace rk
