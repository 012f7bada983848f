// Answer reader over a real loopback connection whose other end the test writes byte by byte.
#include <gtest/gtest.h>

#include <thread>

#include "kavro/hexline.h"
#include "plc/net.h"
#include "plc/reader.h"
#include "plc/sim.h"

namespace rk {
namespace {

using namespace std::chrono_literals;

Bytes frame(uint8_t flag, uint32_t id, uint8_t cmd, Bytes payload) {
    Frame f{2, flag, id, cmd, std::move(payload), 0};
    return f.Encode();
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes hex(std::string_view s) { return ParseHexLine(s).value(); }

const Frame kRequest{2, kFlagSet, 257, 0x35, {0x00, 0x0A}, 0};

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::tie(client, server) = rktest::loopbackPair();
        log = NewLogBuffer([](std::string_view) {});
        reader = newFrameReader(client, log, "127.0.0.1:1824");
    }
    void TearDown() override {
        if (writer.joinable()) writer.join();
    }

    void send(const Bytes& b) { ASSERT_TRUE(server->WriteAll(b, Clock::now() + 2s)); }
    // Writes the pieces from another thread, pausing before each.
    void sendLater(std::vector<Bytes> pieces, std::chrono::milliseconds gap) {
        writer = std::thread([this, pieces = std::move(pieces), gap] {
            for (const auto& p : pieces) {
                std::this_thread::sleep_for(gap);
                (void)server->WriteAll(p, Clock::now() + 2s);
            }
        });
    }
    std::vector<LogEntry> entries() { return log->Since(0).first; }

    std::shared_ptr<TcpConn> client, server;
    std::shared_ptr<LogBuffer> log;
    std::unique_ptr<frameReader> reader;
    std::thread writer;
};

TEST_F(ReaderTest, AnswerInPiecesIsReturnedWhenComplete) {
    Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF});
    sendLater({Bytes(ans.begin(), ans.begin() + 5), Bytes(ans.begin() + 5, ans.begin() + 10),
               Bytes(ans.begin() + 10, ans.end())},
              30ms);
    auto got = reader->awaitAnswer(kRequest, 2s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Encode(), ans);
    EXPECT_TRUE(entries().empty());
}

TEST_F(ReaderTest, EventThenAnswerInOneReadLeavesTheRestBuffered) {
    Bytes ev = frame(kFlagEvent, 9, 0x02, {0x01, 0x00});
    Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF});
    Bytes tail = hex("7E 02 00");
    send(cat({ev, ans, tail}));
    auto got = reader->awaitAnswer(kRequest, 2s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Encode(), ans);
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Kind, "event");
    EXPECT_EQ(e[0].Addr, "127.0.0.1:1824");
    EXPECT_EQ(e[0].Text, "событие от ПЛК: 0x02 — входы: состояние дискретного входа, payload: 01 00");
    EXPECT_EQ(e[0].Hex, FormatHex(ev));
    EXPECT_EQ(reader->buffered(), tail.size());
}

TEST_F(ReaderTest, GarbageIsDroppedSilently) {
    Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF});
    send(cat({hex("00 11 22 33"), ans}));
    auto got = reader->awaitAnswer(kRequest, 2s);
    ASSERT_TRUE(got);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(reader->buffered(), 0u);

    // A read with no start byte at all empties the buffer.
    send(hex("01 02 03 04 05 06 07 08 09 0A 0B 0C"));
    auto none = reader->awaitAnswer(kRequest, 100ms);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().isBare(errNoAnswer));
    EXPECT_EQ(reader->buffered(), 0u);
    EXPECT_TRUE(entries().empty());
}

TEST_F(ReaderTest, BadCrcIsRecordedOnceAsReceivedAndSkipped) {
    Bytes bad = hex("7E 02 01 00 00 01 01 00 03 35 00 0A 00 00");
    Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF});
    send(cat({bad, ans}));
    auto got = reader->awaitAnswer(kRequest, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Encode(), ans);
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Kind, "rx-error");
    EXPECT_EQ(e[0].Text, "ответ с неверной CRC (получено 0000, посчитано F2FB) — пропущен");
    EXPECT_EQ(e[0].Hex, "7E 02 01 00 00 01 01 00 03 35 00 0A 00 00");
}

