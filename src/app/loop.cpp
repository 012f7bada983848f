// loop.cpp - the event loop thread around an io_context.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including <utility>

#include "app/loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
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
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
    Stop();
    std::lock_guard lk(impl_->joinMu);
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();  // only reachable when the loop's own handler destroys it: nothing to wait for
        else
            impl_->thread.join();
    }
}

Expected<> EventLoop::Start() {
    try {
        impl_->thread = std::thread([im = impl_.get()] {
            im->loopId = std::this_thread::get_id();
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
        return fail(strf("поток событий не запущен: %s", e.what()));
    }
    return {};
}

void EventLoop::Post(std::function<void()> fn) {
    if (impl_->stopped) return;
    asio::post(impl_->io, std::move(fn));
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
