// net.cpp - TCP sockets with deadlines: non-blocking descriptors driven by poll.
#include "plc/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace rk {

// Read and Accept return errDeadline when the deadline passes; Dial and connectOne return it too;
// resolve returns it wrapped with the host. Read returns errEndOfStream when recv reports 0,
// meaning the peer closed its side.
const Sentinel errDeadline{"время ожидания истекло"};
const Sentinel errEndOfStream{"конец потока"};

// Rounds up to whole milliseconds, so a deadline 0.3 ms away gives 1 rather than a busy 0. A past
// deadline gives 0. The cap at INT_MAX fits poll's int timeout.
int msUntil(Clock::time_point t) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// 1 when any event is reported (POLLERR and POLLHUP included), 0 on timeout, -1 with errno set.
// After EINTR it waits only the rest of the original span, so repeated signals never stretch the
// wait.
int pollFor(int fd, short events, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r > 0 ? 1 : r;
        timeoutMs = msUntil(until);
    }
}

namespace {

Error sysError(int err) { return Error(errnoText(err)); }

// Waits for events on fd until the deadline. 1: ready, 0: deadline passed, -1: errno set.
int waitFor(int fd, short events, Clock::time_point deadline) {
    // The clock is checked before each poll, so a deadline already passed returns 0 at once
    // without polling.
    for (;;) {
        if (Clock::now() >= deadline) return 0;
        int r = pollFor(fd, events, msUntil(deadline));  // rounded up: an early wake-up only loops
        if (r != 0) return r;
    }
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Name resolution can block for long (DNS); it runs on a helper thread that is left behind
// when the deadline passes and frees its own result.
struct Resolution {
    // Shared through a shared_ptr by resolve and its detached helper thread; mu guards every
    // field. When done is set, ownership of res passes to the caller. Once abandoned is set, the
    // helper frees its own result.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* res = nullptr;
};

// The first attempt is numeric-only and synchronous. Only on its failure does a helper thread run
// a full lookup with AI_ADDRCONFIG.
Expected<AddrList> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Numeric addresses never touch the resolver.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return AddrList(res, freeaddrinfo);

    auto st = std::make_shared<Resolution>();
    hints.ai_flags = AI_ADDRCONFIG;
    try {
        // host, port and hints are captured by value because the detached thread can outlive this
        // call.
        std::thread([st, host, port, hints] {
            addrinfo* r = nullptr;
            int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
            std::lock_guard lock(st->mu);
            if (st->abandoned) {
                if (rc == 0) freeaddrinfo(r);
                return;
            }
            st->rc = rc;
            st->res = r;
            st->done = true;
            st->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(Error(e.what()));
    }
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_until(lock, deadline, [&] { return st->done; })) {
        // Set under the same lock the helper takes, so the helper sees it and frees its result
        // itself; st stays alive through the helper's own shared_ptr.
        st->abandoned = true;
        return fail(Error(errDeadline).wrap("поиск адреса " + host));
    }
    if (st->rc != 0) return fail(Error(strf("поиск адреса %s: %s", host.c_str(), gai_strerror(st->rc))));
    return AddrList(st->res, freeaddrinfo);
}

// A non-blocking connect usually gives EINPROGRESS. The socket turning writable ends the wait, and
// SO_ERROR then holds the connection's real outcome.
Expected<int> connectOne(const addrinfo* ai, Clock::time_point deadline) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return fail(sysError(errno));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        int err = errno;
        if (err != EINPROGRESS) {
            ::close(fd);
            return fail(sysError(err));
        }
        int w = waitFor(fd, POLLOUT, deadline);
        if (w <= 0) {
            // errno is saved before close can overwrite it.
            err = errno;
            ::close(fd);
            return fail(w == 0 ? Error(errDeadline) : sysError(err));
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            ::close(fd);
            return fail(sysError(err));
        }
    }
    // Frames are small and each waits for an answer: send them at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

TcpConn::TcpConn(int fd) : fd_(fd) {}

TcpConn::~TcpConn() {
    if (fd_ >= 0) ::close(fd_);
}

// exchange makes only the first call shut the socket down. The descriptor itself stays open until
// destruction, so another thread using it never meets a reused number.
void TcpConn::Shutdown() {
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// Returns as soon as any bytes arrive, possibly fewer than buf holds; the caller loops for more.
Expected<size_t> TcpConn::Read(std::span<uint8_t> buf, Clock::time_point deadline) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail(errEndOfStream);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(errno));
        int w = waitFor(fd_, POLLIN, deadline);
        if (w == 0) return fail(errDeadline);
        if (w < 0) return fail(sysError(errno));
    }
}

// Loops over partial sends; a send that returns 0 or EAGAIN waits for writability within the same
// deadline.
Expected<> TcpConn::WriteAll(std::span<const uint8_t> data, Clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data = data.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(errno));
        int w = waitFor(fd_, POLLOUT, deadline);
        if (w == 0) return fail(errDeadline);
        if (w < 0) return fail(sysError(errno));
    }
    return {};
}

// One deadline covers resolution and every address tried. For example, with 2000 ms and a lookup
// taking 500 ms, the first address has at most 1500 ms left.
Expected<std::shared_ptr<TcpConn>> Dial(const std::string& addr, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto hp = splitHostPort(addr);
    if (!hp || hp->port.empty()) return fail(Error("неверный адрес «" + addr + "»: нужен хост:порт"));
    const std::string &host = hp->host, &port = hp->port;
    auto list = resolve(host, port, deadline);
    if (!list) return fail(list.error());
    // The error reported when the address list turns out empty.
    Error last(errnoText(EHOSTUNREACH));
    for (const addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
        auto fd = connectOne(ai, deadline);
        if (fd) return std::make_shared<TcpConn>(*fd);
        last = fd.error();
        // Once the deadline has passed, the remaining addresses are not tried; the last error is
        // returned.
        if (Clock::now() >= deadline) break;
    }
    return fail(last);
}

TcpListener::~TcpListener() { ::close(fd_); }

// Reads the port actually bound, useful after listening on port 0. Returns 0 when getsockname
// fails.
int TcpListener::Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Expected<std::shared_ptr<TcpConn>> TcpListener::Accept(Clock::time_point deadline) {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return std::make_shared<TcpConn>(fd);
        }
        // ECONNABORTED means a client left before it was accepted; the next one is waited for.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(errno));
        int w = waitFor(fd_, POLLIN, deadline);
        if (w == 0) return fail(errDeadline);
        if (w < 0) return fail(sysError(errno));
    }
}

// Numeric hosts only, so no DNS lookup. An empty host passes nullptr with AI_PASSIVE, which binds
// the wildcard address. Only the first result is bound.
Expected<std::unique_ptr<TcpListener>> Listen(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp || hp->port.empty()) return fail(Error("неверный адрес «" + addr + "»: нужен хост:порт"));
    const std::string &host = hp->host, &port = hp->port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return fail(Error(strf("адрес %s: %s", addr.c_str(), gai_strerror(rc))));
    AddrList list(res, freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        // errno is saved before close can change it.
        int err = errno;
        ::close(fd);
        return fail(sysError(err));
    }
    return std::make_unique<TcpListener>(fd);
}

}  // namespace rk
