// Cross-check against an independent JSON implementation: Node's JSON.parse must read
// every frame we write to the same values, and frames that a JavaScript client writes
// with JSON.stringify must decode here as that client meant them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::proto {
namespace {

// Node reads our frames from a file and writes each back with JSON.stringify, then
// writes frames of its own as a client would.
constexpr std::string_view kScript = R"JS(
const fs = require('fs');
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line !== '') console.log(JSON.stringify(JSON.parse(line)));
}
console.log('---');
console.log(JSON.stringify({ id: 7, t: 'hello', d: { version: 1, nick: '\ud83d Bob <&>',
  features: ['screen1'], muted: true, extra: { a: [1, 2.5] }, channel: 9007199254740991 } }));
console.log(JSON.stringify({ t: 'chat.send', id: 8, d: { target: { kind: 'dm', uid: 'u' },
  text: 'line\nnext \u2028 \u{1F600} "q" \\', replyTo: 0, nonce: 'abc_-' } }));
console.log(JSON.stringify({ t: 'self.update', id: 9, d: { muted: false, awayMsg: null } }));
)JS";

// Appends by the count read, so zero bytes would survive. The loop runs until fread returns 0,
// which drains the pipe before the caller waits for the process to end.
std::string readAll(FILE* f) {
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Decodes in the two steps a receiver takes, envelope first and then payload. A failed ASSERT
// leaves only this helper, so the test goes on to the next frame.
template <typename T>
void expectSame(const std::string& nodeFrame, const T& want) {
  auto env = DecodeEnvelope(nodeFrame);
  ASSERT_TRUE(env) << nodeFrame;
  auto got = Decode<T>(*env);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == want) << nodeFrame;
}

TEST(NodeCrossCheck, BothSidesReadEachOther) {
  // A non-zero status from the shell means that node can't be run, and the test is then skipped,
  // not failed.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";

  // The values sit at the edges: 9007199254740991 is 2^53-1, up to which a JavaScript number holds
  // every integer exactly, and 4294967295 fills 32 bits.
  ChatMessage chat{.ID = 9007199254740991, .Target = {.Kind = "channel", .ID = 3},
                   .FromUID = "u1", .FromNick = "N\xc3\xa9", .FromSession = 4294967295u,
                   .Text = "<b>&</b> \xe2\x80\xa8\xe2\x80\xa9 \x01\x1f\x7f \"q\" \\ \xf0\x9f\x98\x80\n\t",
                   .TS = -1700000000000};
  chat.Reactions["\xf0\x9f\x91\x8d"] = {"u1", "u2"};
  chat.Reactions["+1"] = {"u3"};
  UserDetails details;
  details.Session = 2;
  details.Nick = "z";
  details.RTTMs = 0.1;
  // This value and the 1e21 below are written with an exponent, the other doubles without one.
  details.JitterMs = 1e-7;
  details.LossUpPct = 1e21;
  details.LossDownPct = 123456.789;
  details.BytesUp = 9007199254740991;
  Welcome welcome{.Session = 1, .UID = "uid", .Role = "admin",
                  .Channels = {Channel{.ID = 1, .Name = "Lobby", .Default = true}},
                  .Users = {User{.Session = 1, .Nick = "a"}},
                  .Perms = PermissionsFor("admin", false),
                  .Limits = {.MaxChatLen = 4000, .Screen = ScreenLimits{.MaxSources = 1}}};
  // The raw 0xff is not valid UTF-8, so this record can't come back equal; the check below expects
  // U+FFFD in its place.
  Notice bad{.Level = "warn", .Text = "bad \xff byte"};

  // The order here fixes the line indexes used below. Line feeds inside texts are escaped, so each
  // frame fills exactly one line.
  const std::string frames[] = {
      *Encode("chat.msg", 0, chat), *Encode("ok", 5, details), *Encode("ok", 1, welcome),
      *Encode("notice", 0, bad), *Encode("ok", 3),
  };
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/crosscheck.js";
  const std::string input = dir + "/frames.txt";
  std::ofstream(script) << kScript;
  {
    // The inner block closes the stream, so that the file is complete on disk before node opens
    // it.
    std::ofstream out(input, std::ios::binary);
    for (const auto& f : frames) out << f << '\n';
  }
  FILE* p = popen(("node " + script + " " + input).c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The output must be read before pclose, which waits for node: node could otherwise block on a
  // full pipe.
  const std::string output = readAll(p);
  ASSERT_EQ(pclose(p), 0) << output;

  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Five frames of ours, the separator and three frames of the client make nine. Stopping here
  // also guards the indexing below.
  ASSERT_EQ(lines.size(), 9u) << output;
  ASSERT_EQ(lines[5], "---");

  // Node read our frames to the same values.
  expectSame(lines[0], chat);
  expectSame(lines[1], details);
  expectSame(lines[2], welcome);
  expectSame(lines[3], Notice{.Level = "warn", .Text = "bad \xef\xbf\xbd byte"});
  // A frame encoded without a payload has no "d" member at all.
  EXPECT_EQ(lines[4], R"({"t":"ok","id":3})");

  // We read Node's frames as the client meant them.
  auto hello = DecodeEnvelope(lines[6]);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->T, "hello");
  EXPECT_EQ(hello->ID, 7u);
  // The lone surrogate in the nick arrives as U+FFFD, and the unknown member "extra" is skipped.
  expectSame(lines[6], Hello{.Version = 1, .Nick = "\xef\xbf\xbd Bob <&>", .Channel = 9007199254740991,
                             .Muted = true, .Features = {"screen1"}});
  // The client sent replyTo as 0, which equals leaving it out.
  expectSame(lines[7], ChatSend{.Target = {.Kind = "dm", .UID = "u"},
                                .Text = "line\nnext \xe2\x80\xa8 \xf0\x9f\x98\x80 \"q\" \\",
                                .Nonce = "abc_-"});
  // A null awayMsg reads as absent, while muted is present with the value false.
  expectSame(lines[8], SelfUpdate{.Muted = false});
}

}  // namespace
}  // namespace vorlane::proto
