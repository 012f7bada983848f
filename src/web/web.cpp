// web.cpp - the HTTP API on cpp-httplib: routes, guard, JSON answers, bounded connections and prompt stop.
#include "web/web.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavro/hexline.h"
#include "kavro/kavro.h"
#include "kavro/voverizu.h"
#include "plc/net.h"
#include "web/assets.h"

namespace rk {

namespace {

using J = nlohmann::ordered_json;  // keys are written in insertion order: callers insert them sorted
using namespace std::chrono_literals;

constexpr auto kHeaderLimit = 10s;     // whole time for reading one request's head, the wait for it included
constexpr size_t kMaxHead = 64 << 10;  // request line and headers together
constexpr auto kStopWait = 500ms;      // how long Stop waits for requests in progress
constexpr auto kLinger = 2s;           // how long the rest of a refused request is read and dropped
constexpr size_t kMaxBody = 1 << 20;   // largest request body accepted
constexpr size_t kChunkFraming = 64 << 10;  // room for the chunk sizes of a chunked body
constexpr size_t kMaxThreads = 64;     // connections served at once; more wait for a free thread
constexpr time_t kKeepAliveSec = 5;    // idle time allowed between two requests of one connection
constexpr size_t kKeepAliveMax = 100;  // requests per connection
constexpr int kBacklog = 128;          // the library's built-in accept queue of 5 drops bursts of connections
// State answers being built or written at once: each holds a copy of up to 500 log entries and its text,
// so this bounds the memory that many pollers take; the two cores gain nothing from more.
constexpr int kStateAtOnce = 4;
constexpr const char* kMasked = "********";

// ---- answers ----

void writeText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Compact JSON with "<", ">" and "&" escaped; these bytes occur only inside strings in JSON text.
std::string jsonText(const J& j) {
    std::string s = j.dump(-1, ' ', false, J::error_handler_t::replace);
    std::string out;
    out.reserve(s.size() + 16);
    for (char c : s) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

// done, when given, runs once the answer has been written (or abandoned).
void writeJSONText(httplib::Response& res, std::string text, std::function<void()> done = {}) {
    text += '\n';
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // Served from the one buffer: the library's set_content would copy it (the log answer is ~100 KB).
    auto body = std::make_shared<const std::string>(std::move(text));
    res.set_content_provider(
        body->size(), "application/json; charset=utf-8",
        [body](size_t off, size_t len, httplib::DataSink& sink) {
            return sink.write(body->data() + off, std::min(len, body->size() - off));
        },
        [done = std::move(done)](bool) {
            if (done) done();
        });
}

void writeJSON(httplib::Response& res, const J& j) { writeJSONText(res, jsonText(j)); }

J failure(const std::string& err) {
    J j;
    j["error"] = err;
    j["ok"] = false;
    return j;
}

// The configuration in its file's field order, secrets masked.
std::string configJSON(Config c) {
    if (!c.Web.Password.empty()) c.Web.Password = kMasked;
    if (!c.Broker.Pass.empty()) c.Broker.Pass = kMasked;
    return EncodeConfigCompact(c);
}

// Log entries written straight into the answer: the state answer is polled and carries up to 500 of them.
void appendEntries(std::string& out, const std::vector<LogEntry>& entries) {
    out += '[';
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogEntry& e = entries[i];
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(e.ID) + ",\"time\":";
        AppendJSONString(out, e.Time);
        out += ",\"kind\":";
        AppendJSONString(out, e.Kind);
        out += ",\"addr\":";
        AppendJSONString(out, e.Addr);
        out += ",\"text\":";
        AppendJSONString(out, e.Text);
        if (!e.Hex.empty()) {
            out += ",\"hex\":";
            AppendJSONString(out, e.Hex);
        }
        out += '}';
    }
    out += ']';
}

J statusJSON(const AppStatus& s) {
    J r;
    r["ok"] = s.lastResult.OK;
    r["failed"] = s.lastResult.Failed;
    r["noAnswer"] = s.lastResult.NoAnswer;
    r["reason"] = s.lastResult.Reason;
    r["tookMs"] = s.lastResult.TookMs;
    J j;
    j["brokerConnected"] = s.brokerConnected;
    j["brokerMessage"] = s.brokerMessage;
    j["lastResult"] = std::move(r);
    j["lastSendAt"] = s.lastSendAt;
    j["problems"] = s.problems;  // an empty array, never null
    j["sending"] = s.sending;
    j["taskCount"] = s.taskCount;
    j["waitingSec"] = s.waitingSec;
    return j;
}

// A decimal 64-bit integer; 0 when absent or not a number, clamped when out of range.
int64_t parseSince(const std::string& s) {
    if (s.empty()) return 0;
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (p != e) return 0;
    if (ec == std::errc::result_out_of_range) return s[0] == '-' ? INT64_MIN : INT64_MAX;
    if (ec != std::errc()) return 0;
    return v;
}

// ---- password guard ----

Expected<std::string> base64Decode(std::string_view in) {
    static constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in.size() % 4 != 0) return fail("base64: неверная длина");
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = in[i + k];
            size_t d = 0;
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                ++pad;
            } else if (pad || (d = kAlpha.find(c)) == std::string_view::npos) {
                return fail("base64: неверный символ");
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

// The password of a Basic "Authorization" header; the user name is not needed.
std::optional<std::string> basicPassword(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "basic ";
    if (h.size() < kScheme.size()) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(h[i])) != kScheme[i]) return std::nullopt;
    auto raw = base64Decode(std::string_view(h).substr(kScheme.size()));
    if (!raw) return std::nullopt;
    auto colon = raw->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return raw->substr(colon + 1);
}

bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- cross-site requests ----

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Why a state-changing request is refused as coming from another site, or empty.
std::string crossSite(const httplib::Request& req) {
    if (lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site") return "запрос с чужого сайта отклонён";
    if (req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin");
        auto scheme = origin.find("://");
        std::string host = scheme == std::string::npos ? "" : origin.substr(scheme + 3);
        if (host.empty() || lower(host) != lower(req.get_header_value("Host")))
            return "запрос с чужого адреса (" + origin + ") отклонён";
    }
    return "";
}

// ---- listen address ----

struct HostPort {
    std::string host;
    int port = 0;
};

Expected<HostPort> splitListen(const std::string& addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("в адресе " + addr + " нет порта");
    HostPort hp;
    hp.host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
        hp.host = hp.host.substr(1, hp.host.size() - 2);
    } else if (hp.host.find(':') != std::string::npos) {
        return fail("в адресе " + addr + " лишнее двоеточие");
    }
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
        return fail("в адресе " + addr + " неверный порт");
    return hp;
}

bool wildcardHost(const std::string& h) { return h.empty() || h == "0.0.0.0" || h == "::"; }

// ---- connections ----

// When the connection now being served on this thread was accepted: the head deadline counts from there,
// so a connection that waited for a thread gets no fresh allowance.
thread_local Clock::time_point tAcceptedAt;

// One thread per connection, started on demand, up to a cap; further connections wait for a free thread.
// No threads are kept while nobody is connected.
class ConnThreads final : public httplib::TaskQueue {
public:
    explicit ConnThreads(size_t cap) : cap_(cap) {}

    // True when a connection waits for a thread that no other connection has yet promised to free; the
    // caller then frees its own.
    bool claimForWaiting() {
        std::lock_guard lk(mu_);
        if (queue_.size() <= promised_) return false;
        ++promised_;
        return true;
    }

    void enqueue(std::function<void()> fn) override {
        Job job{std::move(fn), Clock::now()};
        std::unique_lock lk(mu_);
        if (active_ >= cap_) {
            queue_.push_back(std::move(job));
            return;
        }
        ++active_;
        lk.unlock();
        std::thread([this, job = std::move(job)]() mutable { run(std::move(job)); }).detach();
    }

    void shutdown() override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return active_ == 0; });
    }

private:
    struct Job {
        std::function<void()> fn;
        Clock::time_point queuedAt;
    };

    void run(Job job) {
        for (;;) {
            tAcceptedAt = job.queuedAt;
            job.fn();
            std::lock_guard lk(mu_);
            if (queue_.empty()) {
                if (--active_ == 0) cv_.notify_all();
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            if (promised_ > 0) --promised_;
        }
    }

    const size_t cap_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t active_ = 0;
    size_t promised_ = 0;  // threads that connections are giving up for the queue
    std::deque<Job> queue_;
};

