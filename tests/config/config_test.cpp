// Configuration record: file format, reading rules, normalisation, tasks and the store's saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "config/config.h"
#include "kavro/hexline.h"
#include "support/support.h"

namespace rk {
namespace {

using rktest::TempDir;

// The exact text an encoded DefaultConfig makes as a file: two-space indent, fixed key order, null
// for an unset list and a closing newline. Tests compare files to it byte for byte, so any change
// to a default or to the layout must change this text too.
const char* kDefaultFile = R"({
  "web": {
    "listen": ":8932",
    "password": ""
  },
  "broker": {
    "url": "tcp://127.0.0.1:1883",
    "user": "",
    "pass": "",
    "clientId": "",
    "qos": 0,
    "topics": null
  },
  "options": {
    "triggerDelaySec": 5,
    "delayMs": 200,
    "waitMs": 2000,
    "timeoutMs": 5000,
    "sendOnStart": true,
    "keepCrc": false
  },
  "controllers": null
}
)";

// A command in the spaced upper-case hex form that FormatHex prints. The tests below use it as a
// command that Tasks accepts and whose CRC needs no replacing when it is sent.
const char* kSample = "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB";

// Returns the permission bits, including the setuid, setgid and sticky bits (the 07777 mask), or
// -1 when stat fails, so a missing file never equals an expected mode.
int modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// rfind at position 0 is a prefix test: the directory passes only if no entry name starts with
// ".kavrocmd-", whether that entry is a file or a directory.
bool noTempFiles(const std::string& dir) {
    for (const auto& n : rktest::listDir(dir))
        if (n.rfind(".kavrocmd-", 0) == 0) return false;
    return true;
}

// Decodes over DefaultConfig. The streamed message is evaluated only when the check fails, so
// c.error() is read only when there is no value; the empty Config then lets the calling test go on
// and report more mismatches.
Config decodeOk(const std::string& text) {
    auto c = DecodeConfig(text, DefaultConfig());
    EXPECT_TRUE(c.has_value()) << text << " -> " << c.error().text();
    return c.value_or(Config{});
}

// A store whose file does not exist loads the defaults, announces this on stdout, and writes them
// to disk as the default file.
TEST(ConfigFile, MissingFileIsCreatedWithTheDefaults) {
    TempDir dir;
    std::string path = dir.file("config.json");
    auto store = NewStore(path);
    // Load writes its notice to stdout, so the capture must start before the call and end right
    // after it.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(store->Load().has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Файл " + path + " не найден — создаю с настройками по умолчанию\n");
    EXPECT_EQ(rktest::readFile(path), kDefaultFile);
    // A file the store creates gets mode 0640.
    EXPECT_EQ(modeOf(path), 0640);
    EXPECT_TRUE(noTempFiles(dir.path()));
    // The record in memory encodes to the same bytes as the new file, so the file on disk and the
    // published record agree.
    EXPECT_EQ(EncodeConfigFile(store->Get()), kDefaultFile);
    EXPECT_EQ(store->Path(), path);
}

TEST(ConfigFile, LayoutOfListsAndEscapes) {
    Config c = DefaultConfig();
    c.Web.Password = "a<b>&\"\\\n\t\x01\x7f";
    c.Broker.Topics = std::vector<std::string>{"дом/свет"};
    // The three controllers cover the three forms a command list can take: a filled list, an empty
    // list written as [], and an absent list written as null. The third name's invalid bytes each
    // become U+FFFD: \xff and \xfe give two, and the three bytes \xed\xa0\x80 give three more.
    c.Controllers = std::vector<Controller>{
        {"Щит <1>", "10.0.0.5:1824", true, std::vector<CmdItem>{{kSample, "", true}}},
        {"", "10.0.0.6:1824", false, std::vector<CmdItem>{}},
        {"bad \xff\xfe utf8 \xed\xa0\x80", "10.0.0.7:1824", false, std::nullopt},
    };
    std::string text = EncodeConfigFile(c);
    // Non-ASCII text such as "дом/свет" is written as plain UTF-8. Only <, >, & and the control
    // characters are escaped.
    std::string want = R"({
  "web": {
    "listen": ":8932",
    "password": "a\u003cb\u003e\u0026\"\\\n\t\u0001)" "\x7f" R"("
  },
  "broker": {
    "url": "tcp://127.0.0.1:1883",
    "user": "",
    "pass": "",
    "clientId": "",
    "qos": 0,
    "topics": [
      "дом/свет"
    ]
  },
  "options": {
    "triggerDelaySec": 5,
    "delayMs": 200,
    "waitMs": 2000,
    "timeoutMs": 5000,
    "sendOnStart": true,
    "keepCrc": false
  },
  "controllers": [
    {
      "name": "Щит \u003c1\u003e",
      "addr": "10.0.0.5:1824",
      "enabled": true,
      "voverizu": [
        {
          "hex": "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB",
          "comment": "",
          "enabled": true
        }
      ]
    },
    {
      "name": "",
      "addr": "10.0.0.6:1824",
      "enabled": false,
      "voverizu": []
    },
    {
      "name": "bad \ufffd\ufffd utf8 \ufffd\ufffd\ufffd",
      "addr": "10.0.0.7:1824",
      "enabled": false,
      "voverizu": null
    }
  ]
}
)";
    EXPECT_EQ(text, want);
    // The compact form has no whitespace and no closing newline. Its prefix shows the same
    // escaping as the file form, and an empty command list is followed directly by the next
    // element.
    std::string compact = EncodeConfigCompact(c);
    EXPECT_EQ(compact.rfind(R"({"web":{"listen":":8932","password":"a\u003cb)", 0), 0u) << compact;
    EXPECT_NE(compact.find(R"("voverizu":[]},{"name":)"), std::string::npos) << compact;
    EXPECT_EQ(compact.back(), '}');
    // What was written reads back as the same record (invalid bytes as U+FFFD).
    Config back = decodeOk(text);
    EXPECT_EQ((*back.Controllers)[0].Name, "Щит <1>");
    // Every escaped and raw character of the password, DEL included, reads back as the same bytes.
    EXPECT_EQ(back.Web.Password, c.Web.Password);
    EXPECT_EQ((*back.Controllers)[2].Name, "bad \uFFFD\uFFFD utf8 \uFFFD\uFFFD\uFFFD");
    // An absent list and an empty list stay different through writing and reading: null comes back
    // as nullopt, [] as an empty vector.
    EXPECT_FALSE((*back.Controllers)[2].Voverizu.has_value());
    EXPECT_TRUE((*back.Controllers)[1].Voverizu.has_value());
}

