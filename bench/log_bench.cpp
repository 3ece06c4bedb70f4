// What a log call costs: below the minimum level (should be nothing measurable)
// and written, in both record formats.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "log/log.hpp"

namespace {
using namespace vorlane;

void BM_DisabledLevel(benchmark::State& state) {
  auto l = log::Logger::ToStream(stderr, log::Level::Info, log::Format::Text).with({{"component", "sfu"}});
  for (auto _ : state) l.debug("packet forwarded", {{"sid", 42}, {"bytes", 120}, {"ip", "192.0.2.1"}});
}
BENCHMARK(BM_DisabledLevel);

void BM_Written(benchmark::State& state) {
  FILE* devnull = std::fopen("/dev/null", "w");
  const auto format = state.range(0) == 0 ? log::Format::Text : log::Format::JSON;
  auto l = log::Logger::ToStream(devnull, log::Level::Info, format).with({{"component", "hub"}});
  for (auto _ : state) l.info("user joined", {{"sid", 42}, {"nick", "Ada Lovelace"}, {"ip", "192.0.2.1"}});
  std::fclose(devnull);
}
BENCHMARK(BM_Written)->Arg(0)->Arg(1)->ArgName("json");

}  // namespace

BENCHMARK_MAIN();
