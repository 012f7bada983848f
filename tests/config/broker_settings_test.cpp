// The broker's TLS and status settings: their place in the file, topic-filter matching, the problems they report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "support/support.h"

// Designated initializers name only the fields a case is about; the rest stay at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace rk {
namespace {

using rktest::TempDir;

// The broker object of a saved file, from its opening brace to its closing one.
std::string brokerBlock(const std::string& file) {
    // The end is the first "\n  }," after the start, relying on the saved file's two-space indent.
    // substr stops before that closing line, so a case's tail is appended right after "topics".
    size_t from = file.find("\"broker\": {");
    size_t to = file.find("\n  },", from);
    return file.substr(from, to - from);
}

// Each case starts from a newly created default file and sets only the four broker fields. Blank
// values are dropped, others are trimmed, and they are written in the fixed order caFile,
// certFile, keyFile, statusTopic.
TEST(BrokerSettingsFile, WrittenOnlyWhenSetAndInOrder) {
    struct Case {
        const char* name;
        BrokerConfig extra;  // only the four new fields are taken
        const char* tail;    // what follows "topics" in the saved broker object
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"all", {.CAFile = "/etc/rk/ca.pem", .CertFile = "/etc/rk/c.pem", .KeyFile = "/etc/rk/c.key", .StatusTopic = "site/rk"},
         ",\n    \"caFile\": \"/etc/rk/ca.pem\",\n    \"certFile\": \"/etc/rk/c.pem\",\n    \"keyFile\": \"/etc/rk/c.key\","
         "\n    \"statusTopic\": \"site/rk\""},
        {"status only", {.StatusTopic = "site/rk"}, ",\n    \"statusTopic\": \"site/rk\""},
        {"blanks only", {.CAFile = "  ", .StatusTopic = " \t"}, ""},
        {"trimmed", {.CAFile = " /ca.pem ", .StatusTopic = " a/b "},
         ",\n    \"caFile\": \"/ca.pem\",\n    \"statusTopic\": \"a/b\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        std::string path = dir.file("config.json");
        auto store = NewStore(path);
        ASSERT_TRUE(store->Load());  // creates the default file
        const std::string before = rktest::readFile(path);

        Config c = store->Get();
        c.Broker.CAFile = tc.extra.CAFile;
        c.Broker.CertFile = tc.extra.CertFile;
        c.Broker.KeyFile = tc.extra.KeyFile;
        c.Broker.StatusTopic = tc.extra.StatusTopic;
        ASSERT_TRUE(store->Save(std::move(c)));
        const std::string after = rktest::readFile(path);

        EXPECT_EQ(brokerBlock(after), brokerBlock(before) + tc.tail);
        // An empty tail means the whole file must be identical, not just the broker block.
        if (*tc.tail == 0) {
            EXPECT_EQ(after, before);  // byte for byte as without the settings
        }

        // The file reads back into the same settings, and the API's compact form carries them too.
        auto back = DecodeConfig(after, DefaultConfig());
        ASSERT_TRUE(back) << back.error().text();
        const Config pub = store->Get();
        EXPECT_EQ(back->Broker.CAFile, pub.Broker.CAFile);
        EXPECT_EQ(back->Broker.CertFile, pub.Broker.CertFile);
        EXPECT_EQ(back->Broker.KeyFile, pub.Broker.KeyFile);
        EXPECT_EQ(back->Broker.StatusTopic, pub.Broker.StatusTopic);
        // The compact encoding must carry the same broker fields back through DecodeConfigBody.
        auto api = DecodeConfigBody(EncodeConfigCompact(pub));
        ASSERT_TRUE(api);
        EXPECT_EQ(api->Broker.StatusTopic, pub.Broker.StatusTopic);
        EXPECT_EQ(api->Broker.KeyFile, pub.Broker.KeyFile);
    }
}

// Key names match regardless of case, but a value of the wrong type still fails the decode.
TEST(BrokerSettingsFile, KeysAreReadWithoutRegardToCase) {
    auto c = DecodeConfig(R"({"broker":{"CAFILE":"/a","certfile":"/b","KeyFile":"/c","statustopic":"s/t"}})",
                          DefaultConfig());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->Broker.CAFile, "/a");
    EXPECT_EQ(c->Broker.CertFile, "/b");
    EXPECT_EQ(c->Broker.KeyFile, "/c");
    EXPECT_EQ(c->Broker.StatusTopic, "s/t");
    EXPECT_FALSE(DecodeConfig(R"({"broker":{"caFile":1}})", DefaultConfig()));
}

