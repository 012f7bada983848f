// api_test.cpp - the HTTP API through a real HTTP client: keys, texts, guard, methods, saves, safe forms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "kavro/hexline.h"
#include "kavro/voverizu.h"
#include "support/http.h"
#include "support/support.h"
#include "web/assets.h"
#include "web/web.h"

namespace rk {
namespace {

using namespace rktest;
using OJ = nlohmann::ordered_json;

// Keys are collected in stored order. With ordered_json that is their order in the body, so tests
// can check the member order the server writes.
std::vector<std::string> keysOf(const OJ& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// Basic credentials are "user:pass" in base64; an empty user gives ":pass".
std::string basic(const std::string& user, const std::string& pass) { return "Basic " + base64(user + ":" + pass); }


// True once the peer has closed the connection (read gives end of stream or an error).
bool closedByPeer(int fd) {
    // A 1 ms receive timeout makes a live, idle connection return EAGAIN or EWOULDBLOCK instead of
    // blocking. Data read (n > 0) counts as open and is thrown away.
    timeval tv{0, 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Each test runs an in-process App and WebServer on a shared event loop, with a store in a temp
// dir and an HTTP client on a free port.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop starts once per test. start can run again inside a test to switch config, and
        // it reuses the same loop.
        ASSERT_TRUE(loop.Start());
        start(Config{});
    }
    void TearDown() override {
        // The server stops before the App closes, since the server was built on that App.
        if (web) web->Stop();
        if (app) app->Close();
    }

    void start(Config c, const std::string& path = "") {
        // Tears down any earlier server and App, so only one listens at a time.
        if (web) web->Stop();
        if (app) app->Close();
        c.Broker.URL.clear();  // no broker: saves must not wait for one
        // A non-empty path is used as given and nothing is saved to it first. This lets a test
        // point the store at a directory that does not exist.
        store = NewStore(path.empty() ? dir.file("config.json") : path);
        if (path.empty()) {
            ASSERT_TRUE(store->Save(c));
        }
        // The log sink drops every line; entries are still read through the App's own log.
        app = App::NewApp(store, NewLogBuffer([](std::string_view) {}), loop);
        web = NewWebServer(store, app, loop);
        port = freePort();
        ASSERT_TRUE(web->Start("127.0.0.1:" + std::to_string(port)));
        // Start can return before the listener is ready, so Listening is polled.
        ASSERT_TRUE(waitUntil([&] { return web->Listening(); }, 5s));
        cli = std::make_unique<rktest::HttpClient>("127.0.0.1", port);
        // A 20 s read timeout, so slow answers such as a run or a server save do not fail the
        // client first.
        cli->set_read_timeout(20, 0);
    }

    OJ getJSON(const std::string& path, const rktest::Headers& h = {}) {
        auto r = cli->Get(path, h);
        // Every JSON answer is also checked for its content type, no-store caching and a body that
        // ends in "}\n".
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        EXPECT_TRUE(r->body.ends_with("}\n"));
        // parse throws on a body that is not JSON, which fails the test.
        return OJ::parse(r->body);
    }
    rktest::HttpResult post(const std::string& path, const std::string& body, const rktest::Headers& h = {}) {
        // Every post is sent with the application/json content type.
        return cli->Post(path, h, body, "application/json");
    }

    TempDir dir;
    EventLoop loop;  // outlives the server and the App
    std::shared_ptr<Store> store;
    std::shared_ptr<App> app;
    std::unique_ptr<WebServer> web;
    int port = 0;
    std::unique_ptr<rktest::HttpClient> cli;
};

TEST_F(Api, StateKeysAndShapes) {
    auto j = getJSON("/api/state");
    // The top level comes in alphabetical order, while config keeps its own section order (web,
    // broker, options, controllers).
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"config", "lastId", "log", "path", "status"}));
    EXPECT_EQ(keysOf(j["config"]), (std::vector<std::string>{"web", "broker", "options", "controllers"}));
    EXPECT_EQ(keysOf(j["status"]), (std::vector<std::string>{"brokerConnected", "brokerMessage", "lastResult",
                                                              "lastSendAt", "problems", "sending", "taskCount",
                                                              "waitingSec"}));
    EXPECT_EQ(keysOf(j["status"]["lastResult"]),
              (std::vector<std::string>{"ok", "failed", "noAnswer", "reason", "tookMs"}));
    // A fresh log has lastId 0 and no entries, and lastSendAt is "" before any run.
    EXPECT_EQ(j["lastId"], 0);
    EXPECT_TRUE(j["log"].is_array());
    EXPECT_TRUE(j["log"].empty());
    EXPECT_TRUE(j["status"]["problems"].is_array());
    EXPECT_EQ(j["status"]["lastSendAt"], "");
    EXPECT_EQ(j["path"], store->Path());

