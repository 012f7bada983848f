// net.cpp - TCP sockets with deadlines: non-blocking descriptors driven by poll.
#include "plc/net.h"

#include <arpa/inet.h>
#include <ares.h>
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
#include <mutex>
#include <vector>

#include "base/text.h"

namespace rk {

const Sentinel errDeadline{"время ожидания истекло"};
const Sentinel errEndOfStream{"конец потока"};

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

// One address to try.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

std::once_flag aresInit;

// Looks a host name up with c-ares on this thread: its sockets are polled together with the cancel
// descriptor, so neither a slow DNS server nor shutdown has to wait for the other. Destroying the
// channel ends every query still open.
Expected<std::vector<Endpoint>> lookupName(const std::string& host, const std::string& port,
                                           Clock::time_point deadline, const Canceller* cancel) {
    std::call_once(aresInit, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
    // Before the channel: destroying the channel calls back into it.
    struct Outcome {
        bool done = false;
        int status = ARES_SUCCESS;
        std::vector<Endpoint> found;
    } out;
    ares_channel ch = nullptr;
    if (int rc = ::ares_init(&ch); rc != ARES_SUCCESS)
        return fail(Error(strf("поиск адреса %s: %s", host.c_str(), ::ares_strerror(rc))));
    std::unique_ptr<ares_channeldata, decltype(&ares_destroy)> channel(ch, ares_destroy);

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_ADDRCONFIG | ARES_AI_NUMERICSERV;
    ::ares_getaddrinfo(
        ch, host.c_str(), port.c_str(), &hints,
        [](void* arg, int status, int, ares_addrinfo* res) {
            auto* o = static_cast<Outcome*>(arg);
            o->done = true;
            o->status = status;
            if (!res) return;
            for (const ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
                if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
                Endpoint e;
                std::memcpy(&e.addr, n->ai_addr, n->ai_addrlen);
                e.len = static_cast<socklen_t>(n->ai_addrlen);
                o->found.push_back(e);
            }
            ::ares_freeaddrinfo(res);
        },
        &out);

    while (!out.done) {
        if (cancel && cancel->Cancelled()) return fail(Error(errShutdown).wrap("поиск адреса " + host));
        const auto now = Clock::now();
        if (now >= deadline) return fail(Error(errDeadline).wrap("поиск адреса " + host));
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ::ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev) fds.push_back({socks[i], ev, 0});
        }
        const size_t nsock = fds.size();
        if (cancel) fds.push_back({cancel->fd(), POLLIN, 0});
        timeval max{}, tv{};
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        max.tv_sec = static_cast<time_t>(left / 1000000);
        max.tv_usec = static_cast<suseconds_t>(left % 1000000);
        const timeval* t = ::ares_timeout(ch, &max, &tv);
        const int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
        const int r = ::poll(fds.data(), fds.size(), ms);
        if (r < 0 && errno != EINTR) return fail(sysError(errno));
        bool any = false;
        for (size_t i = 0; r > 0 && i < nsock; ++i) {
            if (!fds[i].revents) continue;
            any = true;
            const bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            const bool wr = fds[i].revents & POLLOUT;
            ::ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
        }
        if (!any) ::ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the library's own time-outs
    }
    if (out.status != ARES_SUCCESS)
        return fail(Error(strf("поиск адреса %s: %s", host.c_str(), ::ares_strerror(out.status))));
    if (out.found.empty()) return fail(Error(strf("поиск адреса %s: адресов нет", host.c_str())));
    return out.found;
}

Expected<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                                        const Canceller* cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Numeric addresses never touch the resolver.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return lookupName(host, port, deadline, cancel);
    AddrList list(res, freeaddrinfo);
    std::vector<Endpoint> out;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        Endpoint e;
        std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
        e.len = ai->ai_addrlen;
        out.push_back(e);
    }
    return out;
}

Expected<int> connectOne(const Endpoint& ep, Clock::time_point deadline, const Canceller* cancel) {
    int fd = ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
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
    auto hp = splitHostPort(addr);
    if (!hp || hp->port.empty()) return fail(Error("неверный адрес «" + addr + "»: нужен хост:порт"));
    const std::string &host = hp->host, &port = hp->port;
    if (cancel && cancel->Cancelled()) return fail(errShutdown);
    auto list = resolve(host, port, deadline, cancel);
    if (!list) return fail(list.error());
    Error last(errnoText(EHOSTUNREACH));
    for (const Endpoint& ep : *list) {
        auto fd = connectOne(ep, deadline, cancel);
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
        int err = errno;
        ::close(fd);
        return fail(sysError(err));
    }
    return std::make_unique<TcpListener>(fd);
}

}  // namespace rk
