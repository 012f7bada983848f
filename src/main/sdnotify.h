// sdnotify.h - the service manager's readiness and watchdog messages (the NOTIFY_SOCKET datagram).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace rk {

// Sends one message ("READY=1", "WATCHDOG=1", ...) to the socket named by NOTIFY_SOCKET; false when
// there is none or the send failed. Outside a service manager it does nothing.
bool notifyServiceManager(std::string_view message);

// How often the watchdog wants a ping (half its WatchdogSec), or nothing when it is off for this process.
std::optional<std::chrono::microseconds> watchdogPingInterval();

}  // namespace rk
