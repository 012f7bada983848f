// modes.h - the run modes after start-up: one-shot and service.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace rk {

// One broadcast run over all controllers; returns the exit status (0, or 1 on any failed or unanswered command).
Expected<int> runOnce(const std::shared_ptr<Store>& store);

// The resident service: web interface, start-up run, broker, then wait for SIGINT or SIGTERM.
Expected<> runService(const std::shared_ptr<Store>& store, const Config& startup, const std::string& webOverride);

}  // namespace rk
