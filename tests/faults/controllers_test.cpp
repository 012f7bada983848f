// Misbehaving controllers against the real program in one-shot mode: every run ends, with the right counters
// and log lines, and the commands after the fault (on the same controller and on the next) still go through.
#include <gtest/gtest.h>

#include <random>

#include "faults.h"
#include "kavro/hexline.h"

namespace {

using namespace rkfault;

// A SET frame of command 0x35 with the given identifier and payload size, as hex text.
std::string frameHex(uint32_t id, size_t payload = 2) {
    rk::Frame f;
    f.Ver = 2;
    f.Flag = 1;
    f.ID = id;
    f.Cmd = 0x35;
    f.Payload.assign(payload, 0x0A);
    return rk::FormatHex(f.Encode());
}

struct Outcome {
    rktest::RunResult run;
    std::chrono::milliseconds took;
};

Outcome runOnce(const std::string& config) {
    rktest::TempDir dir;
    const std::string path = dir.file("kavro.json");
    rktest::writeFile(path, config);
    rktest::Process::Options opt;
    opt.cwd = dir.path();
    auto t0 = std::chrono::steady_clock::now();
    auto r = rktest::runCommand({RK_BINARY, "-once", path}, opt, 90s);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

struct Case {
    const char* name;
    RawController::Script script;
    int waitMs;
    Counts want;             // the whole run: two commands to the faulty controller, one to a good one
    const char* line;        // a console line part the fault must leave
};

TEST(ControllerFaults, EveryRunEndsAndTheNextCommandsWork) {
    std::mt19937 rng(7);
    rk::Bytes garbage(1 << 20);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng() % 0x7E);  // no start byte at all

    const std::vector<Case> cases = {
        {"closes mid-exchange (first attempt and retry)",
         [](Peer& p, std::atomic<int>& n) {
             while (auto req = p.request()) {
                 if (++n <= 2) {
                     rk::Bytes half = answerTo(*req);
                     half.resize(5);
                     p.send(half);
                     return;  // closes with half an answer sent
                 }
                 if (!p.send(answerTo(*req))) return;
             }
         },
         300, {2, 1, 0}, "контроллер закрыл соединение"},
        {"never answers the first request",
         [](Peer& p, std::atomic<int>& n) {
             while (auto req = p.request()) {
                 if (++n == 1) continue;
                 if (!p.send(answerTo(*req))) return;
             }
         },
         300, {2, 0, 1}, "ответа нет (ждали 300 мс)"},
        {"answers byte by byte",
         [](Peer& p, std::atomic<int>& n) {
             while (auto req = p.request()) {
                 ++n;
                 for (uint8_t b : answerTo(*req)) {
                     if (!p.send(rk::ByteView(&b, 1))) return;
                     std::this_thread::sleep_for(2ms);
                 }
             }
         },
         2000, {3, 0, 0}, "→ OK"},
        {"floods event frames around every answer",
         [](Peer& p, std::atomic<int>& n) {
             rk::Bytes flood;
             for (uint32_t i = 0; i < 5000; ++i) {
                 rk::Bytes e = eventFrame(i);
                 flood.insert(flood.end(), e.begin(), e.end());
             }
             while (auto req = p.request()) {
                 ++n;
                 if (!p.send(flood) || !p.send(answerTo(*req)) || !p.send(flood)) return;
             }
         },
         5000, {3, 0, 0}, "событие от ПЛК: 0x02 — входы: состояние дискретного входа, payload: 01 00"},
        {"sends 1 MiB of garbage before its answer",
         [&garbage](Peer& p, std::atomic<int>& n) {
             while (auto req = p.request()) {
                 ++n;
                 if (!p.send(garbage) || !p.send(answerTo(*req))) return;
             }
         },
         5000, {3, 0, 0}, "→ OK"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawController bad(c.script), good(answerAll);
        auto o = runOnce(configJSON({{bad.addr(), {frameHex(1), frameHex(2)}}, {good.addr(), {frameHex(3)}}},
                                    c.waitMs, 1000));
        EXPECT_NE(o.run.status, -1) << "the run did not end";
        EXPECT_EQ(o.run.status, (c.want == Counts{3, 0, 0}) ? 0 : 1) << o.run.out << o.run.err;
        EXPECT_EQ(lastCounts(o.run.out), c.want) << o.run.out.substr(0, 4000);
        EXPECT_NE(o.run.out.find(c.line), std::string::npos) << o.run.out.substr(0, 4000);
        EXPECT_EQ(good.requests(), 1);
        std::printf("[ figure ] %s: run took %lld ms, %d connection(s), %d request(s) seen\n", c.name,
                    static_cast<long long>(o.took.count()), bad.connections(), bad.requests());
    }
}

TEST(ControllerFaults, RandomBytesWithStartBytesNeverHoldTheRun) {
    std::mt19937 rng(11);
    rk::Bytes noise(1 << 20);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    RawController bad(
        [&noise](Peer& p, std::atomic<int>& n) {
            while (auto req = p.request()) {
                ++n;
                if (!p.send(noise) || !p.send(answerTo(*req))) return;
            }
        }),
        good(answerAll);
    auto o = runOnce(configJSON({{bad.addr(), {frameHex(1)}}, {good.addr(), {frameHex(3)}}}, 3000, 1000));
    ASSERT_NE(o.run.status, -1) << "the run did not end";
    Counts c = lastCounts(o.run.out);
    EXPECT_EQ(c.ok + c.failed + c.noAnswer, 2) << o.run.out.substr(0, 4000);
    EXPECT_EQ(good.requests(), 1);
    std::printf("[ figure ] 1 MiB of random bytes: run took %lld ms, %d CRC rejects logged\n",
                static_cast<long long>(o.took.count()), countOf(o.run.out, "ответ с неверной CRC"));
}

TEST(ControllerFaults, RefusedConnectionFailsBothAttemptsOfEachCommand) {
    RawController good(answerAll);
    const std::string dead = "127.0.0.1:" + std::to_string(rktest::freePort());
    auto o = runOnce(configJSON({{dead, {frameHex(1), frameHex(2)}}, {good.addr(), {frameHex(3)}}}));
    ASSERT_NE(o.run.status, -1);
    EXPECT_EQ(o.run.status, 1);
    EXPECT_EQ(lastCounts(o.run.out), (Counts{1, 2, 0})) << o.run.out;
    EXPECT_EQ(countOf(o.run.out, "подключение к " + dead + ": "), 2) << o.run.out;
    EXPECT_EQ(good.requests(), 1);
}

// A controller that accepts and never reads: once the socket buffers are full (the kernel lets about
// 1.6 MiB pile up on loopback) a write waits for its deadline ("timeoutMs") and fails; the retry goes out
// on a fresh connection, the run goes on and ends, and the good controller is served.
TEST(ControllerFaults, ControllerThatNeverReadsHitsTheWriteDeadline) {
    RawController deaf(
        [](Peer& p, std::atomic<int>&) {
            while (!p.stopping()) std::this_thread::sleep_for(20ms);
        },
        1024);
    RawController good(answerAll);
    std::vector<std::string> big;
    constexpr int kBig = 4000;  // 523 bytes each: 2 MiB
    for (uint32_t i = 0; i < kBig; ++i) big.push_back(frameHex(100 + i, 511));
    auto o = runOnce(configJSON({{deaf.addr(), big}, {good.addr(), {frameHex(3)}}}, 1, 300));
    ASSERT_NE(o.run.status, -1) << "the run did not end";
    EXPECT_EQ(o.run.status, 1);
    Counts c = lastCounts(o.run.out);
    EXPECT_EQ(c.ok + c.failed + c.noAnswer, kBig + 1);  // the good one may miss the 1 ms wait itself
    EXPECT_GE(deaf.connections(), 2) << "no write ever reached its deadline";
    EXPECT_EQ(good.requests(), 1);
    std::printf("[ figure ] never-reading controller: %d commands, %d failed, %d connections, run took %lld ms\n",
                kBig, c.failed, deaf.connections(), static_cast<long long>(o.took.count()));
}

}  // namespace
