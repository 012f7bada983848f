// http.cpp - the test client on Beast's synchronous parser and serializer over a blocking socket.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including <utility>

#include "support/http.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <cstdio>

#include "base/text.h"

namespace rktest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Both socket timeouts go through here. The setsockopt result is ignored. Once set, a blocking
// send or receive on the descriptor fails with a timeout error instead of hanging.
void setTimeout(int fd, int opt, timeval tv) { ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv); }

}  // namespace

// A linear, case-insensitive scan that returns the first match in the multimap's own order. A
// missing header and an empty value both come back as "", and only has_header tells them apart.
std::string HttpResponse::get_header_value(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (rk::equalsIgnoreCase(k, name)) return v;
    return "";
}

bool HttpResponse::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (rk::equalsIgnoreCase(k, name)) return true;
    return false;
}

// Connection state that lasts between requests. sock is set and open only while a kept-alive
// connection can be reused. buf keeps bytes read past one response for the next read on the same
// connection.
struct HttpClient::Impl {
    std::string host;
    int port;
    // The socket only needs an io_context to exist. Every operation here is synchronous, so the
    // context is never run.
    asio::io_context io{1};
    std::optional<tcp::socket> sock;
    beast::flat_buffer buf;
    // Defaults: 5 s to connect, 30 s per read or write. The setters change these fields, and they
    // are applied only when the next connection is made.
    timeval connectTimeout{5, 0}, readTimeout{30, 0}, writeTimeout{30, 0};
    bool keepAlive = false;

    // An open socket is reused as it is. host must be a literal IP address: make_address fails on
    // a name, and the call returns false.
    bool connect() {
        if (sock && sock->is_open()) return true;
        // Leftover bytes belong to the previous connection and would corrupt the next parse.
        buf.clear();
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return false;
        sock.emplace(io);
        sock->open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (ec) return false;
        setTimeout(sock->native_handle(), SO_SNDTIMEO, connectTimeout);  // also bounds connect
        // A failed connect leaves no socket behind, so the next call starts from scratch.
        sock->connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
        if (ec) {
            sock.reset();
            return false;
        }
        // Once connected, the send timeout that bounded the connect is swapped for the write
        // timeout.
        setTimeout(sock->native_handle(), SO_SNDTIMEO, writeTimeout);
        setTimeout(sock->native_handle(), SO_RCVTIMEO, readTimeout);
        sock->set_option(tcp::no_delay(true), ec);
        return true;
    }

    HttpResult exchange(const std::string& method, const std::string& path, const Headers& h, const std::string& body,
                        const std::string& type) {
        // A kept-alive connection the server has closed meanwhile gets one fresh try.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // This is sampled before connect(), which would otherwise open a fresh socket and hide
            // that the old one was reused.
            bool reused = sock && sock->is_open();
            if (!connect()) return {};
            http::request<http::string_body> req;
            req.version(11);
            req.method_string(method);
            req.target(path);
            req.set(http::field::host, host.find(':') != std::string::npos
                                           ? "[" + host + "]:" + std::to_string(port)
                                           : host + ":" + std::to_string(port));
            // insert rather than set, so repeated names in the multimap are all sent.
            for (const auto& [k, v] : h) req.insert(k, v);
            // prepare_payload writes Content-Length, so a POST with an empty body still sends
            // "Content-Length: 0". A GET without a body sends no length and no type.
            if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
                if (!type.empty()) req.set(http::field::content_type, type);
                req.body() = body;
                req.prepare_payload();
            }
            req.keep_alive(keepAlive);
            boost::system::error_code ec;
            http::write(*sock, req, ec);
            bool wrote = !ec;  // a server may answer and close before taking the whole request
            // A new parser is made on every attempt. It accepts bodies up to 256 MiB and headers
            // up to 1 MiB.
            http::response_parser<http::string_body> parser;
            parser.body_limit(256u << 20);
            parser.header_limit(1u << 20);
            http::read(*sock, buf, parser, ec);
            // Only a reused connection is retried, and only when the write failed or the server
            // closed before any byte of an answer. The reset makes reused false on the second
            // attempt, so there is at most one retry. Any failure on a fresh connection gives an
            // empty result.
            if (ec) {
                sock.reset();
                if (reused && !wrote) continue;
                if (reused && ec == http::error::end_of_stream) continue;
                return {};
            }
            auto& res = parser.get();
            HttpResponse out;
            out.status = static_cast<int>(res.result_int());
            // Header names keep the server's spelling, and repeated headers all stay in the
            // multimap.
            for (const auto& f : res) out.headers.emplace(std::string(f.name_string()), std::string(f.value()));
            out.body = std::move(res.body());
            // The connection is kept only when this client asked for keep-alive and the response
            // allows it.
            if (!keepAlive || !res.keep_alive()) sock.reset();
            return HttpResult(std::move(out));
        }
        return {};
    }
};

// No connection is made here. The first request opens it.
HttpClient::HttpClient(std::string host, int port) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// A change to a timeout does not reach an already open kept-alive connection until it is reopened.
void HttpClient::set_connection_timeout(int sec, int usec) { impl_->connectTimeout = {sec, usec}; }
void HttpClient::set_read_timeout(int sec, int usec) { impl_->readTimeout = {sec, usec}; }
void HttpClient::set_write_timeout(int sec, int usec) { impl_->writeTimeout = {sec, usec}; }
void HttpClient::set_keep_alive(bool on) { impl_->keepAlive = on; }

// GET and DELETE pass an empty body and type, so they carry no Content-Type and no Content-Length.
HttpResult HttpClient::Get(const std::string& path, const Headers& h) { return Send("GET", path, h, "", ""); }
HttpResult HttpClient::Post(const std::string& path, const std::string& body, const std::string& type) {
    return Send("POST", path, {}, body, type);
}
HttpResult HttpClient::Post(const std::string& path, const Headers& h, const std::string& body, const std::string& type) {
    return Send("POST", path, h, body, type);
}
HttpResult HttpClient::Put(const std::string& path, const std::string& body, const std::string& type) {
    return Send("PUT", path, {}, body, type);
}
HttpResult HttpClient::Patch(const std::string& path, const std::string& body, const std::string& type) {
    return Send("PATCH", path, {}, body, type);
}
HttpResult HttpClient::Delete(const std::string& path) { return Send("DELETE", path, {}, "", ""); }

// Any std::exception raised during the exchange drops the connection and becomes an empty result,
// so callers only ever test the result.
HttpResult HttpClient::Send(const std::string& method, const std::string& path, const Headers& h,
                            const std::string& body, const std::string& type) {
    try {
        return impl_->exchange(method, path, h, body, type);
    } catch (const std::exception&) {
        impl_->sock.reset();
        return {};
    }
}

// Each byte other than letters, digits and "-_.~" becomes %XX in upper-case hex. For example, "a
// b/é" in UTF-8 gives "a%20b%2F%C3%A9". A space becomes %20, never "+".
std::string encodeQueryParam(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hex digits and the terminating NUL.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

}  // namespace rktest
