// service_bench.cpp - figures of the running service: MQTT publish to first frame at kavro-sim, "/api/state"
// under 32 concurrent connections during a broadcast run (wrk), and resident memory idle and under load.
// Prints figures only; it asserts nothing. Needs mosquitto and wrk (scripts/deps.sh test bench).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "config/config.h"
#include "kavro/hexline.h"

#include "support/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child whose standard output comes through a pipe (or goes to /dev/null).
struct Child {
    pid_t pid = -1;
    int out = -1;
    // Forks. The child points stdout at the pipe or /dev/null and stdin and stderr at /dev/null,
    // then execs argv[0] as a path, with no PATH search; a failed exec exits with 127. A failed
    // pipe or fork ends the whole benchmark.
    Child(std::vector<std::string> argv, bool capture) {
        int p[2] = {-1, -1};
        if (capture && ::pipe(p) != 0) std::exit(1);
        pid = ::fork();
        if (pid < 0) std::exit(1);
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(capture ? p[1] : null, 1);
            ::dup2(null, 2);
            ::dup2(null, 0);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
        // The parent keeps only the read end, so reads see end of file once the child's copies are
        // gone.
        if (capture) {
            ::close(p[1]);
            out = p[0];
        }
    }
    // Sends SIGTERM and waits. Setting pid to -1 beforehand, as measure does for the service,
    // skips this.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // One line of output (without the line feed); empty at the end.
    std::string line() {
        std::string s;
        char c;
        while (::read(out, &c, 1) == 1) {
            if (c == '\n') return s;
            s += c;
        }
        return s;
    }
};

