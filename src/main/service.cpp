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
    // Every web connection has a thread of its own; without a cap glibc gives each its own malloc arena,
    // which keeps several MiB resident after a burst of requests.
    ::mallopt(M_ARENA_MAX, 2);
    auto app = App::NewApp(store);
    std::shared_ptr<WebServer> web;
    // On every way out: the web server first, then the dispatcher.
    struct Shutdown {
        std::shared_ptr<App>& app;
        std::shared_ptr<WebServer>& web;
        ~Shutdown() {
            bool clean = !web || web->Stop();
            app->Close();
            if (!clean) {
                // A request still runs on a web thread (a config save waiting for the broker, say):
                // it is not waited for, like a broadcast run in progress.
                std::fflush(stdout);
                std::_Exit(0);
            }
        }
    } shutdown{app, web};

    std::string listen = webOverride.empty() ? startup.Web.Listen : webOverride;
    if (listen != "off") {
        web = NewWebServer(store, app);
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
