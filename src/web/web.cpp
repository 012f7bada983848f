// web.cpp - the HTTP transport on Beast: listener, connections and their bounds, the password delay, and
// the hand-over of blocking requests to a thread of their own. Every connection is served on the loop.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including <utility>

#include "web/web.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "web/api.h"
#include "web/assets.h"
#include "web/guard.h"

namespace rk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeadTime = 10s;        // a request's head, from acceptance (or the end of the previous answer)
constexpr auto kIdle = 5s;             // a kept-alive connection waiting for its next request
constexpr auto kBodyPause = 10s;       // longest pause within a body
constexpr auto kWriteTime = 10s;       // writing one answer
constexpr auto kLinger = 2s;           // reading and dropping the rest of a refused request
constexpr size_t kMaxHead = 64 << 10;  // request line and headers together
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kBufLimit = kMaxHead + (16 << 10);  // read buffer: a head, or a chunk-size line and some body
constexpr unsigned kPerConnection = 100;            // requests per kept-alive connection
constexpr size_t kMaxConnections = 512;             // beyond this the listener waits for one to close
constexpr int kBacklog = 128;
constexpr auto kStopWait = 300ms;  // how long Stop waits for a blocking request in progress
// State answers being written at once: each holds up to 500 log entries as text, so this bounds what many
// slow pollers take; the rest wait their turn.
constexpr int kStateAtOnce = 4;

void sayFailure(const std::string& listen, const std::string& why) {
    std::string line = "! веб-интерфейс остановлен: listen tcp " + listen + ": " + why + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// ---- listen address ----

struct ListenAddr {
    std::string host;
    int port = 0;
};

Expected<ListenAddr> splitListen(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return fail("в адресе " + addr + " нет порта");
    if (!hp->bracketed && hp->host.find(':') != std::string::npos) return fail("в адресе " + addr + " лишнее двоеточие");
    ListenAddr la{hp->host};
    const std::string& port = hp->port;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), la.port);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || la.port < 0 || la.port > 65535)
        return fail("в адресе " + addr + " неверный порт");
    return la;
}

bool wildcardHost(const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; }

std::string errorText(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
}

// Opens, binds and listens. An empty host or "::" is dual-stack (IPv4 alone where the host has no IPv6),
// "0.0.0.0" IPv4 only; any other host is taken as given.
Expected<> openListener(tcp::acceptor& acc, const ListenAddr& hp) {
    boost::system::error_code ec;
    auto open = [&](const tcp::endpoint& ep, bool dual) -> Expected<> {
        ec = {};
        if (acc.is_open()) acc.close(ec);
        acc.open(ep.protocol(), ec);
        if (ec) return fail(errorText(ec));
        if (dual) acc.set_option(asio::ip::v6_only(false), ec);
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(kBacklog, ec);
        if (ec) {
            boost::system::error_code ignored;
            acc.close(ignored);
            return fail(errorText(ec));
        }
        return {};
    };
    auto port = static_cast<unsigned short>(hp.port);
    if (hp.host.empty() || hp.host == "::") {
        auto r = open(tcp::endpoint(tcp::v6(), port), true);
        if (r || hp.host == "::" || ec != asio::error::address_family_not_supported) return r;
        return open(tcp::endpoint(tcp::v4(), port), false);
    }
    auto addr = asio::ip::make_address(hp.host, ec);
    if (!ec) return open(tcp::endpoint(addr, port), false);
    // A host name: looked up once, here at start (normally "localhost" from the hosts file).
    tcp::resolver resolver(acc.get_executor());
    auto found = resolver.resolve(hp.host, std::to_string(hp.port), ec);
    if (ec) return fail(errorText(ec));
    Expected<> last = fail("адрес не найден");
    for (const auto& e : found)
        if ((last = open(e.endpoint(), false))) break;
    return last;
}

// ---- blocking requests ----