TEST(ConfigFile, CompactFormAndSignedNumbers) {
    // This is a value-initialised Config, not DefaultConfig, and nothing normalises it. The
    // encoder writes each field as it stands: empty strings, zeros, QoS 255 and negative numbers.
    Config c;
    c.Options.TriggerDelaySec = -7;
    // INT32_MIN is written in full as -2147483648, so the sign of the lowest value survives
    // encoding.
    c.Options.DelayMs = INT32_MIN;
    c.Broker.QoS = 255;
    c.Broker.Topics = std::vector<std::string>{};
    // One value-initialised Controller encodes with empty name and address, enabled false and
    // voverizu null.
    c.Controllers = std::vector<Controller>{{}};
    EXPECT_EQ(EncodeConfigCompact(c),
              R"({"web":{"listen":"","password":""},"broker":{"url":"","user":"","pass":"","clientId":"","qos":255,)"
              R"("topics":[]},"options":{"triggerDelaySec":-7,"delayMs":-2147483648,"waitMs":0,"timeoutMs":0,)"
              R"("sendOnStart":false,"keepCrc":false},"controllers":[{"name":"","addr":"","enabled":false,"voverizu":null}]})");
    std::string file = EncodeConfigFile(c);
    // In the file form an empty list stays on one line as [], and it closes the broker object
    // directly.
    EXPECT_NE(file.find("\n    \"topics\": []\n  },\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n    \"triggerDelaySec\": -7,\n    \"delayMs\": -2147483648,\n"), std::string::npos) << file;
}

// The broker's TLS files and status topic follow "topics", each only while it is set, so a file that
// does not use them keeps its form; they read like any other text.
TEST(ConfigFile, BrokerTlsAndStatusFieldsOnlyWhenSet) {
    // ca, cert, key and status are the values set on the broker section.
    struct Case {
        std::string ca, cert, key, status;
        std::string tail;  // what follows "topics": null in the compact form, up to the broker's end
    };
    // The cases cover none set, one field at a time and all four. The last case shows the fixed
    // order caFile, certFile, keyFile, statusTopic, whatever order they were assigned in.
    const std::vector<Case> cases = {
        {"", "", "", "", "}"},
        {"/etc/ca.pem", "", "", "", R"(,"caFile":"/etc/ca.pem"})"},
        {"", "", "k<1>", "", R"(,"keyFile":"k\u003c1\u003e"})"},
        {"", "", "", "дом/статус", R"(,"statusTopic":"дом/статус"})"},
        {"a", "b", "c", "d", R"(,"caFile":"a","certFile":"b","keyFile":"c","statusTopic":"d"})"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tail);
        Config c = DefaultConfig();
        c.Broker.CAFile = k.ca;
        c.Broker.CertFile = k.cert;
        c.Broker.KeyFile = k.key;
        c.Broker.StatusTopic = k.status;
        std::string compact = EncodeConfigCompact(c);
        // The search is anchored on both sides, between "topics" and "options". It passes only if
        // exactly the set fields appear there and nothing else comes in between.
        EXPECT_NE(compact.find(R"("qos":0,"topics":null)" + k.tail + R"(,"options":{)"), std::string::npos) << compact;
        // Both the file form and the compact form must read back to the same four values.
        for (const std::string& text : {EncodeConfigFile(c), compact}) {
            Config back = decodeOk(text);
            EXPECT_EQ(back.Broker.CAFile, k.ca);
            EXPECT_EQ(back.Broker.CertFile, k.cert);
            EXPECT_EQ(back.Broker.KeyFile, k.key);
            EXPECT_EQ(back.Broker.StatusTopic, k.status);
        }
    }

    Config c = DefaultConfig();
    c.Broker.CertFile = "/c.pem";
    c.Broker.StatusTopic = "s";
    // In the file form the set fields take over the comma after "topics": null, and the last one
    // closes the broker object without a trailing comma.
    std::string file = EncodeConfigFile(c);
    EXPECT_NE(file.find("    \"topics\": null,\n    \"certFile\": \"/c.pem\",\n    \"statusTopic\": \"s\"\n  },\n"),
              std::string::npos)
        << file;
    // Set to empty again, the file is the default one byte for byte.
    c.Broker.CertFile.clear();
    // An empty string means unset: both fields are left out again, and nothing of them remains in
    // the output.
    c.Broker.StatusTopic.clear();
    EXPECT_EQ(EncodeConfigFile(c), kDefaultFile);

    // Key names match without regard to case. A null leaves certFile at its base value, the empty
    // string from DefaultConfig.
    Config read = decodeOk(R"({"broker": {"CAFILE": "x", "certfile": null, "KeyFile": "k", "statustopic": "t"}})");
    EXPECT_EQ(read.Broker.CAFile, "x");
    EXPECT_EQ(read.Broker.CertFile, "");
    EXPECT_EQ(read.Broker.KeyFile, "k");
    EXPECT_EQ(read.Broker.StatusTopic, "t");
    // The error path spells the field as the record does ("statusTopic"), and the message names
    // both the expected type and the type that was found.
    EXPECT_EQ(DecodeConfig(R"({"broker": {"statusTopic": ["t"]}})", DefaultConfig()).error().text(),
              "\"broker.statusTopic\": ожидалось значение типа «текст», а не список");
}

// A \u escape of half a surrogate pair is read as U+FFFD, like a stray byte, in the file and in a
// posted body alike, wherever the string stands; whole pairs and other escapes keep their meaning.
TEST(ConfigDecode, LoneSurrogateEscapesReadAsReplacement) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(\ud800)", "\uFFFD"},
        {R"(\udc00)", "\uFFFD"},
        {R"(a\uDBFFb)", "a\uFFFDb"},
        {R"(\udfff\ud800)", "\uFFFD\uFFFD"},
        {R"(\ud800\u0041)", "\uFFFDA"},
        {R"(\ud800\ud800\udc00)", "\uFFFD\U00010000"},
        {R"(\ud83d\ude00\udE00)", "\U0001F600\uFFFD"},
        {R"(\uD83D\uDE00)", "\U0001F600"},
        {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain letters
        {R"(\\\ud800)", "\\\uFFFD"},
        {R"(\\\\ud800\\\\\udc00)", "\\\\ud800\\\\\uFFFD"},
        {R"(\"\udc00\")", "\"\uFFFD\""},
        {R"(\ud7ff\ue000)", "\uD7FF\uE000"},
        {"\xed\xa0\x80\\ud800", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& [escaped, want] : cases) {
        SCOPED_TRACE(escaped);
        // broker.user after the password shows that decoding goes on normally past the replaced
        // character.
        std::string text = R"({"web": {"password": ")" + escaped + R"("}, "broker": {"user": "u"}})";
        EXPECT_EQ(decodeOk(text).Web.Password, want);
        // The posted-body decoder must treat the same text the same way as the file decoder.
        auto body = DecodeConfigBody(text);
        ASSERT_TRUE(body.has_value()) << body.error().text();
        EXPECT_EQ(body->Web.Password, want);
        EXPECT_EQ(body->Broker.User, "u");
    }

    // In keys, unknown members and list elements too.
    Config c = decodeOk(R"({"x\udc00": "\ud800", "web": {"pass\ud800word": "k", "listen": ":1"},)"
                        R"( "broker": {"topics": ["\udc00/a"]}})");
    EXPECT_EQ(c.Web.Listen, ":1");
    EXPECT_EQ(c.Web.Password, "");
    // In a list element the lone low half becomes U+FFFD and the rest of the string is kept.
    EXPECT_EQ(c.Broker.Topics, (std::vector<std::string>{"\uFFFD/a"}));

    // Malformed escapes stay syntax errors, with the byte where they stand.
    for (const std::string bad : {R"({"web": {"password": "\ud80"}})", R"({"web": {"password": "\ud800\u12"}})",
                                  R"({"web": {"password": "\ud800\uzzzz"}})", R"({"web": {"password": "\ud800)"}) {
        // Too few hex digits, non-hex digits and an unterminated string are all syntax errors, not
        // replacements.
        auto r = DecodeConfig(bad, DefaultConfig());
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().text().rfind("синтаксическая ошибка (байт ", 0), 0u) << r.error().text();
    }
    // The surrogate escape here is accepted. The syntax error comes at the final "}" after "x":,
    // and its byte number equals the text's length. So the reported position counts bytes of the
    // text as given, not of the decoded string.
    const std::string lateText = R"({"web": {"password": "\ud800"}, "x": })";
    auto late = DecodeConfig(lateText, DefaultConfig());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text().rfind(strf("синтаксическая ошибка (байт %zu): ", lateText.size()), 0), 0u)
        << late.error().text();
}

