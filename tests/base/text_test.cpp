// Shared text helpers: the forms of host:port the service meets, base64 as Basic credentials use it,
// and case folding that must leave UTF-8 text alone.
#include <gtest/gtest.h>

#include "base/text.h"

namespace rk {
namespace {

TEST(Text, SplitHostPort) {
    struct Case {
        const char* addr;
        bool ok;
        const char* host;
        const char* port;
        bool bracketed;
    } cases[] = {
        {"192.168.0.10:1824", true, "192.168.0.10", "1824", false},
        {":8932", true, "", "8932", false},
        {"[::1]:8080", true, "::1", "8080", true},
        {"[::]:80", true, "::", "80", true},
        {"::1:80", true, "::1", "80", false},  // unbracketed IPv6: the caller decides
        {"plc1:", true, "plc1", "", false},
        {"plc1", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto hp = splitHostPort(c.addr);
        ASSERT_EQ(hp.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
        EXPECT_EQ(hp->bracketed, c.bracketed);
    }
}

TEST(Text, Base64RoundTripAndRejects) {
    for (std::string s : {"", "a", "ab", "abc", ":secret", "user:пароль\xff\x00x"}) {
        auto back = base64Decode(base64Encode(s));
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    for (const char* bad : {"QQ", "QQ=", "Q===", "QQ==QQ==", "QQ=A", "QQ!=", "@@@@"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(Text, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(asciiLower("Cross-Site"), "cross-site");
    EXPECT_EQ(asciiLower("КаВро ABC"), "КаВро abc");  // Cyrillic bytes untouched
    EXPECT_TRUE(equalsIgnoreCase("Basic", "bASIC"));
    EXPECT_FALSE(equalsIgnoreCase("Basic", "Basic "));
    EXPECT_FALSE(equalsIgnoreCase("Я", "я"));
}

}  // namespace
}  // namespace rk
