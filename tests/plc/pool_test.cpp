// Connection pool against kavro-sim: reuse, retry on a fresh connection, no answer, unreachable, shutdown.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "kavro/hexline.h"
#include "plc/pool.h"
#include "plc/sim.h"

namespace rk {
namespace {

using namespace std::chrono_literals;
using rktest::Sim;

// Builds a task whose Frame is parsed from its own Out bytes, so the pool sends exactly the bytes
// the Frame describes and the two cannot disagree.
Task sampleTask(const std::string& addr) {
    Task t;
    t.Addr = addr;
    t.Out = ParseHexLine("7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB").value();
    t.Frame = std::make_shared<const Frame>(ParseFrame(t.Out).value());
    return t;
}

struct PoolTest : ::testing::Test {
    // The sink throws console text away; entries are still stored and are read back through
    // Since(0).first.
    std::shared_ptr<LogBuffer> log = NewLogBuffer([](std::string_view) {});
    // The second argument is the answer wait: SetTimeouts(2s, 150ms) below turns a silent
    // controller into errNoAnswer after at least 150 ms.
    std::shared_ptr<PLCPool> pool = NewPLCPool(2s, 2s);
    // Counts only the connection-established entries, and one is logged for each connection the
    // pool opens, so this measures connects, not sends.
    int infos() {
        int n = 0;
        for (const auto& e : log->Since(0).first)
            if (e.Kind == "info" && e.Text == "соединение с контроллером установлено") ++n;
        return n;
    }
};

TEST_F(PoolTest, FirstSendConnectsOnceAndTheNextReuses) {
    Sim sim({"-data", "01"});
    Task t = sampleTask(sim.addr());
    for (int i = 0; i < 3; ++i) {
        auto r = pool->Send(sim.addr(), t, log);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(FormatHex(r->Payload), "FF 01");
    }
    // Three sends and one connect: the first connection is reused by the next two.
    EXPECT_EQ(infos(), 1);
    auto e = log->Since(0).first;
    // The info is the only entry, so successful answers add nothing to the log.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Addr, sim.addr());
    EXPECT_EQ(pool->size(), 1u);
    // The simulator's output arrives asynchronously, so its counts are polled until they settle.
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("запрос #") == 3; }, 2s));
    // The trailing line feed keeps "#1" from also matching a longer number such as "#10".
    EXPECT_EQ(sim.count("соединение #1\n"), 1);
    EXPECT_EQ(sim.count("соединение #2"), 0);
}

TEST_F(PoolTest, ControllerThatClosedIsRetriedOnAFreshConnection) {
    Sim sim({"-close-after", "1"});
    Task t = sampleTask(sim.addr());
    ASSERT_TRUE(pool->Send(sim.addr(), t, log));
    // Waits until the simulator has closed, so the pool's kept connection is dead before the
    // second send uses it.
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("закрыто") == 1; }, 2s));
    auto r = pool->Send(sim.addr(), t, log);
    ASSERT_TRUE(r) << r.error().text();
    // The second info shows the send reconnected after the dead connection failed.
    EXPECT_EQ(infos(), 2);
    // The same bytes went out on the second connection.
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("запрос #2.1 id=257 cmd=0x35") == 1; }, 2s));
    // The fresh connection replaces the dead entry rather than adding a second one.
    EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, NoAnswerIsBareAndKeepsTheConnection) {
    Sim sim({"-silent"});
    pool->SetTimeouts(2s, 150ms);
    auto started = Clock::now();
    auto r = pool->Send(sim.addr(), sampleTask(sim.addr()), log);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isBare(errNoAnswer));
    // A missing answer is not a connection error, so the connection is kept (one entry) and the
    // request is not resent.
    EXPECT_FALSE(isConnError(r.error()));
    EXPECT_GE(Clock::now() - started, 150ms);
    EXPECT_EQ(pool->size(), 1u);
    // Gives a wrongly retried request time to show up in the simulator's output before counting.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim.count("запрос #"), 1);  // exactly one write, no retry
}

