// Legacy command-file import: where it is found, its grammar, and the import branch of Load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/migrate.h"
#include "kavro/hexline.h"
#include "support/support.h"

namespace rk {
namespace {

using rktest::TempDir;

TEST(LegacyText, CommentsAddressesAndHex) {
    struct C {
        std::string line, stripped, comment;
    };
    std::vector<C> cases = {
        {"7E 02 # main pump", "7E 02", "main pump"},
        {"# only", "", "only"},
        {"  ;; a ;b", "", "a ;b"},
        {"@broker tcp://h:1883 // net", "@broker tcp://h:1883", "net"},
        {"7E 02#x", "7E 02#x", ""},
        {"a#b ;c", "a#b", "c"},
        {"x\t//\t/#;y ", "x", "/#;y"},
        {"7E/02 /x", "7E/02 /x", ""},
        {"  \t ", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StripComment(c.line), c.stripped) << c.line;
        EXPECT_EQ(commentOf(c.line), c.comment) << c.line;
    }
    EXPECT_EQ(commentPos("a #b"), 2u);
    EXPECT_EQ(commentPos("a#b"), std::string_view::npos);

    for (std::string a : {"192.168.0.10", "10.1:502", "plc1:1824", "1.2.3.4:x", "g:1", "a.b:0"})
        EXPECT_TRUE(looksLikeAddr(a)) << a;
    for (std::string a : {"7E", "ab:12", "7E:02:00", "10.1", "h:", ":1", "h:1x", "AB:1", "", "plc1"})
        EXPECT_FALSE(looksLikeAddr(a)) << a;
    EXPECT_TRUE(isHex("09afAF"));
    EXPECT_FALSE(isHex(""));
    EXPECT_FALSE(isHex("0x1"));

    EXPECT_EQ(trimSpace("\u00a0\t a b \u3000\r\n"), "a b");
    EXPECT_EQ(trimSpace("\u2028"), "");
    EXPECT_EQ(trimSpace("Ж"), "Ж");
}

TEST(LegacyFile, FoundBesideTheConfiguration) {
    TempDir dir;
    std::string cfg = dir.file("settings.json");
    EXPECT_FALSE(findLegacyFile(cfg).has_value());
    ASSERT_EQ(::mkdir(dir.file("voverizu.txt").c_str(), 0755), 0);
    EXPECT_FALSE(findLegacyFile(cfg).has_value());  // a directory does not count
    ::rmdir(dir.file("voverizu.txt").c_str());
    rktest::writeFile(dir.file("voverizu.txt"), "");
    EXPECT_EQ(findLegacyFile(cfg), dir.file("voverizu.txt"));
    rktest::writeFile(dir.file("settings.txt"), "");
    EXPECT_EQ(findLegacyFile(cfg), dir.file("settings.txt"));
    rktest::writeFile(dir.file("a.b.txt"), "");
    EXPECT_EQ(findLegacyFile(dir.file("a.b.c")), dir.file("a.b.txt"));
    EXPECT_EQ(findLegacyFile(dir.file("noext")), dir.file("voverizu.txt"));
}

TEST(LegacyFile, Grammar) {
    TempDir dir;
    std::string path = dir.file("voverizu.txt");
    rktest::writeFile(path,
                      "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB\n"   // no controller yet: dropped
                      "# comment only\r\n"
                      "@Broker tcp://10.0.0.1:1883\r\n"
                      "@USER  admin \n"
                      "@login\tx\n"                                      // a tab does not split: key "login\tx"
                      "@password s3cret\n"
                      "@clientid box\n"
                      "@qos 1\n"
                      "@qos 3\n"
                      "@qos 01\n"
                      "@topic #\n"
                      "@topic a/#\n"
                      "@subscribe a/#\n"
                      "@topic\n"
                      "@unknown thing\n"
                      "[10.0.0.5]\n"
                      "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB # main pump\n"
                      "10.0.0.5 0x7E,0x02\n"
                      "[10.0.0.5:1824]\n"
                      "7E 02#x\n"                                       // '#' inside: not hex, skipped
                      "10.0.0.5:1824 ; selects nothing else\n"
                      "7G\n"
                      "ab:12 7E 02\n"
                      "@plc host1\n"
                      "7E03\n"
                      "@plc host1:1824\n"
                      "7E04 // four\n"
                      "plc2:1 7E05\n"
                      "[]\n"
                      "7E06\n"
                      "@plc\n"
                      "7E07\n");
    auto r = ImportLegacy(path);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const Config& c = *r;
    EXPECT_EQ(c.Broker.URL, "tcp://10.0.0.1:1883");
    EXPECT_EQ(c.Broker.User, "admin");
    EXPECT_EQ(c.Broker.Pass, "s3cret");
    EXPECT_EQ(c.Broker.ClientID, "box");
    EXPECT_EQ(c.Broker.QoS, 1);
    EXPECT_EQ(c.Broker.Topics, (std::vector<std::string>{"a/#", "a/#"}));
    EXPECT_EQ(c.Web.Listen, ":8932");
    EXPECT_EQ(c.Options.TriggerDelaySec, 5);
    ASSERT_TRUE(c.Controllers.has_value());
    const auto& ctl = *c.Controllers;
    ASSERT_EQ(ctl.size(), 4u);
    EXPECT_EQ(ctl[0].Addr, "10.0.0.5:1824");
    EXPECT_TRUE(ctl[0].Enabled);
    EXPECT_EQ(ctl[0].Name, "");
    ASSERT_EQ(ctl[0].Voverizu->size(), 3u);
    EXPECT_EQ(ctl[0].Voverizu->at(0).Hex, "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB");
    EXPECT_EQ(ctl[0].Voverizu->at(0).Comment, "main pump");
    EXPECT_TRUE(ctl[0].Voverizu->at(0).Enabled);
    EXPECT_EQ(ctl[0].Voverizu->at(1).Hex, "0x7E,0x02");
    EXPECT_EQ(ctl[0].Voverizu->at(2).Hex, "ab:12 7E 02");
    EXPECT_EQ(ctl[1].Addr, "host1:1824");
    ASSERT_EQ(ctl[1].Voverizu->size(), 2u);
    EXPECT_EQ(ctl[1].Voverizu->at(1).Comment, "four");
    EXPECT_EQ(ctl[2].Addr, "plc2:1");
    EXPECT_EQ(ctl[2].Voverizu->at(0).Hex, "7E05");
    EXPECT_EQ(ctl[3].Addr, "");
    EXPECT_EQ(ctl[3].Voverizu->size(), 2u);  // [] and @plc with no value pick the same empty address
    auto [tasks, problems] = c.Tasks();
    EXPECT_EQ(problems.front(), "10.0.0.5:1824, команда 2: кадр короче минимального (12 байт)");
    EXPECT_EQ(problems.back(), ": не указан адрес");

    // @broker with no value empties the URL.
    rktest::writeFile(path, "@broker tcp://x:1\n@broker\n");
    EXPECT_EQ(ImportLegacy(path)->Broker.URL, "");

    EXPECT_FALSE(ImportLegacy(dir.path()).has_value());  // a directory cannot be read
}

TEST(LegacyFile, LoadImportsOnceAndLeavesTheFile) {
    TempDir dir;
    std::string cfg = dir.file("config.json");
    std::string legacy = dir.file("voverizu.txt");
    std::string legacyText = "# only comments\n\n  ; and blanks\n@qos 2\n@topic  t \n";
    rktest::writeFile(legacy, legacyText);
    auto store = NewStore(cfg);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(store->Load().has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Импортирован старый файл команд " + legacy + "\n");
    EXPECT_EQ(rktest::readFile(legacy), legacyText);
    Config c = store->Get();
    EXPECT_EQ(c.Broker.QoS, 2);
    EXPECT_EQ(c.Broker.Topics, (std::vector<std::string>{"t"}));
    EXPECT_FALSE(c.Controllers.has_value());
    EXPECT_EQ(rktest::readFile(cfg), EncodeConfigFile(c));
    struct stat st;
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The next start reads the JSON file and imports nothing.
    rktest::writeFile(legacy, "@qos 1\n");
    auto again = NewStore(cfg);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(again->Load().has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(again->Get().Broker.QoS, 2);

    // A config path whose directory is missing has no legacy file and cannot be created.
    auto lost = NewStore(dir.file("none/config.json"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(lost->Load().has_value());
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace rk
