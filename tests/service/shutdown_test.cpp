// shutdown_test.cpp - the service binary's way out during a run, and its messages to the service manager.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "kavro/hexline.h"
#include "plc/sim.h"

namespace rk {
namespace {

using namespace rktest;

const std::string kRunning = "Работаем. Выход — Ctrl+C.\n";
const std::string kBye = "\nЗавершение работы.\n";

Config withController(const std::string& addr) {
    Config c = DefaultConfig();
    c.Broker.URL.clear();
    c.Options.SendOnStart = true;
    c.Options.TimeoutMs = 30000;
    c.Options.WaitMs = 30000;
    Controller ctl;
    ctl.Addr = addr;
    ctl.Enabled = true;
    Frame f;
    f.Flag = kFlagSet;
    f.ID = 7;
    f.Cmd = 0x35;
    f.Payload = {0x00, 0x0A};
    ctl.Voverizu = std::vector<CmdItem>{CmdItem{FormatHex(f.Encode()), "", true}};
    c.Controllers = std::vector<Controller>{ctl};
    return c;
}

std::unique_ptr<ServiceProcess> startRunning(const TempDir& dir, const Config& c) {
    auto p = startService(dir, EncodeConfigFile(c), {"-web", "off"});
    EXPECT_TRUE(p->waitRunning()) << p->out() << p->err();
    return p;
}

// SIGTERM while the start-up run connects to a controller that never accepts, or waits for one that never
// answers: the run is woken, not waited out, the process ends with 0 within a second, and the command
// was sent once at most (no retry on a fresh connection while the process ends).
TEST(ServiceShutdown, SigtermDuringARunEndsAtOnceAndSendsOnce) {
    for (bool connecting : {true, false}) {
        SCOPED_TRACE(connecting ? "connecting" : "waiting for the answer");
        TempDir dir;
        DeafListener deaf;
        Sim sim({"-silent"});
        auto p = startRunning(dir, withController(connecting ? deaf.addr() : sim.addr()));
        if (connecting) {
            ASSERT_TRUE(p->waitForOutput("рассылка: запуск программы", 5s)) << p->out();
            std::this_thread::sleep_for(200ms);
        } else {
            ASSERT_TRUE(waitUntil([&] { return sim.count("запрос #1.1") == 1; }, 5s)) << p->out();
        }
        ASSERT_TRUE(p->running());
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait(1s), std::optional<int>(0)) << p->out() << p->err();
        EXPECT_NE(p->out().find(kBye), std::string::npos) << p->out();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(sim.count("соединение #1\n"), connecting ? 0 : 1) << sim.out();
        EXPECT_EQ(sim.count("соединение #2"), 0) << sim.out();
        EXPECT_EQ(sim.count("запрос #"), connecting ? 0 : 1) << sim.out();
    }
}

// Ready once the running line is out, watchdog pings from then on (every half WATCHDOG_USEC), and a
// stopping note on SIGTERM; the process ends with 0.
TEST(ServiceShutdown, TellsTheServiceManagerReadyWatchdogAndStopping) {
    TempDir dir;
    Process::Options opt;
    opt.env["WATCHDOG_USEC"] = "200000";
    Config c = withController("127.0.0.1:1");
    c.Options.SendOnStart = false;
    auto p = startService(dir, EncodeConfigFile(c), {"-web", "off"}, opt);
    NotifySocket& sock = p->notify();

    ASSERT_TRUE(p->waitForOutput(kRunning, 20s)) << p->out() << p->err();
    EXPECT_EQ(sock.Next(5s), "READY=1");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.Next(2s), "WATCHDOG=1") << i;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);  // paced, not a burst

    p->signal(SIGTERM);
    std::string m;
    for (int i = 0; i < 50 && (m = sock.Next(2s)) == "WATCHDOG=1"; ++i) {
    }
    EXPECT_EQ(m, "STOPPING=1");
    EXPECT_EQ(p->wait(2s), std::optional<int>(0)) << p->out() << p->err();
}

}  // namespace
}  // namespace rk
