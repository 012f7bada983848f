// The real program in service mode under faults of the disk, the broker, its own death and a crowd of
// clients: the configuration survives whole, the service keeps running, reconnects, and leaks nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "config/config.h"
#include "faults.h"

namespace {

using namespace rkfault;

// True only when RK_SOAK is set to exactly "1"; any other value leaves the short runs (10 kill
// rounds, a 10 s crowd) in place of the long ones (50 rounds, 60 s).
bool soak() { return std::getenv("RK_SOAK") && std::string(std::getenv("RK_SOAK")) == "1"; }

// Lists the names in dir that begin with ".kavrocmd-" (rfind at position 0 is a prefix test); the
// disk test expects none after a failed save, and the kill test only reports how many remain.
std::vector<std::string> tempFiles(const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& n : rktest::listDir(dir))
        if (n.rfind(".kavrocmd-", 0) == 0) v.push_back(n);
    return v;
}

// A configuration body with n controllers of three commands each (about 250 bytes per controller).
std::string bigConfig(int n, const std::string& tag, const std::string& extra = "") {
    // The tag lands in broker.clientId and in every controller name, so a test can tell which
    // record the service holds; extra is pasted inside "options" and must therefore start with a
    // comma.
    std::ostringstream o;
    o << R"({"web": {"listen": ":8932", "password": ""}, "broker": {"url": "", "clientId": ")" << tag
      << R"("}, "options": {"delayMs": 1, "waitMs": 300, "timeoutMs": 500, "sendOnStart": false)" << extra
      << R"(}, "controllers": [)";
    for (int i = 0; i < n; ++i)
        o << (i ? "," : "") << R"({"name": ")" << tag << i << R"(", "addr": "127.0.0.1:9", "enabled": false, "voverizu": [)"
          << R"({"hex": ")" << kSample << R"(", "comment": "один", "enabled": true},)"
          << R"({"hex": ")" << kSample << R"(", "comment": "два", "enabled": true},)"
          << R"({"hex": ")" << kSample << R"(", "comment": "три", "enabled": false}]})";
    o << "]}";
    return o.str();
}

// The file text a save of this body writes.
std::string savedText(const std::string& body) {
    // Decoding, normalizing and re-encoding gives the exact bytes a successful save leaves on
    // disk, so files can be compared whole rather than parsed.
    auto c = rk::DecodeConfigBody(body);
    EXPECT_TRUE(c.has_value());
    rk::Normalize(*c);
    return rk::EncodeConfigFile(*c);
}

