/*
 * Keeps named families of labelled series and writes them out as Prometheus text. Registration
 * finds or creates a series under mu_ and hands back a reference that callers then update without
 * the lock, through atomics. render() first runs the hooks, then takes mu_ and walks the families,
 * reading stored values and calling the registered read functions. The process figures at the end
 * are such functions; they return NAN on failure, which makes render() leave the sample out.
 */
#include "metrics/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>

namespace vorlane::metrics {

// A new series holds the first alternative as a null pointer, which stands for "no value yet". The
// values sit behind pointers, so references given to callers stay valid when the vectors grow.
struct Registry::Series {
  Labels labels;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>, std::function<double()>>
      value;
};

struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  std::vector<std::unique_ptr<Series>> series;
};

namespace {

// Digits are accepted only after the first character, and a colon only in metric names, not in
// label names.
bool validName(std::string_view name, bool label) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Help text escapes backslash and line feed; label values also the double quote.
std::string escape(std::string_view s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
  return out;
}

std::string labelText(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first + "=\"" + escape(labels[i].second, true) + "\"";
  }
  return out + "}";
}

// Whole numbers are written without a fraction, so 5.0 gives "5". The size limit keeps the cast
// within the range of long long and sends infinity to the other branch.
std::string number(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::counter: return "counter";
    case Type::gauge: return "gauge";
    case Type::histogram: return "histogram";
  }
  return "untyped";
}

// Cumulative buckets by upper bound ("le"), then the sum and the count.
std::string histogramText(const std::string& name, const Labels& labels, const Histogram& h) {
  // One snapshot feeds both the buckets and the count, so "+Inf" and _count agree even while other
  // threads observe. The sum is read separately and may differ by observations in progress.
  const auto counts = h.counts();
  const auto& bounds = h.bounds();
  std::string out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Stored counts 2, 1, 2 come out as 2, 3, 5.
    total += counts[i];
    Labels withBound = labels;
    withBound.emplace_back("le", i < bounds.size() ? number(bounds[i]) : std::string("+Inf"));
    out += fmt::format("{}_bucket{} {}\n", name, labelText(withBound), total);
  }
  out += fmt::format("{}_sum{} {}\n{}_count{} {}\n", name, labelText(labels), number(h.sum()), name,
                     labelText(labels), total);
  return out;
}

}  // namespace

// The array is sized from bounds_, not from the moved-from parameter, so bounds_ must stay
// declared before counts_. The extra element counts values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::observe(double v) noexcept {
  // A single NaN would turn the sum into NaN for good.
  if (std::isnan(v)) return;
  // Finds the first bound not less than v, so a bound belongs to its own bucket. With bounds 0.01
  // and 0.1, the value 0.01 goes to bucket 0, 0.05 to bucket 1 and 0.5 to bucket 2, the one past
  // the end.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

// Constructor and destructor are defined here because Family and Series are complete types only in
// this file, and destroying the unique_ptrs needs that.
Registry::Registry() = default;
Registry::~Registry() = default;

// With mu_ held.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type, const Labels& labels) {
  // Names come from our own code: a bad one is a programming error, kept out of
  // the output rather than breaking every scrape.
  std::string fixedName(name);
  if (!validName(fixedName, false)) fixedName = "invalid_metric_name";
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == fixedName) family = f.get();
  }
  if (!family) {
    // Type and help are taken only when the family is created; later calls with other ones do not
    // change them.
    families_.push_back(std::make_unique<Family>(Family{fixedName, std::string(help), type, {}}));
    family = families_.back().get();
  }
  for (auto& s : family->series) {
    // Labels are compared as an ordered list, so the same pairs in another order make another
    // series.
    if (s->labels == labels) return *s;
  }
  Labels kept;
  for (const auto& [k, v] : labels) {
    if (validName(k, true) && !k.starts_with("__")) kept.emplace_back(k, v);
  }
  family->series.push_back(std::make_unique<Series>(Series{std::move(kept), {}}));
  return *family->series.back();
}

// A series already holding another kind of value keeps it; the caller then
// gets a value of its own that is counted but never rendered (a programming
// error that must not break what others hold).
template <typename T>
T& Registry::valueOf(Series& s) {
  if (auto* held = std::get_if<std::unique_ptr<T>>(&s.value); held && *held) return **held;
  // Works for each alternative, since both a null unique_ptr and an empty std::function test as
  // false.
  const bool empty = std::visit([](const auto& v) { return !v; }, s.value);
  if (!empty) {
    auto spare = std::make_shared<T>();
    // A shared_ptr<void> still remembers how to destroy a T, so one vector can own spares of
    // different kinds until the registry goes.
    spares_.push_back(spare);
    return *spare;
  }
  s.value = std::make_unique<T>();
  return *std::get<std::unique_ptr<T>>(s.value);
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  // Held across both calls, so two threads registering the same series cannot both find it empty.
  std::lock_guard lock(mu_);
  return valueOf<Counter>(series(name, help, Type::counter, labels));
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  return valueOf<Gauge>(series(name, help, Type::gauge, labels));
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                              const Labels& labels) {
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // histogramText adds the "+Inf" bucket itself, so an infinite bound would only give a second
  // unlimited one.
  std::erase_if(bounds, [](double b) { return !std::isfinite(b); });
  std::lock_guard lock(mu_);
  Series& s = series(name, help, Type::histogram, labels);
  // valueOf cannot serve here, because it default-constructs its value and a histogram needs
  // bounds. For a known series the new bounds are simply discarded.
  if (auto* held = std::get_if<std::unique_ptr<Histogram>>(&s.value); held && *held) return **held;
  auto made = std::make_unique<Histogram>(std::move(bounds));
  if (!std::visit([](const auto& v) { return !v; }, s.value)) {
    std::shared_ptr<Histogram> spare = std::move(made);
    spares_.push_back(spare);
    return *spare;
  }
  // The reference is taken before the move, which leaves `made` null.
  auto& kept = *made;
  s.value = std::move(made);
  return kept;
}

