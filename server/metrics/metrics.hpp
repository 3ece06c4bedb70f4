// What the server is doing, for operators: counters and gauges rendered in the
// Prometheus text exposition format (version 0.0.4).
//
//   metrics::Registry reg;
//   metrics::Counter& served = reg.counter("vorlane_http_requests_total", "HTTP requests answered.",
//                                          {{"protocol", "2"}, {"code", "2xx"}});
//   served.inc();                       // any thread, one relaxed atomic add
//   reg.observe("vorlane_sessions", "Logged-in sessions.", metrics::Type::gauge, {},
//               [&] { return double(hub.Info().Users); });   // read when rendered
//   std::string page = reg.render();
//
// Registering takes a lock and may allocate; counting never does, so counters
// can sit on hot paths. A counter, gauge or histogram lives as long as its
// registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { counter, gauge, histogram };

class Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counts observations into fixed buckets: each bucket by its upper bound
// (ascending; one more for everything above the last), plus the sum of all
// observed values. Observing is a few relaxed atomic operations.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);

  void observe(double v) noexcept;

  const std::vector<double>& bounds() const noexcept { return bounds_; }
  // Observations per bucket (not cumulative); the last is above every bound.
  std::vector<std::uint64_t> counts() const;
  double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The same name and labels give the same counter or gauge. Names must match
  // [a-zA-Z_:][a-zA-Z0-9_:]*; one name keeps the type and help it was first
  // registered with.
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  // Bounds are the buckets' upper bounds in ascending order; a series keeps
  // the bounds it was first registered with.
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                       const Labels& labels = {});
  // A value read at each render, for figures owned elsewhere. `read` runs on the
  // rendering thread and must be safe there; a value that is not finite is left out.
  void observe(std::string_view name, std::string_view help, Type type, const Labels& labels,
               std::function<double()> read);

  // Runs before every render, for figures cheaper to count at once than one
  // by one (it typically sets gauges). Must be safe for the registry's life.
  void onRender(std::function<void()> hook);

  // Every family in registration order, its series in registration order.
  std::string render() const;

 private:
  struct Family;
  struct Series;
  Series& series(std::string_view name, std::string_view help, Type type, const Labels& labels);
  template <typename T>
  T& valueOf(Series& s);

  mutable std::mutex hooksMu_;  // taken before mu_
  std::vector<std::function<void()>> hooks_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::shared_ptr<void>> spares_;
};

// The process's own figures, read from /proc at each render: CPU seconds,
// resident memory, open and allowed file descriptors, start time.
void addProcessMetrics(Registry& registry);

// The content type of render()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vorlane::metrics
