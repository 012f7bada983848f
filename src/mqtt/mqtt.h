// mqtt.h - broker client settings, subscriptions after every connection, message preview.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "logbuf/logbuf.h"

namespace rk {

// One MQTT client. Destroying it ends its reconnection loop.
class BrokerClient {
public:
    virtual ~BrokerClient() = default;
    virtual bool IsConnected() const = 0;
    virtual void Disconnect(int quiesceMs) = 0;
};

using MessageFunc = std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
using StateFunc = std::function<void(bool ok, const std::string& message)>;

// "ruvo-kavrocommands-<pid>" unless the configuration names one.
std::string clientID(const BrokerConfig& b);
// Payload preview for the log: "(пусто)", the text, or its first 120 bytes and "…".
std::string shorten(std::string_view payload);

}  // namespace rk
