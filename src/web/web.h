// web.h - the HTTP API and the embedded panel: routes, password guard, JSON answers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "app/app.h"
#include "base/error.h"
#include "config/config.h"

namespace rk {

class WebServer {
public:
    using Handler = httplib::Server::Handler;

    WebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Registers the routes and starts serving on a thread of its own; returns before the listener exists.
    // A listen failure is printed by that thread ("! веб-интерфейс остановлен: ..."); announce, when given,
    // runs once the set-up has succeeded and before that thread starts, so its output comes first.
    Expected<> Start(const std::string& listen, const std::function<void()>& announce = {});
    // Closes the listener and every open connection. Returns false when requests still in progress were
    // left behind after a short wait (their threads keep what they use alive).
    bool Stop();
    // True while the listener accepts connections.
    bool Listening() const;

    // Calls h only when the request carries the configured web password (or none is configured).
    Handler guard(Handler h);

    struct Impl;

private:
    std::shared_ptr<Store> store_;
    std::shared_ptr<App> app_;
    std::shared_ptr<Impl> server_;  // absent until Start
};

std::shared_ptr<WebServer> NewWebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app);

// The link printed at start: a port alone or a wildcard host gives localhost, any other host stays.
std::string webURL(const std::string& listen);

}  // namespace rk
