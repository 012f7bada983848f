// guard.h - who may use the API: the Basic password check, the cross-site check, and the growing delay
// for wrong passwords. Pure logic over header texts and times; the HTTP side feeds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rk::web {

// The password of a Basic "Authorization" header value; the user name is not needed.
std::optional<std::string> BasicPassword(std::string_view authorization);

// Equal byte strings, compared in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

enum class Access {
    Pass,   // no password configured, or the right one sent
    Ask,    // no readable credentials (a browser's first request): asked for them at once
    Wrong,  // a password that does not match: answered after the client's delay
};
Access CheckPassword(const std::string& want, std::string_view authorization);

// Why a state-changing request is refused as coming from another site, or empty. origin is absent when
// the request has no Origin header.
std::string CrossSite(std::string_view secFetchSite, std::optional<std::string_view> origin, std::string_view host);

// Wrong passwords per client address: each one waits longer than the one before (doubling from 250 ms
// up to 8 s); only a quiet minute forgets the address (a right password from it does not: a guesser may
// share the address with the panel). The table is bounded: when it is full, the address
// quiet for longest goes. Not locked: used from the event loop only.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kFirst = std::chrono::milliseconds(250);
    static constexpr auto kMax = std::chrono::seconds(8);
    static constexpr auto kForget = std::chrono::seconds(60);
    static constexpr size_t kMaxAddresses = 1024;
    static constexpr int kMaxHeld = 64;  // wrong-password answers held back at once per address

    // Records a wrong password from addr; returns how long its answer waits, or nothing when that
    // address already has kMaxHeld answers waiting (the connection is then dropped unanswered).
    std::optional<Clock::duration> Fail(const std::string& addr, Clock::time_point now);
    // A held answer of addr has gone out.
    void Release(const std::string& addr);
    size_t Size() const { return table_.size(); }

private:
    struct Entry {
        int failures = 0;
        int held = 0;
        Clock::time_point last{};
    };
    void makeRoom(Clock::time_point now);
    std::unordered_map<std::string, Entry> table_;
};

// The table key of a client address: an IPv6 client counts by its /64 network (one host usually owns a
// whole one), an IPv4-mapped address as IPv4.
std::string ClientKey(std::string_view ip);

}  // namespace rk::web
