// pool.h - one kept TCP connection per controller address; one exchange with one retry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "kavro/kavro.h"
#include "logbuf/logbuf.h"
#include "plc/net.h"
#include "plc/reader.h"

namespace rk {

// One pooled connection and the reader that keeps the bytes received on it.
struct plcConn {
    std::shared_ptr<TcpConn> conn;
    std::unique_ptr<frameReader> reader;
};

class PLCPool {
public:
    PLCPool(std::chrono::milliseconds timeout, std::chrono::milliseconds wait) : timeout_(timeout), wait_(wait) {}
    ~PLCPool();

    void SetTimeouts(std::chrono::milliseconds timeout, std::chrono::milliseconds wait);
    // One exchange; a failure other than errNoAnswer is tried once more on a fresh connection.
    Expected<Frame> Send(const std::string& addr, const Task& task, const std::shared_ptr<LogBuffer>& log);
    Expected<Frame> sendOnce(const std::string& addr, const Task& task, const std::shared_ptr<LogBuffer>& log);
    Expected<std::shared_ptr<plcConn>> get(const std::string& addr, const std::shared_ptr<LogBuffer>& log);
    void drop(const std::string& addr);
    // Safe while a send runs on another thread: that send's I/O fails and its objects stay alive until it lets go.
    void CloseAll();
    // For good, at shutdown: wakes a connect, lookup, write or wait in progress, closes every connection,
    // and from now on no exchange is retried and no connection is opened (errShutdown).
    void Shutdown();

    size_t size() const;

private:
    mutable std::mutex mu_;  // over the fields below; never held while connecting, writing or waiting
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds wait_;
    std::map<std::string, std::shared_ptr<plcConn>> conns_;
    Canceller cancel_;
};

std::shared_ptr<PLCPool> NewPLCPool(std::chrono::milliseconds timeout, std::chrono::milliseconds wait);

// True for every error except errNoAnswer (bare or wrapped): such errors earn a retry.
bool isConnError(const Error& err);

}  // namespace rk