bool waitFor(int fd, short events, int timeoutMs) { return pollFor(fd, events, timeoutMs) > 0; }

void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char host[NI_MAXHOST];
    if (r != 0 || getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return;
    ip = host;
    if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// One accepted connection as the library reads it. The library keeps an unfinished line and a chunked or
// unannounced body in memory however long it gets, so the bounds live here: a request's head must come
// within kMaxHead bytes and by its deadline, and its body within the allowance set once the head is read.
// Past a bound reads fail and the connection is closed.
class ConnStream final : public httplib::Stream {
public:
    explicit ConnStream(int fd) : fd_(fd) {}

    // The connection currently served on this thread (the request hooks get no stream of their own).
    static ConnStream*& current() {
        thread_local ConnStream* s = nullptr;
        return s;
    }

    // Waits until the next request starts to arrive, at most until `until`; false when it does not or
    // when `leave` says to give up (asked every 100 ms while nothing has come).
    template <class Leave>
    bool awaitRequest(Clock::time_point until, Leave leave) {
        for (;;) {
            if (pos_ < len_) return true;
            int ms = msUntil(until);
            if (waitFor(fd_, POLLIN, std::min(ms, 100))) return true;
            if (ms <= 100 || leave()) return waitFor(fd_, POLLIN, 0);
        }
    }
    void beginRequest(Clock::time_point headDeadline) {
        inHead_ = true;
        inHeaders_ = false;
        left_ = kMaxHead;
        headDeadline_ = headDeadline;
    }
    void headRead(size_t bodyAllowance) {
        inHead_ = false;
        left_ = bodyAllowance;
    }
    // The rest of the request is not read: the connection cannot carry another one.
    void closeAfterAnswer() { closeAfter_ = true; }
    bool reusable() const { return !broken_ && !closeAfter_; }

    // Closes the sending side, and when the client may still be sending a request that was answered
    // unread, reads and drops what comes for a short while first: closing with unread data would reset
    // the connection and could destroy the answer before the client reads it.
    void finish() {
        ::shutdown(fd_, SHUT_WR);
        if (!closeAfter_) return;
        const auto until = Clock::now() + kLinger;
        while (Clock::now() < until && waitFor(fd_, POLLIN, msUntil(until))) {
            if (::recv(fd_, buf_, sizeof buf_, 0) <= 0) return;
        }
    }

    bool is_readable() const override { return pos_ < len_ || waitFor(fd_, POLLIN, readTimeoutMs()); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, kWriteTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (broken_) return -1;
        if (left_ == 0 && size > 0) return inHead_ ? refuseHead() : fail();
        if (pos_ == len_) {
            if (!waitFor(fd_, POLLIN, readTimeoutMs())) return fail();
            ssize_t n;
            do n = ::recv(fd_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n < 0 ? fail() : 0;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        size_t n = std::min({size, len_ - pos_, left_});
        std::memcpy(ptr, buf_ + pos_, n);
        if (inHead_ && !inHeaders_) inHeaders_ = std::memchr(ptr, '\n', n) != nullptr;
        pos_ += n;
        left_ -= n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    static constexpr int kWriteTimeoutMs = 5000;

    // A head must be complete by its deadline (only bytes already here are taken after it); a body may
    // pause up to the header limit between reads.
    int readTimeoutMs() const {
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHeaderLimit).count();
        return inHead_ ? std::min(msUntil(headDeadline_), static_cast<int>(limit)) : static_cast<int>(limit);
    }
    ssize_t fail() {
        broken_ = true;
        return -1;
    }
    // A head past its size bound is answered here, the way the library answers an over-long line, and
    // the connection ends.
    ssize_t refuseHead() {
        std::string text = inHeaders_ ? "слишком большой заголовок запроса\n" : "слишком длинный адрес запроса\n";
        std::string answer = std::string(inHeaders_ ? "HTTP/1.1 431 Request Header Fields Too Large"
                                                    : "HTTP/1.1 414 URI Too Long") +
                             "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(text.size()) + "\r\n\r\n" + text;
        for (size_t off = 0; off < answer.size();) {
            ssize_t n = write(answer.data() + off, answer.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        closeAfter_ = true;
        return fail();
    }

    const int fd_;
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
    bool inHead_ = true;
    bool inHeaders_ = false;  // the request line has ended
    size_t left_ = kMaxHead;
    Clock::time_point headDeadline_ = Clock::now() + kHeaderLimit;
    bool broken_ = false, closeAfter_ = false;
};

// cpp-httplib's server with connections served by the loop below instead of the library's own.
class BoundedServer final : public httplib::Server {
public:
    std::atomic<ConnThreads*> threads{nullptr};  // the library's task queue, made when listening starts

    // Shuts every open connection down; their threads then finish promptly.
    void shutdownAll() {
        std::lock_guard lk(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        {
            std::lock_guard lk(mu_);
            open_.insert(sock);
        }
        bool ok = serve(sock);  // ends with the sending side shut down
        {
            std::lock_guard lk(mu_);  // out of the set before the descriptor can be reused
            open_.erase(sock);
        }
        ::close(sock);
        return ok;
    }

    bool serve(int sock) {
        ConnStream strm(sock);
        ConnStream::current() = &strm;
        bool ok = true;
        auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
        for (size_t count = 0; count < keep_alive_max_count_; ++count) {
            auto from = count == 0 ? tAcceptedAt : Clock::now();
            auto headDeadline = from + kHeaderLimit;
            auto until = std::min(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_), headDeadline);
            if (!strm.awaitRequest(until, stopping)) break;
            strm.beginRequest(headDeadline);
            // While others wait for a thread, this answer says "Connection: close" and the thread goes to
            // them: the client opens a new connection for its next request. Closing an idle kept-alive
            // connection instead would race with a request the client is sending on it.
            bool last = count + 1 == keep_alive_max_count_ || stopping() || threads.load()->claimForWaiting();
            bool closed = false;
            ok = process_request(strm, last, closed, {});
            if (!ok || closed || last || !strm.reusable()) break;
        }
        ConnStream::current() = nullptr;
        strm.finish();
        return ok;
    }

    std::mutex mu_;
    std::set<int> open_;
};

// What the body of a request with this head may take from the connection, or the status that refuses it
// unread: the library would unpack a compressed body without bound, and would read and drop a too long one.
std::variant<size_t, int> bodyAllowance(const httplib::Request& req) {
    std::string enc = lower(req.get_header_value("Content-Encoding"));
    if (!enc.empty() && enc != "identity") return 415;
    if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos)
        return kMaxBody + kChunkFraming;
    if (!req.has_header("Content-Length")) return req.method == "POST" || req.method == "PUT" || req.method == "PATCH"
                                                      ? kMaxBody  // read until the client closes
                                                      : size_t{0};
    std::string cl = req.get_header_value("Content-Length");
    uint64_t len = 0;
    // Leading digits, as the library reads the length.
    auto ec = std::from_chars(cl.data(), cl.data() + cl.size(), len).ec;
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && len > kMaxBody)) return 413;
    return kMaxBody;  // the library reads at most the announced length
}

}  // namespace

// ---- the server ----

struct WebServer::Impl {
    BoundedServer srv;
    std::atomic<int> port{-1};
    std::atomic<int> listenFd{-1};
    std::atomic<bool> stopped{false};
    std::atomic<bool> listening{false};
    std::counting_semaphore<kStateAtOnce> stateGate{kStateAtOnce};

    std::mutex mu;  // guards done; orders the listener's creation before Stop
    std::condition_variable cv;
    bool done = false;

    void serve(const HostPort& hp, const std::string& listen) {
        std::string host = wildcardHost(hp.host) ? "0.0.0.0" : hp.host;
        int p = hp.port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, hp.port) ? hp.port : -1);
        int err = errno;
        bool ok = p > 0;
        if (ok) ::listen(listenFd, kBacklog);  // a second listen() only widens the queue
        if (ok && !stopped) {
            {
                // Stop closes the listener this thread made; the library's own atomics are invisible to
                // the thread sanitizer, so the hand-over goes through this lock, which Stop takes first.
                std::lock_guard lk(mu);
                port = p;
                listening = true;
            }
            ok = srv.listen_after_bind();
            err = errno;
            listening = false;
        }
        if (!ok && !stopped) {
            std::string why = err ? errnoText(err) : "не удалось открыть адрес";
            std::string line = "! веб-интерфейс остановлен: listen tcp " + listen + ": " + why + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        std::lock_guard lk(mu);
        done = true;
        cv.notify_all();
    }
};

