// A stranger's requests against the real program's HTTP API: slow headers, huge bodies, broken JSON and
// credentials, absurd query values. Nothing crashes, nothing is saved by mistake, memory stays flat, nobody
// gets in without the password, and other clients are still served.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "faults/faults.h"

namespace {

using namespace rkfault;
using namespace std::chrono_literals;

const char* kPassword = "s3cret";

const std::string kAuth = "Basic " + rktest::base64(std::string("panel:") + kPassword);

// The status code of a raw HTTP answer, or 0 when none came.
int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

struct WebFaults : ::testing::Test {
    rktest::TempDir dir;
    std::string path = dir.file("kavro.json");
    std::unique_ptr<Service> svc;

    void SetUp() override {
        rktest::writeFile(path, R"({"web": {"password": "s3cret"}, "broker": {"url": ""}, "options": {"sendOnStart": false},
            "controllers": [{"name": "Щит", "addr": "127.0.0.1:9", "enabled": false, "voverizu": []}]})");
        svc = std::make_unique<Service>(dir.path(), path);
        ASSERT_TRUE(svc->up()) << svc->out();
    }
    void TearDown() override {
        if (svc) {
            EXPECT_TRUE(svc->proc().running()) << "the service died:\n" << svc->out();
        }
    }
    long rssKiB() const { return statusKiB(svc->pid(), "VmRSS"); }
    // One raw request; the answer as received until the server closes or 10 s pass.
    std::string raw(const std::string& request, std::chrono::milliseconds wait = 10s) {
        int fd = rawConnect(svc->port());
        if (fd < 0) {
            ADD_FAILURE() << "cannot connect";
            return {};
        }
        for (size_t off = 0; off < request.size();) {
            ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        std::string got = readAll(fd, wait);
        ::close(fd);
        return got;
    }
    // n clients trickle a header byte every 500 ms while a panel client polls every 250 ms; until every
    // trickler is cut (30 s at most), then the panel polls once more.
    struct Trickle {
        int open = 0;
        int served = 0, failed = 0;
        long long worstMs = 0;  // the panel's slowest answer meanwhile
    };
    Trickle trickle(int n) {
        std::vector<int> slow;
        for (int i = 0; i < n; ++i) {
            int fd = rawConnect(svc->port());
            if (fd < 0) continue;
            std::string start = "GET /api/state HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            slow.push_back(fd);
        }
        std::atomic<bool> done{false};
        std::atomic<int> served{0}, failed{0};
        std::atomic<long long> worstMs{0};
        std::thread panel([&] {
            auto c = svc->client();
            while (!done) {
                auto t0 = std::chrono::steady_clock::now();
                auto r = c.Get("/api/state", auth());
                long long ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
                if (ms > worstMs) worstMs = ms;
                (r && r->status == 200 ? served : failed)++;
                std::this_thread::sleep_for(250ms);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<long long> cutMs(slow.size(), -1);
        int open = static_cast<int>(slow.size());
        for (int round = 0; round < 60 && open > 0; ++round) {
            std::this_thread::sleep_for(500ms);
            for (size_t i = 0; i < slow.size(); ++i) {
                if (cutMs[i] >= 0) continue;
                pollfd p{slow[i], POLLIN, 0};
                bool closed = ::poll(&p, 1, 0) > 0 && readAll(slow[i], 10ms).empty();
                if (closed || ::send(slow[i], "a", 1, MSG_NOSIGNAL) < 0) {
                    cutMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                                   .count();
                    --open;
                }
            }
        }
        std::this_thread::sleep_for(300ms);  // the panel's poll after the cut
        done = true;
        panel.join();
        for (int fd : slow) ::close(fd);
        auto [lo, hi] = std::minmax_element(cutMs.begin(), cutMs.end());
        std::printf("[ figure ] %d trickling clients cut after %lld..%lld ms; panel meanwhile: %d answers, worst %lld ms\n",
                    n, *lo, *hi, served.load(), worstMs.load());
        return {open, served.load(), failed.load(), worstMs.load()};
    }
    rktest::Headers auth() const { return {{"Authorization", kAuth}}; }
    nlohmann::json postConfig(const std::string& body) {
        auto c = svc->client();
        auto r = c.Post("/api/config", auth(), body, "application/json");
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        return nlohmann::json::parse(r->body, nullptr, false);
    }
};

// Clients trickling their headers are cut off after the header time limit, while a panel client polling
// meanwhile is answered every time. With 20 of them the server has threads to spare.
TEST_F(WebFaults, TricklingHeadersAreCutWhileThePanelIsServed) {
    auto t = trickle(20);
    EXPECT_EQ(t.open, 0) << "trickling clients still connected after 30 s";
    EXPECT_GT(t.served, 0);
    EXPECT_EQ(t.failed, 0);
}

// 200 clients trickling their heads at once: every one is cut at the head limit, and the panel polling
// meanwhile is answered every time without waiting for them (its answer times are the figure; the bound
// asserted here only shows that nobody starves it).
TEST_F(WebFaults, TwoHundredTricklersDoNotHoldUpThePanel) {
    auto t = trickle(200);
    EXPECT_EQ(t.open, 0) << "trickling clients still connected after 30 s";
    EXPECT_GT(t.served, 0);
    EXPECT_EQ(t.failed, 0);
    EXPECT_LT(t.worstMs, 2000);
}

// Open connections cost no threads: 200 of them, idle or halfway through a head, leave the count as it was.
TEST_F(WebFaults, ThreadCountConstantWithOpenConnections) {
    auto c = svc->client();
    ASSERT_TRUE(c.Get("/api/state", auth()));
    const long before = statusKiB(svc->pid(), "Threads");
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        int fd = rawConnect(svc->port());
        ASSERT_GE(fd, 0);
        if (i % 2) ::send(fd, "GET /api/state HTTP/1.1\r\nHost: x\r\n", 35, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    ASSERT_TRUE(c.Get("/api/state", auth()));  // all 200 accepted by now
    std::this_thread::sleep_for(300ms);
    const long during = statusKiB(svc->pid(), "Threads");
    for (int fd : fds) ::close(fd);
    std::printf("[ figure ] service threads: %ld before, %ld with 200 open connections\n", before, during);
    EXPECT_EQ(during, before);
}

// A connection to the service from a given loopback source address, so that tests can be several clients.
int connectFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 50 wrong passwords from one address, all sent at once: their answers come later and later (doubling
// from 250 ms up to 8 s), while the panel with the right password, a browser asking for the first time and
// a client at another address that got its own password wrong are all answered without that wait.
TEST_F(WebFaults, WrongPasswordsAreSlowedPerAddress) {
    const std::string wrong = "GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic " +
                              rktest::base64("panel:guess") + "\r\n\r\n";
    constexpr int kGuesses = 50;
    std::vector<int> fds;
    for (int i = 0; i < kGuesses; ++i) {
        int fd = connectFrom("127.0.0.3", svc->port());
        ASSERT_GE(fd, 0);
        ::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The guesses' answer times, taken as they come (40 s at most).
    std::vector<long long> at;
    int unanswered = 0;
    std::thread guesses([&] {
        std::vector<bool> done(fds.size(), false);
        for (int round = 0; round < 400 && at.size() < fds.size(); ++round) {
            std::vector<pollfd> ps;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!done[i]) ps.push_back({fds[i], POLLIN, 0});
            if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
            for (auto& p : ps) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
                done[i] = true;
                at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                                 .count());
                if (statusOf(readAll(p.fd, 1s)) != 401) ++unanswered;
            }
        }
    });
    // Meanwhile: the panel, a first request without credentials, and another address's wrong password.
    long long panelWorst = 0;
    int panelOk = 0;
    auto c = svc->client();
    for (int i = 0; i < 20; ++i) {
        auto t = std::chrono::steady_clock::now();
        auto r = c.Get("/api/state", auth());
        panelWorst = std::max<long long>(panelWorst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - t).count());
        if (r && r->status == 200) ++panelOk;
        std::this_thread::sleep_for(100ms);
    }
    auto timed = [&](const char* source, const std::string& request) {
        int fd = connectFrom(source, svc->port());
        EXPECT_GE(fd, 0);
        auto t = std::chrono::steady_clock::now();
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got = readAll(fd, 10s);
        ::close(fd);
        EXPECT_EQ(statusOf(got), 401) << got.substr(0, 200);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    long long askMs = timed("127.0.0.3", "GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    long long otherMs = timed("127.0.0.2", wrong);
    guesses.join();
    for (int fd : fds) ::close(fd);

    ASSERT_EQ(at.size(), static_cast<size_t>(kGuesses));
    EXPECT_EQ(unanswered, 0);
    std::sort(at.begin(), at.end());
    const long long expect[] = {250, 500, 1000, 2000, 4000, 8000};
    for (size_t k = 0; k < std::size(expect); ++k) EXPECT_GE(at[k], expect[k] * 9 / 10) << "answer " << k + 1;
    EXPECT_LT(at.back(), 20000);
    EXPECT_EQ(panelOk, 20);
    EXPECT_LT(panelWorst, 1000);
    EXPECT_LT(askMs, 1000);
    EXPECT_GE(otherMs, 200);
    EXPECT_LT(otherMs, 1000);
    std::printf("[ figure ] 50 wrong passwords at once from one address: answers after %lld, %lld, %lld, %lld, %lld, "
                "%lld ... %lld ms; meanwhile the panel's worst answer %lld ms, a request without credentials from "
                "that address %lld ms, a wrong password from another address %lld ms\n",
                at[0], at[1], at[2], at[3], at[4], at[5], at.back(), panelWorst, askMs, otherMs);
}

// A POST without a body and without a length (curl -X POST sends that): the body is empty, answered at once.
TEST_F(WebFaults, BodylessPostAnsweredAtOnce) {
    const std::string before = rktest::readFile(path);
    for (const char* target : {"/api/send", "/api/config"}) {
        SCOPED_TRACE(target);
        int fd = rawConnect(svc->port());
        ASSERT_GE(fd, 0);
        std::string req = std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kAuth + "\r\n\r\n";
        auto t = std::chrono::steady_clock::now();
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        for (int i = 0; i < 100 && got.find("}\n") == std::string::npos; ++i) got += readAll(fd, 50ms);
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
        ::close(fd);
        EXPECT_EQ(statusOf(got), 200) << got;
        if (std::string(target) == "/api/send") {
            EXPECT_NE(got.find("{\"ok\":true}"), std::string::npos) << got;
        } else {
            EXPECT_NE(got.find("не разбирается JSON: "), std::string::npos) << got;
        }
        EXPECT_LT(ms, 2000);
        std::printf("[ figure ] bodyless POST %s answered after %lld ms\n", target, ms);
    }
    EXPECT_EQ(rktest::readFile(path), before);
}

// A 100 MiB body with its length announced: refused with 413 as soon as the head is read (the figure shows
// how much the client got to send meanwhile), and the service's memory stays flat.
TEST_F(WebFaults, HundredMebibyteBodyRefusedMemoryFlat) {
    const std::string before = rktest::readFile(path);
    constexpr size_t kTotal = 100u << 20;
    long rss0 = rssKiB();
    int fd = rawConnect(svc->port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: " + kAuth +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string block(64 << 10, ' ');
    block[0] = '[';
    size_t sent = 0;
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < kTotal ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            answer = readAll(fd, 1s);
            break;
        }
        ssize_t n = ::send(fd, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    ::close(fd);
    long rss1 = rssKiB();
    EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 200);
    EXPECT_LT(rss1 - rss0, 16 * 1024) << "RSS grew from " << rss0 << " to " << rss1 << " KiB";
    EXPECT_EQ(rktest::readFile(path), before);
    std::printf("[ figure ] 100 MiB body: answered %d after %zu KiB were sent; service RSS %ld -> %ld KiB\n",
                statusOf(answer), sent >> 10, rss0, rss1);
}

// Sends the head, then up to 300 MiB of filler as fast as the server takes it, for at most 9 s (within the
// header limit), until the server closes; returns how far the service's RSS rose above its start meanwhile, in KiB.
long floodGrowth(WebFaults& t, const std::string& head, const std::string& filler) {
    const long rss0 = statusKiB(t.svc->pid(), "VmRSS");
    long peak = rss0;
    int fd = rawConnect(t.svc->port());
    if (fd < 0) return -1;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 9s;
    while (sent < (300u << 20) && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;  // a server that stops reading must not hang the test
        if (p.revents & (POLLERR | POLLHUP)) break;
        ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<size_t>(n);
        peak = std::max(peak, statusKiB(t.svc->pid(), "VmRSS"));
    }
    ::close(fd);
    std::this_thread::sleep_for(200ms);
    peak = std::max(peak, statusKiB(t.svc->pid(), "VmRSS"));
    long grew = peak - rss0;
    std::printf("[ figure ] %zu MiB sent; service peak RSS grew by %ld KiB\n", sent >> 20, grew);
    return grew;
}

// A request line, a header line or a chunked body that never ends: the server stops reading at its head and
// body bounds, so one connection costs at most about 1 MiB (a chunked body may fill the 1 MiB a body is
// allowed before it is refused; a head costs its 64 KiB bound).
TEST_F(WebFaults, EndlessRequestLineOrChunkedBodyKeepsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kShadow = 8;  // the sanitizers' shadow and bookkeeping memory grows with every byte touched
#else
    constexpr long kShadow = 1;
#endif
    constexpr long kHeadBound = 1024 * kShadow, kBodyBound = (1024 + 256) * kShadow;  // KiB
    EXPECT_LT(floodGrowth(*this, "GET /", std::string(1 << 20, 'a')), kHeadBound) << "request line without an end";
    EXPECT_LT(floodGrowth(*this, "GET / HTTP/1.1\r\nX-Long: ", std::string(1 << 20, 'a')), kHeadBound)
        << "header line without an end";
    EXPECT_LT(floodGrowth(*this, "GET / HTTP/1.1\r\n", "X-Many: " + std::string(1000, 'a') + "\r\n"), kHeadBound)
        << "header lines without an end";
    std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    EXPECT_LT(floodGrowth(*this,
                          "POST /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: " + kAuth +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n",
                          chunk),
              kBodyBound)
        << "chunked body";
    EXPECT_LT(floodGrowth(*this,
                          "POST /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: " + kAuth + "\r\n\r\n",
                          std::string(1 << 20, ' ')),
              kHeadBound)
        << "body without a length (an empty body, then bytes that are no request)";
    auto c = svc->client();
    auto r = c.Get("/api/state", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A small compressed body that would unpack to 256 MiB: nothing is unpacked; its bytes are not JSON, so
// the save is refused as such and memory stays flat.
TEST_F(WebFaults, CompressedBodyIsNeverUnpacked) {
    std::string bomb;
    if (FILE* f = ::popen("head -c 268435456 /dev/zero | gzip -9", "r")) {
        char buf[1 << 16];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bomb.append(buf, n);
        ::pclose(f);
    }
    ASSERT_GT(bomb.size(), 1000u);
    ASSERT_LT(bomb.size(), 1u << 20);
    const std::string before = rktest::readFile(path);
    long rss0 = rssKiB();
    rktest::Headers h = auth();
    h.emplace("Content-Encoding", "gzip");
    auto c = svc->client();
    auto r = c.Post("/api/config", h, bomb, "application/json");
    long rss1 = rssKiB();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body.substr(0, 200);
    EXPECT_EQ(j.value("ok", true), false);
    EXPECT_EQ(j.value("error", std::string()).rfind("не разбирается JSON: ", 0), 0u) << j.dump();
    EXPECT_LT(rss1 - rss0, 16 * 1024) << "RSS grew from " << rss0 << " to " << rss1 << " KiB";
    EXPECT_EQ(rktest::readFile(path), before);
    std::printf("[ figure ] %zu KiB gzip body (256 MiB unpacked): answered %d; service RSS %ld -> %ld KiB\n",
                bomb.size() >> 10, r->status, rss0, rss1);
}

// Bodies the reader must refuse: a clear "не разбирается JSON" answer and the file untouched.
TEST_F(WebFaults, BrokenJSONIsRefusedAndNothingSaved) {
    const std::string before = rktest::readFile(path);
    const std::string deep = std::string(500000, '[') + std::string(500000, ']');
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"a million open brackets", std::string(1000000, '[')},
        {"half a million nested lists under a known key", "{\"controllers\": " + deep + "}"},
        {"nested objects never closed", [] {
             std::string s;
             for (int i = 0; i < 170000; ++i) s += "{\"a\":";
             return s + "1";
         }()},
        {"invalid UTF-8 outside a text", "{\"web\": \xff\xfe}"},
        {"invalid UTF-8 alone", "\xc0\xaf\xed\xa0\x80"},
        {"a number too big for any field", R"({"options": {"delayMs": 1e999}})"},
        {"a NUL byte", std::string("{\"web\"\0: {}}", 12)},
        {"a lone surrogate escape outside a text", R"({"web": \ud800})"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        auto j = postConfig(body);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j.value("ok", true), false);
        EXPECT_EQ(j.value("error", std::string()).rfind("не разбирается JSON: ", 0), 0u) << j.dump();
        EXPECT_EQ(rktest::readFile(path), before);
    }
}

// Invalid UTF-8 inside a text is read as U+FFFD: the save goes through, and the file stays valid UTF-8.
TEST_F(WebFaults, InvalidUtf8InsideATextNeverReachesTheFile) {
    auto j = postConfig("{\"web\": {\"password\": \"********\"}, \"broker\": {\"clientId\": \"a\xff\xc3(b\xed\xa0\x80\"}}");
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.value("ok", false), true) << j.dump();
    auto file = nlohmann::json::parse(rktest::readFile(path), nullptr, false);  // strict: rejects invalid UTF-8
    ASSERT_FALSE(file.is_discarded());
    EXPECT_EQ(file["broker"]["clientId"], "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(file["web"]["password"], kPassword);

    // So is an escape of half a surrogate pair: one broken character never blocks a save.
    j = postConfig(R"({"web": {"password": "********"}, "broker": {"clientId": "a\ud800b\udc00"}})");
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.value("ok", false), true) << j.dump();
    file = nlohmann::json::parse(rktest::readFile(path), nullptr, false);
    ASSERT_FALSE(file.is_discarded());
    EXPECT_EQ(file["broker"]["clientId"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// Credentials nobody should get in with, and some that are merely broken: never 200, never a crash.
TEST_F(WebFaults, BrokenCredentialsNeverGetIn) {
    const std::vector<std::pair<const char*, std::string>> headers = {
        {"not base64", "Basic !!!!****"},
        {"no colon", "Basic " + rktest::base64(kPassword)},
        {"wrong password", "Basic " + rktest::base64("panel:wrong")},
        {"password with a tail", "Basic " + rktest::base64(std::string("panel:") + kPassword + "x")},
        {"password prefix", "Basic " + rktest::base64("panel:s3cre")},
        {"NUL after the password", "Basic " + rktest::base64(std::string("panel:s3cret\0", 13))},
        {"empty credentials", "Basic "},
        {"scheme only", "Basic"},
        {"other scheme", "Bearer " + rktest::base64(std::string("panel:") + kPassword)},
        {"broken padding", "Basic " + rktest::base64("panel:wrong") + "===="},
        {"long header", "Basic " + std::string(7000, 'A')},
        {"huge header", "Basic " + std::string(1 << 20, 'A')},
    };
    for (const auto& [name, value] : headers) {
        SCOPED_TRACE(name);
        std::string answer =
            raw("GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + value + "\r\n\r\n");
        int st = statusOf(answer);
        EXPECT_NE(st, 200) << answer.substr(0, 300);
        if (st == 401) {
            EXPECT_NE(answer.find("нужен пароль"), std::string::npos);
        }
        EXPECT_EQ(answer.find("\"config\""), std::string::npos);
    }
    auto c = svc->client();
    auto r = c.Get("/api/state", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// "since" far outside any range is clamped or read as 0; the answer is always a well-formed state.
TEST_F(WebFaults, AbsurdSinceValues) {
    auto c = svc->client();
    ASSERT_TRUE(c.Post("/api/send", auth(), "", "text/plain"));  // a run gives the log some entries
    ASSERT_TRUE(rktest::waitUntil([&] { return svc->out().find("готово") != std::string::npos; }, 10s));
    const std::vector<std::pair<std::string, bool>> cases = {  // value, whether every kept entry comes back
        {"99999999999999999999999999999", false}, {"9223372036854775807", false}, {"18446744073709551616", false},
        {"-99999999999999999999999999999", true}, {"-9223372036854775808", true}, {"abc", true},
        {"", true}, {"1e9", true}, {"%00", true}, {std::string(100000, '9'), false},
    };
    for (const auto& [since, all] : cases) {
        SCOPED_TRACE(since.substr(0, 40));
        auto r = c.Get("/api/state?since=" + since, auth());
        ASSERT_TRUE(r);
        if (since.size() > 10000) {  // past the URI limit the library refuses it itself
            EXPECT_NE(r->status, 200);
            continue;
        }
        ASSERT_EQ(r->status, 200);
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object());
        ASSERT_TRUE(j["log"].is_array());
        if (all) {
            EXPECT_FALSE(j["log"].empty());
        } else {
            EXPECT_TRUE(j["log"].empty());
        }
    }
}

// A megabyte of hex text, as a query (refused by the URI limit) or as a form body (decoded and refused as
// a frame): a prompt, clean answer.
TEST_F(WebFaults, MegabyteOfHexInDecode) {
    long rss0 = rssKiB();
    std::string hex;
    for (int i = 0; i < (1 << 19); ++i) hex += "7E";
    auto c = svc->client();
    auto q = c.Get("/api/decode?hex=" + hex, auth());
    ASSERT_TRUE(q);
    EXPECT_NE(q->status, 200);
    auto f = c.Post("/api/decode", auth(), "hex=" + hex.substr(0, hex.size() - 8), "application/x-www-form-urlencoded");
    ASSERT_TRUE(f);
    if (f->status == 200) {
        auto j = nlohmann::json::parse(f->body, nullptr, false);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j.value("ok", true), false) << f->body.substr(0, 300);
    } else {
        EXPECT_EQ(f->status, 413);
    }
    long rss1 = rssKiB();
    std::printf("[ figure ] 1 MiB hex: query answered %d, form body answered %d; service RSS %ld -> %ld KiB\n",
                q->status, f->status, rss0, rss1);
}

}  // namespace