    // A plain entry has five members; a frame entry adds "hex". Ids count from 1, so the two
    // entries get 1 and 2.
    app->log().Add("info", "", "без адреса");
    app->log().AddFrame("tx", "10.0.0.1:1824", "кадр", "7E 02");
    j = getJSON("/api/state");
    ASSERT_EQ(j["log"].size(), 2u);
    EXPECT_EQ(keysOf(j["log"][0]), (std::vector<std::string>{"id", "time", "kind", "addr", "text"}));
    EXPECT_EQ(keysOf(j["log"][1]), (std::vector<std::string>{"id", "time", "kind", "addr", "text", "hex"}));
    EXPECT_EQ(j["lastId"], 2);
    EXPECT_EQ(j["log"][1]["id"], 2);
}

TEST_F(Api, SinceRules) {
    // Three entries, ids 1 to 3. since returns the entries with a larger id. Values that do not
    // parse ("", "abc", "2x") and negative ones give the whole log. "+1" reads as 1. An
    // overflowing positive value gives nothing, an overflowing negative one gives everything.
    for (int i = 0; i < 3; ++i) app->log().Add("info", "", "запись " + std::to_string(i));
    struct Case {
        std::string since;
        std::vector<int> ids;
    } cases[] = {
        {"", {1, 2, 3}},     {"0", {1, 2, 3}},   {"1", {2, 3}},          {"3", {}},
        {"-7", {1, 2, 3}},   {"abc", {1, 2, 3}}, {"2x", {1, 2, 3}},      {"+1", {2, 3}},
        {"99999999999999999999", {}},            {"-99999999999999999999", {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("since=" + c.since);
        auto j = getJSON(c.since.empty() ? "/api/state" : "/api/state?since=" + c.since);
        std::vector<int> ids;
        for (auto& e : j["log"]) ids.push_back(e["id"]);
        EXPECT_EQ(ids, c.ids);
        // lastId is 3 whatever since asks for, so a client can always move its cursor forward.
        EXPECT_EQ(j["lastId"], 3);
        EXPECT_TRUE(j["log"].is_array());
    }
}

TEST_F(Api, HtmlCharactersEscapedCyrillicPlain) {
    app->log().Add("info", "", "<b>&ответ</b>");
    auto r = cli->Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(R"(\u003cb\u003e\u0026ответ\u003c/b\u003e)"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find('<'), std::string::npos);
    EXPECT_EQ(r->body.find('&'), std::string::npos);
}

// With a password set, every embedded asset is still served with 200 and no credentials.
// "/index.html" is requested as "/".
TEST_F(Api, StaticFilesNeverGuarded) {
    Config c;
    c.Web.Password = "secret";
    start(c);
    for (const auto& f : embeddedAssets()) {
        std::string path = f.path == "/index.html" ? "/" : std::string(f.path);
        SCOPED_TRACE(path);
        auto r = cli->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, f.body);
    }
    EXPECT_EQ(cli->Get("/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(cli->Get("/style.css")->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(cli->Get("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Unknown paths give 404, and so does a longer path under /api/state, so API routes match
    // exactly.
    EXPECT_EQ(cli->Get("/nothing")->status, 404);
    EXPECT_EQ(cli->Get("/api/state/more")->status, 404);
}

// The user name is ignored, and the password must match exactly ("secret2" fails). The scheme is
// matched in any case, while bad base64 or a missing colon is refused.
TEST_F(Api, GuardWithPassword) {
    Config c;
    c.Web.Password = "secret";
    start(c);
    struct Case {
        std::string name;
        rktest::Headers h;
        int status;
    } cases[] = {
        {"no header", {}, 401},
        {"wrong password", {{"Authorization", basic("admin", "nope")}}, 401},
        {"longer password", {{"Authorization", basic("admin", "secret2")}}, 401},
        {"other scheme", {{"Authorization", "Bearer secret"}}, 401},
        {"garbled base64", {{"Authorization", "Basic !!!"}}, 401},
        {"no colon", {{"Authorization", "Basic " + base64("secret")}}, 401},
        {"any user", {{"Authorization", basic("whoever", "secret")}}, 200},
        {"empty user", {{"Authorization", basic("", "secret")}}, 200},
        {"scheme in lower case", {{"Authorization", "basic " + base64(":secret")}}, 200},
    };
    // Both open JSON routes are checked, so the guard is not tied to one handler.
    for (const auto& path : {"/api/state", "/api/decode?hex=7E"}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(path) + ": " + k.name);
            auto r = cli->Get(path, k.h);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, k.status);
            if (k.status == 401) {
                EXPECT_EQ(r->body, "нужен пароль\n");
                EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
                EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Ruvo-KavroVoverizu\"");
            }
        }
    }
    // The guard comes before the handler: no run starts without the password.
    auto r = post("/api/send", "");
    // POST with no credentials is refused before /api/send can start a run.
    EXPECT_EQ(r->status, 401);
}

