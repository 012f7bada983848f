// link_bench - figures for the controller link: a 1000-command run against kavro-sim, the reader's
// cutting speed, and the process memory during the run. Prints figures; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/loop.h"
#include "kavro/hexline.h"
#include "kavro/voverizu.h"
#include "plc/net.h"
#include "plc/reader.h"

extern char** environ;

namespace {

using namespace rk;
using namespace std::chrono_literals;
using Secs = std::chrono::duration<double>;

// Spawns the simulator with its standard output on a pipe, reads the first line and takes the
// number after the last colon as the port. The port stays 0 when the pipe, the spawn or that line
// fails, and runBench checks for this.
struct SimProc {
    pid_t pid = -1;
    int port = 0;
    explicit SimProc(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, standard output becomes the pipe's write end and the read end is closed.
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> all{RK_SIM_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops its write end, so the read loop sees end of file if the child exits
        // before writing a line feed.
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(fds[0]);  // -quiet: nothing more is written
        if (auto colon = line.rfind(':'); colon != std::string::npos) port = std::atoi(line.c_str() + colon + 1);
    }
    // Kills and then reaps the child, so no zombie remains after the benchmark.
    ~SimProc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Scans /proc/self/status for "key:" and returns the number after it, which is in kibibytes for
// the keys used here, or -1 if the key is absent. Requiring ':' right after the prefix keeps a
// longer key with the same prefix from matching.
long statusKiB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

Bytes frameBytes(uint8_t flag, uint32_t id, uint8_t cmd, Bytes payload) {
    return Frame{2, flag, id, cmd, std::move(payload), 0}.Encode();
}

// Median round trip of one 14-byte request and its answer on a bare connection;
// with pause, the total time of n exchanges each preceded (from the second on) by a sleep of that length.
double bareRoundTripMs(const std::string& addr, int n, std::chrono::milliseconds pause = 0ms) {
    // Returns -1 when dialing fails or any read fails or times out; each exchange has a 2 s
    // deadline.
    auto c = Dial(addr, 2s);
    if (!c) return -1;
    Bytes req = frameBytes(kFlagSet, 1, 0x35, {0x00, 0x0A});
    uint8_t buf[256];
    std::vector<double> t;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (i > 0 && pause > 0ms) std::this_thread::sleep_for(pause);
        auto s = Clock::now();
        (void)(*c)->WriteAll(req, s + 2s);
        size_t got = 0;
        // An exchange counts as done once at least 13 bytes have arrived; the buffer fills again
        // from its start for every exchange.
        while (got < 13) {
            auto r = (*c)->Read(std::span<uint8_t>(buf + got, sizeof buf - got), Clock::now() + 2s);
            if (!r) return -1;
            got += *r;
        }
        t.push_back(Secs(Clock::now() - s).count() * 1000);
    }
    // With a pause, the result is the wall time of all n exchanges, sleeps included. Without one,
    // it is the median, which for n = 300 is the element at index 150 after sorting.
    if (pause > 0ms) return Secs(Clock::now() - start).count() * 1000;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void runBench() {
    SimProc sim({"-quiet"});
    if (sim.port == 0) {
        std::puts("kavro-sim did not start");
        return;
    }
    // One controller gets 1000 enabled copies of the same 0x35 request, with IDs 1000 to 1999.
    // DelayMs 1 matches the 1 ms sleep of the paced bare client.
    const int kCommands = 1000;
    Config cfg = DefaultConfig();
    cfg.Options.DelayMs = 1;
    cfg.Options.WaitMs = 2000;
    Controller c;
    c.Addr = sim.addr();
    c.Enabled = true;
    c.Voverizu.emplace();
    for (int i = 0; i < kCommands; ++i)
        c.Voverizu->push_back({FormatHex(frameBytes(kFlagSet, 1000 + i, 0x35, {0x00, 0x0A})), "", true});
    cfg.Controllers = std::vector<Controller>{c};

    char dirTmpl[] = "/tmp/link-bench-XXXXXX";
    std::string dir = mkdtemp(dirTmpl);
    // The service reads its configuration through a store on a file in a fresh temporary
    // directory; a failed Save ends the benchmark before anything starts.
    auto store = NewStore(dir + "/config.json");
    if (auto s = store->Save(cfg); !s) {
        std::printf("save: %s\n", s.error().text().c_str());
        return;
    }
    // Console lines go to /dev/null: one write per entry, as on a real console.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The sink keeps only the descriptor, so devnull must stay open until after app->Close.
    auto log = NewLogBuffer([devnull](std::string_view l) { (void)!write(devnull, l.data(), l.size()); });
    EventLoop loop;  // outlives the App
    if (auto s = loop.Start(); !s) {
        std::printf("loop: %s\n", s.error().text().c_str());
        return;
    }
    auto app = App::NewApp(store, log, loop);

    // Memory baselines are taken after the App exists but before any run.
    const long rssBefore = statusKiB("VmRSS"), anonBefore = statusKiB("RssAnon");
    std::atomic<bool> done{false};
    std::atomic<long> peakAnon{0}, peakRss{0};
    // Samples every 5 ms, so shorter peaks can slip by. The read-max-store is not atomic as a
    // whole, but only this thread writes the peaks.
    std::thread sampler([&] {
        while (!done) {
            peakAnon = std::max(peakAnon.load(), statusKiB("RssAnon"));
            peakRss = std::max(peakRss.load(), statusKiB("VmRSS"));
            std::this_thread::sleep_for(5ms);
        }
    });
    // Three rounds, interleaved with the bare client doing the same; the best of each counts (the machine is shared).
    const int kRounds = 3;
    // The values start at 1e9 so the first round's measurements replace them through min.
    double totalMs = 1e9, barePaced = 1e9, rtt = 1e9;
    // Only the last round's Result is kept and printed, unlike the times, which keep the best.
    Result r;
    for (int round = 0; round < kRounds; ++round) {
        rtt = std::min(rtt, bareRoundTripMs(sim.addr(), 300));
        auto t0 = Clock::now();
        r = app->SendAll("бенчмарк", "");
        totalMs = std::min(totalMs, Secs(Clock::now() - t0).count() * 1000);
        // The same pattern without the service: bare exchanges with a 1 ms sleep before each but the first.
        barePaced = std::min(barePaced, bareRoundTripMs(sim.addr(), kCommands, 1ms));
    }
    // The sampler stops before Close, so the peaks cover the rounds only.
    done = true;
    sampler.join();
    app->Close();

    // Each pause is at least 1 ms; the first command has none.
    const double floorMs = (kCommands - 1) * 1.0 + kCommands * rtt;
    std::printf("run: %d commands, ok %d, failed %d, no answer %d (best of %d rounds below)\n", kCommands, r.OK,
                r.Failed, r.NoAnswer, kRounds);
    std::printf("run: total %.1f ms; bare round trip (median) %.3f ms; floor 999 x 1 ms + 1000 x rtt = %.1f ms\n",
                totalMs, rtt, floorMs);
    // For example, a total of 1100 ms against a floor of 1049 ms prints 4.86 % and 0.051 ms per
    // command.
    std::printf("run: overhead over the floor %.2f %% (%.3f ms per command)\n", (totalMs / floorMs - 1) * 100,
                (totalMs - floorMs) / kCommands);
    std::printf("run: bare client, same pattern (sleep 1 ms + exchange) x 1000: %.1f ms; the service against it "
                "%+.2f %% (%+.3f ms per command)\n",
                barePaced, (totalMs / barePaced - 1) * 100, (totalMs - barePaced) / kCommands);
    // VmHWM is the kernel's own resident high-water mark, so it also reflects peaks between the 5
    // ms samples.
    std::printf("memory: VmRSS %ld KiB before, peak %ld KiB during; RssAnon %ld KiB before, peak %ld KiB during; "
                "VmHWM %ld KiB\n",
                rssBefore, peakRss.load(), anonBefore, peakAnon.load(), statusKiB("VmHWM"));
    close(devnull);
    // The file goes first because rmdir only removes an empty directory.
    std::remove((dir + "/config.json").c_str());
    rmdir(dir.c_str());
}

// A long stream: per answer, an event, a foreign answer and a few garbage bytes.
Bytes mixedStream(size_t target) {
    // Each round appends an event, a foreign answer (ID id+7, 24 bytes of 0x7E), four loose bytes
    // and then the answer for the round's ID. Rounds repeat until the target size is reached, so
    // the result may exceed it by up to one round.
    Bytes s;
    uint32_t id = 1;
    while (s.size() < target) {
        for (const Bytes& part : {frameBytes(kFlagEvent, id, 0x02, {0x01, 0x00}),
                                  frameBytes(kFlagSet, id + 7, 0x34, Bytes(24, 0x7E)), Bytes{0x00, 0x13, 0x7E, 0x02},
                                  frameBytes(kFlagSet, id, 0x35, {0xFF, 0x01, 0x02})}) {
            s.insert(s.end(), part.begin(), part.end());
        }
        ++id;
    }
    return s;
}

void readerBench() {
    const Bytes stream = mixedStream(8 << 20);
    const double mb = stream.size() / 1e6;
    // Feeds the stream in read-sized chunks and takes every frame out; returns seconds.
    auto cut = [&](std::shared_ptr<LogBuffer> log, size_t& frames) {
        // The reader has no connection and is fed by hand; the address appears only in what it
        // records.
        frameReader r(nullptr, log, "127.0.0.1:1824");
        frames = 0;
        auto t0 = Clock::now();
        // Feeds kReadSize chunks; the last one shrinks to the bytes that remain.
        for (size_t off = 0; off < stream.size(); off += frameReader::kReadSize) {
            r.feed(ByteView(stream).subspan(off, std::min(frameReader::kReadSize, stream.size() - off)));
            // Drains the reader after each chunk: it keeps calling next while a frame comes out or
            // progress was made, and returns for more input only when neither happens.
            for (;;) {
                auto [f, progress] = r.next();
                if (f) {
                    ++frames;
                    // Events and foreign answers are formatted and recorded, as awaitAnswer does.
                    if (log && f->Cmd != 0x35) r.note("event", CmdName(f->Cmd), FormatHex(f->Encode()));
                } else if (!progress) {
                    break;
                }
            }
        }
        return Secs(Clock::now() - t0).count();
    };
    size_t frames = 0, logged = 0;
    const double bare = cut(nullptr, frames);
    // The second run's sink discards every line, so the difference from the bare run is the cost
    // of formatting and recording.
    const double withLog = cut(NewLogBuffer([](std::string_view) {}), logged);

    // Baseline: the same chunks copied 10 times and averaged. The volatile sink reads the last
    // byte of each copy so the copies stay in the measured work.
    std::vector<uint8_t> dst(frameReader::kReadSize);
    volatile uint8_t sink = 0;
    auto t2 = Clock::now();
    for (int rep = 0; rep < 10; ++rep)
        for (size_t off = 0; off < stream.size(); off += dst.size()) {
            size_t n = std::min(dst.size(), stream.size() - off);
            std::memcpy(dst.data(), stream.data() + off, n);
            sink = sink + dst[n - 1];
        }
    double copy = Secs(Clock::now() - t2).count() / 10;
    std::printf("reader: %.1f MB mixed stream, %zu frames (events, foreign answers, garbage, answers)\n", mb, frames);
    std::printf("reader: cutting %.0f MB/s; with events logged %.0f MB/s; memcpy of the same 2 KiB chunks %.0f MB/s "
                "(cutting at %.1f %% of memcpy speed)\n",
                mb / bare, mb / withLog, mb / copy, bare > 0 ? copy / bare * 100 : 0);
}

}  // namespace

int main() {
    // Ignores SIGPIPE, so writing to a socket the peer closed yields an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    runBench();
    readerBench();
    return 0;
}