// The API shows a set secret as a mask and, when the mask comes back, keeps the stored secret.
TEST(ConfigSecrets, MaskedOnTheWayOutKeptOnTheWayIn) {
    // The web password and the broker password are the secrets. User and key file are set too, to
    // show that only the secrets are masked.
    Config stored = DefaultConfig();
    stored.Web.Password = "web-secret";
    stored.Broker.Pass = "mqtt-secret";
    stored.Broker.User = "user";
    stored.Broker.KeyFile = "/etc/key.pem";

    Config shown = stored;
    // MaskSecrets works on the copy in place. Both set passwords become kMaskedSecret; the user
    // name and key file path stay as they are.
    MaskSecrets(shown);
    EXPECT_EQ(shown.Web.Password, kMaskedSecret);
    EXPECT_EQ(shown.Broker.Pass, kMaskedSecret);
    EXPECT_EQ(shown.Broker.User, "user");
    EXPECT_EQ(shown.Broker.KeyFile, "/etc/key.pem");
    std::string text = EncodeConfigCompact(shown);
    // The word "secret" occurs only in the stored values, so not finding it shows neither value
    // reaches the encoded output.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;

    Config none = DefaultConfig();
    MaskSecrets(none);
    // An empty secret stays empty instead of being masked, so the output still shows it as unset.
    EXPECT_EQ(EncodeConfigFile(none), kDefaultFile);  // an unset secret is shown as unset

    // postedWeb and postedPass are the values the panel sends back; storedWeb and storedPass are
    // what the store holds; wantWeb and wantPass are the expected results.
    struct Case {
        std::string postedWeb, postedPass;  // what the panel posts
        std::string storedWeb, storedPass;  // what the store holds
        std::string wantWeb, wantPass;
    };
    const std::string m = kMaskedSecret;
    // Only a value equal to the mask takes the stored secret. A new value is kept, an empty value
    // clears the secret, and a mask over an empty stored secret stays empty. A near-mask (mask
    // plus a space, or "*") is kept literally as the new secret.
    const std::vector<Case> cases = {
        {m, m, "w", "p", "w", "p"},
        {"new", m, "w", "p", "new", "p"},
        {m, "", "w", "p", "w", ""},  // cleared on purpose
        {"", "new", "w", "p", "", "new"},
        {m, m, "", "", "", ""},
        {m + " ", "*", "w", "p", m + " ", "*"},
    };
    for (const auto& k : cases) {
        // Each case starts from the masked record decoded again, as the panel would post it, so
        // the non-secret fields arrive as shown.
        Config posted = decodeOk(text);
        posted.Web.Password = k.postedWeb;
        posted.Broker.Pass = k.postedPass;
        Config cur = stored;
        cur.Web.Password = k.storedWeb;
        cur.Broker.Pass = k.storedPass;
        // KeepMaskedSecrets rewrites posted in place, taking values from cur only where posted
        // holds the mask.
        KeepMaskedSecrets(posted, cur);
        EXPECT_EQ(posted.Web.Password, k.wantWeb) << k.postedWeb;
        EXPECT_EQ(posted.Broker.Pass, k.wantPass) << k.postedPass;
        // Fields that are not secret pass through untouched whatever happens to the secrets.
        EXPECT_EQ(posted.Broker.User, "user");
        EXPECT_EQ(posted.Broker.KeyFile, "/etc/key.pem");
    }
}

