// Throughput of the signalling codec on typical traffic: a chat message going out to
// every listener, the welcome snapshot of a busy server, and a chat request coming in.
// Prints messages per second (items_per_second) and bytes per second.
#include <benchmark/benchmark.h>

#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace {

using namespace vorlane::proto;

// The text mixes plain words with <, >, & and a four-byte UTF-8 character, so the codec meets more
// than bare ASCII. The optional-looking parts (nonce, reactions, mentions) are filled in too.
ChatMessage typicalChat() {
  ChatMessage m{.ID = 123456789, .Target = {.Kind = "channel", .ID = 42},
                .FromUID = "q83vEjRWeJq83vEjRWeJq8", .FromNick = "Somebody",
                .FromSession = 17,
                .Text = "Did everyone see the patch notes? The <new> map & the balance changes "
                        "look great \xf0\x9f\x98\x80",
                .TS = 1700000000000, .Nonce = "k3J9-x_2"};
  m.Reactions["\xf0\x9f\x91\x8d"] = {"q83vEjRWeJq83vEjRWeJq8", "AAAAAAAAAAAAAAAAAAAAAA"};
  m.Mentions = {"AAAAAAAAAAAAAAAAAAAAAA"};
  return m;
}

// Builds the same snapshot on every call, with 30 channels and 100 users, so the encode and decode
// figures describe the same data.
Welcome busyWelcome() {
  Welcome w{.Session = 7, .UID = "q83vEjRWeJq83vEjRWeJq8", .Role = "user",
            .Server = {.Name = "Our server", .Welcome = "Be nice.", .Software = "vorlane-server/1.0",
                       .MaxUsers = 500, .DefaultChannel = 1},
            .Perms = PermissionsFor("user", false),
            .Limits = {.MaxChatLen = 4000, .MaxUploadBytes = 26214400, .HistoryDays = 90},
            .ChatSeq = 987654, .Features = {"screen1", "chatnonce1"}};
  for (std::uint64_t i = 1; i <= 30; ++i) {
    // Channels 1 to 5 get parent 0 and the rest hang below those five: 6 gives 6 % 5 + 1 = 2, and
    // 10 gives 1. The tree is therefore two levels deep, and each parent precedes its children.
    w.Channels.push_back(Channel{.ID = i, .Parent = i > 5 ? i % 5 + 1 : 0,
                                 .Name = "Channel " + std::to_string(i), .Topic = "topic",
                                 .Sort = static_cast<std::int32_t>(i), .Permanent = true,
                                 .Default = i == 1, .Codec = {.Bitrate = 64000}});
  }
  for (std::uint32_t i = 1; i <= 100; ++i) {
    // i % 30 + 1 stays within the channel IDs 1 to 30: user 29 lands in channel 30 and user 30 in
    // channel 1. Every third user is muted, 33 of the 100.
    w.Users.push_back(User{.Session = i, .UID = "q83vEjRWeJq83vEjRWeJq8",
                           .Nick = "user" + std::to_string(i), .Channel = i % 30 + 1,
                           .Role = "user", .Muted = i % 3 == 0, .ConnectedAt = 1700000000000});
  }
  return w;
}

void BM_EncodeChatMsg(benchmark::State& state) {
  const ChatMessage m = typicalChat();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = Encode("chat.msg", 0, m);
    // Adds up the real frame sizes, so the byte rate is that of the encoded output, not of the
    // struct in memory.
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeChatMsg);

void BM_DecodeChatMsg(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed and the input follows whatever the
  // encoder writes.
  const std::string frame = *Encode("chat.msg", 0, typicalChat());
  for (auto _ : state) {
    // Decoding takes two steps, the envelope first and then its payload as the wanted type; both
    // are in the figure.
    auto env = DecodeEnvelope(frame);
    auto m = Decode<ChatMessage>(*env);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeChatMsg);

void BM_DecodeChatSend(benchmark::State& state) {
  // Written by hand instead of encoded. The two raw literals join into one JSON object, so the
  // break between them must add no characters.
  const std::string frame =
      R"({"t":"chat.send","id":41,"d":{"target":{"kind":"channel","id":42},)"
      R"("text":"Did everyone see the patch notes? The new map looks great","nonce":"k3J9-x_2"}})";
  for (auto _ : state) {
    auto env = DecodeEnvelope(frame);
    auto m = Decode<ChatSend>(*env);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeChatSend);

void BM_EncodeWelcome(benchmark::State& state) {
  const Welcome w = busyWelcome();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = Encode("ok", 1, w);
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  // One item is a whole snapshot, not a channel or a user, so this rate can't be compared directly
  // with the chat figures.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeWelcome);

void BM_DecodeWelcome(benchmark::State& state) {
  const std::string frame = *Encode("ok", 1, busyWelcome());
  for (auto _ : state) {
    auto env = DecodeEnvelope(frame);
    // The decoded snapshot is destroyed at the end of each pass, so freeing its channels and users
    // is timed along with building them.
    auto w = Decode<Welcome>(*env);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeWelcome);

}  // namespace

BENCHMARK_MAIN();
