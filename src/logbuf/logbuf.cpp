// logbuf.cpp - event log storage, ids and console printing.
#include "logbuf/logbuf.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace rk {

namespace {

// Unknown kinds get "·" instead of being refused, so any kind string can be logged.
std::string_view symbolOf(std::string_view kind) {
    if (kind == "tx") return "→";
    if (kind == "rx") return "←";
    if (kind == "rx-error") return "←!";
    if (kind == "event") return "⚡";
    if (kind == "mqtt") return "◆";
    if (kind == "error") return "!";
    if (kind == "start") return ">>>";
    if (kind == "done") return "=";
    return "·";
}

// Loops because write may take only part of the text; an interrupted call is retried, and an error
// or a zero-byte write drops the rest.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string clockText(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared buffer.
    localtime_r(&tt, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Texts of an entry come from outside too (payloads, topics, names, comments, peers' errors):
// they are escaped, so that every entry is exactly one line and sends the terminal nothing but text.
std::string formatEntry(const LogEntry& e) {
    std::string line;
    line.reserve(e.Time.size() + e.Addr.size() + e.Text.size() + e.Hex.size() + 16);
    // Layout: "12:03:07 → [addr] text | hex", the brackets and the "| hex" part only when those
    // fields are set.
    appendConsoleText(line, e.Time);
    line.append(" ").append(symbolOf(e.Kind));
    if (!e.Addr.empty()) {
        line.append(" [");
        appendConsoleText(line, e.Addr);
        line.append("]");
    }
    line.append(" ");
    appendConsoleText(line, e.Text);
    if (!e.Hex.empty()) {
        line.append(" | ");
        appendConsoleText(line, e.Hex);
    }
    line.push_back('\n');
    return line;
}

void printEntry(const LogEntry& e) { writeAll(STDOUT_FILENO, formatEntry(e)); }

// Reserving the whole ring up front means push_back never reallocates while it fills.
LogBuffer::LogBuffer(Sink sink) : sink_(std::move(sink)) { entries_.reserve(kLimit); }

std::shared_ptr<LogBuffer> NewLogBuffer(LogBuffer::Sink sink) { return std::make_shared<LogBuffer>(std::move(sink)); }

void LogBuffer::Add(std::string_view kind, std::string_view addr, std::string_view text) { push(kind, addr, text, {}); }

void LogBuffer::AddFrame(std::string_view kind, std::string_view addr, std::string_view text, std::string_view hex) {
    push(kind, addr, text, hex);
}

void LogBuffer::push(std::string_view kind, std::string_view addr, std::string_view text, std::string_view hex) {
    LogEntry e{0, {}, std::string(kind), std::string(addr), std::string(text), std::string(hex)};
    {
        std::unique_lock lock(mu_);
        // Time and id are taken under the lock, so ids stay consecutive in ring order, which Since
        // relies on.
        e.Time = clockText(std::chrono::system_clock::now());
        e.ID = nextID_++;
        if (entries_.size() < kLimit) {
            entries_.push_back(e);
        } else {
            entries_[head_] = e;  // overwrite the oldest
            head_ = (head_ + 1) % kLimit;
        }
    }
    // Output happens after the lock is released, so a slow console or sink holds up neither other
    // writers nor Since.
    if (sink_) {
        sink_(formatEntry(e));
    } else {
        printEntry(e);
    }
}

std::pair<std::vector<LogEntry>, int64_t> LogBuffer::Since(int64_t after) const {
    std::vector<LogEntry> out;
    out.reserve(16);
    std::shared_lock lock(mu_);
    const size_t n = entries_.size();
    // Ids are consecutive, so the first wanted entry is found by arithmetic.
    const int64_t firstID = nextID_ - static_cast<int64_t>(n);
    size_t skip = 0;
    if (after >= firstID) skip = after - firstID + 1 >= static_cast<int64_t>(n) ? n : static_cast<size_t>(after - firstID + 1);
    // Until the ring is full head_ stays 0, so this reads in insertion order.
    for (size_t i = skip; i < n; ++i) out.push_back(entries_[(head_ + i) % n]);
    // The second value is 0 before anything has been logged.
    return {std::move(out), nextID_ - 1};
}

}  // namespace rk
