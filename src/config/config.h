// config.h - the configuration record, its defaults and normalisation, the task list, and the store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kavro/kavro.h"

namespace rk {

inline constexpr const char* kDefaultListen = ":8932";
inline constexpr const char* kDefaultPort = ":1824";

struct WebConfig {
    std::string Listen;
    std::string Password;
};

struct BrokerConfig {
    std::string URL;
    std::string User;
    std::string Pass;
    std::string ClientID;
    uint8_t QoS = 0;
    std::optional<std::vector<std::string>> Topics;  // nullopt: written as null
    // TLS and run status; each is written to the file only when set.
    std::string CAFile;       // PEM CA(s) of the broker's certificate; empty: the system's trusted CAs
    std::string CertFile;     // client certificate, given together with KeyFile
    std::string KeyFile;
    std::string StatusTopic;  // prefix of the state and result topics; empty: nothing is published
};

// Whether the URL asks for TLS (mqtts:// or ssl://).
bool brokerUsesTLS(const std::string& url);

// Whether a topic filter ("+" and "#" wildcards) matches a topic name.
bool topicMatches(std::string_view filter, std::string_view topic);

// Why the status topic cannot be used (a wildcard in it, or a watched filter that matches it and would
// turn every published result into a trigger), or empty.
std::string statusTopicProblem(const BrokerConfig& b);

// Broker settings that cannot work as written (TLS files, status topic), as problem texts.
std::vector<std::string> BrokerProblems(const BrokerConfig& b);

struct Options {
    int32_t TriggerDelaySec = 0;
    int32_t DelayMs = 0;
    int32_t WaitMs = 0;
    int32_t TimeoutMs = 0;
    bool SendOnStart = false;
    bool KeepCRC = false;
};

struct CmdItem {
    std::string Hex;
    std::string Comment;
    bool Enabled = false;
};

struct Controller {
    std::string Name;
    std::string Addr;
    bool Enabled = false;
    std::optional<std::vector<CmdItem>> Voverizu;  // nullopt: written as null

    // Trimmed name, or the address when that is empty.
    std::string Title() const;
};

// One command ready to send.
struct Task {
    std::string Ctrl;     // controller title
    std::string Addr;     // normalised address, host:port
    std::string Comment;
    Bytes Out;            // exact bytes to write
    std::shared_ptr<const rk::Frame> Frame;
    bool CRCFixed = false;
};

struct Config {
    WebConfig Web;
    BrokerConfig Broker;
    rk::Options Options;
    std::optional<std::vector<Controller>> Controllers;  // nullopt: written as null

    // Tasks in sending order and problem texts in the order met; the broker's problems come last
    // unless left out (a run reports only what keeps its commands from being sent).
    std::pair<std::vector<Task>, std::vector<std::string>> Tasks(bool withBroker = true) const;
    // One enabled command of one controller as a task, or what prevents it.
    Expected<Task> prepare(const Controller& c, const CmdItem& cmd) const;
};

Config DefaultConfig();
void Normalize(Config& c);
std::string normalizeAddr(const std::string& addr);

// What the API hands out in place of a secret that is set; posted back, it keeps the stored secret.
inline constexpr const char* kMaskedSecret = "********";

// Replaces every secret that is not empty with kMaskedSecret.
void MaskSecrets(Config& c);

// Where posted holds kMaskedSecret for a secret, puts the stored one back.
void KeepMaskedSecrets(Config& posted, const Config& stored);

// JSON form of the record: the file layout (two-blank indent, "<>&" escaped, trailing line feed).
// Invalid UTF-8 in a text is written as \ufffd. The broker's TLS files and status topic are left out
// while empty, so a file that does not use them keeps its old form.
std::string EncodeConfigFile(const Config& c);

// The same members on one line without any white space and without a line feed (for the HTTP API).
std::string EncodeConfigCompact(const Config& c);

// Appends s as a JSON string: "<", ">" and "&" as \u003c \u003e \u0026, control characters escaped,
// other characters as plain UTF-8, invalid UTF-8 bytes as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Decodes a JSON text over base: absent keys keep base values, unknown keys are ignored, keys match
// without regard to case, null leaves a scalar or object as it is and makes a list absent.
// A wrong type, a non-integer number, an integer out of the field's width or a syntax error rejects
// the whole text. The text must hold exactly one JSON value (white space around it is fine).
// Invalid UTF-8 inside texts, and a \u escape of one half of a surrogate pair without the other,
// are read as U+FFFD.
Expected<Config> DecodeConfig(std::string_view text, Config base);

// The HTTP API's form: decodes only the first JSON value of the body over an empty record
// (Config{}, not the defaults) and ignores whatever follows it. An empty body is an error.
Expected<Config> DecodeConfigBody(std::string_view body);

// The configuration file and the published record. Get hands out deep copies; Save normalises,
// writes the file atomically and publishes. The rw lock guards only the pointer.
class Store {
public:
    explicit Store(std::string path);

    // Once at start-up: reads the file, or imports a legacy command file, or creates it with defaults.
    Expected<> Load();
    Config Get() const;  // deep copy; empty lists come back absent
    // The published record itself (never changed in place): a new pointer after every save.
    std::shared_ptr<const Config> Current() const;
    // Takes the record over. On failure the file and the published record stay as they were.
    Expected<> Save(Config c);
    const std::string& Path() const { return path_; }

private:
    void publish(std::shared_ptr<const Config> c);
    Expected<> writeFile(const std::string& text);

    std::string path_;
    mutable std::shared_mutex mu_;
    std::shared_ptr<const Config> cfg_;
    std::mutex saveMu_;  // serialises whole saves (file and publish in one order); taken before mu_
};

std::shared_ptr<Store> NewStore(std::string path);

}  // namespace rk