TEST(ConfigDecode, AcceptedTexts) {
    // Each accepted text comes with a check run on the record decoded over DefaultConfig.
    struct Case {
        std::string text;
        std::function<void(const Config&)> check;
    };
    // The first two cases show that "{}" and a top-level null, even with spaces around it, both
    // leave the base record as it is, so the defaults encode to the default file.
    std::vector<Case> cases = {
        {"{}", [](const Config& c) { EXPECT_EQ(EncodeConfigFile(c), kDefaultFile); }},
        {" null ", [](const Config& c) { EXPECT_EQ(EncodeConfigFile(c), kDefaultFile); }},
        {R"({"options": {"delayMs": 7}})",
         [](const Config& c) {
             // Only the named field changes. Every other field keeps its value from the base
             // record.
             EXPECT_EQ(c.Options.DelayMs, 7);
             EXPECT_EQ(c.Options.TriggerDelaySec, 5);
             EXPECT_TRUE(c.Options.SendOnStart);
         }},
        {R"({"WEB": {"Listen": ":1", "PASSWORD": "p"}, "Broker": {"QOS": 2, "clientid": "x"}})",
         [](const Config& c) {
             // Section and field keys match in ASCII without regard to case: "WEB", "Broker",
             // "QOS" and "clientid" all apply.
             EXPECT_EQ(c.Web.Listen, ":1");
             EXPECT_EQ(c.Web.Password, "p");
             EXPECT_EQ(c.Broker.QoS, 2);
             EXPECT_EQ(c.Broker.ClientID, "x");
         }},
        // Of two keys for one field the later wins, whatever their case.
        {R"({"web": {"listen": ":1", "LISTEN": ":2"}})", [](const Config& c) { EXPECT_EQ(c.Web.Listen, ":2"); }},
        {R"({"web": {"LISTEN": ":2", "listen": ":1"}})", [](const Config& c) { EXPECT_EQ(c.Web.Listen, ":1"); }},
        {R"({"web": {"listen": ":1", "LISTEN": ":2", "listen": ":3"}})",
         [](const Config& c) { EXPECT_EQ(c.Web.Listen, ":3"); }},
        // Unknown keys, however deep, are ignored.
        {R"({"extra": )" + std::string(5000, '[') + "1" + std::string(5000, ']') +
             R"(, "web": {"x": {}}, "options": {"qos": "?"}})",
         [](const Config& c) { EXPECT_EQ(c.Web.Listen, ":8932"); }},
        // null leaves scalars and objects as they are.
        {R"({"web": null, "broker": {"url": null, "qos": null}, "options": {"sendOnStart": null, "waitMs": null}})",
         [](const Config& c) { EXPECT_EQ(EncodeConfigFile(c), kDefaultFile); }},
        {R"({"broker": {"topics": ["a", "b"]}, "controllers": []})",
         [](const Config& c) {
             // Both lists are given, and an empty controllers array is kept as present and empty,
             // not as absent.
             EXPECT_EQ(c.Broker.Topics, (std::vector<std::string>{"a", "b"}));
             ASSERT_TRUE(c.Controllers.has_value());
             EXPECT_TRUE(c.Controllers->empty());
         }},
        {R"({"controllers": [{"addr": "h:1", "voverizu": [{"hex": "7E"}, {}]}]})",
         [](const Config& c) {
             // A controller without "enabled" reads as false, and a command given as {} reads as
             // disabled.
             const auto& ctl = c.Controllers->at(0);
             EXPECT_FALSE(ctl.Enabled);  // an element starts empty, not from the defaults
             ASSERT_EQ(ctl.Voverizu->size(), 2u);
             EXPECT_EQ(ctl.Voverizu->at(0).Hex, "7E");
             EXPECT_FALSE(ctl.Voverizu->at(1).Enabled);
         }},
        {R"({"options": {"triggerDelaySec": -2147483648, "delayMs": 2147483647, "waitMs": -0}, "broker": {"qos": 255}})",
         [](const Config& c) {
             // The ends of the int32 range are accepted exactly, -0 reads as 0, and QoS accepts
             // 255.
             EXPECT_EQ(c.Options.TriggerDelaySec, INT32_MIN);
             EXPECT_EQ(c.Options.DelayMs, INT32_MAX);
             EXPECT_EQ(c.Options.WaitMs, 0);
             EXPECT_EQ(c.Broker.QoS, 255);
         }},
        // A stray byte that is not UTF-8 is read as U+FFFD instead of failing the whole file.
        {"{\"web\": {\"password\": \"a\xff\"}}", [](const Config& c) { EXPECT_EQ(c.Web.Password, "a\uFFFD"); }},
        {"{\"web\": {\"password\": \"\\u003c\\u00e9\"}}", [](const Config& c) { EXPECT_EQ(c.Web.Password, "<é"); }},
        // null as a list element is an empty element: an empty topic, a controller with nothing set.
        {R"({"broker": {"topics": [null, "a"]}, "controllers": [null, {"name": null}]})",
         [](const Config& c) {
             // A null topic becomes an empty string. A null controller and a controller with a
             // null name are both present but empty, with no command list and not enabled.
             EXPECT_EQ(c.Broker.Topics, (std::vector<std::string>{"", "a"}));
             ASSERT_EQ(c.Controllers->size(), 2u);
             EXPECT_EQ(c.Controllers->at(0).Name, "");
             EXPECT_FALSE(c.Controllers->at(0).Voverizu.has_value());
             EXPECT_FALSE(c.Controllers->at(1).Enabled);
         }},
        // Keys of list elements match without regard to case too, and the later of two wins there as well.
        {R"({"CONTROLLERS": [{"Addr": "h:1", "ENABLED": true, "enabled": false, "VOVERIZU": [{"Hex": "7E", "COMMENT": "c"}]}]})",
         [](const Config& c) {
             // The later "enabled" (false) wins over the earlier "ENABLED" (true) inside a list
             // element too.
             const auto& ctl = c.Controllers->at(0);
             EXPECT_EQ(ctl.Addr, "h:1");
             EXPECT_FALSE(ctl.Enabled);
             EXPECT_EQ(ctl.Voverizu->at(0).Hex, "7E");
             EXPECT_EQ(ctl.Voverizu->at(0).Comment, "c");
         }},
        // Unknown keys inside known sections and elements, and keys that only differ by a letter outside ASCII.
        {R"({"web": {"listen": ":1", "lіsten": ":2", "deep": {"a": [{"listen": ":3"}]}}, "controllers": [{"x": 1, "addr": "a"}]})",
         [](const Config& c) {
             // "lіsten" contains a non-ASCII letter, so it is a different key and ":1" stays. A
             // "listen" nested inside an unknown member does not apply either.
             EXPECT_EQ(c.Web.Listen, ":1");
             EXPECT_EQ(c.Controllers->at(0).Addr, "a");
         }},
    };
    // SCOPED_TRACE tags each failure with its input text so a failing case can be found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(decodeOk(c.text));
    }

    // null empties a list over a base that has one.
    Config base = DefaultConfig();
    // The base record has both lists set. This shows that null clears a list, whereas for scalars
    // and objects null keeps the base value.
    base.Broker.Topics = std::vector<std::string>{"t"};
    base.Controllers = std::vector<Controller>{{}};
    auto c = DecodeConfig(R"({"broker": {"topics": null}, "controllers": null})", base);
    ASSERT_TRUE(c.has_value());
    // After null, both lists are absent (nullopt), not empty vectors.
    EXPECT_FALSE(c->Broker.Topics.has_value());
    EXPECT_FALSE(c->Controllers.has_value());
}

