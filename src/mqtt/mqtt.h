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
    // Publishes payload to the status prefix + "/" + leaf (retained, QoS 1) without waiting, and only when
    // the client has a status prefix and is connected; waitMs > 0 then waits that long for the broker.
    virtual void PublishStatus(const std::string& leaf, const std::string& payload, int waitMs = 0) = 0;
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
// then reports the state. A mqtts:// or ssl:// URL connects over TLS with the broker's certificate and
// host name verified. With Broker.StatusTopic set, "online" goes to its "/state" after each connection,
// "offline" being the will.
BrokerLink subscribeBroker(const Config& cfg, std::shared_ptr<LogBuffer> log, MessageFunc onMessage,
                           StateFunc onState, const std::atomic<bool>* giveUp = nullptr);

// The address handed to the client library: Paho takes "ssl://HOST:PORT"; "mqtts://" is the same thing,
// and both get the TLS port 8883 when none is written.
std::string clientAddress(const std::string& url);
// Why a TLS connection to the broker failed, in the operator's words: one handshake of our own with the same
// settings (at most a few seconds); libraryText when it shows nothing more. Never from a client callback.
std::string tlsDiagnosis(const BrokerConfig& b, const std::string& libraryText);
// "ruvo-kavrocommands-<pid>" unless the configuration names one.
std::string clientID(const BrokerConfig& b);
// Payload preview for the log: "(пусто)", the text, or at most its first 120 bytes (cut between
// characters) and "…"; always valid UTF-8.
std::string shorten(std::string_view payload);

}  // namespace rk
