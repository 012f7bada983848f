// guard.cpp - password and cross-site checks, and the delay table for wrong passwords.
#include "web/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/error.h"

namespace rk::web {

namespace {

std::optional<std::string> base64Decode(std::string_view in) {
    static constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = in[i + k];
            size_t d = 0;
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                ++pad;
            } else if (pad || (d = kAlpha.find(c)) == std::string_view::npos) {
                return std::nullopt;
            }
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::string> BasicPassword(std::string_view h) {
    constexpr std::string_view kScheme = "basic ";
    if (h.size() < kScheme.size() || lower(h.substr(0, kScheme.size())) != kScheme) return std::nullopt;
    auto raw = base64Decode(h.substr(kScheme.size()));
    if (!raw) return std::nullopt;
    auto colon = raw->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return raw->substr(colon + 1);
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Access CheckPassword(const std::string& want, std::string_view authorization) {
    if (want.empty()) return Access::Pass;
    auto got = BasicPassword(authorization);
    if (!got) return Access::Ask;
    return SameSecret(*got, want) ? Access::Pass : Access::Wrong;
}

std::string CrossSite(std::string_view secFetchSite, std::optional<std::string_view> origin, std::string_view host) {
    if (lower(secFetchSite) == "cross-site") return "запрос с чужого сайта отклонён";
    if (origin) {
        auto scheme = origin->find("://");
        std::string_view rest = scheme == std::string_view::npos ? std::string_view() : origin->substr(scheme + 3);
        if (rest.empty() || lower(rest) != lower(host))
            return "запрос с чужого адреса (" + std::string(*origin) + ") отклонён";
    }
    return "";
}

std::optional<Backoff::Clock::duration> Backoff::Fail(const std::string& addr, Clock::time_point now) {
    auto it = table_.find(addr);
    if (it == table_.end()) {
        makeRoom(now);
        it = table_.emplace(addr, Entry{}).first;
    }
    Entry& e = it->second;
    if (e.held >= kMaxHeld) return std::nullopt;
    if (e.held == 0 && now - e.last > kForget) e.failures = 0;
    e.last = now;
    ++e.held;
    ++e.failures;
    Clock::duration d = kFirst * (1 << std::min(e.failures - 1, 5));
    return std::min<Clock::duration>(d, kMax);
}

void Backoff::Release(const std::string& addr) {
    auto it = table_.find(addr);
    if (it != table_.end() && it->second.held > 0) --it->second.held;
}

void Backoff::makeRoom(Clock::time_point now) {
    if (table_.size() < kMaxAddresses) return;
    std::erase_if(table_, [&](const auto& kv) { return kv.second.held == 0 && now - kv.second.last > kForget; });
    if (table_.size() < kMaxAddresses) return;
    // Full of recent addresses: the one quiet longest goes (addresses with answers held are kept).
    auto oldest = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it)
        if (it->second.held == 0 && (oldest == table_.end() || it->second.last < oldest->second.last)) oldest = it;
    if (oldest != table_.end()) table_.erase(oldest);
}

std::string ClientKey(std::string_view ip) {
    std::string s(ip);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return s;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
        return s;
    }
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return "::1";
    std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return s;
    return std::string(buf) + "/64";
}

}  // namespace rk::web
