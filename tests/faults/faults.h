// faults.h - helpers of the fault tests: a raw loopback controller whose misbehaviour a test scripts,
// configuration texts, counters taken from the console, and /proc figures of a running process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <memory>
#include <optional>

#include "kavro/kavro.h"
#include "support/http.h"
#include "support/support.h"

namespace rkfault {

using namespace std::chrono_literals;

const char* const kSample = "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB";

// One accepted connection as the scripted controller sees it.
class Peer {
public:
    Peer(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    int fd() const { return fd_; }

    // The next request frame (cut by its len field), or nothing when the service closed or the wait ran out.
    std::optional<rk::Frame> request(std::chrono::milliseconds wait = 5s) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            size_t n = rk::FrameLen(buf_);
            if (n >= rk::kFrameMin && buf_.size() >= n) {
                auto f = rk::ParseFrame(rk::ByteView(buf_).first(n));
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
                if (f) return *f;
                continue;
            }
            if (!readable(until)) return std::nullopt;
            uint8_t tmp[4096];
            ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
            if (r <= 0) return std::nullopt;
            buf_.insert(buf_.end(), tmp, tmp + r);
        }
    }
    // Writes everything unless the service has gone or the test is stopping.
    bool send(rk::ByteView b) {
        size_t off = 0;
        while (off < b.size() && !stop_) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t r = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (r <= 0) return false;
            off += static_cast<size_t>(r);
        }
        return off == b.size();
    }
    bool stopping() const { return stop_; }

private:
    bool readable(std::chrono::steady_clock::time_point until) {
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    int fd_;
    const std::atomic<bool>& stop_;
    rk::Bytes buf_;
};

// The success answer (payload FF) to a request.
inline rk::Bytes answerTo(const rk::Frame& req, rk::Bytes payload = {0xFF}) {
    rk::Frame a = req;
    a.Payload = std::move(payload);
    return a.Encode();
}

inline rk::Bytes eventFrame(uint32_t id) {
    rk::Frame e;
    e.Ver = 2;
    e.Flag = 2;
    e.ID = id;
    e.Cmd = 0x02;
    e.Payload = {0x01, 0x00};
    return e.Encode();
}

// A controller on a free loopback port; each accepted connection runs the script on a thread of its own.
// The script gets the connection and the number of requests the controller has seen before it.
class RawController {
public:
    using Script = std::function<void(Peer&, std::atomic<int>& requests)>;

    explicit RawController(Script script, int rcvbuf = 0) : script_(std::move(script)) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A small receive buffer is inherited by accepted sockets: a controller that never reads fills up soon.
        if (rcvbuf > 0) ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~RawController() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> ts;
        {
            std::lock_guard lock(mu_);
            ts.swap(threads_);
        }
        for (auto& t : ts) t.join();
        ::close(lfd_);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{lfd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            std::lock_guard lock(mu_);
            threads_.emplace_back([this, fd] {
                Peer peer(fd, stop_);
                script_(peer, requests_);
                ::close(fd);
            });
        }
    }
    Script script_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, requests_{0};
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// The usual script: answer every request with success.
inline void answerAll(Peer& p, std::atomic<int>& requests) {
    while (auto req = p.request()) {
        ++requests;
        if (!p.send(answerTo(*req))) return;
    }
}

struct Ctl {
    std::string addr;
    std::vector<std::string> hexes;
};

// A configuration file text with the given timings and controllers (no broker, web as given).
inline std::string configJSON(const std::vector<Ctl>& cs, int waitMs = 300, int timeoutMs = 500,
                              const std::string& listen = "off", const std::string& extraOptions = "") {
    std::ostringstream o;
    o << R"({"web": {"listen": ")" << listen << R"("}, "broker": {"url": ""}, "options": {"delayMs": 1, "waitMs": )"
      << waitMs << R"(, "timeoutMs": )" << timeoutMs << R"(, "sendOnStart": false)" << extraOptions
      << R"(}, "controllers": [)";
    for (size_t i = 0; i < cs.size(); ++i) {
        o << (i ? "," : "") << R"({"name": "", "addr": ")" << cs[i].addr << R"(", "enabled": true, "voverizu": [)";
        for (size_t k = 0; k < cs[i].hexes.size(); ++k)
            o << (k ? "," : "") << R"({"hex": ")" << cs[i].hexes[k] << R"(", "comment": "", "enabled": true})";
        o << "]}";
    }
    o << "]}";
    return o.str();
}

// The counters of the last "готово" line on the console: {ok, failed, noAnswer}; {-1,-1,-1} when none.
struct Counts {
    int ok = -1, failed = -1, noAnswer = -1;
    bool operator==(const Counts&) const = default;
};
inline Counts lastCounts(const std::string& out) {
    static const std::regex done("готово: успешно ([0-9]+), с ошибкой ([0-9]+), без ответа ([0-9]+)");
    Counts c;
    for (std::sregex_iterator it(out.begin(), out.end(), done), end; it != end; ++it)
        c = {std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])};
    return c;
}
inline std::ostream& operator<<(std::ostream& o, const Counts& c) {
    return o << "{ok " << c.ok << ", failed " << c.failed << ", noAnswer " << c.noAnswer << "}";
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// Figures of a running process from /proc.
inline int openFds(pid_t pid) { return static_cast<int>(rktest::listDir("/proc/" + std::to_string(pid) + "/fd").size()); }
inline int threadCount(pid_t pid) {
    return static_cast<int>(rktest::listDir("/proc/" + std::to_string(pid) + "/task").size());
}
// A "Key:   123 kB" line of /proc/PID/status, in KiB; -1 when missing.
inline long statusKiB(pid_t pid, const std::string& key) {
    std::istringstream in(rktest::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string l; std::getline(in, l);)
        if (l.rfind(key + ":", 0) == 0) return std::stol(l.substr(key.size() + 1));
    return -1;
}

// The real program in service mode on a free loopback web port, over a configuration file in dir.
class Service {
public:
    Service(const std::string& dir, const std::string& configPath, std::chrono::milliseconds startWait = 30s)
        : port_(rktest::freePort()) {
        rktest::Process::Options opt;
        opt.cwd = dir;
        proc_ = std::make_unique<rktest::Process>(
            std::vector<std::string>{RK_BINARY, "-web", "127.0.0.1:" + std::to_string(port_), configPath}, opt);
        up_ = proc_->waitForOutput("Работаем", startWait) &&
              rktest::waitUntil([&] { return static_cast<bool>(client().Get("/")); }, 10s);
    }
    bool up() const { return up_; }
    int port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    rktest::Process& proc() { return *proc_; }
    std::string out() const { return proc_->out(); }
    rktest::HttpClient client() const {
        rktest::HttpClient c("127.0.0.1", port_);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(30, 0);
        c.set_write_timeout(30, 0);
        return c;
    }

private:
    int port_;
    bool up_ = false;
    std::unique_ptr<rktest::Process> proc_;
};

using rktest::rawConnect;

// Whatever the peer sends until it closes or the wait runs out.
inline std::string readAll(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace rkfault