WebServer::WebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app)
    : store_(std::move(store)), app_(std::move(app)) {}

WebServer::~WebServer() { Stop(); }

std::shared_ptr<WebServer> NewWebServer(std::shared_ptr<Store> store, std::shared_ptr<App> app) {
    return std::make_shared<WebServer>(std::move(store), std::move(app));
}

WebServer::Handler WebServer::guard(Handler h) {
    return [store = store_, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        std::string want = store->Get().Web.Password;
        if (!want.empty()) {
            auto got = basicPassword(req);
            if (!got || !sameSecret(*got, want)) {
                res.set_header("WWW-Authenticate", "Basic realm=\"Ruvo-KavroVoverizu\"");
                writeText(res, 401, "нужен пароль");
                return;
            }
        }
        h(req, res);
    };
}

bool WebServer::Listening() const { return server_ && server_->listening; }

Expected<> WebServer::Start(const std::string& listen, const std::function<void()>& announce) {
    if (embeddedAssets().empty()) return fail("встроенные файлы панели не найдены");
    auto impl = std::make_shared<Impl>();
    auto& srv = impl->srv;
    auto store = store_;
    auto app = app_;

    Impl* self = impl.get();
    auto state = [store, app, self](const httplib::Request& req, httplib::Response& res) {
        self->stateGate.acquire();
        auto [entries, lastId] = app->LogSince(parseSince(req.get_param_value("since")));
        // Keys in sorted order; the configuration comes already encoded in its own field order.
        std::string out;
        out.reserve(1024 + entries.size() * 256);
        out += "{\"config\":" + configJSON(store->Get()) + ",\"lastId\":" + std::to_string(lastId) + ",\"log\":";
        appendEntries(out, entries);
        out += ",\"path\":";
        AppendJSONString(out, store->Path());
        out += ",\"status\":" + jsonText(statusJSON(app->Status())) + "}";
        writeJSONText(res, std::move(out), [self] { self->stateGate.release(); });
    };

    auto config = [store, app](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "POST") return writeText(res, 405, "нужен POST");
        if (auto why = crossSite(req); !why.empty()) return writeText(res, 403, why);
        auto cfg = DecodeConfigBody(req.body);
        if (!cfg) return writeJSON(res, failure("не разбирается JSON: " + cfg.error().text()));
        // The panel gets masked secrets and posts the mask back: keep the stored ones then.
        if (cfg->Web.Password == kMasked || cfg->Broker.Pass == kMasked) {
            Config cur = store->Get();
            if (cfg->Web.Password == kMasked) cfg->Web.Password = cur.Web.Password;
            if (cfg->Broker.Pass == kMasked) cfg->Broker.Pass = cur.Broker.Pass;
        }
        if (auto saved = store->Save(std::move(*cfg)); !saved)
            return writeJSON(res, failure("не сохранилось: " + saved.error().text()));
        app->Reload();
        auto problems = store->Get().Tasks().second;
        J j;
        j["ok"] = true;
        j["problems"] = problems.empty() ? J(nullptr) : J(problems);
        writeJSON(res, j);
    };

    auto send = [app](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "POST") return writeText(res, 405, "нужен POST");
        if (auto why = crossSite(req); !why.empty()) return writeText(res, 403, why);
        std::string addr = req.get_param_value("addr");
        std::string reason = addr.empty() ? "кнопка в веб-интерфейсе" : "веб-интерфейс: " + addr;
        app->StartRun(reason, addr);
        J j;
        j["ok"] = true;
        writeJSON(res, j);
    };

    auto decode = [](const httplib::Request& req, httplib::Response& res) {
        auto bytes = ParseHexLine(req.get_param_value("hex"));
        if (!bytes) return writeJSON(res, failure(bytes.error().text()));
        auto f = ParseFrame(*bytes);
        if (!f) return writeJSON(res, failure(f.error().text()));
        Bytes enc = f->Encode();
        J j;
        j["cmd"] = CmdName(f->Cmd);
        j["crcFixed"] = f->CRC != beUint16(ByteView(enc).subspan(enc.size() - 2));
        j["flag"] = FlagName(f->Flag);
        j["id"] = f->ID;
        j["normal"] = FormatHex(enc);
        j["ok"] = true;
        j["payload"] = FormatHex(f->Payload);
        writeJSON(res, j);
    };

    // Exact API paths, every method; the static handler below only sees GET and HEAD of other paths.
    auto route = [&](const std::string& path, Handler h) {
        h = guard(std::move(h));
        srv.Get(path, h);
        srv.Post(path, h);
        srv.Put(path, h);
        srv.Patch(path, h);
        srv.Delete(path, h);
        srv.Options(path, h);
    };
    route("/api/state", state);
    route("/api/config", config);
    route("/api/send", send);
    route("/api/decode", decode);

    // Static panel files, after the API paths (handlers match in order); any other path is not found.
    srv.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path == "/" ? "/index.html" : req.path;
        for (const auto& f : embeddedAssets()) {
            if (f.path != path) continue;
            std::string type = "application/octet-stream";
            if (path.ends_with(".html")) type = "text/html; charset=utf-8";
            if (path.ends_with(".css")) type = "text/css; charset=utf-8";
            if (path.ends_with(".js")) type = "text/javascript; charset=utf-8";
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::string(f.body), type);
            return;
        }
        writeText(res, 404, "404 page not found");
    });


    // The head is read: refuse a body the server will not take before a byte of it is read, otherwise let
    // the connection carry as much of it as may be needed.
    auto admit = [](const httplib::Request& req, httplib::Response& res) {
        auto allowance = bodyAllowance(req);
        ConnStream* strm = ConnStream::current();
        if (const int* status = std::get_if<int>(&allowance)) {
            if (strm) strm->closeAfterAnswer();
            res.set_header("Connection", "close");
            writeText(res, *status, *status == 415 ? "сжатое тело запроса не принимается" : "слишком большой запрос");
            return false;
        }
        if (strm) strm->headRead(std::get<size_t>(allowance));
        return true;
    };
    srv.set_pre_routing_handler([admit](const httplib::Request& req, httplib::Response& res) {
        return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    srv.set_expect_100_continue_handler(
        [admit](const httplib::Request& req, httplib::Response& res) { return admit(req, res) ? 100 : res.status; });

    srv.set_tcp_nodelay(true);
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second server share a busy port.
    srv.set_socket_options([self](socket_t s) {
        self->listenFd = s;
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    srv.set_keep_alive_max_count(kKeepAliveMax);
    srv.set_keep_alive_timeout(kKeepAliveSec);
    srv.set_payload_max_length(kMaxBody);
    srv.new_task_queue = [self] {
        auto* q = new ConnThreads(kMaxThreads);
        self->srv.threads = q;  // lives until every connection thread has finished
        return q;
    };

    server_ = impl;
    if (announce) announce();
    auto hp = splitListen(listen);
    std::thread([impl, hp, listen] {
        if (!hp) {
            std::string line = "! веб-интерфейс остановлен: listen tcp " + listen + ": " + hp.error().text() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            std::lock_guard lk(impl->mu);
            impl->done = true;
            impl->cv.notify_all();
            return;
        }
        impl->serve(*hp, listen);
    }).detach();
    return {};
}

bool WebServer::Stop() {
    auto impl = std::exchange(server_, nullptr);
    if (!impl) return true;
    impl->stopped = true;
    auto deadline = Clock::now() + kStopWait;
    std::unique_lock lk(impl->mu);
    while (!impl->done && Clock::now() < deadline) {
        lk.unlock();
        impl->srv.stop();
        impl->srv.shutdownAll();
        lk.lock();
        impl->cv.wait_for(lk, 20ms, [&] { return impl->done; });
    }
    // Requests still running keep impl alive through their serving thread.
    return impl->done;
}

std::string webURL(const std::string& listen) {
    auto hp = splitListen(listen);
    if (!hp) return "http://localhost" + listen;
    std::string host = wildcardHost(hp->host) ? "localhost" : hp->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(hp->port);
}

}  // namespace rk