TEST_F(Api, NoPasswordIgnoresCredentials) {
    // Without a password, any Authorization header, valid or not, is ignored.
    auto r = cli->Get("/api/state", {{"Authorization", basic("x", "wrong")}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = cli->Get("/api/state", {{"Authorization", "Bearer junk"}});
    EXPECT_EQ(r->status, 200);
}

TEST_F(Api, NewPasswordAppliesToNextRequest) {
    auto j = getJSON("/api/state");
    j["config"]["web"]["password"] = "fresh";
    // Saving a config sets the password at once. "problems":null means there was nothing to
    // report.
    auto r = post("/api/config", j["config"].dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"ok\":true,\"problems\":null}\n");
    EXPECT_EQ(cli->Get("/api/state")->status, 401);
    // Any user with the new password passes, while "/" stays open as a static file.
    EXPECT_EQ(cli->Get("/api/state", {{"Authorization", basic("", "fresh")}})->status, 200);
    EXPECT_EQ(cli->Get("/")->status, 200);
}

TEST_F(Api, PostOnlyEndpoints) {
    // GET, PUT, DELETE and PATCH on the two POST-only routes all get 405 with a plain-text answer.
    for (const auto& path : {"/api/config", "/api/send"}) {
        SCOPED_TRACE(path);
        std::vector<rktest::HttpResult> rs;
        rs.push_back(cli->Get(path));
        rs.push_back(cli->Put(path, "{}", "application/json"));
        rs.push_back(cli->Delete(path));
        rs.push_back(cli->Patch(path, "{}", "application/json"));
        for (auto& r : rs) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 405);
            EXPECT_EQ(r->body, "нужен POST\n");
            EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    // Any method reaches the other two.
    EXPECT_EQ(cli->Post("/api/state", "", "text/plain")->status, 200);
    EXPECT_EQ(cli->Delete("/api/decode?hex=7E")->status, 200);
}

// Method tokens outside the usual list reach the routes like any other: the POST-only paths refuse them
// with their own text (after the guard), the other two answer.
TEST_F(Api, AnyMethodTokenReachesTheRoutes) {
    Config c;
    c.Web.Password = "secret";
    start(c);
    const Headers auth{{"Authorization", basic("", "secret")}};
    struct Case {
        std::string method, path;
        bool withAuth;
        int status;
        std::string body;  // empty: not checked
    } cases[] = {
        {"post", "/api/config", true, 405, "нужен POST\n"},
        {"post", "/api/send", true, 405, "нужен POST\n"},
        {"TRACE", "/api/config", true, 405, "нужен POST\n"},
        {"FOO", "/api/send", true, 405, "нужен POST\n"},
        {"FOO", "/api/send", false, 401, "нужен пароль\n"},
        {"post", "/api/config", false, 401, "нужен пароль\n"},
        {"get", "/api/state", true, 200, ""},
        {"FOO", "/api/state", true, 200, ""},
        {"FOO", "/api/decode?hex=7E", true, 200, ""},
        {"FOO", "/api/decode?hex=7E", false, 401, "нужен пароль\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.method + " " + k.path + (k.withAuth ? " with password" : ""));
        // Send passes the method token unchanged. Lower-case "post" does not count as POST, so the
        // POST-only routes answer 405.
        auto r = cli->Send(k.method, k.path, k.withAuth ? auth : Headers{}, "", "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (!k.body.empty()) {
            EXPECT_EQ(r->body, k.body);
        }
        if (k.status == 200) {
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        }
    }
    // An empty reason shows that neither the FOO nor the lower-case requests to /api/send started
    // a run.
    EXPECT_EQ(app->Status().lastResult.Reason, "");  // no run started
}

// Which address families each listen form takes.
TEST_F(Api, ListenFormsAndAddressFamilies) {
    struct Case {
        std::string host;  // before ":port"
        bool v4, v6;
    } cases[] = {
        {"", true, true},
        {"[::]", true, true},
        {"0.0.0.0", true, false},
        {"127.0.0.1", true, false},
        {"[::1]", false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("listen " + k.host + ":P");
        // The old server is stopped and a new one started on a fresh port for each form.
        web->Stop();
        web = NewWebServer(store, app, loop);
        int p = freePort();
        ASSERT_TRUE(web->Start(k.host + ":" + std::to_string(p)));
        ASSERT_TRUE(web->Listening());
        HttpClient v4("127.0.0.1", p), v6("::1", p);
        // The 2 s connection timeout makes the family a listener does not take fail quickly.
        v4.set_connection_timeout(2);
        v6.set_connection_timeout(2);
        auto r4 = v4.Get("/api/state");
        auto r6 = v6.Get("/api/state");
        EXPECT_EQ(static_cast<bool>(r4), k.v4);
        EXPECT_EQ(static_cast<bool>(r6), k.v6);
        if (r6) {
            EXPECT_EQ(r6->status, 200);
        }
    }
}

// Builds the wire bytes of a frame through Frame::Encode.
Bytes frameBytes(uint8_t flag, uint32_t id, uint8_t cmd, Bytes payload) {
    Frame f;
    f.Flag = flag;
    f.ID = id;
    f.Cmd = cmd;
    f.Payload = std::move(payload);
    return f.Encode();
}

TEST_F(Api, Decode) {
    Bytes good = frameBytes(1, 258, 0x35, {0x00, 0x0A});
    std::string goodHex = FormatHex(good);
    Bytes bad = good;
    // Every bit of the last byte is flipped. The decoder still accepts the frame, reports crcFixed
    // and gives goodHex back as normal.
    bad[bad.size() - 1] ^= 0xFF;
    std::string lowerSloppy;
    // Lower-case hex checks that either case is accepted and that normal comes back in FormatHex
    // form.
    for (char ch : FormatHex(bad)) lowerSloppy += static_cast<char>(std::tolower(ch));

    auto j = getJSON("/api/decode?hex=" + rktest::encodeQueryParam(lowerSloppy));
    // Members come in alphabetical order.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"cmd", "crcFixed", "flag", "id", "normal", "ok", "payload"}));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["crcFixed"], true);
    EXPECT_EQ(j["normal"], goodHex);
    // Flag 1 is shown by name. Flag 7 is shown as "0x07", and an empty payload as "".
    EXPECT_EQ(j["flag"], "SET");
    EXPECT_EQ(j["id"], 258);
    EXPECT_EQ(j["cmd"], CmdName(0x35));
    EXPECT_EQ(j["payload"], "00 0A");

    j = getJSON("/api/decode?hex=" + rktest::encodeQueryParam(goodHex));
    EXPECT_EQ(j["crcFixed"], false);
    EXPECT_EQ(j["normal"], goodHex);

    j = getJSON("/api/decode?hex=" + rktest::encodeQueryParam(FormatHex(frameBytes(7, 4294967295u, 1, {}))));
    EXPECT_EQ(j["flag"], "0x07");
    // The largest 32-bit id comes back unchanged.
    EXPECT_EQ(j["id"], 4294967295u);
    EXPECT_EQ(j["payload"], "");

    // An empty value and a missing hex parameter both give the empty-string error.
    j = getJSON("/api/decode?hex=");
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"error", "ok"}));
    EXPECT_EQ(j["error"], "пустая строка");
    EXPECT_EQ(j["ok"], false);
    j = getJSON("/api/decode");
    EXPECT_EQ(j["error"], "пустая строка");

    // "%20" decodes to a space, so the server parses "7E 02", and the error text must equal
    // ParseFrame's own for those bytes.
    j = getJSON("/api/decode?hex=7E%2002");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], ParseFrame(Bytes{0x7E, 0x02}).error().text());
}

