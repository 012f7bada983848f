// Configuration file throughput: reading (parse, tree, record) and writing a large file, and the
// posted-body form the API reads on every save.
#include <benchmark/benchmark.h>

#include "config/config.h"

namespace {

// controllers × commands, names and comments with Cyrillic and characters the file escapes.
rk::Config largeConfig(int controllers, int commands) {
    rk::Config c = rk::DefaultConfig();
    c.Broker.Topics = std::vector<std::string>{"дом/свет/#", "дом/климат/#"};
    c.Controllers.emplace();
    for (int i = 0; i < controllers; ++i) {
        rk::Controller ctl{"Щит " + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1824",
                           true, std::vector<rk::CmdItem>{}};
        // Every command has the same hex line. The name carries angle brackets, and every command
        // whose index is divisible by 3 is disabled.
        for (int j = 0; j < commands; ++j)
            ctl.Voverizu->push_back({"7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB", "диммер <" + std::to_string(j) + ">", j % 3 != 0});
        c.Controllers->push_back(std::move(ctl));
    }
    return c;
}

void BM_DecodeFile(benchmark::State& st) {
    // The text is encoded once, outside the timed loop. Each iteration decodes it against fresh
    // defaults, and a decoding error stops the benchmark with its message.
    std::string text = rk::EncodeConfigFile(largeConfig(static_cast<int>(st.range(0)), 10));
    for (auto _ : st) {
        auto c = rk::DecodeConfig(text, rk::DefaultConfig());
        if (!c) st.SkipWithError(c.error().text().c_str());
        benchmark::DoNotOptimize(c);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeFile)->Arg(1)->Arg(100);

void BM_DecodeBody(benchmark::State& st) {
    // Uses the compact encoding, the form posted to the API, and decodes it without a defaults
    // argument.
    std::string text = rk::EncodeConfigCompact(largeConfig(static_cast<int>(st.range(0)), 10));
    for (auto _ : st) {
        auto c = rk::DecodeConfigBody(text);
        if (!c) st.SkipWithError(c.error().text().c_str());
        benchmark::DoNotOptimize(c);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBody)->Arg(100);

void BM_EncodeFile(benchmark::State& st) {
    rk::Config c = largeConfig(static_cast<int>(st.range(0)), 10);
    // Bytes are summed from each encoding, because the output size is only known after encoding
    // rather than fixed up front.
    size_t bytes = 0;
    for (auto _ : st) {
        std::string text = rk::EncodeConfigFile(c);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeFile)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
