// web.h - the HTTP side of the service: the panel's files and the API, served on the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/loop.h"
#include "base/error.h"
#include "config/config.h"

namespace rk {

class WebServer {
public:
    // The loop must outlive the server (Stop runs its last steps there).
    WebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app, EventLoop& loop);
    ~WebServer();  // Stop
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Opens the listener and serves every connection on the loop. A listen failure is printed
    // ("! веб-интерфейс остановлен: ...") and does not fail Start; announce, when given, runs first, so
    // its line comes before that one. The only error: the panel's files are missing.
    Expected<> Start(const std::string& listen, const std::function<void()>& announce = {});
    // Closes the listener and every connection and cuts requests in progress. The thread that runs
    // blocking requests is joined here when it is idle or becomes idle within a moment; otherwise (a save
    // waiting for its broker) Stop returns false and the destructor joins it.
    bool Stop();
    // True while the listener accepts connections.
    bool Listening() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

std::unique_ptr<WebServer> NewWebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app, EventLoop& loop);

// The link printed at start: a port alone or a wildcard host gives localhost, any other host stays.
std::string webURL(const std::string& listen);

}  // namespace rk
