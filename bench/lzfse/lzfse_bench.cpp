// Throughput (bytes of uncompressed data per second) of the LZFSE encoder and decoder on the
// vector inputs, with the compression ratio as a counter. Run on one core, e.g.
//   taskset -c 2 build/bench/bench/lzfse/lzfse_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzfse/lzfse.h"

namespace {

const std::filesystem::path kInputs = std::filesystem::path(PANDREL_LZFSE_VECTORS) / "in";

std::vector<std::uint8_t> read_input(const std::string& name) {
  std::ifstream file(kInputs / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void set_counters(benchmark::State& state, std::size_t input, std::size_t compressed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
  state.counters["ratio"] = compressed == 0 ? 0.0 : static_cast<double>(input) / static_cast<double>(compressed);
  state.counters["compressed"] = static_cast<double>(compressed);
}

void BM_Encode(benchmark::State& state, const std::string& name) {
  const auto input = read_input(name);
  std::size_t compressed = 0;
  for (auto _ : state) {
    const auto stream = pandrel::lzfse::encode(input);
    compressed = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  set_counters(state, input.size(), compressed);
}

void BM_Decode(benchmark::State& state, const std::string& name) {
  const auto input = read_input(name);
  const auto stream = pandrel::lzfse::encode(input);
  for (auto _ : state) {
    const auto result = pandrel::lzfse::decode(stream);
    if (!result.ok || result.output.size() != input.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result.output.data());
  }
  set_counters(state, input.size(), stream.size());
}

void register_all() {
  for (const char* name : {"pages-6m.json", "page-1m.json", "page-64k.json", "small-page.json", "random-100k.bin",
                           "zeros-1m.bin", "repeat-pattern.bin"}) {
    benchmark::RegisterBenchmark((std::string("encode/") + name).c_str(), BM_Encode, std::string(name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("decode/") + name).c_str(), BM_Decode, std::string(name))
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
