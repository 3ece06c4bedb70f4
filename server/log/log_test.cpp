/*
 * Pins down the exact text of log records in both formats, then level parsing and filtering. The
 * format tests call FormatRecord with a fixed time and offset, so whole lines can be compared. The
 * last test writes through a Logger to a temporary file and reads it back.
 */
#include "log/log.hpp"

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

namespace vorlane::log {
namespace {

constexpr int64_t kNoon = 1765800000123;  // 2025-12-15T12:00:00.123Z

TEST(Log, TextRecordQuotesOnlyWhatNeedsIt) {
  // FormatAttrs renders the logger's own attributes beforehand; they come after the message and
  // before those of the call.
  const std::string line = FormatRecord(Format::Text, kNoon, 0, Level::Info, "wrote default configuration",
                                        FormatAttrs(Format::Text, {{"component", "hub"}}),
                                        {{"file", "/etc/vorlane server.toml"},
                                         {"count", 3},
                                         {"ok", true},
                                         {"empty", ""},
                                         {"nl", "a\nb"},
                                         {"eq", "a=b"},
                                         {"sid", uint32_t{7}}});
  EXPECT_EQ(line,
            "time=2025-12-15T12:00:00.123Z level=INFO msg=\"wrote default configuration\" component=hub "
            "file=\"/etc/vorlane server.toml\" count=3 ok=true empty=\"\" nl=\"a\\nb\" eq=\"a=b\" sid=7\n");
}

TEST(Log, JSONRecordEscapes) {
  // The offset is in seconds: 5400 is one and a half hours, so 12:00 UTC becomes 13:30 with
  // "+01:30".
  const std::string line = FormatRecord(Format::JSON, kNoon, 3600 + 1800, Level::Warn, "say \"hi\"", "",
                                        {{"err", Error("x\ty")}, {"n", -5}});
  EXPECT_EQ(line,
            "{\"time\":\"2025-12-15T13:30:00.123+01:30\",\"level\":\"WARN\",\"msg\":\"say \\\"hi\\\"\","
            "\"err\":\"x\\ty\",\"n\":-5}\n");
}

TEST(Log, JSONRecordReplacesInvalidUTF8) {
  struct Case {
    std::string in, out;
  };
  // Each bad byte gives its own replacement, so the three-byte surrogate gives three. The literal
  // after \xff is split because "b" would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // valid text stays as it is
      {"a\xff" "b", "a\\ufffdb"},                                  // a byte that never starts a character
      {"\xc3", "\\ufffd"},                                            // a character cut short at the end
      {"\xed\xa0\x80x", "\\ufffd\\ufffd\\ufffdx"},                    // an encoded surrogate
      {"\xc0\xaf", "\\ufffd\\ufffd"},                                  // an overlong form of "/"
  };
  for (const auto& c : cases) {
    const std::string line = FormatRecord(Format::JSON, kNoon, 0, Level::Info, "m", "", {{"nick", c.in}});
    EXPECT_EQ(line, "{\"time\":\"2025-12-15T12:00:00.123Z\",\"level\":\"INFO\",\"msg\":\"m\",\"nick\":\"" + c.out + "\"}\n")
        << c.in;
  }
}

TEST(Log, LevelsFilterAndParse) {
  EXPECT_EQ(ParseLevel("WARN"), Level::Warn);
  EXPECT_EQ(ParseLevel("Debug"), Level::Debug);
  EXPECT_FALSE(ParseLevel("verbose"));

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto l = Logger::ToStream(f, Level::Warn, Format::Text).with({{"component", "sfu"}});
  l.info("hidden");
  l.error("shown", {{"k", "v"}});
  // A stream that was just written must be repositioned before it is read, and reading has to
  // start at the first record.
  std::rewind(f);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string out(buf, n);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=shown component=sfu k=v\n"), std::string::npos) << out;
  EXPECT_FALSE(Logger().enabled(Level::Error));
}

}  // namespace
}  // namespace vorlane::log
