// Frame codec, CRC, hex text and names.
#include <gtest/gtest.h>

#include "kavro/hexline.h"
#include "kavro/kavro.h"
#include "kavro/voverizu.h"

namespace rk {
namespace {

Bytes hex(std::string_view s) { return ParseHexLine(s).value(); }

const char* kSample = "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB";

TEST(Crc16, CheckValueAndEmpty) {
    std::string digits = "123456789";
    ByteView d(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
    EXPECT_EQ(Crc16(d), 0x29B1);
    EXPECT_EQ(Crc16Bitwise(d), 0x29B1);
    EXPECT_EQ(Crc16({}), 0xFFFF);
    // Table and bitwise forms agree on every single byte and on a longer run.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(Crc16(ByteView(&all[i], 1)), Crc16Bitwise(ByteView(&all[i], 1)));
    }
    EXPECT_EQ(Crc16(all), Crc16Bitwise(all));
}

TEST(ParseFrame, WorkedExampleRoundTrips) {
    Bytes in = hex(kSample);
    auto f = ParseFrame(in);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->Ver, 2);
    EXPECT_EQ(f->Flag, 1);
    EXPECT_EQ(f->ID, 257u);
    EXPECT_EQ(f->Cmd, 0x35);
    EXPECT_EQ(f->Payload, (Bytes{0x00, 0x0A}));
    EXPECT_EQ(f->CRC, 0xF2FB);
    EXPECT_EQ(f->Encode(), in);
    // The parsed payload is a copy of its own.
    in[10] = 0x55;
    EXPECT_EQ(f->Payload[0], 0x00);
}

TEST(ParseFrame, Errors) {
    struct Case {
        std::string hex;
        const Sentinel* kind;
        std::string text;
    };
    std::string len0 = "7E 02 01 00 00 01 01 00 00 35 00 00";
    std::string len513 = "7E 02 01 00 00 01 01 02 01 35 00 00";
    std::vector<Case> cases = {
        {"7E 02 01 00 00 01 01 00 03 35 00", &errFrameShort, "кадр короче минимального (12 байт)"},
        {"41 02 01 00 00 01 01 00 03 35 00 0A F2 FB", &errFrameStart, "первый байт не 0x7E (получен 0x41)"},
        {len0, &errFrameLenLimit, "поле len больше разумного предела: len=0"},
        {len513, &errFrameLenLimit, "поле len больше разумного предела: len=513"},
        {std::string(kSample) + " 00", &errFrameLen,
         "поле len не совпадает с фактической длиной: len=3, ожидалось всего 14 байт, получено 15"},
    };
    for (const auto& c : cases) {
        auto f = ParseFrame(hex(c.hex));
        ASSERT_FALSE(f.has_value()) << c.hex;
        EXPECT_EQ(f.error().text(), c.text);
        EXPECT_TRUE(f.error().is(*c.kind)) << c.text;
    }
    EXPECT_TRUE(ParseFrame(hex("7E 02 01 00 00 01 01 00 03 35 00")).error().isBare(errFrameShort));
}

TEST(ParseFrame, LimitsAndWrongCrc) {
    Bytes big(523, 0);
    big[0] = 0x7E;
    big[7] = 0x02;
    big[8] = 0x00;  // len 512
    auto f = ParseFrame(big);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Payload.size(), 511u);

    auto bad = ParseFrame(hex("7E 02 01 00 00 01 01 00 03 35 00 0A 12 34"));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->CRC, 0x1234);
    EXPECT_EQ(FormatHex(bad->Encode()), kSample);
}

