// mqtt.h - broker client settings, subscriptions after every connection, message preview.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "logbuf/logbuf.h"

namespace rk {

// One MQTT client. Destroying it ends its reconnection loop; once the destructor returns no callback runs.
class BrokerClient {
public:
    virtual ~BrokerClient() = default;
    virtual bool IsConnected() const = 0;
    virtual void Disconnect(int quiesceMs) = 0;
};

using MessageFunc = std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
using StateFunc = std::function<void(bool ok, const std::string& message)>;

// Outcome of subscribeBroker. A client whose first connection failed or timed out is still returned
// together with the error: it keeps retrying, and its owner must keep it (or destroy it) so that it
// never lives on out of reach beside a newer client with the same identifier.
struct BrokerLink {
    std::shared_ptr<BrokerClient> client;
    std::optional<Error> err;
};

// Creates the client, starts connecting and waits up to 10 s for the first outcome, or until giveUp
// (when given) becomes true. The connect handler subscribes to every topic after each connection and
// then reports the state.
BrokerLink subscribeBroker(const Config& cfg, std::shared_ptr<LogBuffer> log, MessageFunc onMessage,
                           StateFunc onState, const std::atomic<bool>* giveUp = nullptr);

// "ruvo-kavrocommands-<pid>" unless the configuration names one.
std::string clientID(const BrokerConfig& b);
// Payload preview for the log: "(пусто)", the text, or at most its first 120 bytes (cut between
// characters) and "…"; always valid UTF-8.
std::string shorten(std::string_view payload);

}  // namespace rk
