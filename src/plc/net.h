// net.h - thin TCP over POSIX sockets: bounded connect (name resolution included), absolute deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace rk {

using Clock = std::chrono::steady_clock;

// A read or write stopped because its deadline passed.
extern const Sentinel errDeadline;  // "время ожидания истекло"
// The peer closed its side: no more bytes will come.
extern const Sentinel errEndOfStream;  // "конец потока"

// Milliseconds from now until t, rounded up; 0 once t has passed.
int msUntil(Clock::time_point t);

// Waits up to timeoutMs (0: only looks) for events on fd; a signal does not cut the wait short.
// 1: ready, 0: the time passed, -1: errno set.
int pollFor(int fd, short events, int timeoutMs);

// One connected TCP socket. Reads and writes take an absolute deadline.
// Shutdown may be called from another thread while a read or write waits: it wakes it up.
class TcpConn {
public:
    explicit TcpConn(int fd);
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // Up to buf.size() bytes; errDeadline, errEndOfStream or a system error.
    Expected<size_t> Read(std::span<uint8_t> buf, Clock::time_point deadline);
    // The whole buffer, or an error (errDeadline when the deadline passes first).
    Expected<> WriteAll(std::span<const uint8_t> data, Clock::time_point deadline);
    // Stops both directions; the descriptor itself is closed by the destructor, so it can never be
    // reused under a thread that still uses this connection.
    void Shutdown();

    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> shut_{false};
};

// Connects to "host:port" (host name, IPv4, or [IPv6]); the time limit covers name resolution too.
Expected<std::shared_ptr<TcpConn>> Dial(const std::string& addr, std::chrono::milliseconds timeout);

// A listening socket, for the simulated controller and for tests.
class TcpListener {
public:
    explicit TcpListener(int fd) : fd_(fd) {}
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int Port() const;
    // Waits for the next connection; errDeadline when none came in time.
    Expected<std::shared_ptr<TcpConn>> Accept(Clock::time_point deadline);

private:
    int fd_;
};

// Listens on "host:port" (numeric host; port 0 picks a free one).
Expected<std::unique_ptr<TcpListener>> Listen(const std::string& addr);

}  // namespace rk
