// reader.cpp - framing of the received stream, CRC check, answer matching.
#include "plc/reader.h"

#include <cstring>

#include "kavro/hexline.h"
#include "kavro/voverizu.h"

namespace rk {

// Returned bare by awaitAnswer, so isConnError treats it as the one failure that gets no retry on
// a fresh connection.
const Sentinel errNoAnswer{"ответ не пришёл"};

// Only the start moves. Once everything is consumed, including when n overshoots the stored bytes,
// both ends reset to 0, so the next append writes at the front without a memmove.
void recvBuffer::consume(size_t n) {
    start_ += n;
    if (start_ >= end_) start_ = end_ = 0;  // empty: start over at the front, nothing to move
}

void recvBuffer::append(ByteView data) {
    if (data.empty()) return;
    // Room is made only when the tail is too short. Unread bytes first slide to the front, with
    // memmove because the ranges may overlap. Example: 4096 bytes of storage, start 3000, end
    // 4000, append 2048: the tail of 96 is short, the 1000 unread bytes move to 0..1000, and the
    // 3096 now free suffice without growing.
    if (store_.size() - end_ < data.size()) {
        const size_t used = end_ - start_;
        if (start_ > 0) {
            std::memmove(store_.data(), store_.data() + start_, used);
            start_ = 0;
            end_ = used;
        }
        // Growth at least doubles so repeated appends stay cheap; used + data.size() covers a
        // single append bigger than double the storage.
        if (store_.size() - end_ < data.size()) store_.resize(std::max(store_.size() * 2, used + data.size()));
    }
    std::memcpy(store_.data() + end_, data.data(), data.size());
    end_ += data.size();
}

frameReader::frameReader(std::shared_ptr<TcpConn> conn, std::shared_ptr<LogBuffer> log, std::string addr)
    : conn_(std::move(conn)), buf_(kInitialCapacity), log_(std::move(log)), addr_(std::move(addr)) {}

std::unique_ptr<frameReader> newFrameReader(std::shared_ptr<TcpConn> conn, std::shared_ptr<LogBuffer> log,
                                            std::string addr) {
    return std::make_unique<frameReader>(std::move(conn), std::move(log), std::move(addr));
}

void frameReader::note(std::string_view kind, std::string_view text, std::string_view hex) {
    if (log_) log_->AddFrame(kind, addr_, text, hex);
}

// Bytes before the first start byte can never begin a frame and are discarded; a buffer with no
// start byte at all is emptied.
std::pair<std::optional<Frame>, bool> frameReader::next() {
    ByteView b = buf_.view();
    const void* start = b.empty() ? nullptr : std::memchr(b.data(), kFrameStart, b.size());
    if (!start) {
        buf_.clear();
        return {std::nullopt, false};
    }
    buf_.consume(static_cast<const uint8_t*>(start) - b.data());
    b = buf_.view();
    // The length field sits big-endian at offsets 7 and 8, so 9 bytes are needed before it can be
    // read.
    if (b.size() < 9) return {std::nullopt, false};
    // A len outside 1..512 cannot start a frame: drop the start byte now rather than wait for
    // up to 64 KiB that may never come, so a stray 0x7E never hides the answers behind it.
    const unsigned len = beUint16(b.subspan(7, 2));
    if (len == 0 || len > kFrameLenLimit) {
        buf_.consume(1);
        return {std::nullopt, true};
    }
    // Total frame size: with len 4 the candidate is 15 bytes.
    const size_t n = len + 11;
    if (b.size() < n) return {std::nullopt, false};
    auto f = ParseFrame(b.first(n));
    // Only the start byte is dropped, so a real frame starting later inside the rejected bytes is
    // still found on the next call.
    if (!f) {
        buf_.consume(1);
        return {std::nullopt, true};
    }
    // The CRC covers the bytes after the start byte up to, but not including, the last two; for n
    // = 15 that is bytes 1..12.
    const uint16_t crc = Crc16(b.subspan(1, n - 3));
    if (crc == f->CRC) {
        buf_.consume(n);
        return {std::move(*f), true};
    }
    note("rx-error", strf("ответ с неверной CRC (получено %04X, посчитано %04X) — пропущен", f->CRC, crc),
         FormatHex(b.first(n)));
    buf_.consume(1);
    return {std::nullopt, true};
}

// On a failed read the buffer is left as it was and the error is passed up unchanged.
Expected<size_t> frameReader::fill(Clock::time_point deadline) {
    auto n = conn_->Read(tmp_, deadline);
    if (n) buf_.append(ByteView(tmp_.data(), *n));
    return n;
}

void frameReader::noteEvent(const Frame& f) {
    note("event", "событие от ПЛК: " + CmdName(f.Cmd) + ", payload: " + FormatHex(f.Payload), FormatHex(f.Encode()));
}

void frameReader::noteForeign(const Frame& f) {
    note("event", strf("чужой ответ (id=%u, %s) — пропущен", f.ID, CmdName(f.Cmd).c_str()), FormatHex(f.Encode()));
}

Error frameReader::readError(const Error& e) {
    // Only an unwrapped end-of-stream gets the new text; a wrapped one passes through as it is.
    if (e.isBare(errEndOfStream)) return Error("контроллер закрыл соединение");
    return e;
}

Expected<Frame> frameReader::awaitAnswer(const Frame& request, std::chrono::milliseconds wait) {
    // The deadline is fixed once, so skipped events and foreign answers do not extend the wait.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        auto [f, progress] = next();
        if (f) {
            if (f->IsEvent()) {
                noteEvent(*f);
                continue;
            }
            if (f->ID == request.ID && f->Cmd == request.Cmd) return std::move(*f);
            noteForeign(*f);
            continue;
        }
        // A rejected candidate shrank the buffer: parse again before reading anything.
        if (progress) continue;
        if (deadline - Clock::now() <= Clock::duration::zero()) return fail(errNoAnswer);
        auto n = fill(deadline);
        if (!n) {
            // A read that hit the deadline becomes bare errNoAnswer, so Send does not retry. Other
            // read errors, end of stream included, keep their kind and do earn the retry.
            if (n.error().isBare(errDeadline)) return fail(errNoAnswer);
            return fail(readError(n.error()));
        }
    }
}

Expected<> frameReader::dropStale() {
    // Alternates draining every complete frame with one read that does not wait. With kStaleReads
    // at 32, the reads happen for reads 0..31, then the buffer is drained once more and the call
    // returns.
    for (size_t reads = 0;; ++reads) {
        for (;;) {
            auto [f, progress] = next();
            if (f) {
                if (f->IsEvent()) {
                    noteEvent(*f);
                } else {
                    noteForeign(*f);
                }
                continue;
            }
            if (!progress) break;
        }
        // A partial frame stays: its rest comes after the write and is judged then.
        if (reads == kStaleReads) return {};
        auto n = fill(Clock::now());
        if (!n) {
            // Nothing was waiting on the socket: a normal end, not a failure.
            if (n.error().isBare(errDeadline)) return {};
            return fail(readError(n.error()));
        }
    }
}

}  // namespace rk
