// reader.h - cuts a controller's byte stream into frames and waits for the answer to a request.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "kavro/kavro.h"
#include "logbuf/logbuf.h"
#include "plc/net.h"

namespace rk {

// The answer did not come within the wait time. Always returned bare.
extern const Sentinel errNoAnswer;  // "ответ не пришёл"

// Receive buffer: consumed bytes leave by advancing the start; the storage is compacted
// (or grown) only when an append needs room.
class recvBuffer {
public:
    explicit recvBuffer(size_t capacity) { store_.resize(capacity); }
    ByteView view() const { return ByteView(store_.data() + start_, end_ - start_); }
    size_t size() const { return end_ - start_; }
    size_t capacity() const { return store_.size(); }
    void consume(size_t n);
    void clear() { start_ = end_ = 0; }
    void append(ByteView data);

private:
    Bytes store_;
    size_t start_ = 0, end_ = 0;
};

// One per pooled connection; used by one thread at a time (runs never overlap), so it has no lock.
class frameReader {
public:
    static constexpr size_t kInitialCapacity = 4096;
    static constexpr size_t kReadSize = 2048;
    // Reads dropStale makes at most: a controller that never stops talking cannot hold a request back.
    static constexpr size_t kStaleReads = 32;

    frameReader(std::shared_ptr<TcpConn> conn, std::shared_ptr<LogBuffer> log, std::string addr);

    // Waits until a frame with the request's ID and Cmd arrives (events and foreign answers are logged and skipped).
    Expected<Frame> awaitAnswer(const Frame& request, std::chrono::milliseconds wait);
    // Called just before a request is written. Answers already received (buffered or waiting on the socket)
    // came after their own request gave up: none of them may be taken for the new one, so each is logged as
    // a foreign answer and dropped; events are logged as usual. Reads only what is there, without waiting.
    // Fails as a read would when the controller has closed the connection.
    Expected<> dropStale();
    // The next complete frame from the buffer. progress false: more bytes are needed;
    // progress true without a frame: a candidate was rejected, call again.
    std::pair<std::optional<Frame>, bool> next();
    // One read (at most kReadSize bytes) appended to the buffer; the connection's errors as they are.
    Expected<size_t> fill(Clock::time_point deadline);
    void note(std::string_view kind, std::string_view text, std::string_view hex);
    // Bytes received some other way, as if read (benchmarks feed streams without a socket).
    void feed(ByteView data) { buf_.append(data); }

    size_t buffered() const { return buf_.size(); }
    size_t capacity() const { return buf_.capacity(); }

private:
    void noteEvent(const Frame& f);
    void noteForeign(const Frame& f);
    // The reader's error for a failed read: the end of the stream gets its own text.
    static Error readError(const Error& e);

    std::shared_ptr<TcpConn> conn_;
    recvBuffer buf_;
    std::array<uint8_t, kReadSize> tmp_;
    std::shared_ptr<LogBuffer> log_;
    std::string addr_;
};

std::unique_ptr<frameReader> newFrameReader(std::shared_ptr<TcpConn> conn, std::shared_ptr<LogBuffer> log,
                                            std::string addr);

}  // namespace rk