TEST_F(Api, ConfigSaveEmptyRecord) {
    // "{}", "null" and a record followed by extra text are all taken as empty, and each saves the
    // defaults listed below.
    for (const std::string body : {"{}", "null", "{} trailing text is ignored"}) {
        SCOPED_TRACE(body);
        auto r = post("/api/config", body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "{\"ok\":true,\"problems\":null}\n");
        Config c = store->Get();
        EXPECT_EQ(c.Web.Listen, ":8932");
        EXPECT_EQ(c.Options.DelayMs, 200);
        EXPECT_EQ(c.Options.WaitMs, 2000);
        EXPECT_EQ(c.Options.TimeoutMs, 5000);
        EXPECT_EQ(c.Options.TriggerDelaySec, 0);
        EXPECT_EQ(c.Broker.URL, "");
        // Controllers is empty after each of these saves.
        EXPECT_FALSE(c.Controllers);
    }
    // The reload was logged.
    auto j = getJSON("/api/state");
    // Each save is logged and applied. Since the broker URL is empty, the state reports that there
    // are no triggers.
    EXPECT_EQ(j["log"].back()["text"], "конфигурация сохранена — применяю");
    EXPECT_EQ(j["status"]["brokerMessage"], "брокер или ветки не заданы — работаем без триггеров");
}