TEST(ParseFrame, StartByteValueAnywhereInside) {
    // No byte stuffing: 0x7E may stand in the identifier, the payload and the CRC.
    Frame f;
    f.Ver = 0x7E;
    f.Flag = 0x7E;
    f.ID = 0x7E7E7E7E;
    f.Cmd = 0x7E;
    f.Payload = Bytes(0x7E - 1 + 0x100, 0x7E);  // len 0x017E
    Bytes out = f.Encode();
    ASSERT_EQ(out.size(), 0x17Eu + 11);
    EXPECT_EQ(FrameLen(out), out.size());
    auto back = ParseFrame(out);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->ID, 0x7E7E7E7Eu);
    EXPECT_EQ(back->Ver, 0x7E);
    EXPECT_EQ(back->Payload, f.Payload);
    EXPECT_EQ(back->Encode(), out);
    // FrameLen reads only the len field, whatever the start byte.
    Bytes junk = {0, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0xAA};
    EXPECT_EQ(FrameLen(junk), 16u);
}

TEST(Encode, VersionZeroAndEmptyPayload) {
    Frame f;
    f.Flag = 1;
    f.ID = 257;
    f.Cmd = 0x35;
    f.Payload = {0x00, 0x0A};
    EXPECT_EQ(FormatHex(f.Encode()), kSample);  // version 0 is written as 2
    Frame empty;
    empty.Cmd = 0xFE;
    Bytes out = empty.Encode();
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[7], 0x00);
    EXPECT_EQ(out[8], 0x01);
    EXPECT_TRUE(ParseFrame(out)->Payload.empty());
}

TEST(FrameLen, NeedsNineBytes) {
    Bytes in = hex(kSample);
    EXPECT_EQ(FrameLen(ByteView(in).first(8)), 0u);
    EXPECT_EQ(FrameLen(ByteView(in).first(9)), 14u);
    EXPECT_EQ(FrameLen(hex("00 00 00 00 00 00 00 FF FF")), 65546u);
}

TEST(ParseHexLine, Cases) {
    struct Case {
        std::string in;
        std::string hex;    // expected bytes, or empty
        std::string error;  // expected error prefix, or empty
    };
    std::vector<Case> cases = {
        {"0x7E, 0x02:0x01-00_01", "7E 02 01 00 01", ""},
        {"7e\t0a ff", "7E 0A FF", ""},
        {"0x0x7E", "7E", ""},  // both prefixes go in one pass
        {"0X7e 0x0A0xff", "7E 0A FF", ""},
        {"0x0X0x7E", "7E", ""},  // "0x" pass first, then "0X"
        {"00X0xx7E", "", "не шестнадцатеричные данные: "},  // the "0x" that the "0X" pass leaves behind stays
        {"00xx7E", "", "не шестнадцатеричные данные: "},  // "0x" forms only after a removal: stays
        {"", "", "пустая строка"},
        {" ,-:_ ", "", "пустая строка"},
        {"0x", "", "пустая строка"},
        {"7E0", "", "нечётное число шестнадцатеричных цифр (3)"},
        {"7E02\n", "", "не шестнадцатеричные данные: "},  // a stray character is named before the count
        {"7E02\r\n", "", "не шестнадцатеричные данные: "},
        {"7G", "", "не шестнадцатеричные данные: "},
        {"Ж", "", "не шестнадцатеричные данные: "},  // two bytes in UTF-8: even, not hex
    };
    for (const auto& c : cases) {
        auto r = ParseHexLine(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
            EXPECT_EQ(FormatHex(*r), c.hex) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.in << " -> " << r.error().text();
        }
    }
    EXPECT_NE(ParseHexLine("7G").error().text().find('G'), std::string::npos);
}