// A \u escape of half a surrogate pair is one broken character, read as U+FFFD like a stray byte,
// in any text, in keys, in the file and in the API body; pairs stay characters.
TEST(ConfigDecode, LoneSurrogateEscapesAreReadAsReplacementCharacters) {
    // The same escape cases are placed in the client id, a controller name and a command comment.
    // A key with a lone half is only an unknown key, while a malformed escape still fails the
    // whole text.
    const std::string r = "\uFFFD";
    struct Case {
        std::string json;  // a JSON string literal as written in the text
        std::string want;
    } cases[] = {
        {R"("\ud800")", r},
        {R"("\udc00")", r},
        {R"("a\uDBFFb")", "a" + r + "b"},
        {R"("\ud800\ud800")", r + r},
        {R"("\udc00\ud800")", r + r},
        {R"("\ud800\u0041")", r + "A"},
        {R"("\ud800\n")", r + "\n"},
        {R"("\ud83d\ude00")", "😀"},           // a pair
        {R"("\ud83d\ude00\udc00")", "😀" + r},
        {R"("\\ud800")", "\\ud800"},          // an escaped backslash, then plain text
        {R"("\"\ud800")", "\"" + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // One literal is put into three fields at different depths, so replacement is checked in a
        // section, in a list element and in a nested list element.
        const std::string text = R"({"broker": {"clientId": )" + c.json + R"(}, "controllers": [{"name": )" + c.json +
                                 R"(, "voverizu": [{"comment": )" + c.json + "}]}]}";
        // DecodeConfig reads over DefaultConfig; the body decoder below reads over an empty
        // record.
        auto file = DecodeConfig(text, DefaultConfig());
        ASSERT_TRUE(file.has_value()) << file.error().text();
        EXPECT_EQ(file->Broker.ClientID, c.want);
        EXPECT_EQ(file->Controllers->at(0).Name, c.want);
        EXPECT_EQ(file->Controllers->at(0).Voverizu->at(0).Comment, c.want);
        auto body = DecodeConfigBody(text);
        ASSERT_TRUE(body.has_value()) << body.error().text();
        EXPECT_EQ(body->Controllers->at(0).Name, c.want);
        // What is read writes back as plain UTF-8 that reads the same.
        auto again = DecodeConfig(EncodeConfigFile(*file), DefaultConfig());
        // Encoding the decoded record and reading it again must give the same name. U+FFFD and the
        // emoji are written as plain UTF-8 that round-trips.
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->Controllers->at(0).Name, c.want);
    }
    // Keys too, so a broken key is an unknown key rather than a broken file.
    EXPECT_TRUE(DecodeConfig(R"({"web\ud800": 1, "web": {"listen": ":1"}})", DefaultConfig()).has_value());
    // Malformed escapes are still syntax errors, at the same byte.
    for (const std::string bad : {R"({"web": {"listen": "\ud8"}})", R"({"web": {"listen": "\uZZZZ"}})"})
        EXPECT_FALSE(DecodeConfig(bad, DefaultConfig()).has_value()) << bad;
}

TEST(ConfigDecode, RejectedTexts) {
    // The rejected texts are: empty or blank input, incomplete JSON, trailing data after the
    // object, a top level that is not an object, wrong types, QoS outside 0..255, numbers that are
    // not plain integers (1.0 and 1e2 too), int32 overflow by one on each side, a number beyond
    // uint64, strings or numbers where a bool or integer is due, and a wrong type anywhere inside
    // a list element.
    const std::vector<std::string> bad = {
        "",
        "   \n",
        "{",
        "{} {}",
        "{}x",
        "[]",
        "1",
        R"({"web": "x"})",
        R"({"web": {"listen": 5}})",
        R"({"broker": {"qos": 256}})",
        R"({"broker": {"qos": -1}})",
        R"({"broker": {"qos": 1.0}})",
        R"({"options": {"delayMs": 1.5}})",
        R"({"options": {"delayMs": 1e2}})",
        R"({"options": {"delayMs": 2147483648}})",
        R"({"options": {"delayMs": -2147483649}})",
        R"({"options": {"delayMs": 18446744073709551616}})",
        R"({"options": {"delayMs": "200"}})",
        R"({"options": {"sendOnStart": 1}})",
        R"({"options": {"sendOnStart": "true"}})",
        R"({"broker": {"topics": "a"}})",
        R"({"broker": {"topics": [1]}})",
        R"({"controllers": {}})",
        R"({"controllers": [{"voverizu": [{"enabled": "yes"}]}]})",
        R"({"controllers": [{"addr": "a"}, 5]})",
    };
    for (const auto& t : bad) {
        // Every text here must fail when decoded over DefaultConfig.
        auto c = DecodeConfig(t, DefaultConfig());
        EXPECT_FALSE(c.has_value()) << t;
    }
    // The range message names the bounds 0…255 for QoS.
    EXPECT_EQ(DecodeConfig(R"({"broker": {"qos": 256}})", DefaultConfig()).error().text(),
              "\"broker.qos\": число вне пределов 0…255");
    // A fractional number gets an "integer expected" message, not a type message.
    EXPECT_EQ(DecodeConfig(R"({"options": {"delayMs": 1.5}})", DefaultConfig()).error().text(),
              "\"options.delayMs\": ожидалось целое число");
    // The path of a nested field gives both list indexes, counted from 0.
    EXPECT_EQ(DecodeConfig(R"({"controllers": [{"voverizu": [{"hex": 1}]}]})", DefaultConfig()).error().text(),
              "\"controllers[0].voverizu[0].hex\": ожидалось значение типа «текст», а не число");
}

// The texts an operator reads when the file or a posted body is refused: the path names the field as
// the record spells it, whatever case the document used, and the first fault met is the one reported.
TEST(ConfigDecode, ErrorTexts) {
    // Each case must fail with exactly this message. The syntax cases include the parser's own
    // text after the byte number. "keepCrc" shows that a null is accepted and the later key with
    // the wrong type is the one reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "нет данных JSON"},
        {" \t\r\n", "нет данных JSON"},
        {"[]", "ожидался объект JSON, а не список"},
        {"\"x\"", "ожидался объект JSON, а не текст"},
        {"true", "ожидался объект JSON, а не логическое значение"},
        {"-1", "ожидался объект JSON, а не число"},
        {R"({"web": []})", "\"web\": ожидалось значение типа «объект», а не список"},
        {R"({"Web": {"PassWord": {}}})", "\"web.password\": ожидалось значение типа «текст», а не объект"},
        {R"({"options": {"keepCrc": null, "KEEPCRC": 0}})",
         "\"options.keepCrc\": ожидалось значение типа «true или false», а не число"},
        {R"({"options": {"waitMs": true}})", "\"options.waitMs\": ожидалось значение типа «целое число», а не логическое значение"},
        {R"({"options": {"timeoutMs": -2147483649}})", "\"options.timeoutMs\": число вне пределов -2147483648…2147483647"},
        {R"({"options": {"triggerDelaySec": 1E0}})", "\"options.triggerDelaySec\": ожидалось целое число"},
        {R"({"BROKER": {"Topics": {}}})", "\"broker.topics\": ожидалось значение типа «список», а не объект"},
        {R"({"broker": {"topics": ["a", null, 2]}})", "\"broker.topics[2]\": ожидалось значение типа «текст», а не число"},
        {R"({"controllers": [{}, []]})", "\"controllers[1]\": ожидалось значение типа «объект», а не список"},
        {R"({"controllers": [{"Voverizu": [{}, {"ENABLED": "on"}]}]})",
         "\"controllers[0].voverizu[1].enabled\": ожидалось значение типа «true или false», а не текст"},
        // A later key for the same field does not rescue an earlier wrong one.
        {R"({"web": {"listen": 5, "listen": ":1"}})", "\"web.listen\": ожидалось значение типа «текст», а не число"},
        // Of two faults the first in the document is reported.
        {R"({"options": {"delayMs": "1"}, "web": 1})", "\"options.delayMs\": ожидалось значение типа «целое число», а не текст"},
        {"{", "синтаксическая ошибка (байт 2): parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
              "expected string literal"},
        {"{} 1", "синтаксическая ошибка (байт 4): parse error at line 1, column 4: syntax error while parsing value - unexpected number literal; "
                 "expected end of input"},
        {R"({"web": {"listen": "a\x"}})", "синтаксическая ошибка (байт 23): parse error at line 1, column 23: "
                                          "syntax error while parsing value - "
                                          "invalid string: forbidden character after backslash; last read: '\"a\\x'"},
    };
    for (const auto& [text, want] : cases) {
        // Cases with keys in other cases (for example "Web", "PassWord") check that the reported
        // path still uses the record's spelling.
        auto c = DecodeConfig(text, DefaultConfig());
        ASSERT_FALSE(c.has_value()) << text;
        // The whole message is compared, so any change in wording breaks these cases.
        EXPECT_EQ(c.error().text(), want) << text;
    }
}