// A controller that answers after the wait, then with an error: the late success came before the second request
// was written, so it is logged as foreign and dropped, and the second request gets its own answer, the error.
TEST_F(PoolTest, LateAnswerIsNotTakenForTheNextRequest) {
    // The 300 ms delay outlasts the 100 ms wait below; from the second request on the simulator
    // answers with error EA.
    Sim sim({"-delay-ms", "300", "-from", "2", "-error", "EA"});
    pool->SetTimeouts(2s, 100ms);
    Task t = sampleTask(sim.addr());
    auto first = pool->Send(sim.addr(), t, log);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().isBare(errNoAnswer));
    // The late answer must already be on the socket when the second request is written.
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("ответ на #1.1 отправлен") == 1; }, 5s));

    pool->SetTimeouts(2s, 2s);
    auto second = pool->Send(sim.addr(), t, log);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(FormatHex(second->Payload), "FE EA");
    auto e = log->Since(0).first;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].Kind, "event");
    EXPECT_EQ(e[1].Addr, sim.addr());
    EXPECT_EQ(e[1].Text, "чужой ответ (id=257, 0x35 — диммер: время плавного разгорания) — пропущен");
    // The expected hex is the late success to the first request: same id 257 and command 0x35,
    // payload FF.
    EXPECT_EQ(e[1].Hex, FormatHex(Frame{2, kFlagSet, 257, 0x35, {0xFF}, 0}.Encode()));
    EXPECT_EQ(sim.count("соединение #"), 1);  // the same connection throughout
}

TEST_F(PoolTest, UnreachableControllerFailsTwiceWithTheConnectError) {
    // Nothing listens on a free port, so the connect is refused.
    const std::string addr = "127.0.0.1:" + std::to_string(rktest::freePort());
    auto r = pool->Send(addr, sampleTask(addr), log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "подключение к " + addr + ": Connection refused");
    EXPECT_TRUE(isConnError(r.error()));
    // A failed connect leaves no pool entry and logs no connection entry.
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(infos(), 0);

    auto bad = pool->Send("nocolon", sampleTask("nocolon"), log);
    ASSERT_FALSE(bad);
    // rfind with position 0 only matches at the start, so this checks the error text's prefix.
    EXPECT_EQ(bad.error().text().rfind("подключение к nocolon: ", 0), 0u) << bad.error().text();
}

TEST_F(PoolTest, CloseAllEmptiesAndTheNextSendConnectsAgain) {
    Sim sim;
    Task t = sampleTask(sim.addr());
    ASSERT_TRUE(pool->Send(sim.addr(), t, log));
    // Dropping an address the pool has no entry for is a no-op.
    pool->drop("127.0.0.1:1");  // no entry: nothing changes
    EXPECT_EQ(pool->size(), 1u);
    pool->CloseAll();
    EXPECT_EQ(pool->size(), 0u);
    ASSERT_TRUE(pool->Send(sim.addr(), t, log));
    EXPECT_EQ(infos(), 2);
}

TEST_F(PoolTest, CloseAllDuringASendMakesItRetryOnAFreshConnection) {
    Sim sim({"-delay-ms", "300"});
    Task t = sampleTask(sim.addr());
    // Starts as a failure, so a sender that never assigned r would fail the test.
    Expected<Frame> r = fail(Error("не начато"));
    std::thread sender([&] { r = pool->Send(sim.addr(), t, log); });
    // Once the request has reached the simulator, CloseAll cuts the connection while the send
    // waits out the 300 ms delay.
    ASSERT_TRUE(rktest::waitUntil([&] { return sim.count("запрос #1.1") == 1; }, 2s));
    pool->CloseAll();
    sender.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(infos(), 2);
    EXPECT_EQ(pool->size(), 1u);  // the retry's connection stays
}

