// status.cpp - the run status on the broker: each run's result, and "offline" at shutdown.
#include <ctime>

#include "app/app.h"
#include "mqtt/mqtt.h"

namespace rk {

namespace {

constexpr int kOfflineWaitMs = 500;

// Local time as RFC 3339 with the offset, e.g. 2026-12-16T09:46:20+03:00.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
    const long off = lt.tm_gmtoff / 60;  // minutes east of UTC
    const long a = off < 0 ? -off : off;
    return std::string(buf, n) + strf("%c%02ld:%02ld", off < 0 ? '-' : '+', a / 60, a % 60);
}

std::string resultJSON(const Result& r, std::chrono::system_clock::time_point end) {
    std::string out = "{\"at\":";
    AppendJSONString(out, rfc3339(end));
    out += ",\"reason\":";
    AppendJSONString(out, r.Reason);
    out += strf(",\"ok\":%d,\"failed\":%d,\"noAnswer\":%d,\"tookMs\":%lld}", r.OK, r.Failed, r.NoAnswer,
                static_cast<long long>(r.TookMs));
    return out;
}

}  // namespace

void App::publishResult(const Result& res, std::chrono::system_clock::time_point end) {
    std::shared_ptr<BrokerClient> client;
    {
        std::lock_guard lock(mu_);
        client = client_;
    }
    if (client) client->PublishStatus("result", resultJSON(res, end));
}

void App::publishOffline(BrokerClient& client) { client.PublishStatus("state", "offline", kOfflineWaitMs); }

}  // namespace rk