TEST(ConfigDecode, BodyTakesTheFirstValueOverAnEmptyRecord) {
    // The body decoder stops after the first JSON value, so the trailing words and the second
    // object are ignored. DecodeConfig would reject such text (see "{}x").
    auto c = DecodeConfigBody(R"({"options": {"delayMs": 9}} trailing {"options": {"delayMs": 1}})");
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->Options.DelayMs, 9);
    // The body is decoded over an empty record, not over DefaultConfig. So unset fields read as
    // empty, zero or false.
    EXPECT_EQ(c->Web.Listen, "");  // not the defaults: only Normalize fills in
    EXPECT_FALSE(c->Options.SendOnStart);
    // Empty or blank input, incomplete JSON, an incomplete literal and a first value of the wrong
    // type all fail. Trailing data does not save a first value that is wrong.
    for (const std::string t : {"", "  ", "{", "{\"web\": 1} {}", "nul"})
        EXPECT_FALSE(DecodeConfigBody(t).has_value()) << t;
}

TEST(ConfigNormalize, Rules) {
    // A value-initialised Config gives Normalize empty and out-of-range values to replace.
    Config c;
    c.Web.Listen = "";
    // The options are, in order: TriggerDelaySec, DelayMs, WaitMs, TimeoutMs, SendOnStart,
    // KeepCRC. As the checks below show, -3 is raised to 0 for the trigger delay, while a zero or
    // negative delay, wait or timeout is replaced by its default (200, 2000, 5000).
    c.Options = {-3, 0, -1, 0, false, true};
    // QoS 3 is above the highest level 2 and becomes 0.
    c.Broker.QoS = 3;
    // Topics are trimmed and blank ones dropped, so the three entries leave only "a/b".
    c.Broker.Topics = std::vector<std::string>{" a/b ", "", "  "};
    // The first controller's name equals its address once the port is added, and Normalize empties
    // such a name (see the checks). The others test trimming of the address, including a tab and a
    // no-break space, and an address left empty.
    c.Controllers = std::vector<Controller>{
        {"10.0.0.5:1824", "10.0.0.5", true, std::nullopt},
        {" keep ", " 10.0.0.5:502 ", true, std::nullopt},
        {"  ", "", true, std::nullopt},
        {" x ", "\t10.0.0.9\u00a0", true, std::nullopt},
    };
    Normalize(c);
    EXPECT_EQ(c.Web.Listen, ":8932");
    EXPECT_EQ(c.Options.TriggerDelaySec, 0);
    EXPECT_EQ(c.Options.DelayMs, 200);
    EXPECT_EQ(c.Options.WaitMs, 2000);
    EXPECT_EQ(c.Options.TimeoutMs, 5000);
    EXPECT_EQ(c.Broker.QoS, 0);
    EXPECT_EQ(c.Broker.Topics, (std::vector<std::string>{"a/b"}));
    const auto& ctl = *c.Controllers;
    EXPECT_EQ(ctl[0].Addr, "10.0.0.5:1824");
    EXPECT_EQ(ctl[0].Name, "");
    // With no name, Title falls back to the address.
    EXPECT_EQ(ctl[0].Title(), "10.0.0.5:1824");
    EXPECT_EQ(ctl[1].Addr, "10.0.0.5:502");
    EXPECT_EQ(ctl[1].Name, " keep ");  // a name is never trimmed in place
    EXPECT_EQ(ctl[1].Title(), "keep");
    EXPECT_EQ(ctl[2].Addr, "");
    // Trimming removes the tab and the U+00A0 no-break space before the default port 1824 is
    // added.
    EXPECT_EQ(ctl[3].Addr, "10.0.0.9:1824");

    Config keep;
    // A listen address made only of spaces is not empty, so it is left alone. Small positive
    // delays, a trigger delay of 0 and QoS 2 are valid and are kept.
    keep.Web.Listen = "  ";
    keep.Options = {0, 1, 1, 1, false, false};
    keep.Broker.QoS = 2;
    // When every topic is blank, nothing is left, and the list becomes absent rather than empty.
    // That is why it encodes as null.
    keep.Broker.Topics = std::vector<std::string>{"", " "};
    Normalize(keep);
    EXPECT_EQ(keep.Web.Listen, "  ");
    EXPECT_EQ(keep.Options.TriggerDelaySec, 0);
    EXPECT_EQ(keep.Options.DelayMs, 1);
    EXPECT_EQ(keep.Broker.QoS, 2);
    EXPECT_FALSE(keep.Broker.Topics.has_value());
    EXPECT_NE(EncodeConfigFile(keep).find("\"topics\": null"), std::string::npos);
    // Normalize gives the broker URL no default; it stays empty.
    EXPECT_EQ(keep.Broker.URL, "");

    // normalizeAddr adds ":1824" only to a bare host. An empty string, a bracketed IPv6 address
    // with a port, and a bare ":port" are returned unchanged.
    EXPECT_EQ(normalizeAddr(""), "");
    EXPECT_EQ(normalizeAddr("plc"), "plc:1824");
    EXPECT_EQ(normalizeAddr("[::1]:5"), "[::1]:5");
    EXPECT_EQ(normalizeAddr(":7"), ":7");
}

