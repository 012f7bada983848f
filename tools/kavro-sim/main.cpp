// kavro-sim - a simulated Kavro controller on a loopback TCP port, for tests, benchmarks and trying things by hand.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "kavro/hexline.h"
#include "kavro/kavro.h"
#include "kavro/voverizu.h"
#include "plc/net.h"
#include "plc/reader.h"

namespace {

using namespace rk;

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
    "  -delay-ms N       пауза перед каждым ответом, мс (после ответа — строка «ответ на #… отправлен»)\n"
    "  -from N           флаги после него (кроме -listen и -quiet) действуют с N-го запроса\n"
    "                    (счёт по всем соединениям); до них — значения по умолчанию.\n"
    "                    Например: -delay-ms 500 -from 2 -error EA\n"
    "  -quiet            не печатать строки о запросах\n"
    "  -h, -help         эта справка\n";

struct Behaviour {
    std::string listen = "127.0.0.1:0";
    Bytes data;
    int errorCode = -1;
    std::optional<Bytes> payload;
    bool silent = false;
    bool twice = false;
    bool event = false;
    bool badCrc = false;
    Bytes garbage;
    size_t split = 0;
    long closeAfter = 0;
    long delayMs = 0;
    bool quiet = false;
};

std::mutex outMu;

void say(const std::string& line) {
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void usageError(const std::string& msg) {
    std::fprintf(stderr, "kavro-sim: %s\n\n%s", msg.c_str(), kUsage);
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
    if (v.empty() || *end != '\0' || n < 0) usageError(std::string(flag) + ": не число: " + v);
    return n;
}

// The behaviour from a given request on (requests counted over all connections, from 1).
struct Phase {
    long from = 1;
    Behaviour b;
};

struct Plan {
    std::vector<Phase> phases;  // ascending "from"; the first starts at 1
    const Behaviour& at(long request) const {
        const Behaviour* b = &phases.front().b;
        for (const auto& p : phases)
            if (p.from <= request) b = &p.b;
        return *b;
    }
};

Plan parseArgs(int argc, char** argv) {
    Plan plan{{Phase{}}};
    Behaviour* cur = &plan.phases.back().b;
    Behaviour b;  // -listen and -quiet: for the whole process, kept in the first phase
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) a.erase(0, 1);
        std::string val;
        bool hasVal = false;
        if (auto eq = a.find('='); eq != std::string::npos) {
            val = a.substr(eq + 1);
            a.resize(eq);
            hasVal = true;
        }
        auto value = [&]() -> std::string {
            if (hasVal) return val;
            if (i + 1 >= argc) usageError("флагу " + a + " нужно значение");
            return argv[++i];
        };
        if (a == "-h" || a == "-help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "-listen") b.listen = value();
        else if (a == "-data") cur->data = hexArg("-data", value());
        else if (a == "-error") cur->errorCode = static_cast<int>(numArg("-error", value(), 16)) & 0xFF;
        else if (a == "-payload") {
            std::string v = value();
            cur->payload = v.empty() ? Bytes{} : hexArg("-payload", v);
        }
        else if (a == "-silent") cur->silent = true;
        else if (a == "-twice") cur->twice = true;
        else if (a == "-event") cur->event = true;
        else if (a == "-bad-crc") cur->badCrc = true;
        else if (a == "-garbage") cur->garbage = hexArg("-garbage", value());
        else if (a == "-split") cur->split = static_cast<size_t>(numArg("-split", value()));
        else if (a == "-close-after") cur->closeAfter = numArg("-close-after", value());
        else if (a == "-delay-ms") cur->delayMs = numArg("-delay-ms", value());
        else if (a == "-quiet") b.quiet = true;
        else if (a == "-from") {
            long from = numArg("-from", value());
            if (from <= plan.phases.back().from) usageError("-from: номера запросов должны расти: " + std::to_string(from));
            plan.phases.push_back(Phase{from, {}});
            cur = &plan.phases.back().b;
        }
        else usageError("неизвестный флаг " + a);
    }
    plan.phases.front().b.listen = b.listen;
    plan.phases.front().b.quiet = b.quiet;
    return plan;
}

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
    if (b.badCrc) out.back() ^= 0x5A;
    return out;
}

bool sendBytes(TcpConn& c, const Bytes& bytes, size_t split) {
    const auto far = Clock::now() + std::chrono::seconds(30);
    if (split == 0 || split >= bytes.size()) return c.WriteAll(bytes, far).has_value();
    for (size_t off = 0; off < bytes.size(); off += split) {
        size_t n = std::min(split, bytes.size() - off);
        if (!c.WriteAll(ByteView(bytes).subspan(off, n), far)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::atomic<long> requestsSeen{0};

void serve(const Plan& plan, std::shared_ptr<TcpConn> conn, int connNo) {
    const bool quiet = plan.phases.front().b.quiet;
    frameReader r(conn, nullptr, "");
    long served = 0;
    for (;;) {
        auto [f, progress] = r.next();
        if (!f) {
            if (progress) continue;
            if (!r.fill(Clock::now() + std::chrono::hours(24))) break;
            continue;
        }
        ++served;
        const Behaviour& b = plan.at(++requestsSeen);
        if (!quiet)
            say(strf("запрос #%d.%ld id=%u cmd=0x%02X | %s", connNo, served, f->ID, f->Cmd,
                     FormatHex(f->Encode()).c_str()));
        if (!b.silent) {
            if (b.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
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
            if (b.delayMs > 0 && !quiet) say(strf("ответ на #%d.%ld отправлен", connNo, served));
        }
        if (b.closeAfter > 0 && served >= b.closeAfter) break;
    }
    conn->Shutdown();
    if (!quiet) say(strf("соединение #%d закрыто", connNo));
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Static: connection threads keep using it until the process ends.
    static const Plan plan = parseArgs(argc, argv);
    const Behaviour& b = plan.phases.front().b;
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
            if (c.error().isBare(errDeadline)) continue;
            std::fprintf(stderr, "kavro-sim: %s\n", c.error().text().c_str());
            return 1;
        }
        if (!b.quiet) say(strf("соединение #%d", n));
        std::thread(serve, std::cref(plan), std::move(*c), n).detach();
    }
}
