// pause_bench - the gap from a controller's answer to the service's next request at a 1 ms pause,
// measured on the controller's side, against a bare 1 ms sleep. Prints figures; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/loop.h"
#include "kavro/hexline.h"
#include "plc/net.h"

namespace {

using namespace rk;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

Bytes frameBytes(uint32_t id, uint8_t cmd, Bytes payload) {
    return Frame{2, kFlagSet, id, cmd, std::move(payload), 0}.Encode();
}

struct Figures {
    double median = 0, p90 = 0, p99 = 0, mean = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.median = v[v.size() / 2];
    f.p90 = v[v.size() * 9 / 10];
    f.p99 = v[v.size() * 99 / 100];
    for (double x : v) f.mean += x;
    f.mean /= v.size();
    return f;
}

// A controller on loopback that answers each request at once and notes when each answer left and
// when the next request came in.
std::vector<double> serveAndMeasure(TcpListener& l, int commands, size_t reqLen) {
    std::vector<double> gaps;
    auto c = l.Accept(Clock::now() + 10s);
    if (!c) return gaps;
    Bytes buf(reqLen);
    Clock::time_point answered{};
    for (int i = 0; i < commands; ++i) {
        size_t got = 0;
        while (got < reqLen) {
            auto r = (*c)->Read(std::span<uint8_t>(buf.data() + got, reqLen - got), Clock::now() + 10s);
            if (!r) return gaps;
            got += *r;
        }
        const auto in = Clock::now();
        if (i > 0) gaps.push_back(Ms(in - answered).count());
        auto f = ParseFrame(buf);
        if (!f) return gaps;
        if (!(*c)->WriteAll(frameBytes(f->ID, f->Cmd, {0xFF}), Clock::now() + 10s)) return gaps;
        answered = Clock::now();
    }
    return gaps;
}

std::vector<double> bareSleeps(int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        std::this_thread::sleep_for(1ms);
        v.push_back(Ms(Clock::now() - t0).count());
    }
    return v;
}

void print(const char* what, const Figures& f) {
    std::printf("%-44s median %.3f ms, p90 %.3f ms, p99 %.3f ms, mean %.3f ms\n", what, f.median, f.p90, f.p99, f.mean);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const int kCommands = 1000;
    auto l = Listen("127.0.0.1:0");
    if (!l) {
        std::printf("listen: %s\n", l.error().text().c_str());
        return 1;
    }
    const std::string addr = "127.0.0.1:" + std::to_string((*l)->Port());
    Config cfg = DefaultConfig();
    cfg.Options.DelayMs = 1;
    Controller c;
    c.Addr = addr;
    c.Enabled = true;
    c.Voverizu.emplace();
    for (int i = 0; i < kCommands; ++i) c.Voverizu->push_back({FormatHex(frameBytes(1000 + i, 0x35, {0x00, 0x0A})), "", true});
    cfg.Controllers = std::vector<Controller>{c};

    char dirTmpl[] = "/tmp/pause-bench-XXXXXX";
    std::string dir = mkdtemp(dirTmpl);
    auto store = NewStore(dir + "/config.json");
    if (auto s = store->Save(cfg); !s) {
        std::printf("save: %s\n", s.error().text().c_str());
        return 1;
    }
    // Console lines go to /dev/null: one write per entry, as on a real console.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto log = NewLogBuffer([devnull](std::string_view t) { (void)!write(devnull, t.data(), t.size()); });
    EventLoop loop;  // outlives the App
    if (auto s = loop.Start(); !s) {
        std::printf("loop: %s\n", s.error().text().c_str());
        return 1;
    }
    auto app = App::NewApp(store, log, loop);

    std::vector<double> gaps;
    std::thread ctl([&] { gaps = serveAndMeasure(**l, kCommands, frameBytes(1, 0x35, {0x00, 0x0A}).size()); });
    // A run as the service starts it (web button, trigger): handed over, then watched through the status.
    app->StartRun("бенчмарк", "");
    ctl.join();
    for (int i = 0; i < 1000 && app->Status().sending; ++i) std::this_thread::sleep_for(10ms);
    const Result r = app->Status().lastResult;
    app->Close();

    // The panel's poll asks for the status every 1.5 s per open panel: its cost with 1000 commands configured.
    const int kPolls = 200;
    const auto p0 = Clock::now();
    int64_t tasks = 0;
    for (int i = 0; i < kPolls; ++i) tasks += app->Status().taskCount;
    const double statusUs = std::chrono::duration<double, std::micro>(Clock::now() - p0).count() / kPolls;

    const auto bare = figures(bareSleeps(kCommands));
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const auto bareNoSlack = figures(bareSleeps(kCommands));
    std::printf("run: %d commands at a pause of 1 ms: ok %d, failed %d, no answer %d, %lld ms\n", kCommands, r.OK,
                r.Failed, r.NoAnswer, static_cast<long long>(r.TookMs));
    print("gap answer -> next request (controller side):", figures(gaps));
    print("bare sleep_for(1 ms), default timer slack:", bare);
    print("bare sleep_for(1 ms), timer slack 1 ns:", bareNoSlack);
    std::printf("status with %lld tasks configured: %.1f us per call\n", static_cast<long long>(tasks / kPolls), statusUs);
    close(devnull);
    std::remove((dir + "/config.json").c_str());
    rmdir(dir.c_str());
    return 0;
}