// Any transport failure, non-200 status or non-object body collapses to an empty object, so a
// caller's value("ok", false) reads false in all those cases.
nlohmann::json post(const Service& s, const std::string& path, const std::string& body) {
    auto c = s.client();
    auto r = c.Post(path, body, "application/json");
    if (!r || r->status != 200) return nlohmann::json::object();
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

// ---- disk ----

// The directory of the configuration becomes unusable while the service runs: a full file system, a
// read-only one, or (where the test may not mount) a directory that is no longer there.
struct DiskFault {
    // One way of breaking the configuration directory; begin and end are called in pairs around a
    // single failing save, and a later fault starts from the state end left.
    virtual ~DiskFault() = default;
    virtual const char* name() const = 0;
    virtual void begin() = 0;  // make saves fail
    virtual void end() = 0;    // make saves work again
    // DirGone moves the directory aside, so the untouched file must be read from a different path
    // than the service uses.
    virtual std::string liveDir() const = 0;  // where the old file is to be looked for during the fault
};

struct FullDisk : DiskFault {
    std::string dir;
    explicit FullDisk(std::string d) : dir(std::move(d)) {}
    const char* name() const override { return "full tmpfs"; }
    void begin() override {
        // Writes up to 1024 blocks of 4 KiB (4 MiB) and stops at the first failed write; on the 64
        // KiB tmpfs the filler takes every free block, so the service's save cannot allocate any.
        std::ofstream f(dir + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 1024 && f.write(block.data(), block.size()); ++i) f.flush();
    }
    // Removing the filler frees the tmpfs again for the save that follows.
    void end() override { std::remove((dir + "/filler").c_str()); }
    std::string liveDir() const override { return dir; }
};

struct ReadOnly : DiskFault {
    std::string dir;
    explicit ReadOnly(std::string d) : dir(std::move(d)) {}
    const char* name() const override { return "read-only bind mount"; }
    void begin() override {
        // A bind mount of the directory onto itself comes first, because read-only can only be set
        // by remounting an existing bind; the second call then flips that mount to read-only.
        ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
        // An ASSERT failure here returns only from begin, which is why the test checks
        // HasFatalFailure after calling it.
        ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }
    // A lazy unmount drops the read-only layer and uncovers the writable tmpfs underneath with its
    // files as they were.
    void end() override { ::umount2(dir.c_str(), MNT_DETACH); }
    std::string liveDir() const override { return dir; }
};

struct DirGone : DiskFault {
    std::string dir;
    explicit DirGone(std::string d) : dir(std::move(d)) {}
    const char* name() const override { return "directory replaced by a file"; }
    void begin() override {
        // With a regular file at the old path, any path under it (the configuration and its
        // temporary files) fails to open, while the old configuration survives under ".away".
        ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
        rktest::writeFile(dir, "not a directory");
    }
    void end() override {
        // The placeholder file has to go before the rename back, since rename cannot put a
        // directory over a regular file.
        std::remove(dir.c_str());
        ::rename((dir + ".away").c_str(), dir.c_str());
    }
    std::string liveDir() const override { return dir + ".away"; }
};

TEST(ServiceFaults, UnwritableConfigurationDirectoryKeepsTheOldFile) {
    rktest::TempDir top;
    const std::string dir = top.file("etc");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // A tmpfs of 64 KiB where this test may mount (root in a container usually may; RK_FAULTS_NO_MOUNT=1
    // pretends it may not); otherwise the directory is swapped for a file.
    const bool mounted = !std::getenv("RK_FAULTS_NO_MOUNT") && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    // With a mount, both faults run in turn on the same tmpfs: first full, then read-only.
    std::vector<std::unique_ptr<DiskFault>> faults;
    if (mounted) {
        faults.push_back(std::make_unique<FullDisk>(dir));
        faults.push_back(std::make_unique<ReadOnly>(dir));
    } else {
        faults.push_back(std::make_unique<DirGone>(dir));
    }
    // The file starts as the saved form of first, so re-saving first after each fault must
    // reproduce it byte for byte.
    const std::string path = dir + "/kavro.json";
    const std::string first = bigConfig(2, "old");
    rktest::writeFile(path, savedText(first));
    {
        Service svc(top.path(), path);
        ASSERT_TRUE(svc.up()) << svc.out();
        for (auto& f : faults) {
            SCOPED_TRACE(f->name());
            // Taken fresh before each fault, since the re-save at the end of the previous one
            // rewrote the file.
            const std::string before = rktest::readFile(path);
            f->begin();
            // Stops the loop if begin hit a fatal assertion, instead of posting against a fault
            // that never took effect.
            if (::testing::Test::HasFatalFailure()) break;
            // 150 controllers at about 250 bytes each is roughly 37 KiB, enough to need blocks the
            // filled tmpfs no longer has.
            auto j = post(svc, "/api/config", bigConfig(150, "new"));  // about 40 KiB: more than the full disk holds
            ASSERT_TRUE(j.is_object());
            // The default true makes an empty object (no answer at all) fail too: the service must
            // answer 200 with ok false.
            EXPECT_EQ(j.value("ok", true), false);
            const std::string err = j.value("error", std::string());
            EXPECT_EQ(err.rfind("не сохранилось: ", 0), 0u) << err;
            // The file the service knew must be unchanged, and no temporary file of the failed
            // attempt may stay behind.
            EXPECT_EQ(rktest::readFile(f->liveDir() + "/kavro.json"), before);
            EXPECT_EQ(tempFiles(f->liveDir()), std::vector<std::string>{});
            auto c = svc.client();
            auto st = c.Get("/api/state");
            ASSERT_TRUE(st);
            auto state = nlohmann::json::parse(st->body, nullptr, false);
            // The state the service serves must still carry the "old" clientId, i.e. the refused
            // record never replaced the one in memory.
            EXPECT_EQ(state["config"]["broker"]["clientId"], "old") << "the failed record was published";
            std::printf("[ figure ] %s: save answered «%s»\n", f->name(), err.c_str());
            f->end();
            // Once the disk is back, saving works again.
            auto again = post(svc, "/api/config", first);
            EXPECT_EQ(again.value("ok", false), true) << again.dump();
            EXPECT_EQ(rktest::readFile(path), savedText(first));
        }
        EXPECT_TRUE(svc.proc().running()) << svc.out();
    }
    // The tmpfs is detached only after the Service is destroyed, once nothing in it is still in
    // use.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
}

// ---- kill -9 ----

TEST(ServiceFaults, KillDuringSavesLeavesACompleteRecord) {
    rktest::TempDir dir;
    const std::string path = dir.file("kavro.json");
    // Records of 300 and 250 controllers give texts of clearly different sizes, so a cut-off or
    // mixed write cannot equal either one.
    const std::string a = bigConfig(300, "a"), b = bigConfig(250, "b");
    const std::string textA = savedText(a), textB = savedText(b);
    rktest::writeFile(path, textA);
    // Each round kills the service mid-save and starts a new one over whatever file the previous
    // kill left.
    const int rounds = soak() ? 50 : 10;
    // A fixed seed makes the kill delays (50 to 449 ms) repeat from run to run.
    std::mt19937 rng(3);
    int saves = 0, old = 0, fresh = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Service svc(dir.path(), path);
        ASSERT_TRUE(svc.up()) << svc.out();
        std::atomic<bool> stop{false};
        std::atomic<int> done{0};
        // The saver alternates b (even i) and a (odd i); after the kill its posts fail, so it ends
        // soon once stop is set.
        std::thread saver([&] {
            for (int i = 0; i < 1000 && !stop; ++i)
                if (post(svc, "/api/config", i % 2 ? a : b).value("ok", false)) ++done;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
        // SIGKILL allows no cleanup, so whatever is on disk at that instant is what the next round
        // reads.
        svc.proc().signal(SIGKILL);
        svc.proc().wait(10s);
        stop = true;
        saver.join();
        saves += done;
        const std::string text = rktest::readFile(path);
        // The file must equal one of the two complete records; anything else means a save was
        // visible half written.
        ASSERT_TRUE(text == textA || text == textB) << "a torn file of " << text.size() << " bytes";
        (text == textA ? old : fresh)++;
        ASSERT_TRUE(rk::DecodeConfig(text, rk::DefaultConfig()).has_value());
    }
    std::printf("[ figure ] kill -9 during saves: %d rounds, %d saves answered, file held record a %d times, b %d "
                "times, %zu temporary files left by killed saves\n",
                rounds, saves, old, fresh, tempFiles(dir.path()).size());
}

// ---- broker ----

// The full path of a program on PATH (the test support starts children without a search).
std::string tool(const std::string& name) {
    // Checks a fixed list of directories and falls back to the bare name when none holds an
    // executable.
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/", "/sbin/", "/bin/"})
        if (::access((std::string(d) + name).c_str(), X_OK) == 0) return d + name;
    return name;
}

class Mosquitto {
public:
    // Loopback-only listener, anonymous clients and no persistence, so every restart comes up with
    // no stored sessions or subscriptions.
    explicit Mosquitto(int port) : port_(port) {
        rktest::writeFile(conf_.file("m.conf"), "listener " + std::to_string(port) +
                                                     " 127.0.0.1\nallow_anonymous true\npersistence false\n");
        start();
    }
    void start() {
        // The old process object is dropped before a new one is started on the same port.
        proc_.reset();
        proc_ = std::make_unique<rktest::Process>(std::vector<std::string>{tool("mosquitto"), "-c", conf_.file("m.conf")});
        // The broker counts as up once a plain TCP connect to its port succeeds within 10 s.
        up_ = rktest::waitUntil(
            [&] {
                int fd = rawConnect(port_);
                if (fd >= 0) ::close(fd);
                return fd >= 0;
            },
            10s);
    }
    void kill(int sig) {
        proc_->signal(sig);
        proc_->wait(5s);
    }
    bool up() const { return up_; }

private:
    int port_;
    bool up_ = false;
    rktest::TempDir conf_;
    std::unique_ptr<rktest::Process> proc_;
};

TEST(ServiceFaults, BrokerRestartsTenTimesWhileTriggersArePublished) {
    const int port = rktest::freePort();
    Mosquitto broker(port);
    ASSERT_TRUE(broker.up());
    RawController plc(answerAll);
    rktest::TempDir dir;
    const std::string path = dir.file("kavro.json");
    rktest::writeFile(path, R"({"web": {"listen": "off"}, "broker": {"url": "tcp://127.0.0.1:)" + std::to_string(port) +
                                R"(", "topics": ["rk/trigger", "rk/other/#"]}, "options": {"triggerDelaySec": 0,
        "delayMs": 1, "waitMs": 300, "sendOnStart": false}, "controllers": [{"addr": ")" + plc.addr() +
                                R"(", "enabled": true, "voverizu": [{"hex": ")" + kSample + R"(", "enabled": true}]}]})");
    Service svc(dir.path(), path);
    ASSERT_TRUE(svc.up()) << svc.out();
    const std::string subscribed = "подписка оформлена";
    // Two "subscribed" lines are expected at startup, one for each of the two topics.
    ASSERT_TRUE(rktest::waitUntil([&] { return countOf(svc.out(), subscribed) == 2; }, 15s)) << svc.out();

    auto publish = [&] {
        rktest::runCommand({tool("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "rk/trigger", "-m",
                            "x"},
                           {}, 5s);
    };
    publish();
    // One trigger must yield a complete run before the baselines are taken, so threads and
    // descriptors started on first use are already counted.
    ASSERT_TRUE(rktest::waitUntil([&] { return countOf(svc.out(), "готово: успешно 1") >= 1; }, 10s)) << svc.out();
    // Gives that first run time to let go of its resources before the figures are read.
    std::this_thread::sleep_for(500ms);
    const int fds0 = openFds(svc.pid()), threads0 = threadCount(svc.pid());

    std::atomic<bool> stop{false};
    // Publishes every 100 ms throughout, including while the broker is down; those publishes
    // simply fail.
    std::thread publisher([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            publish();
            std::this_thread::sleep_for(100ms);
        }
    });
    // The client retries every 5 s, so each restart costs about that; under the sanitizers, which look for
    // races and leaks rather than counts, three restarts do.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRestarts = 3;
#else
    constexpr int kRestarts = 10;
#endif
    int resubscribed = 0;
    long long worstMs = 0;  // from the kill to the first trigger through the new connection
    for (int i = 1; i <= kRestarts; ++i) {
        SCOPED_TRACE(i);
        // The count from before the kill lets the wait below detect the new "connection lost"
        // line.
        const int lost = countOf(svc.out(), "связь с брокером потеряна");
        const auto t0 = std::chrono::steady_clock::now();
        // Odd restarts use SIGKILL and even ones SIGTERM, so both an abrupt drop and an orderly
        // shutdown are covered.
        broker.kill(i % 2 ? SIGKILL : SIGTERM);
        ASSERT_TRUE(rktest::waitUntil([&] { return countOf(svc.out(), "связь с брокером потеряна") > lost; }, 10s));
        std::this_thread::sleep_for(300ms);
        broker.start();
        ASSERT_TRUE(broker.up());
        // Both topics subscribed again, then a published trigger gets through.
        ASSERT_TRUE(rktest::waitUntil([&] { return countOf(svc.out(), subscribed) >= 2 * (i + 1); }, 40s))
            << svc.out().substr(svc.out().size() > 3000 ? svc.out().size() - 3000 : 0);
        const int msgs = countOf(svc.out(), "сообщение: x");
        // With the publisher sending every 100 ms, a new "message: x" within 5 s proves a trigger
        // arrived over the new connection.
        EXPECT_TRUE(rktest::waitUntil([&] { return countOf(svc.out(), "сообщение: x") > msgs; }, 5s));
        ++resubscribed;
        // Measured from before the kill, so it covers detection, the 300 ms gap, the broker start
        // and the reconnect.
        worstMs = std::max<long long>(worstMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    publisher.join();
    // Let the last runs finish.
    int fds1 = 0, threads1 = 0;
    // Waits up to 10 s for the counts to fall back to the baseline; the result is ignored and the
    // checks below allow two extra of each.
    rktest::waitUntil(
        [&] {
            fds1 = openFds(svc.pid());
            threads1 = threadCount(svc.pid());
            return fds1 <= fds0 && threads1 <= threads0;
        },
        10s);
    EXPECT_LE(fds1, fds0 + 2) << "descriptors leak across broker restarts";
    EXPECT_LE(threads1, threads0 + 2) << "threads leak across broker restarts";
    EXPECT_TRUE(svc.proc().running());
    std::printf("[ figure ] broker killed and restarted %d times: resubscribed %d times (worst %lld ms from the kill to "
                "a trigger through the new connection); fds %d -> %d, threads %d -> %d, %d runs done\n",
                kRestarts, resubscribed, worstMs, fds0, fds1, threads0, threads1, countOf(svc.out(), "= готово"));
}

// ---- a crowd ----

// 200 panels polling at the panel's pace, saves and runs at the same time: nobody is refused, nothing
// deadlocks, memory stays bounded. RK_SOAK=1 makes it a minute.
TEST(ServiceFaults, CrowdOfPanelsWithSavesAndRuns) {
    const auto length = soak() ? 60s : 10s;
    constexpr int kPanels = 200;
    RawController plc(answerAll);
    rktest::TempDir dir;
    const std::string path = dir.file("kavro.json");
    // The tag only changes clientId, so alternating saves really rewrite the file while both
    // commands keep going to plc.
    auto cfg = [&](const std::string& tag) {
        return R"({"web": {"listen": ":8932"}, "broker": {"url": "", "clientId": ")" + tag +
               R"("}, "options": {"delayMs": 1, "waitMs": 300, "sendOnStart": false}, "controllers": [{"addr": ")" +
               plc.addr() + R"(", "enabled": true, "voverizu": [{"hex": ")" + kSample + R"(", "enabled": true}, {"hex": ")" +
               kSample + R"(", "enabled": true}]}]})";
    };
    rktest::writeFile(path, cfg("start"));
    Service svc(dir.path(), path);
    ASSERT_TRUE(svc.up()) << svc.out();
    // Memory baseline taken right after startup, before any panel connects.
    const long rss0 = statusKiB(svc.pid(), "VmRSS");
    // The run worker and the web server's save thread start with the first run and the first save, and stay.
    constexpr int kStartedOnFirstUse = 2;
    const int fds0 = openFds(svc.pid()), threads0 = threadCount(svc.pid());

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0}, failures{0}, saves{0}, runs{0};
    std::vector<long> perPanel(kPanels, 0);
    std::atomic<long long> worstMs{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kPanels; ++p) {
        ts.emplace_back([&, p] {
            auto c = svc.client();
            c.set_keep_alive(true);  // as a browser does
            long long since = 0;
            // Staggered by 7 ms each, so the 200 panels open over about 1.4 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(p * 7));  // panels open one after another
            while (!stop) {
                auto t0 = std::chrono::steady_clock::now();
                auto r = c.Get("/api/state?since=" + std::to_string(since));
                long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
                if (ms > worstMs) worstMs = ms;
                if (r && r->status == 200) {
                    auto j = nlohmann::json::parse(r->body, nullptr, false);
                    // since advances only when the answer carries a numeric lastId; otherwise the
                    // next poll repeats the same since.
                    if (j.is_object() && j["lastId"].is_number()) since = j["lastId"];
                    ++answers;
                    // Each slot is written only by its own panel thread, so no atomic is needed.
                    ++perPanel[p];
                } else {
                    ++failures;
                }
                // Sleeping in 100 ms steps lets stop end a panel within 100 ms rather than a full
                // 1.5 s.
                for (int i = 0; i < 15 && !stop; ++i) std::this_thread::sleep_for(100ms);  // the panel's 1500 ms
            }
        });
    }
    ts.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            if (post(svc, "/api/config", cfg(i % 2 ? "odd" : "even")).value("ok", false)) ++saves;
            std::this_thread::sleep_for(200ms);
        }
    });
    ts.emplace_back([&] {
        while (!stop) {
            if (post(svc, "/api/send", "").value("ok", false)) ++runs;
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(length);
    // VmHWM is the resident high-water mark, read while all clients are still busy.
    const long rssPeak = statusKiB(svc.pid(), "VmHWM");
    const int threadsBusy = threadCount(svc.pid());
    stop = true;
    for (auto& t : ts) t.join();
    int fds1 = 0, threads1 = 0;
    // Waits up to 15 s for descriptors and threads to settle within their allowances before the
    // checks below.
    rktest::waitUntil(
        [&] {
            fds1 = openFds(svc.pid());
            threads1 = threadCount(svc.pid());
            return fds1 <= fds0 + 1 && threads1 <= threads0 + kStartedOnFirstUse;
        },
        15s);
    const long rss1 = statusKiB(svc.pid(), "VmRSS");
    // Panels that never got a single 200 answer in the whole period.
    const long starved = std::count(perPanel.begin(), perPanel.end(), 0L);
    EXPECT_TRUE(svc.proc().running()) << svc.out();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(starved, 0) << "panels that never got an answer";
    EXPECT_GT(saves, 0);
    EXPECT_GT(runs, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory grows with threads
    // RSS growth over the run must stay below 64 MiB (64 × 1024 KiB).
    EXPECT_LT(rss1 - rss0, 64 * 1024) << "RSS " << rss0 << " -> " << rss1 << " KiB";
#endif
    EXPECT_LE(fds1, fds0 + 1);
    EXPECT_LE(threads1, threads0 + kStartedOnFirstUse);
    std::printf("[ figure ] %d panels for %lld s: %ld answers (worst %lld ms), %ld failures, %ld panels never answered, "
                "%ld saves, %ld runs; RSS %ld -> %ld KiB (peak %ld KiB); threads %d -> %d (busy %d) -> %d; fds %d -> %d\n",
                kPanels, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(length).count()),
                answers.load(), worstMs.load(), failures.load(), starved, saves.load(), runs.load(), rss0, rss1, rssPeak,
                threads0, threadsBusy, threadsBusy, threads1, fds0, fds1);
}

}  // namespace
