/*
 * Implements the command line of the server: run parses the global flags, then starts the server
 * or hands over to a subcommand. The token and backup commands share one path, openForCommand,
 * which loads the configuration and opens a database that must already exist. Results go to out,
 * while errors and explanations go to err, so a caller can capture the result alone. The exit code
 * is 0 for success, 1 for a failed operation and 2 for wrong usage.
 */
#include "cmd/cli.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/flags.hpp"
#include "cmd/serve.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "store/store.hpp"
#include "version/version.hpp"
#include "vorlane/core/quote.hpp"

namespace vorlane::cmd {
namespace fs = std::filesystem;
namespace {

// Writes by length and without a format string, so a percent sign in a path or message is printed
// as it is.
void print(FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

std::string usageText(const FlagSet& flags) {
  return fmt::format(
      "vorlane-server {}\n\nUsage:\n"
      "  vorlane-server [flags]                        run the server\n"
      "  vorlane-server [flags] token create [-role R] create a one-time privilege key (R = admin|mod)\n"
      "  vorlane-server [flags] backup <file>          write a consistent copy of the database (safe while running)\n"
      "  vorlane-server version                        print the version\n"
      "\nFlags:\n{}",
      version::String(), flags.Defaults());
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The initial values are also the flag defaults: run binds the flags to these fields, and parsing
// overwrites only what was given.
struct Globals {
  std::string configPath = "vorlane-server.toml";
  std::string dataDir;
  bool showVersion = false;
};

// Loads the configuration; a -data value replaces the data directory, taken
// relative to the working directory (after the file's own paths were resolved).
Result<config::Config> loadConfig(const Globals& g, bool& wroteDefault) {
  auto cfg = config::Load(g.configPath, wroteDefault);
  if (!cfg) return cfg;
  if (!g.dataDir.empty()) {
    std::error_code ec;
    const fs::path abs = fs::absolute(g.dataDir, ec);
    if (ec) return fail("data directory: {}", ec.message());
    // Normalising is textual: with working directory /srv, "x/../data" becomes /srv/data.
    cfg->Data.Dir = abs.lexically_normal().string();
  }
  return cfg;
}

// Opens the database of a configured server for a subcommand. Never creates one:
// a missing file means the wrong -config/-data or a server that never ran.
Result<std::unique_ptr<store::Store>> openExisting(const config::Config& cfg, FILE* err) {
  const fs::path path = fs::path(cfg.Data.Dir) / "vorlane.db";
  struct stat st{};
  // Checked before opening so that a missing file gets the hint about -config and -data. The
  // reason is printed here and also returned, so callers must not print it again.
  if (::stat(path.c_str(), &st) != 0) {
    const std::string why = fmt::format("stat {}: {}", path.string(), std::strerror(errno));
    print(err, fmt::format("no database at {}: {}\n(pass the same -config and -data as the running server, or "
                           "start the server once first)\n",
                           path.string(), why));
    return fail("{}", why);
  }
  auto db = store::Store::OpenExisting(path);
  if (!db) print(err, db.error().text() + "\n");
  return db;
}

// The configuration and the existing database for a subcommand; on failure the
// reason is printed and nothing is returned.
std::unique_ptr<store::Store> openForCommand(const Globals& g, FILE* err) {
  // Tells whether loading wrote a default file; only runServer reports that.
  bool wrote = false;
  auto cfg = loadConfig(g, wrote);
  if (!cfg) {
    print(err, cfg.error().text() + "\n");
    return nullptr;
  }
  auto db = openExisting(*cfg, err);
  // No message here, because openExisting has already printed the reason.
  return db ? std::move(*db) : nullptr;
}

int cmdToken(const Globals& g, const std::vector<std::string>& args, FILE* out, FILE* err) {
  if (args.empty() || args[0] != "create") {
    print(err, "usage: vorlane-server token create [-role admin|mod]\n");
    return 2;
  }
  FlagSet flags("token create");
  std::string role = "admin";
  flags.String(&role, "role", "role granted by the key: admin or mod");
  // Skips the word "create": from "create -role mod" only "-role mod" is parsed. A request for
  // help prints just the flag list, other errors their text first, and both end with 2.
  if (auto r = flags.Parse({args.begin() + 1, args.end()}); !r) {
    if (!r.error().is(ErrHelp)) print(err, r.error().text() + "\n");
    print(err, "Usage of token create:\n" + flags.Defaults());
    return 2;
  }
  // Checked before the database is opened, so a wrong role ends as a usage error without touching
  // any file.
  if (role != "admin" && role != "mod") {
    print(err, fmt::format("invalid role {} (want admin or mod)\n", quote(role)));
    return 2;
  }
  auto db = openForCommand(g, err);
  if (!db) return 1;
  auto key = db->CreateToken(store::Ctx::Background(), role, "cli", nowMs());
  // Closed before the result is looked at, so that success and failure both release the database.
  db->Close();
  if (!key) {
    print(err, key.error().text() + "\n");
    return 1;
  }
  print(err, fmt::format("One-time {} privilege key (redeem it in the client under \"Use privilege key\"):\n", role));
  // The key is alone on out, with the sentence about it on err, so redirecting the output yields
  // just the key.
  print(out, *key + "\n");
  return 0;
}

int cmdBackup(const Globals& g, const std::vector<std::string>& args, FILE* out, FILE* err) {
  if (args.size() != 1 || args[0].empty()) {
    print(err, "usage: vorlane-server backup <file>\n");
    return 2;
  }
  std::error_code ec;
  // Made absolute against the working directory, so the final message names the full path of the
  // copy. If that fails, ec is set and the command stops before the database is opened.
  const fs::path target = fs::absolute(args[0], ec).lexically_normal();
  if (ec) {
    print(err, ec.message() + "\n");
    return 1;
  }
  auto db = openForCommand(g, err);
  if (!db) return 1;
  auto done = db->Backup(store::Ctx::Background(), target);
  db->Close();
  if (!done) {
    print(err, done.error().text() + "\n");
    return 1;
  }
  print(out, fmt::format("database backed up to {}\n", target.string()));
  return 0;
}

log::Logger newLogger(const config::Config& cfg, FILE* output) {
  // A level that cannot be parsed falls back to Info, and a format other than "json" means text;
  // neither stops the start.
  const auto level = log::ParseLevel(cfg.Log.Level).value_or(log::Level::Info);
  const auto format = cfg.Log.Format == "json" ? log::Format::JSON : log::Format::Text;
  return log::Logger::ToStream(output, level, format);
}

int runServer(const Globals& g, FILE* err) {
  bool wrote = false;
  auto cfg = loadConfig(g, wrote);
  if (!cfg) {
    print(err, cfg.error().text() + "\n");
    return 1;
  }
  // The logger needs the loaded configuration, which is why a loading error above is printed as
  // plain text and the note about a default file is logged only afterwards.
  log::Logger logger = newLogger(*cfg, err);
  log::SetDefault(logger);
  if (wrote) logger.info("wrote default configuration", {{"file", g.configPath}});
  if (auto r = serve(*cfg, logger); !r) {
    logger.error("server failed", {{"err", r.error()}});
    return 1;
  }
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, FILE* out, FILE* err) {
  Globals g;
  FlagSet flags("vorlane-server");
  flags.String(&g.configPath, "config", "configuration file (created with defaults if missing)");
  flags.String(&g.dataDir, "data", "data directory (overrides [data] dir)");
  flags.Bool(&g.showVersion, "version", "print the version and exit");

  if (auto r = flags.Parse(args); !r) {
    // Help that was asked for is a success and goes to out; a parse error prints the same usage on
    // err and returns 2.
    if (r.error().is(ErrHelp)) {
      print(out, usageText(flags));
      return 0;
    }
    print(err, r.error().text() + "\n");
    print(err, usageText(flags));
    return 2;
  }
  // Comes before the command is looked at, so -version wins over a subcommand on the same line.
  if (g.showVersion) {
    print(out, version::String() + "\n");
    return 0;
  }
  const auto& rest = flags.Args();
  const std::string command = rest.empty() ? "" : rest[0];
  // Drops the command's own name: "token create -role mod" becomes command "token" with the
  // arguments "create", "-role" and "mod".
  const std::vector<std::string> commandArgs = rest.empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>(rest.begin() + 1, rest.end());
  // Without a command the program is the server itself, and this call returns only when serve
  // does.
  if (command.empty()) return runServer(g, err);
  if (command == "token") return cmdToken(g, commandArgs, out, err);
  if (command == "backup") return cmdBackup(g, commandArgs, out, err);
  if (command == "version") {
    print(out, version::String() + "\n");
    return 0;
  }
  if (command == "help") {
    print(out, usageText(flags));
    return 0;
  }
  print(err, fmt::format("unknown command {}\n", quote(command)));
  print(err, usageText(flags));
  return 2;
}

}  // namespace vorlane::cmd