// The directory of this running benchmark, from the /proc/self/exe link; the default service
// binary is looked for there.
std::string exeDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Binds loopback port 0 so the kernel picks a free port, reads that port back and closes the
// socket, leaving the port unbound for the broker or service to take.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Up to 100 attempts with a short connect timeout and a 50 ms sleep between them. Any HTTP
// response counts as up, whatever its status.
bool waitPort(int port) {
    for (int i = 0; i < 100; ++i) {
        rktest::HttpClient c("127.0.0.1", port);
        c.set_connection_timeout(0, 100000);
        if (c.Get("/")) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// One directory entry per thread under /proc/<pid>/task; 0 when the directory cannot be read.
long threadCount(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Kilobytes of VmRSS and RssAnon of a process.
std::pair<long, long> rss(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long vm = 0, anon = 0;
    while (std::getline(f, line)) {
        // The offsets 6 and 8 are the lengths of "VmRSS:" and "RssAnon:". A field that is absent
        // stays 0.
        if (line.rfind("VmRSS:", 0) == 0) vm = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) anon = std::atol(line.c_str() + 8);
    }
    return {vm, anon};
}

std::string frameHex(uint32_t id) {
    rk::Frame f;
    f.Flag = rk::kFlagSet;
    f.ID = id;
    f.Cmd = 0x35;
    f.Payload = {0x00, 0x0A};
    return rk::FormatHex(f.Encode());
}

// A trigger delay of 0 and no send on start mean the service sends only when triggered, and then
// at once. The single unnamed controller gets n enabled commands with IDs 1 to n.
rk::Config config(int webPort, int mqttPort, const std::string& simAddr, int commands) {
    rk::Config c = rk::DefaultConfig();
    c.Web.Listen = "127.0.0.1:" + std::to_string(webPort);
    c.Broker.URL = "tcp://127.0.0.1:" + std::to_string(mqttPort);
    c.Broker.Topics = std::vector<std::string>{"bench/#"};
    c.Options.TriggerDelaySec = 0;
    c.Options.SendOnStart = false;
    std::vector<rk::CmdItem> cmds;
    for (int i = 0; i < commands; ++i) cmds.push_back({frameHex(i + 1), "", true});
    c.Controllers = std::vector<rk::Controller>{{"", simAddr, true, cmds}};
    return c;
}

// Answer times of n kept-alive pollers, each asking for "/api/state" every 1.5 s as the panel does, for
// the given time; returns the worst and the 99th percentile in ms and how many requests failed.
struct PollFigures {
    double worst = 0, p99 = 0;
    int failed = 0;
    size_t answers = 0;
};
// Each poller has its own kept-alive client and starts after i*1500/n ms; with n = 200, poller 100
// waits 750 ms. Failed requests are still timed. Per-thread times are merged under the mutex only
// after each loop ends.
PollFigures pollers(int port, int n, std::chrono::seconds during) {
    std::mutex mu;
    std::vector<double> times;
    std::atomic<int> failed{0};
    const auto until = Clock::now() + during;
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
        ts.emplace_back([&, i] {
            rktest::HttpClient c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_read_timeout(20, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 1500 / n));  // spread like real panels
            std::vector<double> mine;
            while (Clock::now() < until) {
                auto t0 = Clock::now();
                auto r = c.Get("/api/state?since=999999999");
                if (!r || r->status != 200) ++failed;
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_for(1500ms);
            }
            std::lock_guard lk(mu);
            times.insert(times.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : ts) t.join();
    PollFigures f;
    std::sort(times.begin(), times.end());
    f.answers = times.size();
    f.failed = failed;
    if (!times.empty()) {
        f.worst = times.back();
        // The p99 is at index size*99/100; for example, 1400 answers give index 1386.
        f.p99 = times[times.size() * 99 / 100];
    }
    return f;
}

// Has strip write a stripped copy into dir, reads its size and deletes it; returns -1 if strip
// fails or the size cannot be read.
long strippedSize(const std::string& binary, const std::string& dir) {
    std::string out = dir + "/stripped";
    std::string cmd = "strip -o '" + out + "' '" + binary + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return -1;
    std::error_code ec;
    auto size = std::filesystem::file_size(out, ec);
    std::filesystem::remove(out, ec);
    return ec ? -1 : static_cast<long>(size);
}

// Every figure for one build of the service.
int measure(const std::string& label, const std::string& binary) {
    std::printf("== %s: %s\n", label.c_str(), binary.c_str());
    // A per-process temporary directory holds the broker and service configuration; it is removed
    // at the end.
    std::string dir = std::filesystem::temp_directory_path() / ("rk-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("stripped size (this machine's architecture): %ld bytes\n", strippedSize(binary, dir));
    int mqttPort = freePort();
    int webPort = freePort();
    {
        // The broker listens only on loopback at the chosen port, accepts anonymous clients and
        // keeps no persistence.
        std::ofstream(dir + "/mosquitto.conf") << "listener " << mqttPort << " 127.0.0.1\nallow_anonymous true\n"
                                               << "persistence false\n";
    }
    Child broker({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, false);
    // A fixed 300 ms wait stands in for a readiness check on the broker.
    std::this_thread::sleep_for(300ms);

    // A fast controller for the latency figure, a slow one (100 ms per answer) to keep a run going under load.
    Child fast({RK_SIM_BINARY, "-listen", "127.0.0.1:0"}, true);
    // The slow simulator is quiet. The fast one is not, because its request lines are read to time
    // the MQTT path.
    Child slow({RK_SIM_BINARY, "-listen", "127.0.0.1:0", "-delay-ms", "100", "-quiet"}, true);
    // Each simulator's first line is a fixed prefix followed by its address. The prefix length is
    // taken in bytes of the UTF-8 string, which is what substr needs.
    std::string fastAddr = fast.line().substr(std::string("слушаю ").size());
    std::string slowAddr = slow.line().substr(std::string("слушаю ").size());

    std::string cfgPath = dir + "/config.json";
    {
        // The first configuration is written as a file before the service starts: one command
        // against the fast simulator.
        std::ofstream(cfgPath) << rk::EncodeConfigFile(config(webPort, mqttPort, fastAddr, 1));
    }
    Child service({binary, cfgPath}, false);
    if (!waitPort(webPort)) {
        std::fprintf(stderr, "service did not start\n");
        return 1;
    }
    // A further 1 s of settling before measuring, on top of waitPort's HTTP check.
    std::this_thread::sleep_for(1s);
    // 1. MQTT publish → first frame at kavro-sim, trigger delay 0.
    mqtt::async_client pub("tcp://127.0.0.1:" + std::to_string(mqttPort), "rk-bench-pub");
    // Connects with MQTT 3.1.1 and blocks until the connection completes.
    pub.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_3_1_1).finalize())->wait();
    std::vector<double> lat;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        // Publishes with QoS 1, not retained, then reads the fast simulator's lines until one
        // contains the request marker. The time therefore includes reading that line through the
        // pipe, and an empty line (end of output) also ends the wait.
        pub.publish("bench/go", "x", 1, 0, false);
        std::string l;
        while (!(l = fast.line()).empty() && l.find("запрос #") == std::string::npos) {
        }
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(300ms);
    }
    pub.disconnect()->wait();
    std::sort(lat.begin(), lat.end());
    // With 20 sorted samples, the median is the mean of indices 9 and 10.
    std::printf("MQTT publish → first frame at kavro-sim (20 runs, trigger delay 0): median %.2f ms, max %.2f ms\n",
                (lat[9] + lat[10]) / 2, lat.back());

    // 2. Memory idle.
    std::this_thread::sleep_for(2s);
    auto [vmIdle, anonIdle] = rss(service.pid);
    std::printf("idle: VmRSS %ld KiB, RssAnon %ld KiB\n", vmIdle, anonIdle);

    // 3. "/api/state" under load while a broadcast run is in progress.
    rktest::HttpClient api("127.0.0.1", webPort);
    // The posted configuration switches to the slow simulator with 40 commands, so a run takes at
    // least 40 × 100 ms = 4 s. The sender posts /api/send every 500 ms, which keeps runs going
    // throughout the load.
    auto saved = api.Post("/api/config", rk::EncodeConfigCompact(config(webPort, mqttPort, slowAddr, 40)),
                          "application/json");
    if (!saved || saved->status != 200) {
        std::fprintf(stderr, "config save failed\n");
        return 1;
    }
    std::atomic<bool> loading{true};
    std::thread sender([&] {
        rktest::HttpClient c("127.0.0.1", webPort);
        while (loading) {
            c.Post("/api/send", "", "text/plain");
            std::this_thread::sleep_for(500ms);
        }
    });
    // Keeps reading the slow simulator's output so a full pipe cannot block it. The thread ends
    // only when that output ends, after the simulator is killed near the end.
    std::thread drain([&] {
        while (!slow.line().empty()) {
        }
    });
    std::this_thread::sleep_for(500ms);
    long vmPeak = 0, anonPeak = 0;
    // The peaks are written only by this thread and read only after the join.
    std::thread sampler([&] {
        while (loading) {
            auto [vm, anon] = rss(service.pid);
            vmPeak = std::max(vmPeak, vm);
            anonPeak = std::max(anonPeak, anon);
            std::this_thread::sleep_for(100ms);
        }
    });
    // wrk with 2 threads, 32 connections and 10 s, printing latency percentiles. Its whole output
    // is gathered through popen, and parsing happens after the load stops.
    std::string cmd = "wrk -t2 -c32 -d10s --latency http://127.0.0.1:" + std::to_string(webPort) + "/api/state";
    std::string wrk;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) wrk += buf;
        ::pclose(p);
    }
    loading = false;
    sender.join();
    sampler.join();
    auto status = api.Get("/api/state");
    // After the load stops, the state body is searched for "sending":true, to report whether a run
    // was still in progress.
    bool running = status && status->body.find("\"sending\":true") != std::string::npos;

    std::string rps = "?", p99 = "?";
    std::istringstream in(wrk);
    for (std::string l; std::getline(in, l);) {
        // Takes the text after "Requests/sec:" and after "99%" in wrk's output. Both stay "?" when
        // wrk printed nothing matching, for example when it is not installed.
        if (l.find("Requests/sec:") != std::string::npos) rps = l.substr(l.find(':') + 1);
        if (l.find(" 99%") != std::string::npos) p99 = l.substr(l.find("99%") + 3);
    }
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t\n") + 1);
        return s;
    };
    std::printf("/api/state, 32 connections, 10 s, broadcast run in progress (%s at the end): %s req/s, p99 %s\n",
                running ? "still sending" : "idle", trim(rps).c_str(), trim(p99).c_str());
    std::printf("under load (peak of 100 ms samples): VmRSS %ld KiB, RssAnon %ld KiB\n", vmPeak, anonPeak);

    // 4. 200 kept-alive pollers at the panel's pace, no run going.
    std::this_thread::sleep_for(1s);
    // The thread count before polling is compared with the peak from 100 ms samples, to show
    // whether kept-alive connections add threads in the service.
    long threadsBefore = threadCount(service.pid);
    std::atomic<bool> polling{true};
    long threadsPeak = 0;
    std::thread counter([&] {
        while (polling) {
            threadsPeak = std::max(threadsPeak, threadCount(service.pid));
            std::this_thread::sleep_for(100ms);
        }
    });
    auto pf = pollers(webPort, 200, 10s);
    polling = false;
    counter.join();
    std::printf("200 kept-alive pollers, every 1.5 s for 10 s: %zu answers, %d failed, p99 %.1f ms, worst %.1f ms; "
                "service threads %ld before, %ld at most meanwhile\n",
                pf.answers, pf.failed, pf.p99, pf.worst, threadsBefore, threadsPeak);

    ::kill(service.pid, SIGTERM);
    ::waitpid(service.pid, nullptr, 0);
    // The service is already reaped, so its destructor must not kill or wait again.
    service.pid = -1;
    ::kill(slow.pid, SIGTERM);
    drain.join();
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

// Arguments: label=path pairs of service binaries measured one after another in this run (for a before and
// after comparison); without any, the service built beside this benchmark.
int main(int argc, char** argv) {
    // Each argument is label=path; an argument without '=' is used as both label and path.
    std::vector<std::pair<std::string, std::string>> builds;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq == std::string::npos) {
            builds.emplace_back(a, a);
        } else {
            builds.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    }
    if (builds.empty()) builds.emplace_back("this build", exeDir() + "/ruvo-kavrocommands");
    int rc = 0;
    // Results are OR-ed, so any failing build makes the exit status nonzero while later builds are
    // still measured.
    for (const auto& [label, binary] : builds) rc |= measure(label, binary);
    return rc;
}
