// timer.h - a cancellable one-shot timer whose action runs on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace rk {

class OneShotTimer {
public:
    // Runs action once after delay on a new thread, unless stopped first; nullptr when no thread could be started.
    static std::shared_ptr<OneShotTimer> Start(std::chrono::milliseconds delay, std::function<void()> action);

    // True when the timer had not fired yet: its action will never run.
    // False when it already fired (the action runs or ran) or was stopped before.
    bool Stop();

    struct State;

private:
    explicit OneShotTimer(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace rk