// A stray character is named as it was typed, before the digits are counted: a Cyrillic look-alike
// takes two bytes and would otherwise pass the count or be shown as half a character.
TEST(ParseHexLine, NamesTheFirstStrayCharacterAsTyped) {
    const std::string sample = "7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB";
    struct Case {
        std::string in, error;
    } cases[] = {
        {"7Е 02 01 00 00 01 01 00 03 35 00 0A F2 FB", "недопустимый символ «Е» (U+0415)"},  // odd count before
        {"7E 02 01 00 00 01 01 00 03 35 00 0A F2 FВ", "недопустимый символ «В» (U+0412)"},  // even count before
        {"7E 0Х", "недопустимый символ «Х» (U+0425)"},
        {"7G", "недопустимый символ «G» (U+0047)"},
        {"7E0G", "недопустимый символ «G» (U+0047)"},
        {"7E02\n", "недопустимый символ U+000A"},
        {"7E02\r\n", "недопустимый символ U+000D"},
        {"7E\u00A002", "недопустимый символ U+00A0"},  // no-break space: invisible, so by its code
        {"7E\x1B[2J", "недопустимый символ U+001B"},
        {"7E\xD0", "недопустимый байт 0xD0"},  // half of a character
        {"7E😀", "недопустимый символ «😀» (U+1F600)"},
    };
    for (const auto& c : cases) {
        auto r = ParseHexLine(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error().text(), "не шестнадцатеричные данные: " + c.error) << c.in;
    }
    // Counting still applies to hex digits alone.
    EXPECT_EQ(ParseHexLine("7E0").error().text(), "нечётное число шестнадцатеричных цифр (3)");
    EXPECT_TRUE(ParseHexLine(sample).has_value());
}

TEST(Names, CmdFlagAndErrors) {
    EXPECT_EQ(CmdName(0x35), "0x35 — диммер: время плавного разгорания");
    EXPECT_EQ(CmdName(0x31), "0x31");
    EXPECT_EQ(CmdName(0xFF), "0xFF — система: uptime");
    EXPECT_EQ(CmdName(0x00), "0x00");
    EXPECT_EQ(FlagName(0), "GET");
    EXPECT_EQ(FlagName(1), "SET");
    EXPECT_EQ(FlagName(2), "EVENT");
    EXPECT_EQ(FlagName(16), "0x10");
    EXPECT_EQ(FormatHex(Bytes{0x7E, 0x0A, 0xFF}), "7E 0A FF");
    EXPECT_EQ(FormatHex({}), "");

    EXPECT_EQ(ErrNumText(0x01, 0xEA), "не сошлась CRC");
    EXPECT_EQ(ErrNumText(0x34, 0xBB), "неизвестная команда");
    EXPECT_EQ(ErrNumText(0x34, 3), "яркость вне границ min/max");
    EXPECT_EQ(ErrNumText(0x35, 3), "номер канала вне диапазона 0–4");
    EXPECT_EQ(ErrNumText(0x36, 4), "номер канала вне диапазона 0–4");
    EXPECT_EQ(ErrNumText(0x34, 4), "код команды-специфичный, см. docs/KAVRO_PROTOCOL.md");
    EXPECT_EQ(ErrNumText(0x36, 3), "код команды-специфичный, см. docs/KAVRO_PROTOCOL.md");
}

TEST(AnswerStatus, Table) {
    struct Case {
        Bytes payload;
        bool success;
        uint8_t code;
        bool error;
    };
    std::vector<Case> cases = {
        {{0xFF}, true, 0, false},         {{0xFF, 1, 2}, true, 0, false}, {{0xFE, 0xEA}, false, 0xEA, true},
        {{0xFE}, false, 0, false},        {{}, false, 0, false},          {{0x00}, false, 0, false},
    };
    for (const auto& c : cases) {
        Frame f;
        f.Payload = c.payload;
        auto s = f.Status();
        EXPECT_EQ(s.success, c.success);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.error, c.error);
    }
}

TEST(Error, KindSurvivesWrapping) {
    Error bare(errFrameShort);
    Error wrapped = bare.wrap("подключение к x");
    EXPECT_EQ(wrapped.text(), "подключение к x: кадр короче минимального (12 байт)");
    EXPECT_TRUE(wrapped.is(errFrameShort));
    EXPECT_FALSE(wrapped.isBare(errFrameShort));
    EXPECT_TRUE(bare.isBare(errFrameShort));
    EXPECT_FALSE(Error("кадр короче минимального (12 байт)").is(errFrameShort));
}

}  // namespace
}  // namespace rk
