// reader_fuzz.cpp - the answer reader on an arbitrary byte stream cut into arbitrary chunks, some fed
// straight into its buffer, some written through a real socket pair and read by it; the stream then ends.
// Whatever comes, it returns only a matching answer with a correct CRC, keeps its buffer bounded, leaves no
// answer behind once it has dropped the stale ones, and ends promptly when the peer closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "kavro/kavro.h"
#include "logbuf/logbuf.h"
#include "plc/reader.h"

namespace {

// The largest buffer the reader may hold: one frame candidate of the largest len plus one read.
constexpr size_t kBufferBound = 65546 + rk::frameReader::kReadSize;

void check(const rk::frameReader& r, const rk::Frame& req, const rk::Expected<rk::Frame>& got, bool ended) {
    if (r.buffered() > kBufferBound) std::abort();
    if (got) {
        if (got->IsEvent() || got->ID != req.ID || got->Cmd != req.Cmd) std::abort();
        rk::Bytes again = got->Encode();
        if (got->Ver != 0 && rk::beUint16(rk::ByteView(again).last(2)) != got->CRC) std::abort();
        return;
    }
    // Within the stream only the wait runs out; once it has ended, the close is seen at once.
    if (!ended && !got.error().isBare(rk::errNoAnswer)) std::abort();
    if (ended && got.error().isBare(rk::errNoAnswer)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    rk::Frame req;
    req.Ver = 2;
    req.Flag = 1;
    req.Cmd = data[0];
    req.ID = data[1];
    data += 2;
    size -= 2;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    auto conn = std::make_shared<rk::TcpConn>(sv[0]);
    auto log = rk::NewLogBuffer([](std::string_view) {});
    rk::frameReader reader(conn, log, "127.0.0.1:1824");

    // Chunks: a head byte (low 7 bits + 1: length; high bit: through the socket), then its bytes.
    size_t i = 0;
    while (i < size) {
        const uint8_t head = data[i++];
        const size_t n = std::min<size_t>((head & 0x7F) + 1, size - i);
        if (n == 0) break;
        rk::ByteView chunk(data + i, n);
        i += n;
        if (head & 0x80) {
            if (::write(sv[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
            auto got = reader.fill(rk::Clock::now() + std::chrono::seconds(5));
            if (!got || *got == 0) std::abort();
        } else {
            reader.feed(chunk);
        }
        check(reader, req, reader.awaitAnswer(req, std::chrono::milliseconds(0)), false);
    }
    // Before the next request is written, whatever has been received is worked off: nothing left in the
    // buffer may then pass for an answer, and with the peer still there this is no error.
    if (!reader.dropStale()) std::abort();
    if (reader.buffered() > kBufferBound) std::abort();
    if (auto left = reader.awaitAnswer(req, std::chrono::milliseconds(0)); left || !left.error().isBare(rk::errNoAnswer))
        std::abort();
    ::close(sv[1]);
    // Everything buffered is worked through first; then the end of the stream, never the full wait.
    for (int k = 0; k < 1000; ++k) {
        auto got = reader.awaitAnswer(req, std::chrono::seconds(5));
        check(reader, req, got, true);
        if (!got) break;
    }
    if (log->Since(0).first.size() > rk::LogBuffer::kLimit) std::abort();
    return 0;
}
