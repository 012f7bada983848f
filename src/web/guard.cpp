// guard.cpp - password and cross-site checks, and the delay table for wrong passwords.
#include "web/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "base/error.h"
#include "base/text.h"

namespace rk::web {

// Decides whether a request may use the API. It reads the Basic password from the Authorization
// header and compares it in time that does not depend on where the bytes differ. It refuses
// cross-site requests by their Sec-Fetch-Site and Origin headers. Backoff keeps a bounded table,
// keyed by ClientKey, of wrong passwords per address: Fail sets the delay and counts a held
// answer, and Release must follow each answer that goes out.
std::optional<std::string> BasicPassword(std::string_view h) {
    constexpr std::string_view kScheme = "basic ";
    if (h.size() < kScheme.size() || !equalsIgnoreCase(h.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    auto raw = base64Decode(h.substr(kScheme.size()));
    if (!raw) return std::nullopt;
    auto colon = raw->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Everything after the first colon is the password, so "u:a:b" gives "a:b".
    return raw->substr(colon + 1);
}

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Access CheckPassword(const std::string& want, std::string_view authorization) {
    // An empty configured password means no check at all.
    if (want.empty()) return Access::Pass;
    auto got = BasicPassword(authorization);
    if (!got) return Access::Ask;
    return SameSecret(*got, want) ? Access::Pass : Access::Wrong;
}

std::string CrossSite(std::string_view secFetchSite, std::optional<std::string_view> origin, std::string_view host) {
    if (equalsIgnoreCase(secFetchSite, "cross-site")) return "запрос с чужого сайта отклонён";
    if (origin) {
        auto scheme = origin->find("://");
        std::string_view rest = scheme == std::string_view::npos ? std::string_view() : origin->substr(scheme + 3);
        if (rest.empty() || !equalsIgnoreCase(rest, host))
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
    // The count restarts only when no answer is held and the last failure is older than kForget.
    if (e.held == 0 && now - e.last > kForget) e.failures = 0;
    e.last = now;
    ++e.held;
    ++e.failures;
    // The shift is capped at 5: failures 1 → 250 ms, 3 → 1 s, 6 and beyond → 8 s (kMax).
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
    // When every entry holds answers, nothing is erased and the table grows past kMaxAddresses.
    if (oldest != table_.end()) table_.erase(oldest);
}

std::string ClientKey(std::string_view ip) {
    std::string s(ip);
    in6_addr a6{};
    // Text that does not parse as IPv6, such as plain IPv4, is its own key.
    if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return s;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf)) return buf;
        return s;
    }
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return "::1";
    // Zeroing the low 8 bytes keys by network: 2001:db8:1:2:a:b:c:d → "2001:db8:1:2::/64".
    std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return s;
    return std::string(buf) + "/64";
}

}  // namespace rk::web
