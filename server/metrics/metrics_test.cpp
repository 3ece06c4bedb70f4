/*
 * Checks the registry through its rendered page. Most assertions go through parsed(), which feeds
 * render() to the strict test parser and looks samples up by name and labels as written. Where the
 * parser drops something, such as HELP and TYPE lines, the raw text is searched instead.
 */
#include "metrics/metrics.hpp"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/testparse.hpp"

namespace vorlane::metrics {
namespace {

// A page that does not parse is recorded as a failure and gives an empty map, so a later at()
// throws and ends that test.
std::map<std::string, double> parsed(const Registry& r) {
  auto result = test::ParseExposition(r.render());
  if (auto* bad = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "not exposition format: " << *bad << "\n" << r.render();
    return {};
  }
  return std::get<std::map<std::string, double>>(result);
}

TEST(Registry, RendersCountersGaugesAndReadValuesInExpositionFormat) {
  Registry r;
  Counter& ok = r.counter("vorlane_http_requests_total", "HTTP requests.", {{"protocol", "2"}, {"code", "2xx"}});
  // The family already has its help from the line before, so this text is not used.
  Counter& missing = r.counter("vorlane_http_requests_total", "ignored", {{"protocol", "1.1"}, {"code", "4xx"}});
  Gauge& live = r.gauge("vorlane_sessions", "Sessions.\nSecond line \\ here");
  r.observe("vorlane_disk_low", "Disk low.", Type::gauge, {{"dir", "a \"quoted\" \\ path\n"}}, [] { return 1.0; });
  r.observe("vorlane_ratio", "A fraction.", Type::gauge, {}, [] { return 0.25; });
  // NAN is not finite, so the sample is missing from the page altogether, not shown as zero.
  r.observe("vorlane_unknown", "Not known now.", Type::gauge, {}, [] { return NAN; });
  ok.inc();
  ok.inc(4);
  missing.inc();
  live.set(7);
  live.add(-2);
  // The same name and labels are the same counter.
  r.counter("vorlane_http_requests_total", "", {{"protocol", "2"}, {"code", "2xx"}}).inc();

  const auto samples = parsed(r);
  // 1 and 4 from `ok`, plus 1 through the second lookup, which reached the same counter.
  EXPECT_EQ(samples.at("vorlane_http_requests_total{protocol=\"2\",code=\"2xx\"}"), 6);
  EXPECT_EQ(samples.at("vorlane_http_requests_total{protocol=\"1.1\",code=\"4xx\"}"), 1);
  EXPECT_EQ(samples.at("vorlane_sessions"), 5);
  // The key holds the label value still escaped: quote, backslash and line feed each appear as two
  // characters.
  EXPECT_EQ(samples.at("vorlane_disk_low{dir=\"a \\\"quoted\\\" \\\\ path\\n\"}"), 1);
  EXPECT_EQ(samples.at("vorlane_ratio"), 0.25);
  EXPECT_EQ(samples.count("vorlane_unknown"), 0u);
  const std::string text = r.render();
  EXPECT_NE(text.find("# HELP vorlane_sessions Sessions.\\nSecond line \\\\ here\n# TYPE vorlane_sessions gauge\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE vorlane_http_requests_total counter\n"), std::string::npos);
}

TEST(Registry, MisuseKeepsOtherValuesIntact) {
  Registry r;
  Counter& c = r.counter("vorlane_things_total", "Things.");
  c.inc(3);
  // The same series asked for as a gauge: a spare, never rendered.
  r.gauge("vorlane_things_total", "Things.").set(99);
  // The value lands under the substitute name "invalid_metric_name", so the page still parses.
  r.counter("bad name!", "ignored").inc();
  // "0bad" starts with a digit and "__reserved" with two underscores; only "ok" is kept.
  r.counter("vorlane_labels_total", "Bad label names dropped.", {{"0bad", "x"}, {"__reserved", "y"}, {"ok", "z"}}).inc();
  c.inc();
  const auto samples = parsed(r);
  // 3 and 1 from the counter; the gauge's 99 shows up nowhere.
  EXPECT_EQ(samples.at("vorlane_things_total"), 4);
  EXPECT_EQ(samples.at("vorlane_labels_total{ok=\"z\"}"), 1);
}

TEST(Registry, CountsFromManyThreadsAddUp) {
  Registry r;
  Counter& c = r.counter("vorlane_packets_total", "Packets.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) c.inc();
    });
  }
  // Rendering while counting is safe.
  for (int i = 0; i < 20; ++i) (void)parsed(r);
  // Joining first makes the total final. Relaxed adds are still atomic, so 4 times 100000 arrive
  // without loss.
  for (auto& t : threads) t.join();
  EXPECT_EQ(parsed(r).at("vorlane_packets_total"), 400000);
}