TEST(ConfigTasks, ProblemsAndCrc) {
    // The helper takes (hex, on, comment) but CmdItem's order is {hex, comment, on}, so it
    // reorders its arguments.
    auto cmd = [](std::string hex, bool on = true, std::string comment = "") { return CmdItem{hex, comment, on}; };
    Config c;
    // Reported problems: an enabled controller without an address, a command with an odd number of
    // hex digits, and a command whose first byte is not 0x7E. Not reported: a disabled controller
    // (with or without an address) and a disabled command ("7E 0"), even though they would be
    // faulty.
    c.Controllers = std::vector<Controller>{
        {" Hall ", "", true, std::vector<CmdItem>{cmd(kSample)}},
        {"Off", "", false, std::nullopt},
        {"Disabled", "10.0.0.1:1824", false, std::vector<CmdItem>{cmd(kSample)}},
        {"", "10.0.0.2:1824", true,
         std::vector<CmdItem>{cmd("7E 0", false), cmd("7E0"), cmd("7E 02 01 00 00 01 01 00 03 35 00 0A 12 34", true, "ярко"),
                              cmd("41 02 01 00 00 01 01 00 03 35 00 0A F2 FB")}},
    };
    auto [tasks, problems] = c.Tasks();
    // Problems name the controller by its trimmed title, or by its address when it has no name.
    // Command numbers count from 1 over the whole list, disabled commands included, which is why
    // the odd-digit command is number 2.
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "Hall: не указан адрес",
                            "10.0.0.2:1824, команда 2: нечётное число шестнадцатеричных цифр (3)",
                            "10.0.0.2:1824, команда 4: первый байт не 0x7E (получен 0x41)",
                        }));
    // Only the command with the wrong CRC becomes a task.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Ctrl, "10.0.0.2:1824");
    EXPECT_EQ(tasks[0].Addr, "10.0.0.2:1824");
    EXPECT_EQ(tasks[0].Comment, "ярко");
    // By default the outgoing bytes carry a recomputed CRC, so they equal kSample. The parsed
    // Frame still holds the CRC that was typed (0x1234), and CRCFixed marks the change.
    EXPECT_EQ(FormatHex(tasks[0].Out), kSample);
    EXPECT_TRUE(tasks[0].CRCFixed);
    EXPECT_EQ(tasks[0].Frame->CRC, 0x1234);
    EXPECT_EQ(tasks[0].Frame->ID, 257u);

    // With KeepCRC the typed bytes go out unchanged and CRCFixed stays false.
    c.Options.KeepCRC = true;
    auto kept = c.Tasks().first;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(FormatHex(kept[0].Out), "7E 02 01 00 00 01 01 00 03 35 00 0A 12 34");
    EXPECT_FALSE(kept[0].CRCFixed);

    // A right CRC is not "fixed".
    c.Options.KeepCRC = false;
    (*c.Controllers)[3].Voverizu = std::vector<CmdItem>{cmd(kSample), cmd("7E 00 01 00 00 01 01 00 03 35 00 0A F2 FB")};
    // Both commands are valid and become tasks in list order.
    auto fresh = c.Tasks().first;
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_FALSE(fresh[0].CRCFixed);
    EXPECT_EQ(FormatHex(fresh[1].Out), kSample);  // version 0 goes out as 2; the typed CRC was already that one
    EXPECT_FALSE(fresh[1].CRCFixed);

    // A value-initialised Config has no controllers, so it yields no tasks and no problems.
    Config none;
    auto [t0, p0] = none.Tasks();
    EXPECT_TRUE(t0.empty());
    EXPECT_TRUE(p0.empty());
}

TEST(ConfigStore, LoadKeepsTheOperatorsFileAndRejectsBadOnes) {
    TempDir dir;
    std::string path = dir.file("c.json");
    // The file has a zero delay, an address without a port and an empty command list; all three
    // are changed by normalisation.
    std::string text = R"({"options": {"delayMs": 0}, "controllers": [{"addr": "10.0.0.5", "enabled": true, "voverizu": []}]})";
    rktest::writeFile(path, text);
    auto store = NewStore(path);
    ASSERT_TRUE(store->Load().has_value());
    // Load normalises only the record in memory and never rewrites the operator's file.
    EXPECT_EQ(rktest::readFile(path), text);  // normalised in memory only
    Config c = store->Get();
    // A zero delay becomes the default 200, and the address gets the default port.
    EXPECT_EQ(c.Options.DelayMs, 200);
    EXPECT_EQ(c.Controllers->at(0).Addr, "10.0.0.5:1824");
    EXPECT_FALSE(c.Controllers->at(0).Voverizu.has_value());  // empty lists come back absent

    // An empty file counts as a broken file, not as a missing one: Load fails instead of writing
    // defaults.
    for (const std::string bad : {"", "{\"broker\": {\"qos\": 256}}", "{\"options\": {\"delayMs\": 1.5}}"}) {
        rktest::writeFile(path, bad);
        auto s = NewStore(path);
        auto r = s->Load();
        ASSERT_FALSE(r.has_value()) << bad;
        // The error starts with the path and the words "не разбирается как JSON: ", followed by
        // the decoder's message.
        EXPECT_EQ(r.error().text().rfind(path + ": не разбирается как JSON: ", 0), 0u) << r.error().text();
        // After a failed Load the store still publishes the defaults, and the bad file is left
        // exactly as it was.
        EXPECT_EQ(EncodeConfigFile(s->Get()), kDefaultFile);
        EXPECT_EQ(rktest::readFile(path), bad);
    }

    // A directory in place of the file is a read error, not a missing file.
    std::string asDir = dir.file("dir.json");
    // The directory in place of the file must give an error other than the JSON one, and no
    // defaults are written over it.
    ASSERT_EQ(::mkdir(asDir.c_str(), 0755), 0);
    auto r = NewStore(asDir)->Load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().find("не разбирается"), std::string::npos);
}

// Saves cut short by kill -9 or a power cut leave temporary files; Load removes exactly those, before it reads
// (also when the file itself is missing or unreadable), and nothing else in the directory.
TEST(ConfigStore, LoadRemovesTemporaryFilesOfInterruptedSaves) {
    // The stale names are exactly ".kavrocmd-" + anything + ".tmp", the empty middle included. The
    // foreign names each differ in one way: an added suffix, no leading dot, upper case, no
    // ".tmp", or a leading prefix.
    const std::vector<std::string> stale = {".kavrocmd-123456.tmp", ".kavrocmd-a.tmp", ".kavrocmd-.tmp"};
    const std::vector<std::string> foreign = {"keep.tmp", ".kavrocmd-1.tmp.bak", "kavrocmd-1.tmp", ".kavrocmd-1.TMP",
                                              ".kavrocmd-1", "x.kavrocmd-1.tmp"};
    struct Case {
        const char* what;
        const char* file;  // config.json contents; nullptr: missing
        bool loads;
    } cases[] = {{"readable file", "{}", true}, {"missing file", nullptr, true}, {"broken file", "{", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("config.json");
        if (c.file) rktest::writeFile(path, c.file);
        // Stale files hold valid JSON, so removing them cannot depend on their content.
        for (const auto& n : stale) rktest::writeFile(dir.file(n), "{\"web\": {}}");
        for (const auto& n : foreign) rktest::writeFile(dir.file(n), "x");
        // A directory whose name matches the pattern must survive, since only regular files are
        // removed.
        ASSERT_EQ(::mkdir(dir.file(".kavrocmd-dir.tmp").c_str(), 0755), 0);  // not a file of ours
        EXPECT_EQ(NewStore(path)->Load().has_value(), c.loads);
        auto left = rktest::listDir(dir.path());
        std::sort(left.begin(), left.end());
        std::vector<std::string> want = foreign;
        want.push_back(".kavrocmd-dir.tmp");
        // config.json is expected in each case: it was either written beforehand or created by
        // Load for the missing file.
        want.push_back("config.json");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left, want);
        // Foreign files keep their content, not just their names.
        for (const auto& n : foreign) EXPECT_EQ(rktest::readFile(dir.file(n)), "x");
    }
}