// One thread for requests that block (a configuration save with its fsyncs and the broker rebuild), so
// the loop never waits for a disk or a broker. Jobs run in order.
class Blocking {
public:
    using Job = std::function<void()>;
    ~Blocking() {
        std::deque<Job> dropped;
        Stop(std::chrono::hours(24), dropped);
    }
    bool Run(Job job) {
        std::lock_guard lk(mu_);
        if (stopped_) return false;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { loop(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        jobs_.push_back(std::move(job));
        cv_.notify_all();
        return true;
    }
    // Jobs not yet started are handed back in dropped; a job in progress is waited for up to `wait` (a
    // broker rebuild may wait for its broker). True when the thread has ended and been joined.
    bool Stop(Clock::duration wait, std::deque<Job>& dropped) {
        std::unique_lock lk(mu_);
        stopped_ = true;
        dropped.swap(jobs_);
        cv_.notify_all();
        if (!thread_.joinable()) return true;
        if (!cv_.wait_for(lk, wait, [this] { return !busy_; })) return false;
        lk.unlock();
        thread_.join();
        return true;
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return stopped_ || !jobs_.empty(); });
            if (stopped_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lk.unlock();
            job();
            job = nullptr;
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stopped_ = false, busy_ = false;
    std::thread thread_;
};

class Session;

}  // namespace

// ---- the server's shared state; everything but the atomics and Blocking is touched on the loop only ----

struct WebServer::Impl {
    web::Api api;
    EventLoop& loop;
    asio::io_context& io;
    tcp::acceptor acceptor;
    asio::steady_timer acceptPause;
    std::unordered_set<Session*> sessions;
    web::Backoff backoff;
    int stateInFlight = 0;
    std::deque<std::function<void()>> stateWaiting;
    bool acceptWaiting = false;  // at the connection bound: accepting resumes when one closes
    bool stopped = false;
    std::atomic<bool> listening{false};
    std::atomic<bool> started{false};
    Blocking blocking;
    char drain[4096];  // what a lingering connection reads is dropped here

    Impl(web::Api a, EventLoop& l) : api(std::move(a)), loop(l), io(l.context()), acceptor(io), acceptPause(io) {}

    void accept(const std::shared_ptr<Impl>& self);
    void sessionEnded(const std::shared_ptr<Impl>& self) {
        if (acceptWaiting && !stopped && sessions.size() < kMaxConnections) {
            acceptWaiting = false;
            accept(self);
        }
    }
    void closeAll();
    // Ends the blocking thread (see Blocking::Stop); jobs never started hold connections, which end on the loop.
    bool stopBlocking(Clock::duration wait) {
        auto dropped = std::make_shared<std::deque<Blocking::Job>>();
        bool joined = blocking.Stop(wait, *dropped);
        if (!dropped->empty()) asio::post(io, [d = std::move(dropped)] {});
        return joined;
    }
};

namespace {

using Impl = WebServer::Impl;

// One connection: reads a request within its bounds, routes it through the guard, writes the answer,
// and waits for the next one while kept alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Impl> srv, tcp::socket sock)
        : srv_(std::move(srv)), sock_(std::move(sock)), timer_(srv_->io), buf_(kBufLimit) {
        srv_->sessions.insert(this);
        boost::system::error_code ec;
        sock_.set_option(tcp::no_delay(true), ec);
        auto ep = sock_.remote_endpoint(ec);
        if (!ec) peer_ = web::ClientKey(ep.address().to_string());
    }
    ~Session() {
        srv_->sessions.erase(this);
        if (heldFor_) srv_->backoff.Release(peer_);
        if (stateSlot_) releaseState();
        srv_->sessionEnded(srv_);
    }

    void Begin() {
        deadline(Clock::now() + kHeadTime);
        readHead();
    }

