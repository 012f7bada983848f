// app.cpp - the dispatcher: broadcast runs and their coalescing, answer outcomes, triggers, status, shutdown.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including <utility>

#include "app/app.h"

#include <sys/prctl.h>

#include <boost/asio/steady_timer.hpp>
#include <system_error>

#include "app/loop.h"
#include "kavro/hexline.h"
#include "kavro/voverizu.h"
#include "mqtt/mqtt.h"
#include "plc/pool.h"

namespace rk {

using std::chrono::milliseconds;

struct App::TriggerTimer {
    explicit TriggerTimer(boost::asio::io_context& io) : t(io) {}
    boost::asio::steady_timer t;
};

App::App(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log, EventLoop* loop)
    : store_(std::move(store)), loop_(loop), log_(std::move(log)) {}

App::~App() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        closing_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    // The timer belongs to the loop thread: it goes away there (or here once that thread has ended).
    // After Close there is none, and the loop is not touched: it may be gone by now.
    if (timer_) loop_->Call([this] { timer_.reset(); });
}

std::shared_ptr<App> App::NewApp(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log, EventLoop& loop) {
    if (!log) log = NewLogBuffer();
    std::shared_ptr<App> a(new App(std::move(store), std::move(log), &loop));
    a->applyOptions();
    return a;
}

void App::applyOptions() {
    const Options o = store_->Get().Options;
    const milliseconds timeout(o.TimeoutMs), wait(o.WaitMs);
    // pool_ is written only here during NewApp, before the App is shared.
    if (!pool_) {
        pool_ = NewPLCPool(timeout, wait);
    } else {
        pool_->SetTimeouts(timeout, wait);
    }
}

bool App::claimRunLocked(const std::string& reason) {
    if (running_) {
        pending_ = reason;
        return false;
    }
    running_ = true;
    return true;
}

void App::noteCoalesced(const std::string& reason) {
    log_->Add("info", "", "рассылка уже идёт — повторю сразу после неё (" + reason + ")");
}

void App::StartRun(const std::string& reason, const std::string& filter) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { workerLoop(); });
        } catch (const std::system_error& e) {
            lock.unlock();
            log_->Add("error", "", std::string("рассылка не запущена: ") + e.what());
            return;
        }
    }
    if (!claimRunLocked(reason)) {
        lock.unlock();
        noteCoalesced(reason);
        return;
    }
    job_ = Job{reason, filter};
    lock.unlock();
    wake_.notify_all();
}

void App::workerLoop() {
    // The pause between commands is a timed wait on this thread: without slack it ends when asked.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return closed_ || job_; });
            if (closed_) {
                job_.reset();
                running_ = false;
                return;
            }
            job = std::move(*job_);
            job_.reset();
        }
        runPasses(std::move(job.reason), std::move(job.filter));
    }
}

Result App::SendAll(const std::string& reason, const std::string& filter) {
    {
        std::unique_lock lock(mu_);
        if (!claimRunLocked(reason)) {
            lock.unlock();
            noteCoalesced(reason);
            return {};
        }
    }
    return runPasses(reason, filter);
}

Result App::runPasses(std::string reason, std::string filter) {
    Result res = sendOnce(reason, filter);
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (pending_.empty() || closed_) {
                running_ = false;
                return res;
            }
            reason.clear();
            reason.swap(pending_);
        }
        // A coalesced run goes to every controller: the filter of the request that was merged is not kept.
        res = sendOnce(reason, "");
    }
}

bool App::pauseUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lock(mu_);
    return !wake_.wait_until(lock, t, [&] { return closed_; });
}

namespace {

// Counts the outcome of one command and records its entry.
void recordOutcome(LogBuffer& log, const Task& t, const Expected<Frame>& ans, int waitMs, Result& res) {
    if (!ans) {
        if (ans.error().isBare(errNoAnswer)) {
            res.NoAnswer++;
            log.Add("error", t.Addr, strf("ответа нет (ждали %d мс)", waitMs));
        } else {
            res.Failed++;
            log.Add("error", t.Addr, ans.error().text());
        }
        return;
    }
    const Frame& f = *ans;
    const std::string hex = FormatHex(f.Encode());
    const AnswerStatus st = f.Status();
    if (st.success) {
        res.OK++;
        std::string text = FlagName(f.Flag) + " " + CmdName(f.Cmd) + " → OK";
        if (f.Payload.size() > 1) text += ", данные: " + FormatHex(ByteView(f.Payload).subspan(1));
        log.AddFrame("rx", t.Addr, text, hex);
    } else if (st.error) {
        res.Failed++;
        log.AddFrame("rx-error", t.Addr,
                     strf("%s → ОШИБКА 0x%02X: %s", CmdName(f.Cmd).c_str(), st.code, ErrNumText(f.Cmd, st.code).c_str()),
                     hex);
    } else {
        res.Failed++;
        log.AddFrame("rx-error", t.Addr, "неожиданный ответ", hex);
    }
}

}  // namespace