TEST_F(Api, ConfigSaveRejectsBadJSON) {
    Config c;
    c.Options.DelayMs = 777;
    start(c);
    std::string before = readFile(store->Path());
    // No body, text that is not JSON, a fractional delayMs, a qos of 256 and a number for listen
    // are each refused as unparseable JSON.
    for (const std::string body : {"", "not json", "{\"options\":{\"delayMs\":1.5}}", "{\"broker\":{\"qos\":256}}",
                                   "{\"web\":{\"listen\":5}}"}) {
        SCOPED_TRACE(body);
        auto r = post("/api/config", body);
        ASSERT_TRUE(r);
        auto j = OJ::parse(r->body);
        EXPECT_EQ(keysOf(j), (std::vector<std::string>{"error", "ok"}));
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(j["error"].get<std::string>().starts_with("не разбирается JSON: ")) << j["error"];
    }
    // The file is unchanged byte for byte, and the config in memory keeps 777.
    EXPECT_EQ(readFile(store->Path()), before);
    EXPECT_EQ(store->Get().Options.DelayMs, 777);
    // LogSince(0).second is the last id, and 0 means nothing was logged.
    EXPECT_EQ(app->LogSince(0).second, 0);  // nothing applied, nothing logged
}

TEST_F(Api, ConfigSaveFailureAndProblems) {
    // The store points into a directory that does not exist, so the save fails and its reason
    // follows the "не сохранилось: " prefix.
    start(Config{}, dir.file("missing-dir/config.json"));
    auto r = post("/api/config", "{}");
    ASSERT_TRUE(r);
    auto j = OJ::parse(r->body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("не сохранилось: ")) << j["error"];

    start(Config{});
    // The save succeeds with problems. The name " Hall " is trimmed and the controller has no
    // address. The second controller is named by its address with ":1824" added, and its command
    // "7E 0" is numbered from 1.
    r = post("/api/config",
             R"({"controllers":[{"name":" Hall ","addr":"","enabled":true,"voverizu":[]},
                                {"name":"","addr":"10.0.0.5","enabled":true,"voverizu":[{"hex":"7E 0","enabled":true}]}]})");
    ASSERT_TRUE(r);
    j = OJ::parse(r->body);
    EXPECT_EQ(j["ok"], true);
    ASSERT_EQ(j["problems"].size(), 2u);
    EXPECT_EQ(j["problems"][0], "Hall: не указан адрес");
    EXPECT_TRUE(j["problems"][1].get<std::string>().starts_with("10.0.0.5:1824, команда 1: ")) << j["problems"][1];
}

