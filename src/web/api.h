// api.h - the four API endpoints and the panel's files, as functions from a request to an answer. No
// transport here: the HTTP side parses the request, runs the guard and writes the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "config/config.h"

namespace rk::web {

struct Request {
    std::string method;  // as sent, any token
    std::string path;    // the target without its query
    std::string query;   // after '?', still encoded
    std::string body;
    std::string host, secFetchSite;
    std::optional<std::string> origin;
};

struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and Content-Length
};

struct Api {
    std::shared_ptr<Store> store;
    std::shared_ptr<App> app;
};

enum class Route { Static, State, Config, Send, Decode };
// API paths match exactly; everything else is a panel file (or not found).
Route RouteOf(const std::string& path);

// The value of one query parameter, percent-decoded; empty when absent.
std::string QueryParam(const std::string& query, std::string_view name);

Answer TextAnswer(int status, const std::string& text);
Answer Unauthorized();

Answer handleState(const Api& api, const Request& req);
// Saves and applies the configuration: blocks on the file's fsyncs and the broker rebuild.
Answer handleConfig(const Api& api, const Request& req);
Answer handleSend(const Api& api, const Request& req);
Answer handleDecode(const Api& api, const Request& req);
Answer handleStatic(const Request& req);

}  // namespace rk::web
