// app.cpp - the dispatcher: broadcast runs and their coalescing, answer outcomes, triggers, status, shutdown.
#include "app/app.h"

#include <system_error>
#include <thread>

#include "app/timer.h"
#include "kavro/hexline.h"
#include "kavro/voverizu.h"
#include "mqtt/mqtt.h"
#include "plc/pool.h"

namespace rk {

using std::chrono::milliseconds;

App::App(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log) : store_(std::move(store)), log_(std::move(log)) {}

App::~App() = default;

std::shared_ptr<App> App::NewApp(std::shared_ptr<Store> store, std::shared_ptr<LogBuffer> log) {
    if (!log) log = NewLogBuffer();
    std::shared_ptr<App> a(new App(std::move(store), std::move(log)));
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

void App::StartRun(const std::string& reason, const std::string& filter) {
    std::thread([self = shared_from_this(), reason, filter] { self->SendAll(reason, filter); }).detach();
}

Result App::SendAll(const std::string& reason, const std::string& filter) {
    {
        std::unique_lock lock(mu_);
        if (running_) {
            pending_ = reason;
            lock.unlock();
            log_->Add("info", "", "рассылка уже идёт — повторю сразу после неё (" + reason + ")");
            return {};
        }
        running_ = true;
    }
    Result res = sendOnce(reason, filter);
    for (;;) {
        std::string again;
        {
            std::lock_guard lock(mu_);
            if (pending_.empty()) {
                running_ = false;
                return res;
            }
            again.swap(pending_);
        }
        // A coalesced run goes to every controller: the filter of the request that was merged is not kept.
        res = sendOnce(again, "");
    }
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
    for (const Task& t : tasks) {
        if (!filter.empty() && t.Addr != filter) continue;
        if (handled > 0 && pause > milliseconds::zero()) std::this_thread::sleep_for(pause);
        std::string text = FlagName(t.Frame->Flag) + " " + CmdName(t.Frame->Cmd);
        if (!t.Comment.empty()) text += " · " + t.Comment;
        log_->AddFrame("tx", t.Addr, text, FormatHex(t.Out));
        if (t.CRCFixed) {
            log_->Add("info", t.Addr,
                      strf("CRC пересчитана: %04X → %04X", t.Frame->CRC, beUint16(ByteView(t.Out).last(2))));
        }
        auto ans = pool_->Send(t.Addr, t, log_);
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
    const int delaySec = store_->Get().Options.TriggerDelaySec;
    if (delaySec <= 0) {
        try {
            std::thread([self = shared_from_this(), reason] { self->SendAll(reason, ""); }).detach();
        } catch (const std::system_error& e) {
            log_->Add("error", "", std::string("рассылка не запущена: ") + e.what());
        }
        return;
    }
    const auto delay = std::chrono::seconds(delaySec);
    bool started;
    {
        std::lock_guard lock(mu_);
        if (triggerTimer_) triggerTimer_->Stop();
        triggerAt_ = std::chrono::steady_clock::now() + delay;
        triggerWhy_ = reason;
        triggerTimer_ = OneShotTimer::Start(delay, [self = shared_from_this()] {
            std::string why;
            {
                std::lock_guard lock(self->mu_);
                why = self->triggerWhy_;
                self->triggerAt_ = {};
            }
            self->SendAll(why, "");
        });
        started = triggerTimer_ != nullptr;
        if (!started) triggerAt_ = {};
    }
    if (!started) {
        log_->Add("error", "", "рассылка не запущена: не удалось запустить таймер");
        return;
    }
    log_->Add("info", "", strf("отправка отложена на %d с — ждём, пока отработает чужая настройка", delaySec));
}

AppStatus App::Status() {
    AppStatus s;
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
    }
    auto [tasks, problems] = store_->Get().Tasks();
    s.taskCount = static_cast<int64_t>(tasks.size());
    s.problems = std::move(problems);
    return s;
}

void App::Close() {
    std::shared_ptr<BrokerClient> client;
    {
        std::lock_guard lock(mu_);
        client = client_;
        if (triggerTimer_) triggerTimer_->Stop();
    }
    if (client && client->IsConnected()) {
        publishOffline(*client);
        client->Disconnect(250);
    }
    pool_->CloseAll();
}

std::pair<std::vector<LogEntry>, int64_t> App::LogSince(int64_t after) const { return log_->Since(after); }

}  // namespace rk
