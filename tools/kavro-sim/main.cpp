// kavro-sim - a simulated Kavro controller on a loopback TCP port, for tests, benchmarks and trying things by hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "kavro/hexline.h"
#include "kavro/kavro.h"
#include "kavro/voverizu.h"
#include "plc/net.h"
#include "plc/reader.h"

namespace {

using namespace rk;

// Help text, printed to stdout for -h or -help, and to stderr after any usage error.
const char* kUsage =
    "kavro-sim — имитатор контроллера Kavro для проверок на этой машине.\n"
    "\n"
    "Использование:\n"
    "  kavro-sim [флаги]\n"
    "\n"
    "Слушает TCP-адрес, принимает кадры-запросы и отвечает на каждый кадром с теми же\n"
    "id и командой, флагом запроса и payload FF (успех). Первая строка вывода —\n"
    "«слушаю <адрес>:<порт>», затем по строке на каждое соединение и каждый запрос.\n"
    "\n"
    "Флаги:\n"
    "  -listen АДРЕС     где слушать (по умолчанию 127.0.0.1:0; порт 0 — любой свободный)\n"
    "  -data HEX         данные после FF в ответе (например \"01 02\")\n"
    "  -error XX         отвечать ошибкой: payload FE XX (XX — код в hex, например EA)\n"
    "  -payload HEX      весь payload ответа как есть (например \"FE\" или \"00\"; пусто — \"\")\n"
    "  -silent           не отвечать вовсе\n"
    "  -twice            отвечать на каждый запрос дважды\n"
    "  -event            перед ответом слать событие (флаг 2) с тем же id и командой\n"
    "  -bad-crc          портить CRC ответа\n"
    "  -garbage HEX      слать эти байты перед ответом\n"
    "  -split N          отдавать ответ кусками по N байт с паузой 10 мс\n"
    "  -close-after N    закрывать соединение после N-го запроса (ответив на него)\n"
    "  -delay-ms N       пауза перед каждым ответом, мс\n"
    "  -quiet            не печатать строки о запросах\n"
    "  -h, -help         эта справка\n";

// Holds every setting parsed from the command line. main builds one instance, and every connection
// thread reads it without changing it.
struct Behaviour {
    std::string listen = "127.0.0.1:0";
    Bytes data;
    // -1 means reply with success. parseArgs masks any parsed code to 0..255, so a code such as
    // 1EA becomes EA.
    int errorCode = -1;
    // When set, this replaces the whole payload and takes priority over -error and -data. An empty
    // Bytes here means an empty payload, which differs from not set.
    std::optional<Bytes> payload;
    bool silent = false;
    bool twice = false;
    bool event = false;
    bool badCrc = false;
    Bytes garbage;
    // 0, or any size not smaller than the answer, sends everything in one write.
    size_t split = 0;
    // 0 keeps the connection open for as long as the peer sends requests.
    long closeAfter = 0;
    long delayMs = 0;
    bool quiet = false;
};

// Serializes say() across connection threads so their output lines never interleave.
std::mutex outMu;

void say(const std::string& line) {
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushes each line so a process reading the pipe sees the listening line and the log lines at
    // once.
    std::fflush(stdout);
}

[[noreturn]] void usageError(const std::string& msg) {
    std::fprintf(stderr, "kavro-sim: %s\n\n%s", msg.c_str(), kUsage);
    // Exit code 2 marks a bad command line; main uses 1 for listen and accept failures.
    std::exit(2);
}

Bytes hexArg(const char* flag, const std::string& v) {
    auto b = ParseHexLine(v);
    if (!b) usageError(std::string(flag) + ": " + b.error().text());
    return *b;
}

long numArg(const char* flag, const std::string& v, int base = 10) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, base);
    // Rejects an empty value, trailing characters ("12ms" stops at 'm') and negative numbers.
    if (v.empty() || *end != '\0' || n < 0) usageError(std::string(flag) + ": не число: " + v);
    return n;
}

Behaviour parseArgs(int argc, char** argv) {
    Behaviour b;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Strips one dash, so "--listen" and "-listen" are the same flag.
        if (a.rfind("--", 0) == 0) a.erase(0, 1);
        std::string val;
        bool hasVal = false;
        // Supports the "-flag=value" form; without '=' the value is taken from the next argument.
        if (auto eq = a.find('='); eq != std::string::npos) {
            val = a.substr(eq + 1);
            a.resize(eq);
            hasVal = true;
        }
        // Consumes argv[i+1] and advances i, so that argument is never read as a flag.
        auto value = [&]() -> std::string {
            if (hasVal) return val;
            if (i + 1 >= argc) usageError("флагу " + a + " нужно значение");
            return argv[++i];
        };
        if (a == "-h" || a == "-help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "-listen") b.listen = value();
        else if (a == "-data") b.data = hexArg("-data", value());
        else if (a == "-error") b.errorCode = static_cast<int>(numArg("-error", value(), 16)) & 0xFF;
        else if (a == "-payload") {
            std::string v = value();
            // An empty string gives an empty payload without calling the hex parser.
            b.payload = v.empty() ? Bytes{} : hexArg("-payload", v);
        }
        else if (a == "-silent") b.silent = true;
        else if (a == "-twice") b.twice = true;
        else if (a == "-event") b.event = true;
        else if (a == "-bad-crc") b.badCrc = true;
        else if (a == "-garbage") b.garbage = hexArg("-garbage", value());
        else if (a == "-split") b.split = static_cast<size_t>(numArg("-split", value()));
        else if (a == "-close-after") b.closeAfter = numArg("-close-after", value());
        else if (a == "-delay-ms") b.delayMs = numArg("-delay-ms", value());
        else if (a == "-quiet") b.quiet = true;
        else usageError("неизвестный флаг " + a);
    }
    return b;
}

