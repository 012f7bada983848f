// config_same.h - field-by-field equality of configuration records for the fuzz targets.
#pragma once

#include <tuple>

#include "config/config.h"

namespace rkfuzz {

inline bool same(const rk::CmdItem& a, const rk::CmdItem& b) {
    return std::tie(a.Hex, a.Comment, a.Enabled) == std::tie(b.Hex, b.Comment, b.Enabled);
}

inline bool same(const rk::Controller& a, const rk::Controller& b) {
    if (std::tie(a.Name, a.Addr, a.Enabled) != std::tie(b.Name, b.Addr, b.Enabled)) return false;
    if (a.Voverizu.has_value() != b.Voverizu.has_value()) return false;
    if (!a.Voverizu) return true;
    if (a.Voverizu->size() != b.Voverizu->size()) return false;
    for (size_t i = 0; i < a.Voverizu->size(); ++i)
        if (!same((*a.Voverizu)[i], (*b.Voverizu)[i])) return false;
    return true;
}

inline bool same(const rk::Config& a, const rk::Config& b) {
    const auto &x = a.Broker, &y = b.Broker;
    const auto &o = a.Options, &p = b.Options;
    if (std::tie(a.Web.Listen, a.Web.Password) != std::tie(b.Web.Listen, b.Web.Password)) return false;
    if (std::tie(x.URL, x.User, x.Pass, x.ClientID, x.QoS, x.Topics, x.CAFile, x.CertFile, x.KeyFile, x.StatusTopic) !=
        std::tie(y.URL, y.User, y.Pass, y.ClientID, y.QoS, y.Topics, y.CAFile, y.CertFile, y.KeyFile, y.StatusTopic))
        return false;
    if (std::tie(o.TriggerDelaySec, o.DelayMs, o.WaitMs, o.TimeoutMs, o.SendOnStart, o.KeepCRC) !=
        std::tie(p.TriggerDelaySec, p.DelayMs, p.WaitMs, p.TimeoutMs, p.SendOnStart, p.KeepCRC))
        return false;
    if (a.Controllers.has_value() != b.Controllers.has_value()) return false;
    if (!a.Controllers) return true;
    if (a.Controllers->size() != b.Controllers->size()) return false;
    for (size_t i = 0; i < a.Controllers->size(); ++i)
        if (!same((*a.Controllers)[i], (*b.Controllers)[i])) return false;
    return true;
}

}  // namespace rkfuzz
