// Event log: identifiers, the 500-entry bound, Since, and the console lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "logbuf/logbuf.h"
#include "support/support.h"

namespace rk {
namespace {

// Builds a log whose console sink either drops each line or, when a vector is given, appends the
// line to it; the pointer is captured by value, so the vector must outlive every Add on this log.
std::shared_ptr<LogBuffer> quietLog(std::vector<std::string>* lines = nullptr) {
    return NewLogBuffer([lines](std::string_view l) {
        if (lines) lines->emplace_back(l);
    });
}

// Collects entry IDs in list order, so a whole result can be compared against one literal vector.
std::vector<int64_t> ids(const std::vector<LogEntry>& es) {
    std::vector<int64_t> out;
    for (const auto& e : es) out.push_back(e.ID);
    return out;
}

TEST(LogBuffer, IdsStartAtOneAndSinceOnAFreshLogIsEmpty) {
    auto log = quietLog();
    // On a fresh log, Since(0) returns no entries and 0 as the last ID; the first Add then gets ID
    // 1.
    auto [none, last0] = log->Since(0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(last0, 0);
    log->Add("info", "", "a");
    log->AddFrame("tx", "10.0.0.1:1824", "b", "7E 02");
    auto [es, last] = log->Since(0);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].ID, 1);
    // Add leaves Hex empty; only AddFrame carries hex text.
    EXPECT_EQ(es[0].Hex, "");
    EXPECT_EQ(es[1].ID, 2);
    EXPECT_EQ(es[1].Kind, "tx");
    EXPECT_EQ(es[1].Addr, "10.0.0.1:1824");
    EXPECT_EQ(es[1].Text, "b");
    EXPECT_EQ(es[1].Hex, "7E 02");
    // Time is shaped as HH:MM:SS; the regex checks only the shape, not the clock value.
    EXPECT_TRUE(rktest::regexMatch(es[1].Time, "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
    EXPECT_EQ(last, 2);
}

TEST(LogBuffer, KeepsTheNewest500) {
    auto log = quietLog();
    // 501 entries into a bound of 500 drop entry 1, so the kept IDs run 2..501.
    for (int i = 1; i <= 501; ++i) log->Add("info", "", std::to_string(i));
    struct Case {
        int64_t after;
        size_t count;
        int64_t first;
    } cases[] = {{0, 500, 2}, {-7, 500, 2}, {1, 500, 2}, {2, 499, 3}, {499, 2, 500}, {500, 1, 501}, {501, 0, 0},
                 {900, 0, 0}};
    // An `after` below the oldest kept ID, including a negative one, returns all 500 entries from
    // ID 2. `after`=2 returns 3..501, which is 499 entries. `after` at or past 501 returns
    // nothing. `last` stays 501 in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        auto [es, last] = log->Since(c.after);
        EXPECT_EQ(last, 501);
        ASSERT_EQ(es.size(), c.count);
        if (c.count) {
            EXPECT_EQ(es.front().ID, c.first);
            EXPECT_EQ(es.back().ID, 501);
            EXPECT_EQ(es.back().Text, "501");
            // Kept IDs are contiguous, with no gap at the point where the buffer wrapped.
            for (size_t i = 1; i < es.size(); ++i) ASSERT_EQ(es[i].ID, es[i - 1].ID + 1);
        }
    }
    // Wrapping further keeps the order.
    for (int i = 502; i <= 1234; ++i) log->Add("info", "", std::to_string(i));
    // After 1234 adds the kept IDs are 735..1234 (1234 − 500 + 1), so Since(1230) returns only the
    // four newer entries.
    auto [es, last] = log->Since(1230);
    EXPECT_EQ(ids(es), (std::vector<int64_t>{1231, 1232, 1233, 1234}));
    EXPECT_EQ(log->Since(0).first.front().ID, 735);
}

TEST(LogBuffer, ConsoleLines) {
    struct Case {
        const char* kind;
        const char* addr;
        const char* hex;
        const char* line;
    } cases[] = {
        {"tx", "192.168.1.20:1824", "7E 02", "→ [192.168.1.20:1824] текст | 7E 02"},
        {"rx", "a:1", "", "← [a:1] текст"},
        {"rx-error", "", "00", "←! текст | 00"},
        {"event", "", "", "⚡ текст"},
        {"mqtt", "a/b", "", "◆ [a/b] текст"},
        {"error", "", "", "! текст"},
        {"start", "", "", ">>> текст"},
        {"done", "", "", "= текст"},
        {"info", "", "", "· текст"},
        {"нечто", "", "", "· текст"},
        {"", "", "", "· текст"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Fields are given in the order ID, Time, Kind, Addr, Text, Hex. The expected lines show
        // "[addr]" only when Addr is non-empty and " | hex" only when Hex is non-empty. Any
        // unknown or empty kind falls back to "·".
        LogEntry e{7, "14:03:27", c.kind, c.addr, "текст", c.hex};
        EXPECT_EQ(formatEntry(e), std::string("14:03:27 ") + c.line + "\n");
    }
    LogEntry bad{1, "14:03:27", "rx-error", "192.168.1.20:1824",
                 "ответ с неверной CRC (получено 0000, посчитано F2FB) — пропущен",
                 "7E 02 01 00 00 01 01 00 03 35 00 0A 00 00"};
    EXPECT_EQ(formatEntry(bad),
              "14:03:27 ←! [192.168.1.20:1824] ответ с неверной CRC (получено 0000, посчитано F2FB) — пропущен | 7E 02 "
              "01 00 00 01 01 00 03 35 00 0A 00 00\n");
}

// Texts from outside (a payload, a topic, a name, a peer's error) cannot forge console lines or drive the
// terminal: each entry is one line with its control characters escaped, while the kept entry stays as received.
TEST(LogBuffer, ControlCharactersAreEscapedOnTheConsoleOnly) {
    // A newline followed by text shaped like a finished-run summary; unescaped, it would print as
    // a second, fake console entry.
    const std::string forged = "x\n14:03:27 = готово: успешно 9, с ошибкой 0, без ответа 0";
    struct Case {
        const char* what;
        std::string addr, text;
        std::string line;  // after "14:03:27 ◆ "
    } cases[] = {
        {"line feed forging an entry", "a/b", forged,
         "[a/b] x\\n14:03:27 = готово: успешно 9, с ошибкой 0, без ответа 0"},
        {"carriage return overwriting the line", "", "ok\rERR", "ok\\rERR"},
        {"escape sequence, tab, bell, NUL, DEL", "", std::string("\x1B[2J\t\a", 6) + std::string(1, '\0') + "\x7F",
         "\\x1B[2J\\t\\x07\\x00\\x7F"},
        {"C1 controls as UTF-8 (CSI, NEL)", "", "a\u009B31mb\u0085c", "a\\u009B31mb\\u0085c"},
        {"lone bytes of invalid UTF-8", "", "a\x9B" "b\xFF", "a\\x9Bb\\xFF"},
        {"control characters in the address", "t\x1B/\n", "текст", "[t\\x1B/\\n] текст"},
        {"Cyrillic, symbols and backslashes stay", "", "яёЖ → \\n «…» ⚡", "яёЖ → \\n «…» ⚡"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        auto log = quietLog(&lines);
        log->Add("mqtt", c.addr, c.text);
        ASSERT_EQ(lines.size(), 1u);
        const std::string& l = lines[0];
        // The sink line uses the same timestamp as the stored entry, so each line is printed when
        // the entry is recorded, not later.
        EXPECT_EQ(l, log->Since(0).first[0].Time + " ◆ " + c.line + "\n");
        EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
        // Every byte before the final newline is at least 0x20 and is not DEL. Bytes of 0x80 and
        // above still pass, which lets Cyrillic text through.
        for (unsigned char ch : l.substr(0, l.size() - 1)) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << int(ch);
        // This is the UTF-8 form of U+009B (CSI); it must never reach the console raw.
        EXPECT_EQ(l.find("\xC2\x9B"), std::string::npos);
        auto kept = log->Since(0).first;
        // Escaping applies only to the printed line; the stored Text and Addr stay exactly as
        // given.
        EXPECT_EQ(kept[0].Text, c.text);
        EXPECT_EQ(kept[0].Addr, c.addr);
    }
    // The hex part goes through the same escaping.
    EXPECT_EQ(formatEntry(LogEntry{1, "01:02:03", "rx", "", "t", "7E\n02"}), "01:02:03 ← t | 7E\\n02\n");
}

TEST(LogBuffer, EveryEntryIsPrintedOnceAsItIsRecorded) {
    std::vector<std::string> lines;
    auto log = quietLog(&lines);
    log->Add("info", "10.0.0.1:1824", "соединение с контроллером установлено");
    // With an empty address, the bracketed address part is left out of the line.
    log->AddFrame("rx", "", "ok", "FF");
    ASSERT_EQ(lines.size(), 2u);
    auto es = log->Since(0).first;
    EXPECT_EQ(lines[0], es[0].Time + " · [10.0.0.1:1824] соединение с контроллером установлено\n");
    EXPECT_EQ(lines[1], es[1].Time + " ← ok | FF\n");
}

TEST(LogBuffer, PrintEntryWritesTheLineToStandardOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Flushing first keeps output buffered earlier from landing in the pipe; the original stdout
    // is duplicated so it can be restored.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    printEntry(LogEntry{1, "01:02:03", "done", "", "готово", ""});
    // stdout is restored, and the pipe's write end closed, before reading, so the read cannot wait
    // on a writer still held by this process.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    char buf[256];
    // One read is enough because the single short line fits well within the buffer.
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "01:02:03 = готово\n");
}

// Recorders on several threads: ids unique and increasing in the kept list, readers never see a gap.
TEST(LogBuffer, ConcurrentRecordersAndReaders) {
    auto log = quietLog();
    std::vector<std::thread> ts;
    // Four writers each add 300 frames, which gives 1200 IDs in all.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 300; ++i) log->AddFrame("event", "x", "y", "7E");
        });
    // Every snapshot must be contiguous and end at the returned last ID, so Since has to read
    // entries and the counter together.
    ts.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            auto [es, last] = log->Since(0);
            for (size_t k = 1; k < es.size(); ++k) ASSERT_EQ(es[k].ID, es[k - 1].ID + 1);
            if (!es.empty()) {
                ASSERT_EQ(es.back().ID, last);
            }
        }
    });
    for (auto& t : ts) t.join();
    auto [es, last] = log->Since(0);
    // With 1200 IDs and a bound of 500, the kept entries are 701..1200.
    EXPECT_EQ(last, 1200);
    EXPECT_EQ(es.size(), 500u);
    EXPECT_EQ(es.front().ID, 701);
    // HH:MM:SS strings sort chronologically within a day, so the kept order follows the recording
    // order.
    for (size_t k = 1; k < es.size(); ++k) EXPECT_LE(es[k - 1].Time, es[k].Time);
}

}  // namespace
}  // namespace rk