void Registry::onRender(std::function<void()> hook) {
  std::lock_guard lock(hooksMu_);
  hooks_.push_back(std::move(hook));
}

void Registry::observe(std::string_view name, std::string_view help, Type type, const Labels& labels,
                       std::function<double()> read) {
  std::lock_guard lock(mu_);
  Series& s = series(name, help, type, labels);
  // The first value wins: a second reader for the same series, or one for a series that already
  // holds a counter, is dropped silently.
  if (std::visit([](const auto& v) { return !v; }, s.value)) s.value = std::move(read);
}

std::string Registry::render() const {
  // Hooks run before mu_ is taken, so they may register or look up metrics. They must not call
  // render() or onRender(), which would lock hooksMu_ again on the same thread.
  std::lock_guard hooksLock(hooksMu_);
  for (const auto& hook : hooks_) hook();
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& f : families_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f->name, escape(f->help, false), f->name, typeName(f->type));
    for (const auto& s : f->series) {
      std::string value;
      if (auto* h = std::get_if<std::unique_ptr<Histogram>>(&s->value); h && *h) {
        out += histogramText(f->name, s->labels, **h);
        continue;
      }
      if (auto* c = std::get_if<std::unique_ptr<Counter>>(&s->value); c && *c) {
        // Printed as an integer, so large counts lose no digits by passing through double.
        value = std::to_string((*c)->value());
      } else if (auto* g = std::get_if<std::unique_ptr<Gauge>>(&s->value); g && *g) {
        value = std::to_string((*g)->value());
      } else if (auto* read = std::get_if<std::function<double()>>(&s->value); read && *read) {
        // Runs with mu_ held, so a read function must not call back into this registry.
        const double v = (*read)();
        if (!std::isfinite(v)) continue;
        value = number(v);
      } else {
        // Reached by a series without a value, such as one given an empty function.
        continue;
      }
      out += f->name + labelText(s->labels) + " " + value + "\n";
    }
  }
  return out;
}

// ---- Process figures

namespace {

// Fields of /proc/self/stat after the command name (which may hold spaces).
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The last parenthesis is the right one, because the command name may contain some itself: "12
  // (a) b) S 1" must give "S" and "1".
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is field 3 (state)
}

double cpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return NAN;
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double residentBytes() {
  std::ifstream in("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return NAN;
  // statm counts in pages: 5000 resident pages of 4096 bytes make 20480000 bytes.
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

double openDescriptors() {
  std::error_code ec;
  double n = 0;
  // Reading the directory needs a descriptor of its own, which is listed and counted too.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? NAN : n;
}

double maxDescriptors() {
  rlimit rl{};
  // "Unlimited" has no figure to show, so it is left out like a failure.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return NAN;
  return double(rl.rlim_cur);
}

// Seconds since the epoch at which this process started.
double startTime() {
  const auto fields = statFields();
  // The list starts at field 3, so field 22 has index 19 and needs at least 20 entries.
  if (fields.size() < 20) return NAN;
  const double ticks = std::strtod(fields[19].c_str(), nullptr);  // field 22, starttime
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double boot = 0;
      in >> boot;
      // btime is the boot time in epoch seconds, and the ticks count from boot. With btime 1000,
      // 250 ticks at 100 per second give 1002.5.
      return boot + ticks / double(sysconf(_SC_CLK_TCK));
    }
  }
  return NAN;
}

}  // namespace

void addProcessMetrics(Registry& r) {
  r.observe("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::counter, {},
            cpuSeconds);
  r.observe("process_resident_memory_bytes", "Resident memory size in bytes.", Type::gauge, {}, residentBytes);
  r.observe("process_open_fds", "Number of open file descriptors.", Type::gauge, {}, openDescriptors);
  r.observe("process_max_fds", "Maximum number of open file descriptors.", Type::gauge, {}, maxDescriptors);
  // Read once and captured, since it does not change while the process runs; the other figures are
  // read at each render.
  const double started = startTime();
  r.observe("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::gauge, {},
            [started] { return started; });
}

}  // namespace vorlane::metrics
