/*
 * Exercises the parser through a helper that registers two string flags and one boolean, then
 * folds the targets, the leftover arguments and the error into one value to compare. The listing
 * test builds its own set, because it checks registration data and parses nothing.
 */
#include "cmd/flags.hpp"

#include <gtest/gtest.h>

namespace vorlane::cmd {
namespace {

struct Parsed {
  std::string config = "vorlane-server.toml", data;
  bool version = false;
  std::vector<std::string> rest;
  std::string error;
};

// Each call starts from fresh defaults, so a value seen in one case cannot come from an earlier
// one.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet f("vorlane-server");
  f.String(&p.config, "config", "configuration file");
  f.String(&p.data, "data", "data directory");
  f.Bool(&p.version, "version", "print the version and exit");
  // Help is told apart by the sentinel's identity, not its text, and shown as "HELP".
  if (auto r = f.Parse(args); !r) p.error = r.error().is(ErrHelp) ? "HELP" : r.error().text();
  p.rest = f.Args();
  return p;
}

TEST(Flags, Forms) {
  // Covers a separate value, a value after "=" and a bare boolean. "token" ends the flags, so
  // "-role" stays unparsed for a subcommand.
  auto p = parse({"-config", "a.toml", "--data=/d", "-version", "token", "create", "-role", "mod"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.config, "a.toml");
  EXPECT_EQ(p.data, "/d");
  EXPECT_TRUE(p.version);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"token", "create", "-role", "mod"}));

  // The "--" is swallowed, and the "-config" behind it is a plain argument that leaves the default
  // in place.
  p = parse({"-version=false", "--", "-config"});
  EXPECT_FALSE(p.version);
  EXPECT_EQ(p.rest, std::vector<std::string>{"-config"});
  EXPECT_EQ(p.config, "vorlane-server.toml");

  p = parse({"-", "x"});
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-", "x"})) << "a lone dash is an argument";
}

TEST(Flags, Errors) {
  const struct { std::vector<std::string> args; const char* want; } cases[] = {
      {{"-h"}, "HELP"},
      {{"--help"}, "HELP"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).error, c.want) << c.args[0];
}

TEST(Flags, DefaultsListing) {
  std::string config = "vorlane-server.toml", data;
  bool version = false;
  FlagSet f("x");
  // Registered out of order on purpose: the expected listing is sorted by name.
  f.Bool(&version, "version", "print the version and exit");
  f.String(&config, "config", "configuration file (created with defaults if missing)");
  f.String(&data, "data", "data directory (overrides [data] dir)");
  EXPECT_EQ(f.Defaults(),
            "  -config string\n    \tconfiguration file (created with defaults if missing) (default "
            "\"vorlane-server.toml\")\n"
            "  -data string\n    \tdata directory (overrides [data] dir)\n"
            "  -version\n    \tprint the version and exit\n");
}

}  // namespace
}  // namespace vorlane::cmd
