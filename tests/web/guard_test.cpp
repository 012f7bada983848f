// guard_test.cpp - the guard's decisions as plain functions: who passes, who is asked, who waits how long.
#include <gtest/gtest.h>

#include "support/support.h"
#include "web/guard.h"

namespace rk::web {
namespace {

using namespace std::chrono_literals;
using rktest::base64;

// Each password row pairs the configured password and the Authorization header with the expected
// Access. Pass comes when no password is set or the right one is sent. Ask comes when no usable
// Basic credentials arrive. Wrong comes only when a decoded user:password names a different
// password.
TEST(Guard, PasswordAndCrossSiteDecisions) {
    // The user name here is "anyone", and other rows use "u" or an empty user, so only the part
    // after the first colon is compared.
    const std::string basicRight = "Basic " + base64("anyone:secret");
    struct Case {
        const char* name;
        std::string want, header;
        Access access;
    } passwords[] = {
        {"no password configured", "", "", Access::Pass},
        {"no password configured, junk sent", "", "Bearer x", Access::Pass},
        {"right password", "secret", basicRight, Access::Pass},
        {"empty user", "secret", "Basic " + base64(":secret"), Access::Pass},
        {"scheme in another case", "secret", "bAsIc " + base64(":secret"), Access::Pass},
        {"password with a colon", "se:cret", "Basic " + base64("u:se:cret"), Access::Pass},
        {"no header", "secret", "", Access::Ask},
        {"other scheme", "secret", "Bearer secret", Access::Ask},
        {"not base64", "secret", "Basic !!!!", Access::Ask},
        {"no colon", "secret", "Basic " + base64("secret"), Access::Ask},
        {"wrong password", "secret", "Basic " + base64("u:nope"), Access::Wrong},
        {"prefix", "secret", "Basic " + base64("u:secre"), Access::Wrong},
        {"longer", "secret", "Basic " + base64("u:secret2"), Access::Wrong},
        {"empty password", "secret", "Basic " + base64("u:"), Access::Wrong},
    };
    // Streaming the row's name makes a failure point at the case that broke.
    for (const auto& c : passwords) EXPECT_EQ(CheckPassword(c.want, c.header), c.access) << c.name;

    struct Site {
        const char* name;
        std::string fetchSite;
        std::optional<std::string> origin;
        std::string host, refusal;
    } sites[] = {
        {"nothing sent", "", std::nullopt, "h:1", ""},
        {"same origin", "", "http://h:1", "h:1", ""},
        {"origin in another case", "", "http://H:1", "h:1", ""},
        {"fetch same-origin", "same-origin", std::nullopt, "h:1", ""},
        {"fetch cross-site", "Cross-Site", std::nullopt, "h:1", "запрос с чужого сайта отклонён"},
        {"other host", "", "http://evil", "h:1", "запрос с чужого адреса (http://evil) отклонён"},
        {"other port", "", "http://h:2", "h:1", "запрос с чужого адреса (http://h:2) отклонён"},
        {"null origin", "", "null", "h:1", "запрос с чужого адреса (null) отклонён"},
    };
    // CrossSite takes the origin as an optional view, so each row's optional string is copied into
    // one that borrows from the row, which outlives the call.
    for (const auto& s : sites) {
        std::optional<std::string_view> origin;
        if (s.origin) origin = *s.origin;
        EXPECT_EQ(CrossSite(s.fetchSite, origin, s.host), s.refusal) << s.name;
    }
}

TEST(Guard, WrongPasswordDelaysGrowPerAddressAndAreForgotten) {
    Backoff b;
    auto t = Backoff::Clock::time_point{} + 1h;
    std::vector<long> ms;
    // Eight failures a second apart, each released before the next, give 250, 500, 1000, 2000,
    // 4000 and 8000 ms, then stay at 8000.
    for (int i = 0; i < 8; ++i) {
        auto d = b.Fail("10.0.0.1", t);
        ASSERT_TRUE(d);
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
        // Release follows every Fail because held answers per address are counted (see kMaxHeld
        // below).
        b.Release("10.0.0.1");
        t += 1s;
    }
    EXPECT_EQ(ms, (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 8000, 8000}));
    // Another address starts from the beginning.
    EXPECT_EQ(b.Fail("10.0.0.2", t), std::optional<Backoff::Clock::duration>(250ms));
    b.Release("10.0.0.2");
    // A quiet minute forgets; a shorter pause does not.
    EXPECT_EQ(b.Fail("10.0.0.1", t + 59s), std::optional<Backoff::Clock::duration>(8s));
    b.Release("10.0.0.1");
    // The last failure from this address was at t - 1 s, so t + 59 s is 60 s later and still gets
    // 8 s. The next, 61 s after that, starts again at 250 ms.
    EXPECT_EQ(b.Fail("10.0.0.1", t + 59s + 61s), std::optional<Backoff::Clock::duration>(250ms));
    b.Release("10.0.0.1");
}

TEST(Guard, BackoffMemoryIsBounded) {
    Backoff b;
    auto t = Backoff::Clock::time_point{} + 1h;
    // A stranger with many addresses: the table stays at its bound.
    for (int i = 0; i < 5000; ++i) {
        std::string addr = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256);
        ASSERT_TRUE(b.Fail(addr, t));
        b.Release(addr);
        // All 5000 failures fall within 5 s, far inside the quiet minute, so age alone cannot have
        // shrunk the table.
        t += 1ms;
    }
    EXPECT_LE(b.Size(), Backoff::kMaxAddresses);
    // Answers held back per address are bounded too: past the bound the connection is dropped unanswered.
    for (int i = 0; i < Backoff::kMaxHeld; ++i) ASSERT_TRUE(b.Fail("10.9.9.9", t));
    // Once kMaxHeld failures are held and unreleased, Fail returns no delay.
    EXPECT_FALSE(b.Fail("10.9.9.9", t));
    b.Release("10.9.9.9");
    // One Release frees one slot, so the next failure is held again.
    EXPECT_TRUE(b.Fail("10.9.9.9", t));
}

TEST(Guard, ClientKeys) {
    struct Case {
        const char* ip;
        const char* key;
    } cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::1", "::1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
    };
    // An IPv4-mapped address keys as plain IPv4 and ::1 stays as it is. Other IPv6 addresses key
    // by their /64 prefix, so both 2001:db8:1:2 hosts share one key.
    for (const auto& c : cases) EXPECT_EQ(ClientKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace rk::web
