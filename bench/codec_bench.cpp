// Codec throughput: table vs bitwise CRC, frame parsing and encoding, hex text parsing.
#include <benchmark/benchmark.h>

#include "kavro/hexline.h"
#include "kavro/kavro.h"

namespace {

// Fills n bytes with i*31+7 truncated to a byte, so the data varies without any randomness; for
// example, index 9 gives 286, which is stored as 30.
rk::Bytes payloadOf(size_t n) {
    rk::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
}

// Produces the encoded bytes of a set-flag frame with ID 257 and command 0x35 around a payload of
// the given length; the parse, encode and hex benchmarks all start from it.
rk::Bytes frameWith(size_t payload) {
    rk::Frame f;
    f.Flag = rk::kFlagSet;
    f.ID = 257;
    f.Cmd = 0x35;
    f.Payload = payloadOf(payload);
    return f.Encode();
}

void BM_Crc16Table(benchmark::State& st) {
    rk::Bytes data = payloadOf(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(rk::Crc16(data));
    // Throughput counts payload bytes only: iterations times the range argument.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Crc16Table)->Arg(11)->Arg(520)->Arg(64 << 10);

void BM_Crc16Bitwise(benchmark::State& st) {
    rk::Bytes data = payloadOf(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(rk::Crc16Bitwise(data));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Crc16Bitwise)->Arg(11)->Arg(520)->Arg(64 << 10);

void BM_ParseFrame(benchmark::State& st) {
    rk::Bytes in = frameWith(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        auto f = rk::ParseFrame(in);
        benchmark::DoNotOptimize(f);
    }
    // Counts whole frames per iteration, not bytes, so results for the two payload sizes compare
    // as frames per second.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_ParseFrame)->Arg(2)->Arg(511);

void BM_Encode(benchmark::State& st) {
    // The frame comes from parsing its own encoding, so Encode is timed on exactly what ParseFrame
    // yields; the dereference relies on that parse succeeding.
    rk::Frame f = *rk::ParseFrame(frameWith(static_cast<size_t>(st.range(0))));
    for (auto _ : st) {
        auto out = f.Encode();
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_Encode)->Arg(2)->Arg(511);

void BM_ParseHexLine(benchmark::State& st) {
    std::string text = rk::FormatHex(frameWith(static_cast<size_t>(st.range(0))));
    for (auto _ : st) {
        auto b = rk::ParseHexLine(text);
        benchmark::DoNotOptimize(b);
    }
    // Counts characters of hex text rather than frame bytes.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseHexLine)->Arg(2)->Arg(511);

}  // namespace

BENCHMARK_MAIN();