// Shutdown wakes an exchange wherever it waits, and from then on nothing is retried or opened:
// the command reaches the controller at most once while the process ends.
TEST_F(PoolTest, ShutdownWakesASendAndNothingIsRetriedOrOpened) {
    struct Case {
        const char* name;
        std::vector<std::string> sim;  // empty: a controller that never accepts
    } cases[] = {{"connect", {}}, {"silent", {"-silent"}}, {"slow answer", {"-delay-ms", "3000"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten-second timeouts mean only Shutdown can end each wait within the 1 s checked below.
        auto p = NewPLCPool(10s, 10s);
        std::optional<rktest::DeafListener> deaf;
        std::optional<Sim> sim;
        std::string addr;
        if (c.sim.empty()) {
            deaf.emplace();
            addr = deaf->addr();
        } else {
            sim.emplace(c.sim);
            addr = sim->addr();
        }
        Expected<Frame> r = fail(Error("не начато"));
        std::thread sender([&] { r = p->Send(addr, sampleTask(addr), log); });
        if (sim) {
            EXPECT_TRUE(rktest::waitUntil([&] { return sim->count("запрос #1.1") == 1; }, 2s));
        } else {
            // A deaf listener gives nothing to poll, so a fixed pause lets the connect start.
            std::this_thread::sleep_for(200ms);  // the connect is under way
        }
        const auto shut = Clock::now();
        p->Shutdown();
        sender.join();
        EXPECT_LT(Clock::now() - shut, 1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(p->size(), 0u);
        if (c.sim.empty()) {
            // Only the connect case fixes the error kind; a shutdown during the answer wait may
            // report another error.
            EXPECT_TRUE(r.error().is(errShutdown)) << r.error().text();
        }

        auto again = p->Send(addr, sampleTask(addr), log);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is(errShutdown)) << again.error().text();
        // After Shutdown a send fails at once in the connect step without opening anything.
        EXPECT_EQ(again.error().text(), "подключение к " + addr + ": работа завершается");
        if (sim) {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(sim->count("запрос #"), 1);
            EXPECT_EQ(sim->count("соединение #2"), 0);
        }
    }
}

TEST_F(PoolTest, HostNamesAreResolved) {
    Sim sim;
    // The host name is resolved to reach the simulator's port.
    auto r = pool->Send("localhost:" + std::to_string(sim.port()), sampleTask(sim.addr()), log);
    ASSERT_TRUE(r) << r.error().text();
}

// A write to a peer that went away must give an error, never SIGPIPE (the default action would kill the test).
TEST(TcpConn, WriteToClosedPeerIsAnError) {
    auto c = rktest::loopbackPair().first;  // server side closed at once
    Bytes chunk(1024, 0x55);
    bool failed = false;
    // Early writes can succeed into socket buffers; only after the peer has reset does a write
    // fail, so up to 200 KiB is written with pauses.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !c->WriteAll(chunk, Clock::now() + 1s);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(failed);
    uint8_t buf[16];
    auto n = c->Read(buf, Clock::now() + 1s);
    ASSERT_FALSE(n);
    // After the failed write, a read must report a real error, not a deadline.
    EXPECT_FALSE(n.error().isBare(errDeadline));
}

TEST(TcpConn, ReadDeadlineAndEndOfStreamAreTold) {
    auto [c, s] = rktest::loopbackPair();
    uint8_t buf[16];
    auto n = c->Read(buf, Clock::now() + 50ms);
    ASSERT_FALSE(n);
    // No data within 50 ms gives a deadline error, and the connection stays usable.
    EXPECT_TRUE(n.error().isBare(errDeadline));
    s->Shutdown();
    n = c->Read(buf, Clock::now() + 1s);
    ASSERT_FALSE(n);
    // After the peer shuts down, the same read reports end of stream instead.
    EXPECT_TRUE(n.error().isBare(errEndOfStream));
}

}  // namespace
}  // namespace rk
