// timer.cpp - one-shot timer: a detached thread sleeping on a condition variable until fire or stop.
#include "app/timer.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace rk {

struct OneShotTimer::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool fired = false;
};

std::shared_ptr<OneShotTimer> OneShotTimer::Start(std::chrono::milliseconds delay, std::function<void()> action) {
    auto st = std::make_shared<State>();
    const auto due = std::chrono::steady_clock::now() + delay;
    // The thread owns the state and the action; the timer object only holds the state to stop it.
    try {
        std::thread([st, due, action = std::move(action)] {
            {
                std::unique_lock lock(st->mu);
                if (st->cv.wait_until(lock, due, [&] { return st->stopped; })) return;
                st->fired = true;
            }
            action();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::shared_ptr<OneShotTimer>(new OneShotTimer(std::move(st)));
}

bool OneShotTimer::Stop() {
    std::lock_guard lock(st_->mu);
    if (st_->fired || st_->stopped) return false;
    st_->stopped = true;
    st_->cv.notify_all();
    return true;
}

}  // namespace rk