Result App::sendOnce(const std::string& reason, const std::string& filter) {
    const Config cfg = store_->Get();
    applyOptions();
    auto [tasks, problems] = cfg.Tasks(false);
    for (const auto& p : problems) log_->Add("error", "", "команда пропущена: " + p);

    Result res;
    res.Reason = reason;
    const auto started = std::chrono::steady_clock::now();
    log_->Add("start", "", "рассылка: " + reason);

    const milliseconds pause(cfg.Options.DelayMs);
    int handled = 0;
    std::chrono::steady_clock::time_point answered;
    for (const Task& t : tasks) {
        if (!filter.empty() && t.Addr != filter) continue;
        // The pause runs from the moment the previous answer was taken, so logging it is part of the
        // pause, not added to it; Close ends it (and the rest of the pass) at once.
        if (handled > 0 && pause > milliseconds::zero()) {
            if (!pauseUntil(answered + pause)) break;
        } else if (closing_) {
            break;
        }
        std::string text = FlagName(t.Frame->Flag) + " " + CmdName(t.Frame->Cmd);
        if (!t.Comment.empty()) text += " · " + t.Comment;
        log_->AddFrame("tx", t.Addr, text, FormatHex(t.Out));
        if (t.CRCFixed) {
            log_->Add("info", t.Addr,
                      strf("CRC пересчитана: %04X → %04X", t.Frame->CRC, beUint16(ByteView(t.Out).last(2))));
        }
        auto ans = pool_->Send(t.Addr, t, log_);
        answered = std::chrono::steady_clock::now();
        recordOutcome(*log_, t, ans, cfg.Options.WaitMs, res);
        handled++;
    }

    res.TookMs = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count();
    log_->Add("done", "", strf("готово: успешно %d, с ошибкой %d, без ответа %d, заняло %lld мс", res.OK, res.Failed,
                               res.NoAnswer, static_cast<long long>(res.TookMs)));
    const auto ended = std::chrono::system_clock::now();
    {
        std::lock_guard lock(mu_);
        lastSend_ = ended;
        lastRes_ = res;
    }
    publishResult(res, ended);
    return res;
}

void App::TriggerFromMQTT(const std::string& reason) {
    const int delaySec = store_->Current()->Options.TriggerDelaySec;
    if (delaySec <= 0) {
        StartRun(reason, "");
        return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(delaySec);
    uint64_t gen;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        triggerAt_ = due;
        triggerWhy_ = reason;
        gen = ++triggerGen_;
    }
    loop_->Post([w = weak_from_this(), gen, due] {
        if (auto a = w.lock()) a->armTimer(gen, due);
    });
    log_->Add("info", "", strf("отправка отложена на %d с — ждём, пока отработает чужая настройка", delaySec));
}

void App::armTimer(uint64_t gen, std::chrono::steady_clock::time_point due) {
    {
        std::lock_guard lock(mu_);
        if (gen != triggerGen_) return;  // a later trigger or Close came first
    }
    if (!timer_) timer_ = std::make_unique<TriggerTimer>(loop_->context());
    timer_->t.expires_at(due);  // also cancels the wait of the timer's previous trigger
    timer_->t.async_wait([w = weak_from_this(), gen](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto a = w.lock()) a->onTimer(gen);
    });
}

void App::onTimer(uint64_t gen) {
    std::string why;
    {
        std::lock_guard lock(mu_);
        if (gen != triggerGen_ || closed_) return;
        why = triggerWhy_;
        triggerAt_ = {};
    }
    StartRun(why, "");
}

AppStatus App::Status() {
    AppStatus s;
    // Deriving the tasks parses every frame: done once per published configuration, outside the lock.
    std::shared_ptr<const Config> cfg = store_->Current();
    bool known;
    {
        std::lock_guard lock(mu_);
        s.brokerConnected = brokerOK_;
        s.brokerMessage = brokerMsg_;
        s.sending = running_;
        s.lastResult = lastRes_;
        if (lastSend_ != std::chrono::system_clock::time_point{}) s.lastSendAt = clockText(lastSend_);
        if (triggerAt_ != std::chrono::steady_clock::time_point{}) {
            const auto left = triggerAt_ - std::chrono::steady_clock::now();
            if (left > std::chrono::steady_clock::duration::zero())
                s.waitingSec = static_cast<int64_t>(std::chrono::duration<double>(left).count() + 0.5);
        }
        known = tasksOf_ == cfg;
        if (known) {
            s.taskCount = taskCount_;
            s.problems = problems_;
        }
    }
    if (!known) {
        auto [tasks, problems] = cfg->Tasks();
        s.taskCount = static_cast<int64_t>(tasks.size());
        s.problems = std::move(problems);
        std::lock_guard lock(mu_);
        tasksOf_ = std::move(cfg);
        taskCount_ = s.taskCount;
        problems_ = s.problems;
    }
    return s;
}

void App::Close() {
    std::shared_ptr<BrokerClient> client;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        closing_ = true;
        ++triggerGen_;  // a timer that already fired finds itself outdated
        triggerAt_ = {};
        client = client_;
    }
    wake_.notify_all();
    loop_->Call([this] { timer_.reset(); });  // cancels a waiting timer; none is made after closed_
    if (client && client->IsConnected()) {
        publishOffline(*client);
        client->Disconnect(250);
    }
    pool_->Shutdown();
    if (worker_.joinable()) worker_.join();
}

std::pair<std::vector<LogEntry>, int64_t> App::LogSince(int64_t after) const { return log_->Since(after); }

}  // namespace rk