// Echoes the request's flag, id and command in a reply whose payload follows this priority: raw
// payload, then FE plus the error code, then FF followed by -data. For example, -data "01 02"
// gives FF 01 02.
Bytes answerFor(const Behaviour& b, const Frame& req) {
    Frame ans;
    ans.Ver = 2;
    ans.Flag = req.Flag;
    ans.ID = req.ID;
    ans.Cmd = req.Cmd;
    if (b.payload) {
        ans.Payload = *b.payload;
    } else if (b.errorCode >= 0) {
        ans.Payload = {0xFE, static_cast<uint8_t>(b.errorCode)};
    } else {
        ans.Payload.resize(1 + b.data.size());
        ans.Payload[0] = 0xFF;
        std::copy(b.data.begin(), b.data.end(), ans.Payload.begin() + 1);
    }
    Bytes out = ans.Encode();
    // XOR with 0x5A always changes the final encoded byte, so the frame no longer matches its
    // checksum.
    if (b.badCrc) out.back() ^= 0x5A;
    return out;
}

bool sendBytes(TcpConn& c, const Bytes& bytes, size_t split) {
    // One 30-second deadline covers all chunks together, not each write.
    const auto far = Clock::now() + std::chrono::seconds(30);
    if (split == 0 || split >= bytes.size()) return c.WriteAll(bytes, far).has_value();
    for (size_t off = 0; off < bytes.size(); off += split) {
        // For example, 10 bytes with split 4 go out as 4, 4 and 2 bytes, with a 10 ms pause after
        // each chunk, the last one included.
        size_t n = std::min(split, bytes.size() - off);
        if (!c.WriteAll(ByteView(bytes).subspan(off, n), far)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void serve(const Behaviour& b, std::shared_ptr<TcpConn> conn, int connNo) {
    frameReader r(conn, nullptr, "");
    long served = 0;
    for (;;) {
        // When no frame is ready but bytes were consumed, the loop parses again before reading.
        // Otherwise fill waits up to 24 hours, and its failure ends the connection.
        auto [f, progress] = r.next();
        if (!f) {
            if (progress) continue;
            if (!r.fill(Clock::now() + std::chrono::hours(24))) break;
            continue;
        }
        // Counts every frame, including those left unanswered under -silent. It numbers the log
        // lines and drives -close-after.
        ++served;
        if (!b.quiet)
            say(strf("запрос #%d.%ld id=%u cmd=0x%02X | %s", connNo, served, f->ID, f->Cmd,
                     FormatHex(f->Encode()).c_str()));
        if (!b.silent) {
            if (b.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
            // Wire order within one buffer is garbage, then the event, then the answer, then the
            // answer a second time under -twice. That buffer is then split as a whole.
            Bytes out = b.garbage;
            if (b.event) {
                Frame ev{2, kFlagEvent, f->ID, f->Cmd, {0x01}, 0};
                Bytes e = ev.Encode();
                out.insert(out.end(), e.begin(), e.end());
            }
            Bytes ans = answerFor(b, *f);
            out.insert(out.end(), ans.begin(), ans.end());
            if (b.twice) out.insert(out.end(), ans.begin(), ans.end());
            if (!sendBytes(*conn, out, b.split)) break;
        }
        // Checked after replying, so the Nth request still gets its answer before the close.
        if (b.closeAfter > 0 && served >= b.closeAfter) break;
    }
    conn->Shutdown();
    if (!b.quiet) say(strf("соединение #%d закрыто", connNo));
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a peer that has gone away makes the write fail instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Static: connection threads keep using it until the process ends.
    static const Behaviour b = parseArgs(argc, argv);
    // With port 0 the system picks a free port, and Port() then reports the one actually bound.
    auto l = Listen(b.listen);
    if (!l) {
        std::fprintf(stderr, "kavro-sim: %s: %s\n", b.listen.c_str(), l.error().text().c_str());
        return 1;
    }
    std::string host = "127.0.0.1";
    if (auto hp = splitHostPort(b.listen)) host = hp->host;
    say(strf("слушаю %s:%d", host.c_str(), (*l)->Port()));
    for (int n = 1;; ++n) {
        auto c = (*l)->Accept(Clock::now() + std::chrono::hours(24));
        if (!c) {
            // A deadline error only restarts the wait; any other accept error ends the program.
            if (c.error().isBare(errDeadline)) continue;
            std::fprintf(stderr, "kavro-sim: %s\n", c.error().text().c_str());
            return 1;
        }
        if (!b.quiet) say(strf("соединение #%d", n));
        // std::cref passes the static settings by reference, and each connection is owned by its
        // detached thread.
        std::thread(serve, std::cref(b), std::move(*c), n).detach();
    }
}