    // Stop: every pending operation ends at once.
    void Abort() {
        ++gen_;
        boost::system::error_code ec;
        timer_.cancel();
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

private:
    // Closes the connection at t unless another deadline replaces this one first.
    void deadline(Clock::time_point t) {
        timer_.expires_at(t);
        timer_.async_wait([self = shared_from_this(), gen = ++gen_](boost::system::error_code ec) {
            if (ec || gen != self->gen_) return;
            boost::system::error_code ignored;
            self->sock_.close(ignored);
        });
    }

    void readHead() {
        head_ = false;
        parser_.emplace();
        parser_->header_limit(kMaxHead);
        parser_->body_limit(kMaxBody);
        http::async_read_header(sock_, buf_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
    }

    void onHead(beast::error_code ec) {
        if (ec) return refuse(ec, true);
        auto& req = parser_->get();
        if (parser_->is_done()) return route();
        deadline(Clock::now() + kBodyPause);
        auto expect = req[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(sock_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return self->end();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read_some(sock_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->refuse(ec, false);
            if (self->parser_->is_done()) return self->route();
            self->deadline(Clock::now() + kBodyPause);
            self->readBody();
        });
    }

    // A read that ended in an error: a bound passed gets its answer, anything else just ends.
    void refuse(beast::error_code ec, bool inHead) {
        if (ec == http::error::body_limit) return answerAndLinger(web::TextAnswer(413, "слишком большой запрос"));
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            if (!inHead) return answerAndLinger(web::TextAnswer(413, "слишком большой запрос"));
            // Past the bound within the request line (no target parsed yet), or within the headers after it.
            if (parser_->get().target().empty())
                return answerAndLinger(web::TextAnswer(414, "слишком длинный адрес запроса"));
            return answerAndLinger(web::TextAnswer(431, "слишком большой заголовок запроса"));
        }
        // A length too large for any integer is still a length: too large.
        if (ec == http::error::bad_content_length && inHead && announcesHugeLength())
            return answerAndLinger(web::TextAnswer(413, "слишком большой запрос"));
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec.category() == boost::system::system_category() || ec == http::error::partial_message)
            return end();
        answerAndLinger(web::TextAnswer(400, "неверный запрос"));
    }

    // The parser stops at the field it cannot take, so the unread bytes start with that line.
    bool announcesHugeLength() const {
        auto data = buf_.cdata();
        std::string_view v(static_cast<const char*>(data.data()), data.size());
        constexpr std::string_view kName = "content-length:";
        if (v.size() < kName.size() || !beast::iequals(beast::string_view(v.data(), kName.size()), "content-length:"))
            return false;
        v.remove_prefix(kName.size());
        v = v.substr(0, v.find_first_of("\r\n"));
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    }

    void route() {
        auto& req = parser_->get();
        web::Request r;
        r.method = std::string(req.method_string());
        auto tgt = req.target();
        std::string_view target(tgt.data(), tgt.size());
        auto q = target.find('?');
        r.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
        r.host = std::string(req[http::field::host]);
        r.secFetchSite = std::string(req["Sec-Fetch-Site"]);
        if (auto it = req.find(http::field::origin); it != req.end()) r.origin = std::string(it->value());
        r.body = std::move(req.body());
        head_ = req.method() == http::verb::head;
        keepAlive_ = req.keep_alive() && ++served_ < kPerConnection;
        timer_.cancel();
        ++gen_;

        web::Route route = web::RouteOf(r.path);
        if (route == web::Route::Static) return send(web::handleStatic(r));

        // Every request reads the password: take it from the published record instead of copying the record.
        std::string want = srv_->api.store->Current()->Web.Password;
        auto authorization = req[http::field::authorization];
        switch (web::CheckPassword(want, std::string_view(authorization.data(), authorization.size()))) {
            case web::Access::Pass:
                return serve(route, std::move(r));
            case web::Access::Ask:
                return send(web::Unauthorized());
            case web::Access::Wrong:
                break;
        }
        auto delay = srv_->backoff.Fail(peer_, Clock::now());
        if (!delay) return end();  // this address already has plenty of answers waiting
        heldFor_ = true;
        timer_.expires_after(*delay);
        timer_.async_wait([self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
            if (ec || gen != self->gen_) return;
            self->heldFor_ = false;
            self->srv_->backoff.Release(self->peer_);
            self->send(web::Unauthorized());
        });
    }

    void serve(web::Route route, web::Request r) {
        auto& api = srv_->api;
        switch (route) {
            case web::Route::State: {
                auto build = [self = shared_from_this(), r = std::move(r)] {
                    self->stateSlot_ = true;
                    self->send(web::handleState(self->srv_->api, r));
                };
                if (srv_->stateInFlight >= kStateAtOnce) {
                    srv_->stateWaiting.push_back(std::move(build));
                } else {
                    ++srv_->stateInFlight;
                    build();
                }
                return;
            }
            case web::Route::Config: {
                // The job hands its connection back to the loop, so the connection never ends on this thread.
                bool queued = srv_->blocking.Run([self = shared_from_this(), r = std::move(r)]() mutable {
                    auto& io = self->srv_->io;
                    auto answer = std::make_shared<web::Answer>(web::handleConfig(self->srv_->api, r));
                    asio::post(io, [self = std::move(self), answer] { self->send(std::move(*answer)); });
                });
                if (!queued) end();
                return;
            }
            case web::Route::Send: return send(web::handleSend(api, r));
            case web::Route::Decode: return send(web::handleDecode(api, r));
            case web::Route::Static: return send(web::handleStatic(r));
        }
    }

    void releaseState() {
        stateSlot_ = false;
        if (!srv_->stateWaiting.empty()) {
            auto next = std::move(srv_->stateWaiting.front());
            srv_->stateWaiting.pop_front();
            asio::post(srv_->io, std::move(next));  // the slot passes on
        } else {
            --srv_->stateInFlight;
        }
    }

    http::response<http::string_body> response(web::Answer a) {
        http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
        if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
        for (auto& [k, v] : a.headers) res.set(k, v);
        res.content_length(a.body.size());
        if (!head_) res.body() = std::move(a.body);
        return res;
    }

    void send(web::Answer a) { write(std::move(a), keepAlive_, false); }

    // Answers a request that is not read to its end, then drops what the client still sends for a while:
    // closing with unread data would reset the connection and could destroy the answer before it is read.
    void answerAndLinger(web::Answer a) { write(std::move(a), false, true); }

    void write(web::Answer a, bool keep, bool linger) {
        if (srv_->stopped) return end();
        res_.emplace(response(std::move(a)));
        res_->keep_alive(keep);
        deadline(Clock::now() + kWriteTime);
        http::async_write(sock_, *res_, [self = shared_from_this(), keep, linger](beast::error_code ec, size_t) {
            self->res_.reset();
            if (self->stateSlot_) self->releaseState();
            if (ec || self->srv_->stopped) return self->end();
            if (keep) return self->next();
            if (!linger) return self->end();
            boost::system::error_code ignored;
            self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
            self->deadline(Clock::now() + kLinger);
            self->drain();
        });
    }

    // Waits for the next request: idle up to kIdle, its head complete within kHeadTime.
    void next() {
        auto from = Clock::now();
        if (buf_.size() > 0) {
            deadline(from + kHeadTime);
            return readHead();
        }
        deadline(from + kIdle);
        sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), from](boost::system::error_code ec) {
            if (ec) return self->end();
            self->deadline(from + kHeadTime);
            self->readHead();
        });
    }

    void drain() {
        sock_.async_read_some(asio::buffer(srv_->drain), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->end();
            self->drain();
        });
    }

    void end() {
        ++gen_;
        timer_.cancel();
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        sock_.close(ec);
    }

    std::shared_ptr<Impl> srv_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    uint64_t gen_ = 0;  // deadlines and delays armed before this value are stale
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> res_;
    std::string peer_;
    unsigned served_ = 0;
    bool keepAlive_ = false, head_ = false;
    bool heldFor_ = false;    // a wrong-password answer of this connection is being held back
    bool stateSlot_ = false;  // this connection holds one of the state answers in flight
};

}  // namespace

