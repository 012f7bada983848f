// voverizu.cpp - descriptions of command codes and answer error codes.
#include "kavro/voverizu.h"

#include <array>
#include <string_view>

#include "base/error.h"

namespace rk {

namespace {

// Indexed by code: built at compile time, read-only at run time.
constexpr std::array<std::string_view, 256> makeCmdNames() {
    // Codes without an entry stay empty views, which CmdName prints as the bare hex code.
    std::array<std::string_view, 256> t{};
    t[0x01] = "входы: режим порта";
    t[0x02] = "входы: состояние дискретного входа";
    t[0x03] = "DS18B20: температура";
    t[0x09] = "привязка клавиши (switch-device)";
    t[0x0F] = "зависимости: запись";
    t[0x10] = "зависимости: чтение";
    t[0x11] = "зависимости: очистка";
    t[0x14] = "реле: состояние";
    t[0x30] = "диммер: общее состояние";
    t[0x32] = "диммер: границы яркости min/max";
    t[0x33] = "диммер: включить/выключить канал";
    t[0x34] = "диммер: яркость канала";
    t[0x35] = "диммер: время плавного разгорания";
    t[0x36] = "диммер: дискретный режим канала";
    t[0x3D] = "ШИМ: режим";
    t[0x41] = "ШИМ: границы яркости";
    t[0x42] = "ШИМ: включить/выключить";
    t[0x43] = "ШИМ: яркость";
    t[0x74] = "DALI: команда";
    t[0xF3] = "система: параметры";
    t[0xFD] = "система: перезагрузка";
    t[0xFE] = "система: версия";
    t[0xFF] = "система: uptime";
    return t;
}

constexpr auto kCmdNames = makeCmdNames();

// Codes that mean the same for every command; an empty view means the code is not one of them.
std::string_view commonErrorText(uint8_t code) {
    switch (code) {
        case 0xEA: return "не сошлась CRC";
        case 0xE9: return "неверная версия протокола";
        case 0xEB: return "len не соответствует длине кадра";
        case 0xBB: return "неизвестная команда";
        default: return {};
    }
}

}  // namespace

std::string CmdName(uint8_t code) {
    std::string_view desc = kCmdNames[code];
    // Example: 0x34 gives "0x34 — диммер: яркость канала", while 0x05 gives just "0x05".
    if (desc.empty()) return strf("0x%02X", code);
    std::string s = strf("0x%02X — ", code);
    s.append(desc);
    return s;
}

std::string ErrNumText(uint8_t cmd, uint8_t code) {
    // Common codes win whatever the command; only then does the command matter, so code 3 is a
    // range error for 0x34 and 0x35 but for other commands falls to the generic text.
    if (auto common = commonErrorText(code); !common.empty()) return std::string(common);
    if ((cmd == 0x34 && code == 3)) return "яркость вне границ min/max";
    if ((cmd == 0x35 && code == 3) || (cmd == 0x36 && code == 4)) return "номер канала вне диапазона 0–4";
    // Every other pair of command and code, a known command included, gets this same generic text.
    return "код команды-специфичный, см. docs/KAVRO_PROTOCOL.md";
}

}  // namespace rk
