// service.cpp - service mode: start order, signals, shutdown.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/loop.h"
#include "main/modes.h"
#include "web/web.h"

namespace rk {

namespace {

void say(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    int saved = errno;
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
    errno = saved;
}

// From here on SIGINT and SIGTERM are caught for good: a handler, not a blocked mask, because the
// threads started earlier (web, broker, runs) would otherwise take the signal with its default effect.
void catchStopSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void waitStopSignal() {
    // Wait in poll first: ThreadSanitizer delivers a signal to a thread blocked in poll, but holds it back
    // from one blocked in read, so a bare read would never see the byte the handler writes.
    pollfd p{signalPipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    char c;
    while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

Expected<> runService(const std::shared_ptr<Store>& store, const Config& startup, const std::string& webOverride) {
    // Paho and the run worker add threads; without a cap glibc gives each its own malloc arena, which
    // keeps several MiB resident.
    ::mallopt(M_ARENA_MAX, 2);
    auto app = App::NewApp(store);
    EventLoop loop;
    if (auto s = loop.Start(); !s) return s;
    std::unique_ptr<WebServer> web;
    // On every way out: the web server first, then the loop it runs on, then the dispatcher.
    struct Shutdown {
        std::shared_ptr<App>& app;
        EventLoop& loop;
        std::unique_ptr<WebServer>& web;
        ~Shutdown() {
            if (web) web->Stop();
            loop.Stop();
            app->Close();
            web.reset();  // joins the thread of a configuration save still waiting for its broker
        }
    } shutdown{app, loop, web};

    std::string listen = webOverride.empty() ? startup.Web.Listen : webOverride;
    if (listen != "off") {
        web = NewWebServer(store, app, loop);
        auto announce = [&] { say("Веб-интерфейс: " + webURL(listen) + "\n"); };
        if (auto s = web->Start(listen, announce); !s) return fail(s.error().wrap("веб-интерфейс на " + listen));
    }

    if (startup.Options.SendOnStart) app->StartRun("запуск программы", "");

    app->ConnectBroker();
    say("Работаем. Выход — Ctrl+C.\n");

    catchStopSignals();
    waitStopSignal();
    say("\nЗавершение работы.\n");
    return {};
}

}  // namespace rk
