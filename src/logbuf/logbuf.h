// logbuf.h - the event log: the 500 newest entries in memory, each printed as one console line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rk {

struct LogEntry {
    int64_t ID = 0;
    std::string Time;  // HH:MM:SS, local time
    std::string Kind;
    std::string Addr;
    std::string Text;
    std::string Hex;  // empty when the entry has no frame
};

class LogBuffer {
public:
    // Where console lines go; each call gets one whole line. Default: one write(2) to stdout.
    using Sink = std::function<void(std::string_view line)>;

    explicit LogBuffer(Sink sink = {});

    void Add(std::string_view kind, std::string_view addr, std::string_view text);
    void AddFrame(std::string_view kind, std::string_view addr, std::string_view text, std::string_view hex);

    // Kept entries with ID > after, and the id of the newest entry ever recorded.
    std::pair<std::vector<LogEntry>, int64_t> Since(int64_t after) const;

    static constexpr size_t kLimit = 500;

private:
    void push(std::string_view kind, std::string_view addr, std::string_view text, std::string_view hex);

    mutable std::shared_mutex mu_;
    std::vector<LogEntry> entries_;  // ring of at most kLimit, oldest at head_
    size_t head_ = 0;
    int64_t nextID_ = 1;
    Sink sink_;
};

std::shared_ptr<LogBuffer> NewLogBuffer(LogBuffer::Sink sink = {});

// The console line of one entry, with its trailing line feed; control characters in its texts are escaped.
std::string formatEntry(const LogEntry& e);
// Writes formatEntry(e) to standard output in one write; failures are ignored.
void printEntry(const LogEntry& e);

// Local wall-clock time as HH:MM:SS.
std::string clockText(std::chrono::system_clock::time_point t);

}  // namespace rk
