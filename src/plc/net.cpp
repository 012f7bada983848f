// net.cpp - TCP sockets with deadlines: non-blocking descriptors driven by poll.
#include "plc/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace rk {

const Sentinel errDeadline{"время ожидания истекло"};
const Sentinel errEndOfStream{"конец потока"};
const Sentinel errShutdown{"работа завершается"};

int msUntil(Clock::time_point t) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

int pollFor(int fd, short events, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r > 0 ? 1 : r;
        timeoutMs = msUntil(until);
    }
}

Canceller::Canceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
    if (fd_ >= 0) ::close(fd_);
}

void Canceller::Cancel() {
    if (cancelled_.exchange(true) || fd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

namespace {

Error sysError(int err) { return Error(errnoText(err)); }

constexpr int kCancelled = -2;

// Waits for events on fd until the deadline. 1: ready, 0: deadline passed, -1: errno set,
// kCancelled: the cancel fired first.
int waitFor(int fd, short events, Clock::time_point deadline, const Canceller* cancel = nullptr) {
    pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    for (;;) {
        if (cancel && cancel->Cancelled()) return kCancelled;
        if (Clock::now() >= deadline) return 0;
        int r = ::poll(p, 2, msUntil(deadline));  // rounded up: an early wake-up only loops
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (p[1].revents) return kCancelled;
        if (p[0].revents) return 1;
    }
}

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One asynchronous name lookup. glibc runs it on helper threads of its own; this record must stay
// where it is until the lookup has ended, because the C library writes its outcome into it.
struct Lookup {
    std::string host, port;
    addrinfo hints{};
    gaicb cb{};
};

// Gives a lookup up. One that the C library can no longer stop is left to it, record and all: it is
// small, and waiting for a slow DNS server would hold up a shutdown or a run.
void abandon(std::unique_ptr<Lookup> lk) {
    switch (::gai_cancel(&lk->cb)) {
    case EAI_CANCELED:
        return;
    case EAI_ALLDONE:
        if (::gai_error(&lk->cb) == 0 && lk->cb.ar_result) freeaddrinfo(lk->cb.ar_result);
        return;
    default:
        lk.release();
    }
}

Expected<AddrList> resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                           const Canceller* cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Numeric addresses never touch the resolver.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return AddrList(res, freeaddrinfo);

    auto lk = std::make_unique<Lookup>();
    lk->host = host;
    lk->port = port;
    lk->hints.ai_family = AF_UNSPEC;
    lk->hints.ai_socktype = SOCK_STREAM;
    lk->hints.ai_flags = AI_ADDRCONFIG;
    lk->cb.ar_name = lk->host.c_str();
    lk->cb.ar_service = lk->port.c_str();
    lk->cb.ar_request = &lk->hints;
    gaicb* list[1] = {&lk->cb};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
        return fail(Error(strf("поиск адреса %s: %s", host.c_str(), gai_strerror(rc))));
    // gai_suspend cannot watch the cancel descriptor: it waits in short slices and looks in between.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    for (;;) {
        const int st = ::gai_error(&lk->cb);
        if (st == 0) return AddrList(lk->cb.ar_result, freeaddrinfo);
        if (st != EAI_INPROGRESS) return fail(Error(strf("поиск адреса %s: %s", host.c_str(), gai_strerror(st))));
        if (cancel && cancel->Cancelled()) {
            abandon(std::move(lk));
            return fail(Error(errShutdown).wrap("поиск адреса " + host));
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            abandon(std::move(lk));
            return fail(Error(errDeadline).wrap("поиск адреса " + host));
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(deadline - now, kSlice));
        const timespec ts{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
        const gaicb* const wait[1] = {&lk->cb};
        ::gai_suspend(wait, 1, &ts);
    }
}

Expected<int> connectOne(const addrinfo* ai, Clock::time_point deadline, const Canceller* cancel) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return fail(sysError(errno));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        int err = errno;
        if (err != EINPROGRESS) {
            ::close(fd);
            return fail(sysError(err));
        }
        int w = waitFor(fd, POLLOUT, deadline, cancel);
        if (w <= 0) {
            err = errno;
            ::close(fd);
            return fail(w == 0 ? Error(errDeadline) : w == kCancelled ? Error(errShutdown) : sysError(err));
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

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

TcpConn::TcpConn(int fd) : fd_(fd) {}

TcpConn::~TcpConn() {
    if (fd_ >= 0) ::close(fd_);
}

void TcpConn::Shutdown() {
    if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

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

Expected<std::shared_ptr<TcpConn>> Dial(const std::string& addr, std::chrono::milliseconds timeout,
                                        const Canceller* cancel) {
    const auto deadline = Clock::now() + timeout;
    std::string host, port;
    if (!splitHostPort(addr, host, port)) return fail(Error("неверный адрес «" + addr + "»: нужен хост:порт"));
    if (cancel && cancel->Cancelled()) return fail(errShutdown);
    auto list = resolve(host, port, deadline, cancel);
    if (!list) return fail(list.error());
    Error last(errnoText(EHOSTUNREACH));
    for (const addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
        auto fd = connectOne(ai, deadline, cancel);
        if (fd) return std::make_shared<TcpConn>(*fd);
        last = fd.error();
        if (last.is(errShutdown) || Clock::now() >= deadline) break;
    }
    return fail(last);
}

TcpListener::~TcpListener() { ::close(fd_); }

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
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(errno));
        int w = waitFor(fd_, POLLIN, deadline);
        if (w == 0) return fail(errDeadline);
        if (w < 0) return fail(sysError(errno));
    }
}

Expected<std::unique_ptr<TcpListener>> Listen(const std::string& addr) {
    std::string host, port;
    if (!splitHostPort(addr, host, port)) return fail(Error("неверный адрес «" + addr + "»: нужен хост:порт"));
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
        int err = errno;
        ::close(fd);
        return fail(sysError(err));
    }
    return std::make_unique<TcpListener>(fd);
}

}  // namespace rk