void WebServer::Impl::accept(const std::shared_ptr<Impl>& self) {
    acceptor.async_accept([self](boost::system::error_code ec, tcp::socket sock) {
        if (self->stopped) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors or buffers: try again shortly rather than spin.
            self->acceptPause.expires_after(100ms);
            self->acceptPause.async_wait([self](boost::system::error_code e) {
                if (!e && !self->stopped) self->accept(self);
            });
            return;
        }
        std::make_shared<Session>(self, std::move(sock))->Begin();
        if (self->sessions.size() >= kMaxConnections) {
            self->acceptWaiting = true;
            return;
        }
        self->accept(self);
    });
}

void WebServer::Impl::closeAll() {
    stopped = true;
    listening = false;
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptPause.cancel();
    stateWaiting.clear();
    // Abort closes descriptors only; the sessions go when their handlers have run.
    std::vector<Session*> open(sessions.begin(), sessions.end());
    for (Session* s : open) s->Abort();
}

WebServer::WebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app, EventLoop& loop)
    : impl_(std::make_shared<Impl>(web::Api{std::move(store), std::move(app)}, loop)) {}

WebServer::~WebServer() {
    Stop();
    // The thread is joined here whoever still holds the state: a connection waiting in the loop's queue may.
    impl_->stopBlocking(std::chrono::hours(24));
}

std::unique_ptr<WebServer> NewWebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app, EventLoop& loop) {
    return std::make_unique<WebServer>(std::move(store), std::move(app), loop);
}

bool WebServer::Listening() const { return impl_->listening; }

Expected<> WebServer::Start(const std::string& listen, const std::function<void()>& announce) {
    if (embeddedAssets().empty()) return fail("встроенные файлы панели не найдены");
    if (announce) announce();
    auto hp = splitListen(listen);
    if (!hp) {
        sayFailure(listen, hp.error().text());
        return {};
    }
    // Opened here, before the loop serves it: the descriptor is not shared with the loop thread yet.
    if (auto opened = openListener(impl_->acceptor, *hp); !opened) {
        sayFailure(listen, opened.error().text());
        return {};
    }
    impl_->listening = true;
    impl_->started = true;
    asio::post(impl_->io, [self = impl_] {
        if (!self->stopped) self->accept(self);
    });
    return {};
}

bool WebServer::Stop() {
    auto& im = *impl_;
    bool done = true;
    if (im.started.exchange(false)) {
        if (im.loop.InLoopThread() || im.io.stopped()) {
            im.closeAll();
        } else {
            auto closed = std::make_shared<std::promise<void>>();
            auto f = closed->get_future();
            asio::post(im.io, [self = impl_, closed] {
                self->closeAll();
                closed->set_value();
            });
            done = f.wait_for(1s) == std::future_status::ready;
        }
    }
    // A save in progress gets a moment to finish; past that, the destructor joins its thread.
    return im.stopBlocking(kStopWait) && done;
}

std::string webURL(const std::string& listen) {
    auto hp = splitListen(listen);
    if (!hp) return "http://localhost" + listen;
    std::string host = wildcardHost(hp->host) ? "localhost" : hp->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(hp->port);
}

}  // namespace rk