// A stray start byte whose len field is out of range must not hold up the answer behind it.
TEST_F(ReaderTest, OutOfRangeLenIsDroppedAtOnce) {
    struct Case {
        const char* name;
        Bytes stray;
    } cases[] = {
        {"len 0xFFFF", hex("7E 02 01 00 00 00 01 FF FF")},
        {"len 513", hex("7E 02 01 00 00 00 01 02 01")},
        {"len 0", hex("7E 02 01 00 00 00 01 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF});
        send(cat({c.stray, ans}));
        auto started = Clock::now();
        auto got = reader->awaitAnswer(kRequest, 2s);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->Encode(), ans);
        EXPECT_LT(Clock::now() - started, 1s);
        EXPECT_EQ(reader->buffered(), 0u);
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(ReaderTest, EventWithMatchingIdAndForeignAnswersAreSkipped) {
    Bytes ev = frame(kFlagEvent, 257, 0x35, {0x07});
    Bytes otherCmd = frame(kFlagSet, 257, 0x34, {0xFF});
    Bytes otherID = frame(kFlagGet, 300, 0x31, {0xFF});
    Bytes ans = frame(kFlagGet, 257, 0x35, {0xFF});  // flag not compared
    send(cat({ev, otherCmd, otherID, ans}));
    auto got = reader->awaitAnswer(kRequest, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Flag, kFlagGet);
    auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].Text, "событие от ПЛК: 0x35 — диммер: время плавного разгорания, payload: 07");
    EXPECT_EQ(e[1].Kind, "event");
    EXPECT_EQ(e[1].Text, "чужой ответ (id=257, 0x34 — диммер: яркость канала) — пропущен");
    EXPECT_EQ(e[1].Hex, FormatHex(otherCmd));
    EXPECT_EQ(e[2].Text, "чужой ответ (id=300, 0x31) — пропущен");
}

TEST_F(ReaderTest, ForeignAnswerHexIsReencoded) {
    // Version 0 on the wire: the entry shows version 02 and the CRC computed for it.
    Frame v0{0, kFlagSet, 5, 0x14, {0xFF}, 0};
    Bytes wire = v0.Encode();
    wire[1] = 0;
    uint16_t crc = Crc16(ByteView(wire).subspan(1, wire.size() - 3));
    wire[wire.size() - 2] = static_cast<uint8_t>(crc >> 8);
    wire[wire.size() - 1] = static_cast<uint8_t>(crc);
    send(cat({wire, frame(kFlagSet, 257, 0x35, {0xFF})}));
    ASSERT_TRUE(reader->awaitAnswer(kRequest, 2s));
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Hex, FormatHex(v0.Encode()));
}

TEST_F(ReaderTest, LeftoverAnswerServesTheNextRequestWithoutReading) {
    Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF, 0x01});
    send(cat({ans, ans}));  // a controller that answers twice
    ASSERT_TRUE(reader->awaitAnswer(kRequest, 2s));
    EXPECT_EQ(reader->buffered(), ans.size());
    auto again = reader->awaitAnswer(kRequest, 0ms);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->Encode(), ans);
}

// Before a request is written, answers already there (in the buffer or still on the socket) are late answers to
// earlier requests: each is logged as foreign and dropped, even one with the new request's id and command;
// events are logged; a partial frame stays for the exchange to finish. Nothing waits.
TEST_F(ReaderTest, DropStaleLogsAndDropsEveryAnswerAlreadyReceived) {
    Bytes late = frame(kFlagSet, 257, 0x35, {0xFF});
    Bytes ev = frame(kFlagEvent, 9, 0x02, {0x01});
    Bytes other = frame(kFlagSet, 300, 0x31, {0xFE, 0xEA});
    Bytes next = frame(kFlagSet, 257, 0x35, {0xFE, 0xEA});
    send(cat({late, late}));
    ASSERT_TRUE(reader->awaitAnswer(kRequest, 2s));  // the first copy; the second stays buffered
    send(cat({ev, other, hex("7E 02 01 00 00 01 01 00 03 35 00 0A 00 00"), Bytes(next.begin(), next.begin() + 5)}));
    // On loopback a completed write is already in the reader's socket: all of it there, none of it read yet.
    ASSERT_TRUE(reader->dropStale());
    auto e = entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].Text, "чужой ответ (id=257, 0x35 — диммер: время плавного разгорания) — пропущен");
    EXPECT_EQ(e[0].Hex, FormatHex(late));
    EXPECT_EQ(e[1].Text, "событие от ПЛК: 0x02 — входы: состояние дискретного входа, payload: 01");
    EXPECT_EQ(e[2].Text, "чужой ответ (id=300, 0x31) — пропущен");
    EXPECT_EQ(e[3].Kind, "rx-error");
    EXPECT_EQ(reader->buffered(), 5u);

    // The rest of the partial frame comes after the write: it is the answer to the new request.
    send(Bytes(next.begin() + 5, next.end()));
    auto got = reader->awaitAnswer(kRequest, 2s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(FormatHex(got->Payload), "FE EA");

    // Nothing there: nothing logged, no error. A closed connection: the reader's error, after the bytes before it.
    ASSERT_TRUE(reader->dropStale());
    EXPECT_EQ(entries().size(), 4u);
    send(late);
    server->Shutdown();
    auto closed = reader->dropStale();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "контроллер закрыл соединение");
    EXPECT_EQ(entries().size(), 5u);
}

