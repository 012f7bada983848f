// loop.cpp - the event loop thread around an io_context.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including <utility>

#include "app/loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

namespace rk {

namespace asio = boost::asio;

struct EventLoop::Impl {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
    std::atomic<std::thread::id> loopId{};
    std::atomic<bool> stopped{false};
    std::mutex joinMu;  // serialises Stop's join against the destructor's
    std::mutex runMu;   // over running, for Call
    std::condition_variable runCv;
    bool running = false;  // the thread is inside io.run()
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
    Stop();
    std::lock_guard lk(impl_->joinMu);
    // Never the loop thread (see the header): a handler that destroyed its own loop would end the program
    // here rather than leave a thread nobody joins.
    if (impl_->thread.joinable()) impl_->thread.join();
}

Expected<> EventLoop::Start() {
    try {
        {
            std::lock_guard lk(impl_->runMu);
            impl_->running = true;
        }
        impl_->thread = std::thread([im = impl_.get()] {
            im->loopId = std::this_thread::get_id();
            struct Ended {
                Impl* im;
                ~Ended() {
                    std::lock_guard lk(im->runMu);
                    im->running = false;
                    im->runCv.notify_all();
                }
            } ended{im};
            // A handler that throws would otherwise end the process; handlers report errors as values,
            // so an exception here is a fault: keep serving the rest.
            for (;;) {
                try {
                    im->io.run();
                    return;
                } catch (...) {
                    if (im->stopped) return;
                }
            }
        });
    } catch (const std::system_error& e) {
        std::lock_guard lk(impl_->runMu);
        impl_->running = false;
        return fail(strf("поток событий не запущен: %s", e.what()));
    }
    return {};
}

void EventLoop::Post(std::function<void()> fn) {
    if (impl_->stopped) return;
    asio::post(impl_->io, std::move(fn));
}

void EventLoop::Call(const std::function<void()>& fn) {
    if (InLoopThread()) {
        fn();
        return;
    }
    auto done = std::make_shared<bool>(false);  // guarded by runMu
    std::unique_lock lk(impl_->runMu);
    if (impl_->running && !impl_->stopped) {
        // The handler may be dropped unrun when the loop stops meanwhile: the loop's end wakes this wait.
        asio::post(impl_->io, [im = impl_.get(), done, &fn] {
            fn();
            std::lock_guard l(im->runMu);
            *done = true;
            im->runCv.notify_all();
        });
    }
    impl_->runCv.wait(lk, [&] { return *done || !impl_->running; });
    if (*done) return;
    // The loop thread has ended (or never ran): nothing else can touch the loop's objects now.
    lk.unlock();
    fn();
}

void EventLoop::Stop() {
    impl_->stopped = true;
    impl_->work.reset();
    impl_->io.stop();
    if (InLoopThread()) return;
    std::lock_guard lk(impl_->joinMu);
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool EventLoop::InLoopThread() const { return impl_->loopId.load() == std::this_thread::get_id(); }

asio::io_context& EventLoop::context() { return impl_->io; }

}  // namespace rk