TEST(Registry, HistogramsRenderCumulativeBucketsSumAndCount) {
  Registry r;
  // Bounds in any order are sorted; an infinite one is implied anyway.
  Histogram& h = r.histogram("vorlane_rtt_seconds", "RTT.", {0.1, 0.01, INFINITY}, {{"kind", "voice"}});
  // 0.005 and 0.01 fall in the first bucket, 0.05 in the second, 0.5 and 2.0 above both, and NAN
  // is ignored. Cumulated that is 2, 3 and 5, with the sum 2.565.
  for (double v : {0.005, 0.01, 0.05, 0.5, 2.0, double(NAN)}) h.observe(v);
  // The same series again keeps its first bounds.
  EXPECT_EQ(&r.histogram("vorlane_rtt_seconds", "", {1, 2, 3}, {{"kind", "voice"}}), &h);
  // A histogram without observations must still render, with zeros.
  r.histogram("vorlane_empty_seconds", "Nothing yet.", {1});

  const auto samples = parsed(r);
  EXPECT_EQ(samples.at("vorlane_rtt_seconds_bucket{kind=\"voice\",le=\"0.01\"}"), 2);  // a bound is inclusive
  EXPECT_EQ(samples.at("vorlane_rtt_seconds_bucket{kind=\"voice\",le=\"0.1\"}"), 3);
  EXPECT_EQ(samples.at("vorlane_rtt_seconds_bucket{kind=\"voice\",le=\"+Inf\"}"), 5);
  EXPECT_EQ(samples.at("vorlane_rtt_seconds_count{kind=\"voice\"}"), 5);
  EXPECT_DOUBLE_EQ(samples.at("vorlane_rtt_seconds_sum{kind=\"voice\"}"), 2.565);
  EXPECT_EQ(samples.at("vorlane_empty_seconds_bucket{le=\"+Inf\"}"), 0);
  EXPECT_EQ(samples.at("vorlane_empty_seconds_count"), 0);
  EXPECT_NE(r.render().find("# TYPE vorlane_rtt_seconds histogram\n"), std::string::npos);
}

TEST(Registry, RenderHooksRunBeforeEachRender) {
  Registry r;
  Gauge& g = r.gauge("vorlane_peers", "Peers.");
  int runs = 0;
  r.onRender([&] { g.set(++runs * 10); });
  EXPECT_EQ(parsed(r).at("vorlane_peers"), 10);
  // 20 and not more: the hook ran once for each of the two renders.
  EXPECT_EQ(parsed(r).at("vorlane_peers"), 20);
}

TEST(Registry, ProcessFiguresArePlausible) {
  Registry r;
  addProcessMetrics(r);
  const auto samples = parsed(r);
  EXPECT_GT(samples.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(samples.at("process_resident_memory_bytes"), 1 << 20);
  // Standard input, output and error are expected to be open.
  EXPECT_GE(samples.at("process_open_fds"), 3);
  EXPECT_GE(samples.at("process_max_fds"), samples.at("process_open_fds"));
  const double now = static_cast<double>(std::time(nullptr));
  // The kernel's boot time and std::time are both whole seconds, hence the second of slack.
  EXPECT_LE(samples.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(samples.at("process_start_time_seconds"), now - 3600);
}

}  // namespace
}  // namespace vorlane::metrics