TEST_F(ReaderTest, NoAnswerComesAfterTheWaitAndAtOnceWithZeroWait) {
    auto started = Clock::now();
    auto r = reader->awaitAnswer(kRequest, 0ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isBare(errNoAnswer));
    EXPECT_EQ(r.error().text(), "ответ не пришёл");
    EXPECT_LT(Clock::now() - started, 50ms);

    started = Clock::now();
    r = reader->awaitAnswer(kRequest, 200ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isBare(errNoAnswer));
    EXPECT_GE(Clock::now() - started, 200ms);
}

TEST_F(ReaderTest, PeerCloseMidWaitKeepsTheBytesThatCameBefore) {
    Bytes ev = frame(kFlagEvent, 1, 0x02, {0x00});
    writer = std::thread([this, ev] {
        std::this_thread::sleep_for(50ms);
        (void)server->WriteAll(ev, Clock::now() + 2s);
        server->Shutdown();
    });
    auto r = reader->awaitAnswer(kRequest, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "контроллер закрыл соединение");
    EXPECT_FALSE(r.error().is(errNoAnswer));
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Kind, "event");
}

TEST_F(ReaderTest, NoLogRecordsNothingAndStillSkips) {
    auto quiet = newFrameReader(client, nullptr, "x");
    send(cat({frame(kFlagEvent, 257, 0x35, {}), hex("7E 02 01 00 00 01 01 00 03 35 00 0A 00 00"),
              frame(kFlagSet, 257, 0x35, {0xFF})}));
    EXPECT_TRUE(quiet->awaitAnswer(kRequest, 2s));
}

// Steady traffic never grows the buffer: consumed bytes only move its start, and it is compacted on demand.
TEST_F(ReaderTest, BufferStaysAtItsFirstCapacityUnderSteadyTraffic) {
    Bytes ev = frame(kFlagEvent, 2, 0x02, Bytes(40, 0x11));
    Bytes burst;
    for (int i = 0; i < 200; ++i) burst.insert(burst.end(), ev.begin(), ev.end());
    Bytes ans = frame(kFlagSet, 257, 0x35, {0xFF});
    burst.insert(burst.end(), ans.begin(), ans.end());
    sendLater({burst}, 0ms);
    auto got = reader->awaitAnswer(kRequest, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(reader->capacity(), frameReader::kInitialCapacity);
    EXPECT_EQ(entries().size(), 200u);
}

TEST(RecvBuffer, CompactsOnlyWhenAppendNeedsRoom) {
    recvBuffer b(8);
    b.append(hex("01 02 03 04 05 06"));
    b.consume(4);
    const uint8_t* before = b.view().data();
    b.append(hex("07 08"));  // fits behind the end: nothing moves
    EXPECT_EQ(b.view().data(), before);
    b.append(hex("09 0A"));  // needs room: compacted to the front, no growth
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(FormatHex(b.view()), "05 06 07 08 09 0A");
    b.append(hex("0B 0C 0D"));  // more than the storage holds: grows
    EXPECT_EQ(FormatHex(b.view()), "05 06 07 08 09 0A 0B 0C 0D");
    EXPECT_GE(b.capacity(), 9u);
}

}  // namespace
}  // namespace rk