TEST(ConfigStore, SaveKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    std::string path = dir.file("config.json");
    rktest::writeFile(path, "{}");
    // Mode 0604 differs from the 0640 used for new files, so keeping it shows that Save takes the
    // old file's mode.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    auto store = NewStore(path);
    ASSERT_TRUE(store->Load().has_value());
    Config c = store->Get();
    // An empty listen address and a small delay are saved. Save publishes the normalised record,
    // as the checks show.
    c.Web.Listen = "";
    c.Options.DelayMs = 5;
    ASSERT_TRUE(store->Save(c).has_value());
    EXPECT_EQ(modeOf(path), 0604);
    EXPECT_EQ(store->Get().Web.Listen, ":8932");
    EXPECT_EQ(store->Get().Options.DelayMs, 5);
    EXPECT_EQ(rktest::readFile(path), EncodeConfigFile(store->Get()));
    EXPECT_TRUE(noTempFiles(dir.path()));
    // The temporary file has been renamed over the target: only config.json is left.
    EXPECT_EQ(rktest::listDir(dir.path()).size(), 1u);
}

// Every way a save can fail after (or before) its temporary file exists leaves the old file,
// the published record and the directory as they were. These failures hold for root too.
TEST(ConfigStore, FailedSavesChangeNothing) {
    TempDir dir;
    Config next = DefaultConfig();
    next.Options.DelayMs = 777;

    // The directory does not exist: nothing can be created.
    auto lost = NewStore(dir.file("no/such/config.json"));
    // Save fails because its temporary file cannot be created in a directory that does not exist.
    auto r1 = lost->Save(next);
    ASSERT_FALSE(r1.has_value());
    // A store that was never loaded still publishes the defaults, and a failed Save leaves them.
    EXPECT_EQ(lost->Get().Options.DelayMs, 200);

    // The path is a directory: the temporary file is written, the rename fails.
    std::string asDir = dir.file("taken.json");
    // A file inside the directory makes the rename over it fail; the temporary file must then be
    // removed.
    ASSERT_EQ(::mkdir(asDir.c_str(), 0755), 0);
    rktest::writeFile(asDir + "/keep", "x");
    auto taken = NewStore(asDir);
    auto r2 = taken->Save(next);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(taken->Get().Options.DelayMs, 200);
    EXPECT_TRUE(noTempFiles(dir.path()));

    // Writing fails (file size limit): the old file stays whole.
    std::string path = dir.file("config.json");
    // Loading a known file first lets the test check that neither the disk nor the record changes.
    rktest::writeFile(path, "{\"options\": {\"delayMs\": 1}}");
    auto store = NewStore(path);
    ASSERT_TRUE(store->Load().has_value());
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With RLIMIT_FSIZE lowered, writing past 16 bytes would raise SIGXFSZ and kill the process.
    // Ignoring the signal turns the fault into a failed write. Both settings are restored before
    // any assertion, so a failing check cannot leave them in place.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 16 bytes is less than any encoded record, so the write is cut short.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r3 = store->Save(next);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(r3.has_value());
    // A write failure is reported with a message that starts with "запись ".
    EXPECT_EQ(r3.error().text().rfind("запись ", 0), 0u) << r3.error().text();
    // The old file stays whole and the published record keeps delay 1, so nothing of the failed
    // save shows.
    EXPECT_EQ(rktest::readFile(path), "{\"options\": {\"delayMs\": 1}}");
    EXPECT_EQ(store->Get().Options.DelayMs, 1);
    EXPECT_TRUE(noTempFiles(dir.path()));
}

TEST(ConfigStore, CopiesAreIndependentAndSavesStayWhole) {
    TempDir dir;
    std::string path = dir.file("config.json");
    auto store = NewStore(path);
    Config base = DefaultConfig();
    base.Broker.Topics = std::vector<std::string>{"t"};
    // The record has nested lists at two depths, so the copy test below covers vectors inside
    // vectors.
    base.Controllers = std::vector<Controller>{{"a", "h:1", true, std::vector<CmdItem>{{kSample, "", true}}}};
    // Save on a store that was never loaded creates the file.
    ASSERT_TRUE(store->Save(base).has_value());

    // Each Get returns its own copy. Growing a's lists must change neither b nor later Get
    // results.
    Config a = store->Get(), b = store->Get();
    a.Controllers->push_back({});
    a.Controllers->at(0).Voverizu->push_back({});
    a.Broker.Topics->push_back("u");
    EXPECT_EQ(b.Controllers->size(), 1u);
    EXPECT_EQ(b.Controllers->at(0).Voverizu->size(), 1u);
    EXPECT_EQ(b.Broker.Topics->size(), 1u);
    EXPECT_EQ(store->Get().Controllers->size(), 1u);
    EXPECT_EQ(store->Get().Broker.Topics->size(), 1u);

    // Concurrent saves and reads: the file and the record each end as one whole saved record.
    std::vector<std::thread> threads;
    // Four threads each save 25 records. In each record the password is the decimal text of
    // DelayMs, so a record mixed from two saves would break the equality.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Get then Save is not one atomic step, so another thread's save may be
                // overwritten; the test only asks that each record stay whole.
                Config c = store->Get();
                c.Options.DelayMs = 1000 + t * 100 + i;
                c.Web.Password = std::to_string(c.Options.DelayMs);
                ASSERT_TRUE(store->Save(c).has_value());
                Config g = store->Get();
                // The record read may come from another thread's save, but its two fields must
                // still match.
                ASSERT_EQ(g.Web.Password, std::to_string(g.Options.DelayMs));
            }
        });
    }
    for (auto& th : threads) th.join();
    Config last = store->Get();
    // After every thread has joined, the file holds exactly the encoding of the last published
    // record, and no temporary file is left.
    EXPECT_EQ(rktest::readFile(path), EncodeConfigFile(last));
    EXPECT_EQ(last.Web.Password, std::to_string(last.Options.DelayMs));
    EXPECT_TRUE(noTempFiles(dir.path()));
}

}  // namespace
}  // namespace rk
