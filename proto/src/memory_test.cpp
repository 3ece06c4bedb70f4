// What decoding a large frame costs in memory. This binary replaces the global
// operator new and delete to count every allocation, then feeds envelopes of 1 MiB
// with a huge, a deep or a single long payload and checks that reading them takes
// a small multiple of the frame, and a number of allocations that does not grow
// with the number of values in the frame (no document tree is built).
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};
std::atomic<long long> allocations{0};

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const long long now = liveBytes += static_cast<long long>(malloc_usable_size(p));
  ++allocations;
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

namespace vorlane::proto {
namespace {

constexpr std::size_t MiB = 1 << 20;

// The memory one call takes: the highest point above the start, what it keeps
// (its result), and how many allocations it made.
struct Cost {
  long long peak = 0;
  long long kept = 0;
  long long count = 0;
};

template <typename F>
Cost measure(F&& f) {
  const long long start = liveBytes.load();
  const long long startCount = allocations.load();
  peakBytes.store(start);
  f();
  return {peakBytes.load() - start, liveBytes.load() - start, allocations.load() - startCount};
}

// An envelope of type t whose "d" is the given payload, padded to one MiB by
// repeating `item` inside the payload's member "pad".
std::string frameOf(std::string_view t, std::string_view before, std::string_view item) {
  std::string f = "{\"t\":\"" + std::string(t) + "\",\"id\":9,\"d\":{" + std::string(before) + "\"pad\":[";
  const std::string tail = "]}}";
  bool first = true;
  while (f.size() + item.size() + 1 + tail.size() <= MiB) {
    if (!first) f.push_back(',');
    first = false;
    f.append(item);
  }
  return f + tail;
}

std::string deepItem(int levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Half a MiB of plain text, then a quarter MiB of escaped line feeds.
std::string longText() {
  std::string s(MiB / 2, 'x');
  for (std::size_t i = 0; i < MiB / 8; ++i) s += "\\n";
  return s;
}

void report(const char* what, const std::string& frame, const Cost& c) {
  std::printf("%-44s frame %zu B: peak %+lld B (%.2fx), kept %lld B, %lld allocations\n", what,
              frame.size(), c.peak, static_cast<double>(c.peak) / static_cast<double>(frame.size()),
              c.kept, c.count);
}

TEST(DecodeMemory, OneMebibyteEnvelopesCostASmallMultipleOfTheFrame) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      // ~130,000 small objects in an unknown member of the payload.
      {"huge payload (many small values)", frameOf("chat.send", R"("text":"hi",)", R"({"a":1})")},
      // Payload nested as deep as a payload may be, over and over.
      {"deep payload (30 levels, repeated)", frameOf("chat.send", R"("text":"hi",)", deepItem(30))},
      // Characters the wire form escapes (6 bytes each): the copy stays plain.
      {"a MiB of angle brackets", "{\"t\":\"chat.send\",\"id\":9,\"d\":{\"text\":\"" + std::string(MiB - 64, '<') + "\"}}"},
      // One string of most of a MiB with escapes, read in parts by the parser.
      {"one long escaped string", "{\"t\":\"chat.send\",\"id\":9,\"d\":{\"text\":\"" + longText() + "\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Envelope> env;
    const Cost envelope = measure([&] { env = DecodeEnvelope(c.frame); });
    ASSERT_TRUE(env) << env.error().text();
    EXPECT_EQ(env->T, "chat.send");
    EXPECT_EQ(env->ID, 9u);
    report((std::string(c.name) + ": envelope").c_str(), c.frame, envelope);

    ChatSend send;
    Result<void> decoded;
    const Cost payload = measure([&] { decoded = Decode(*env, send); });
    ASSERT_TRUE(decoded) << decoded.error().text();
    report((std::string(c.name) + ": payload").c_str(), c.frame, payload);

    const auto frame = static_cast<long long>(c.frame.size());
    // The envelope keeps the payload as compact text (at most the frame); while it
    // reads, a long string is also held unescaped, and escaped again in the copy.
    EXPECT_LE(envelope.kept, frame + frame / 8);
    EXPECT_LE(envelope.peak, 4 * frame);
    // The record holds at most the text it was given; the rest is skipped.
    EXPECT_LE(payload.peak, 4 * frame);
    // Allocations do not follow the number of values: no tree of the frame is built.
    EXPECT_LT(envelope.count, 200);
    EXPECT_LT(payload.count, 200);
  }
}

}  // namespace
}  // namespace vorlane::proto
