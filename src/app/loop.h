// loop.h - the service's one event loop: a thread running an io_context for HTTP, timers and signals.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace rk {

// Owns one io_context and the one thread that runs it. Work handed over with Post runs on that thread,
// in order. Nothing blocking may run there: a slow handler holds up every client and timer.
class EventLoop {
public:
    EventLoop();
    // Stop, then join. The owner destroys the loop on another thread, after everything that posts to it
    // is gone; destroying it from one of its own handlers ends the program.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the loop thread; an error when the thread cannot be started.
    Expected<> Start();
    // Runs fn on the loop thread (never inside this call, even when called from the loop thread).
    // After Stop, fn is dropped without running.
    void Post(std::function<void()> fn);
    // Runs fn on the loop thread and waits for it. When the loop thread is not running (not started
    // yet, or already ended) or this is the loop thread, fn runs right here: either way nothing else
    // touches the loop's objects meanwhile.
    void Call(const std::function<void()>& fn);
    // Ends the loop: handlers not yet run are dropped, and the thread is joined unless this is the loop
    // thread itself (then the destructor joins it). Safe to call more than once.
    void Stop();

    bool InLoopThread() const;
    boost::asio::io_context& context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rk