TEST_F(Api, SecretsMaskedAndKept) {
    Config c;
    c.Web.Password = "webpw";
    c.Broker.Pass = "brokerpw";
    start(c);
    rktest::Headers auth{{"Authorization", basic("", "webpw")}};
    auto j = getJSON("/api/state", auth);
    // Both secrets are shown as eight asterisks, and the raw body holds neither value.
    EXPECT_EQ(j["config"]["web"]["password"], "********");
    EXPECT_EQ(j["config"]["broker"]["pass"], "********");
    auto raw = cli->Get("/api/state", auth);
    EXPECT_EQ(raw->body.find("webpw"), std::string::npos);
    EXPECT_EQ(raw->body.find("brokerpw"), std::string::npos);

    // Posting the masks back keeps both secrets.
    j["config"]["options"]["delayMs"] = 300;
    // Posting the asterisks back keeps the stored secrets and still applies the other changed
    // field.
    ASSERT_EQ(post("/api/config", j["config"].dump(), auth)->status, 200);
    EXPECT_EQ(store->Get().Web.Password, "webpw");
    EXPECT_EQ(store->Get().Broker.Pass, "brokerpw");
    EXPECT_EQ(store->Get().Options.DelayMs, 300);
    // The saved file holds the real broker password.
    EXPECT_NE(readFile(store->Path()).find("\"brokerpw\""), std::string::npos);

    // Another value replaces, the empty text clears; an empty secret is shown empty.
    j["config"]["broker"]["pass"] = "";
    j["config"]["web"]["password"] = "next";
    ASSERT_EQ(post("/api/config", j["config"].dump(), auth)->status, 200);
    EXPECT_EQ(store->Get().Web.Password, "next");
    EXPECT_EQ(store->Get().Broker.Pass, "");
    j = getJSON("/api/state", {{"Authorization", basic("", "next")}});
    // A cleared secret shows as "", while the set password is still masked.
    EXPECT_EQ(j["config"]["broker"]["pass"], "");
    EXPECT_EQ(j["config"]["web"]["password"], "********");
}

TEST_F(Api, CrossSiteWritesRefused) {
    // A same-origin Origin must name the exact host and port the client connects to.
    std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string name;
        rktest::Headers h;
        int status;
    } cases[] = {
        {"no headers", {}, 200},
        {"same origin", {{"Origin", "http://" + host}}, 200},
        {"fetch same-origin", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"fetch cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"other origin", {{"Origin", "http://evil.example"}}, 403},
        {"other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"null origin", {{"Origin", "null"}}, 403},
    };
    // Both write routes are checked with an empty-object body.
    for (const auto& path : {"/api/send", "/api/config"}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(path) + ": " + k.name);
            auto r = post(path, "{}", k.h);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, k.status) << r->body;
            if (k.status == 403) {
                EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
                EXPECT_TRUE(r->body.ends_with("отклонён\n")) << r->body;
            }
        }
    }
    // Reading stays open to any origin header (it changes nothing).
    EXPECT_EQ(cli->Get("/api/state", {{"Origin", "http://evil.example"}})->status, 200);
}

TEST_F(Api, SendStartsRunWithReason) {
    // With no addr the reason is the web button; with addr, the reason names that address.
    auto r = post("/api/send", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return app->Status().lastResult.Reason == "кнопка в веб-интерфейсе"; }, 5s));
    r = post("/api/send?addr=10.9.9.9%3A1824", "");
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return app->Status().lastResult.Reason == "веб-интерфейс: 10.9.9.9:1824"; }, 5s));
    // The default config has no controllers, so neither run counts a success or a failure.
    EXPECT_EQ(app->Status().lastResult.OK + app->Status().lastResult.Failed, 0);
}