TEST(TopicFilter, Matching) {
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    };
    // "+" matches exactly one level, even an empty one ("a/" under "a/+"). "#" also matches the
    // parent level ("a" under "a/#"). Wildcards in the first level do not match topics starting
    // with "$". Matching is case-sensitive, and a leading "/" makes an empty first level.
    const Case cases[] = {
        {"a/b", "a/b", true},          {"a/b", "a/b/c", false},       {"a/b/c", "a/b", false},
        {"a/+", "a/b", true},          {"a/+", "a/b/c", false},       {"a/+/c", "a/x/c", true},
        {"+/+", "a/b", true},          {"+", "a/b", false},           {"a/+", "a/", true},
        {"#", "a/b/c", true},          {"a/#", "a", true},            {"a/#", "a/b/c", true},
        {"a/#", "ab", false},          {"a/b/#", "a/c", false},       {"+/#", "a", true},
        {"#", "$SYS/x", false},        {"+/x", "$SYS/x", false},      {"$SYS/#", "$SYS/x", true},
        {"/a", "/a", true},            {"+/a", "/a", true},           {"A/b", "a/b", false},
        {"site/rk/state", "site/rk/state", true},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(topicMatches(tc.filter, tc.topic), tc.match) << tc.filter << " vs " << tc.topic;
}

TEST(BrokerSettingsProblems, Table) {
    TempDir dir;
    const std::string ca = dir.file("ca.pem"), locked = dir.file("locked.pem");
    rktest::writeFile(ca, "pem");
    rktest::writeFile(locked, "pem");
    ::chmod(locked.c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads a file without permissions

    struct Case {
        const char* name;
        BrokerConfig b;
        // Problems are matched by substring, one per expected part, and the count must be equal.
        std::vector<std::string> want;  // each problem by a part of its text, in order
    };
    // Wraps a topic list in the optional form that BrokerConfig's Topics field takes.
    auto topics = [](std::vector<std::string> t) { return std::optional<std::vector<std::string>>(std::move(t)); };
    // Without a broker URL nothing is checked, even a missing CA file. "site/+/state" is reported
    // for the two-level status topic site/rk, while a subscription equal to site/rk is not. So the
    // check looks at topics below the status topic rather than the status topic itself.
    const std::vector<Case> cases = {
        {"nothing set", {.URL = "tcp://127.0.0.1:1883", .Topics = topics({"a/#"})}, {}},
        {"tls with readable files", {.URL = "mqtts://h", .CAFile = ca, .CertFile = ca, .KeyFile = ca}, {}},
        {"ca file over plain tcp", {.URL = "tcp://h:1883", .CAFile = ca},
         {"брокер: caFile задан, а адрес tcp://h:1883 без TLS — нужен mqtts:// или ssl://"}},
        {"missing files", {.URL = "ssl://h", .CAFile = dir.file("no-ca.pem"), .CertFile = dir.file("no.crt"), .KeyFile = ca},
         {"брокер: caFile " + dir.file("no-ca.pem") + " не читается: No such file",
          "брокер: certFile " + dir.file("no.crt") + " не читается"}},
        {"certificate without key", {.URL = "mqtts://h", .CertFile = ca},
         {"брокер: certFile и keyFile задаются только вместе"}},
        {"no broker at all", {.URL = "", .CAFile = dir.file("none")}, {}},
        {"status topic caught", {.URL = "tcp://h", .Topics = topics({"x/y", "site/+/state"}), .StatusTopic = "site/rk"},
         {"брокер: ветку статуса site/rk ловит подписка site/+/state"}},
        {"status topic caught by #", {.URL = "tcp://h", .Topics = topics({"#"}), .StatusTopic = "a"},
         {"ловит подписка #"}},
        {"status topic beside", {.URL = "tcp://h", .Topics = topics({"site/rk"}), .StatusTopic = "site/rk"}, {}},
        {"status topic with wildcard", {.URL = "tcp://h", .StatusTopic = "site/+"}, {"не может быть + или #"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = BrokerProblems(tc.b);
        ASSERT_EQ(got.size(), tc.want.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(tc.want[i]), std::string::npos) << got[i];
    }
    // Under root the locked file stays readable, so the permission case would not apply.
    if (!root) {
        auto got = BrokerProblems({.URL = "mqtts://h", .CAFile = locked});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find("не читается: Permission denied"), std::string::npos) << got[0];
    }

    // The broker's problems follow the commands' ones wherever problems are shown, but a run leaves them out.
    Config c = DefaultConfig();
    // The CA file exists, but the default broker address uses plain tcp, which gives the broker
    // one problem.
    c.Broker.CAFile = ca;
    c.Controllers = std::vector<Controller>{{"Hall", "", true, std::nullopt}};
    // Tasks() yields the tasks and the problems. Commands' problems come first and the broker's
    // follow.
    auto [tasks, problems] = c.Tasks();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "Hall: не указан адрес");
    EXPECT_NE(problems[1].find("caFile задан"), std::string::npos);
    // With false, only the controller's problem remains.
    EXPECT_EQ(c.Tasks(false).second.size(), 1u);
}

}  // namespace
}  // namespace rk
