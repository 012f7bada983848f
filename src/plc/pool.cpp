// pool.cpp - connection reuse, the retry on a fresh connection, shutdown of all connections.
#include "plc/pool.h"

namespace rk {

std::shared_ptr<PLCPool> NewPLCPool(std::chrono::milliseconds timeout, std::chrono::milliseconds wait) {
    return std::make_shared<PLCPool>(timeout, wait);
}

PLCPool::~PLCPool() { CloseAll(); }

bool isConnError(const Error& err) { return !err.is(errNoAnswer); }

void PLCPool::SetTimeouts(std::chrono::milliseconds timeout, std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    timeout_ = timeout;
    wait_ = wait;
}

size_t PLCPool::size() const {
    std::lock_guard lock(mu_);
    return conns_.size();
}

Expected<Frame> PLCPool::Send(const std::string& addr, const Task& task, const std::shared_ptr<LogBuffer>& log) {
    auto res = sendOnce(addr, task, log);
    if (res || !isConnError(res.error())) return res;
    // A send cut short by shutdown is not repeated: the command must not go out twice as the process ends.
    if (cancel_.Cancelled()) return res;
    drop(addr);
    return sendOnce(addr, task, log);
}

Expected<Frame> PLCPool::sendOnce(const std::string& addr, const Task& task, const std::shared_ptr<LogBuffer>& log) {
    auto pc = get(addr, log);
    if (!pc) return fail(pc.error());
    std::chrono::milliseconds timeout, wait;
    {
        std::lock_guard lock(mu_);
        timeout = timeout_;
        wait = wait_;
    }
    // The local reference keeps the connection and its reader alive even if CloseAll runs meanwhile.
    std::shared_ptr<plcConn> c = std::move(*pc);
    if (auto d = c->reader->dropStale(); !d) return fail(d.error());
    if (auto w = c->conn->WriteAll(task.Out, Clock::now() + timeout); !w) return fail(w.error().wrap("отправка"));
    return c->reader->awaitAnswer(*task.Frame, wait);
}

Expected<std::shared_ptr<plcConn>> PLCPool::get(const std::string& addr, const std::shared_ptr<LogBuffer>& log) {
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(mu_);
        if (auto it = conns_.find(addr); it != conns_.end()) return it->second;
        timeout = timeout_;
    }
    if (cancel_.Cancelled()) return fail(Error(errShutdown).wrap("подключение к " + addr));
    auto conn = Dial(addr, timeout, &cancel_);
    if (!conn) return fail(conn.error().wrap("подключение к " + addr));
    auto pc = std::make_shared<plcConn>();
    pc->conn = *conn;
    pc->reader = newFrameReader(*conn, log, addr);
    std::shared_ptr<plcConn> old;
    {
        std::lock_guard lock(mu_);
        // Shutdown closed the pool while this connect was finishing: the connection is not kept.
        if (cancel_.Cancelled()) {
            pc->conn->Shutdown();
            return fail(Error(errShutdown).wrap("подключение к " + addr));
        }
        auto& slot = conns_[addr];
        old = std::move(slot);
        slot = pc;
    }
    if (old) old->conn->Shutdown();
    if (log) log->Add("info", addr, "соединение с контроллером установлено");
    return pc;
}

void PLCPool::drop(const std::string& addr) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(addr);
    if (it == conns_.end()) return;
    it->second->conn->Shutdown();
    conns_.erase(it);
}

void PLCPool::Shutdown() {
    // The flag is set under the lock, so get either sees it or has stored its connection for CloseAll.
    {
        std::lock_guard lock(mu_);
        cancel_.Cancel();
    }
    CloseAll();
}

void PLCPool::CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& [addr, pc] : conns_) pc->conn->Shutdown();
    conns_.clear();
}

}  // namespace rk