TEST_F(Api, LargeBodyRefused) {
    std::string before = readFile(store->Path());
    // The body is over 1 MiB (1 << 20 = 1048576 'x' characters plus the wrapper), so it gets 413
    // and the file stays as it was.
    std::string big = "{\"web\":{\"listen\":\"" + std::string(1 << 20, 'x') + "\"}}";
    auto r = post("/api/config", big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(readFile(store->Path()), before);
}

// Raw requests against the server's head and body bounds: each gets its answer at once, before the body
// it announces is sent, and a body within the bounds still arrives whole in either framing.
TEST_F(Api, HeadAndBodyBounds) {
    // Sends one raw request and reads until the end of the head, 64 KiB, a close or the timeout.
    // It returns only the status line.
    auto ask = [&](const std::string& request) {
        int fd = rawConnect(port);
        EXPECT_GE(fd, 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[4096];
        // The 5 s receive timeout means a server still waiting for an announced body leaves got
        // empty, and the check fails instead of hanging.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && got.size() < 65536 &&
                        (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return got.substr(0, got.find("\r\n"));
    };
    std::string manyHeaders;
    // 100 headers of about 1015 bytes each make a head of roughly 100 KB, so the answer is 431.
    for (int i = 0; i < 100; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    const std::string decode = "POST /api/decode HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    // A 70000-character path gives 414. A Content-Length of 2000000, an overflowing one, or one
    // with Expect: 100-continue gives 413 before any body is sent. The chunked body "hex=" +
    // "7E01" adds up to the same 8 bytes as the Content-Length form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
        {"GET / HTTP/1.1\r\n" + manyHeaders + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
        {decode + "Content-Length: 2000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {decode + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {decode + "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        // A coding named in the head changes nothing: the body is taken as the bytes it is.
        {decode + "Content-Length: 8\r\nContent-Encoding: gzip\r\n\r\nhex=7E01", "HTTP/1.1 200 OK"},
        {decode + "Transfer-Encoding: chunked\r\n\r\n4\r\nhex=\r\n4\r\n7E01\r\n0\r\n\r\n", "HTTP/1.1 200 OK"},
        {decode + "Content-Length: 8\r\n\r\nhex=7E01", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& [request, status] : cases) {
        SCOPED_TRACE(request.substr(0, 120));
        EXPECT_EQ(ask(request), status);
    }
}

TEST_F(Api, TricklingClientCutOff) {
    int fd = rawConnect(port);
    ASSERT_GE(fd, 0);
    // The header is left open, and the loop adds one byte to it every 500 ms.
    std::string req = "GET /api/state HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {  // one byte every 500 ms, for at most 20 s
        std::this_thread::sleep_for(500ms);
        // A failed send or a closed connection both count as cut off.
        cut = ::send(fd, "a", 1, MSG_NOSIGNAL) < 0 || closedByPeer(fd);
    }
    auto took = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    EXPECT_TRUE(cut);
    // The cut must come well before the 20 s the loop can run, and the server must still answer
    // normal requests afterwards.
    EXPECT_LT(took, 15s);
    EXPECT_EQ(cli->Get("/api/state")->status, 200);
}

TEST_F(Api, ManyIdleClientsDoNotStopThePanel) {
    std::vector<int> idle;
    // 100 connections that never send a byte. A normal request must still get its answer within
    // the 30 s read timeout.
    for (int i = 0; i < 100; ++i) {
        int fd = rawConnect(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    rktest::HttpClient c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (int fd : idle) ::close(fd);
}

TEST_F(Api, StopClosesKeptAliveConnections) {
    // The client's kept-alive connection and an idle raw one are both open when Stop is called.
    // Stop must return within 1 s and close them.
    ASSERT_EQ(cli->Get("/api/state")->status, 200);  // the client keeps this connection open
    int fd = rawConnect(port);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(web->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(waitUntil([&] { return closedByPeer(fd); }, 2s));
    ::close(fd);
    // After Stop nothing listens on the port, so a connect fails with -1.
    EXPECT_EQ(rawConnect(port), -1);
    EXPECT_FALSE(web->Listening());
}

TEST(WebURL, UsableLink) {
    struct Case {
        std::string listen, url;
    } cases[] = {
        {":8932", "http://localhost:8932"},          {"0.0.0.0:8932", "http://localhost:8932"},
        {"[::]:9000", "http://localhost:9000"},      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"panel.local:80", "http://panel.local:80"}, {"[::1]:8932", "http://[::1]:8932"},
    };
    for (const auto& c : cases) EXPECT_EQ(webURL(c.listen), c.url) << c.listen;
}

}  // namespace
}  // namespace rk
