// http.h - a small blocking HTTP/1.1 client for tests and benchmarks: one connection, optionally kept
// alive, answers read whole. No library header leaks out of it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rktest {

using Headers = std::multimap<std::string, std::string>;

struct HttpResponse {
    int status = 0;
    std::string body;
    Headers headers;  // names as the server wrote them
    std::string get_header_value(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// An answer, or nothing when the connection failed or no whole answer came in time.
class HttpResult {
public:
    HttpResult() = default;
    explicit HttpResult(HttpResponse r) : r_(std::move(r)) {}
    explicit operator bool() const { return r_.has_value(); }
    const HttpResponse* operator->() const { return &*r_; }
    const HttpResponse& operator*() const { return *r_; }

private:
    std::optional<HttpResponse> r_;
};

class HttpClient {
public:
    HttpClient(std::string host, int port);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    void set_connection_timeout(int sec, int usec = 0);
    void set_read_timeout(int sec, int usec = 0);
    void set_write_timeout(int sec, int usec = 0);
    // Off by default: each request on a connection of its own, with "Connection: close".
    void set_keep_alive(bool on);

    HttpResult Get(const std::string& path, const Headers& h = {});
    HttpResult Post(const std::string& path, const std::string& body, const std::string& type);
    HttpResult Post(const std::string& path, const Headers& h, const std::string& body, const std::string& type);
    HttpResult Put(const std::string& path, const std::string& body, const std::string& type);
    HttpResult Patch(const std::string& path, const std::string& body, const std::string& type);
    HttpResult Delete(const std::string& path);
    // Any method token, sent as given.
    HttpResult Send(const std::string& method, const std::string& path, const Headers& h, const std::string& body,
                    const std::string& type);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-encoding of a query parameter's value.
std::string encodeQueryParam(const std::string& value);

}  // namespace rktest
