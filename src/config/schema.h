// schema.h - the configuration record described once: for each record its JSON keys in file order,
// the member each key holds and how it is treated. The file reader and writer, the masking of secrets
// and the fuzz targets' equality all walk these descriptions, so a new field is added here only.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.h"

namespace rk::schema {

enum Flag : unsigned {
    kSecret = 1u << 0,     // masked in what the API hands out (a text field of a section)
    kOmitEmpty = 1u << 1,  // a text written only when it is not empty
};

template <class R, class T>
struct Field {
    using Type = T;
    const char* name;  // the JSON key as written; read without regard to case
    T R::*member;
    unsigned flags = 0;
};

template <class R, class T>
constexpr Field<R, T> field(const char* name, T R::*member, unsigned flags = 0) {
    return {name, member, flags};
}

// Record<R>::fields: the fields of R in the order the file writes them.
template <class R>
struct Record;

template <>
struct Record<WebConfig> {
    static constexpr auto fields = std::tuple{
        field("listen", &WebConfig::Listen),
        field("password", &WebConfig::Password, kSecret),
    };
};

template <>
struct Record<BrokerConfig> {
    static constexpr auto fields = std::tuple{
        field("url", &BrokerConfig::URL),
        field("user", &BrokerConfig::User),
        field("pass", &BrokerConfig::Pass, kSecret),
        field("clientId", &BrokerConfig::ClientID),
        field("qos", &BrokerConfig::QoS),
        field("topics", &BrokerConfig::Topics),
        field("caFile", &BrokerConfig::CAFile, kOmitEmpty),
        field("certFile", &BrokerConfig::CertFile, kOmitEmpty),
        field("keyFile", &BrokerConfig::KeyFile, kOmitEmpty),
        field("statusTopic", &BrokerConfig::StatusTopic, kOmitEmpty),
    };
};

template <>
struct Record<Options> {
    static constexpr auto fields = std::tuple{
        field("triggerDelaySec", &Options::TriggerDelaySec),
        field("delayMs", &Options::DelayMs),
        field("waitMs", &Options::WaitMs),
        field("timeoutMs", &Options::TimeoutMs),
        field("sendOnStart", &Options::SendOnStart),
        field("keepCrc", &Options::KeepCRC),
    };
};

template <>
struct Record<CmdItem> {
    static constexpr auto fields = std::tuple{
        field("hex", &CmdItem::Hex),
        field("comment", &CmdItem::Comment),
        field("enabled", &CmdItem::Enabled),
    };
};

template <>
struct Record<Controller> {
    static constexpr auto fields = std::tuple{
        field("name", &Controller::Name),
        field("addr", &Controller::Addr),
        field("enabled", &Controller::Enabled),
        field("voverizu", &Controller::Voverizu),
    };
};

template <>
struct Record<Config> {
    static constexpr auto fields = std::tuple{
        field("web", &Config::Web),
        field("broker", &Config::Broker),
        field("options", &Config::Options),
        field("controllers", &Config::Controllers),
    };
};

// The kinds of value a field holds: a text, a boolean, an integer of the member's width,
// a nested record (a JSON object), or a list that may be absent (written as null).
template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T>
struct ListOf : std::false_type {
    using Element = void;
};
template <class E>
struct ListOf<std::optional<std::vector<E>>> : std::true_type {
    using Element = E;
};
template <class T>
concept IsList = ListOf<T>::value;

template <class T>
concept IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Calls f(field) for every field of R in file order.
template <class R, class F>
constexpr void forEachField(F&& f) {
    std::apply([&](const auto&... fs) { (f(fs), ...); }, Record<R>::fields);
}

// Calls f(field) in file order until it returns true; tells whether one did.
template <class R, class F>
constexpr bool anyField(F&& f) {
    return std::apply([&](const auto&... fs) { return (f(fs) || ...); }, Record<R>::fields);
}

template <class F>
using TypeOf = typename std::remove_cvref_t<F>::Type;

// Whether every flag under R sits where it means something: on a text field, and a secret not inside
// a list element (a masked secret is put back from the stored record by its place, which an element lacks).
template <class R>
constexpr bool flagsFit(bool inList = false) {
    bool fit = true;
    forEachField<R>([&](const auto& f) {
        using T = TypeOf<decltype(f)>;
        using E = typename ListOf<T>::Element;
        if constexpr (IsRecord<T>) {
            fit = fit && f.flags == 0 && flagsFit<T>(inList);
        } else if constexpr (IsList<T> && IsRecord<E>) {
            fit = fit && f.flags == 0 && flagsFit<E>(true);
        } else if constexpr (std::is_same_v<T, std::string>) {
            fit = fit && !(inList && (f.flags & kSecret));
        } else {
            fit = fit && f.flags == 0;
        }
    });
    return fit;
}

static_assert(flagsFit<Config>(), "a flag on a field it does not fit");

}  // namespace rk::schema
