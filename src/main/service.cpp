// service.cpp - service mode: start order, signals, the service manager's watchdog, shutdown.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including <utility>

#include <malloc.h>
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "app/loop.h"
#include "main/modes.h"
#include "main/sdnotify.h"
#include "web/web.h"

namespace rk {

namespace asio = boost::asio;

namespace {

void say(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Pings the service manager from the loop thread: a wedged loop stops the pings and gets restarted.
class Watchdog {
public:
    Watchdog(asio::io_context& io, std::chrono::microseconds every) : timer_(io), every_(every) {}
    void Arm() {
        timer_.expires_after(every_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            notifyServiceManager("WATCHDOG=1");
            Arm();
        });
    }

private:
    asio::steady_timer timer_;
    std::chrono::microseconds every_;
};

// The first SIGINT or SIGTERM, as seen on the loop thread, for the main thread to wait on.
struct StopRequest {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;

    void Ask() {
        std::lock_guard lk(mu);
        asked = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return asked; });
    }
};

}  // namespace

Expected<> runService(const std::shared_ptr<Store>& store, const Config& startup, const std::string& webOverride) {
    // Few threads use malloc here; without a cap glibc would still give them arenas of their own.
    ::mallopt(M_ARENA_MAX, 2);

    EventLoop loop;
    std::shared_ptr<App> app;
    std::unique_ptr<WebServer> web;
    std::optional<asio::signal_set> signals;  // these two are used on the loop thread only
    std::optional<Watchdog> watchdog;
    StopRequest stop;

    // On every way out: the listener and its connections first, then the dispatcher (timer, broker,
    // controllers, run worker), then the loop. The loop's objects go once its thread has ended.
    struct Shutdown {
        EventLoop& loop;
        std::shared_ptr<App>& app;
        std::unique_ptr<WebServer>& web;
        std::optional<asio::signal_set>& signals;
        std::optional<Watchdog>& watchdog;
        ~Shutdown() {
            if (web) web->Stop();
            if (app) app->Close();
            loop.Stop();
            web.reset();  // joins the thread of a configuration save, woken by the dispatcher's close
            const bool caught = signals.has_value();
            signals.reset();
            watchdog.reset();
            // The signals stay caught to the end: a second Ctrl+C must not cut the way out short.
            if (caught) {
                ::signal(SIGINT, SIG_IGN);
                ::signal(SIGTERM, SIG_IGN);
            }
        }
    } shutdown{loop, app, web, signals, watchdog};

    if (auto s = loop.Start(); !s) return fail(s.error());
    app = App::NewApp(store, nullptr, loop);

    std::string listen = webOverride.empty() ? startup.Web.Listen : webOverride;
    if (listen != "off") {
        web = NewWebServer(store, app, loop);
        auto announce = [&] { say("Веб-интерфейс: " + webURL(listen) + "\n"); };
        if (auto s = web->Start(listen, announce); !s) return fail(s.error().wrap("веб-интерфейс на " + listen));
    }

    if (startup.Options.SendOnStart) app->StartRun("запуск программы", "");

    app->ConnectBroker();
    say("Работаем. Выход — Ctrl+C.\n");

    bool catching = false;
    loop.Call([&] {
        signals.emplace(loop.context());
        boost::system::error_code e1, e2;
        signals->add(SIGINT, e1);
        signals->add(SIGTERM, e2);
        catching = !e1 && !e2;
        signals->async_wait([&stop](const boost::system::error_code& ec, int) {
            if (!ec) stop.Ask();
        });
        if (auto every = watchdogPingInterval()) {
            watchdog.emplace(loop.context(), *every);
            watchdog->Arm();
        }
    });
    if (!catching) return fail(Error("сигналы завершения не перехватываются"));
    notifyServiceManager("READY=1");

    stop.Wait();
    notifyServiceManager("STOPPING=1");
    say("\nЗавершение работы.\n");
    return {};
}

}  // namespace rk
