// Server settings: one TOML file (written with commented defaults when missing),
// five environment overrides, paths resolved against the file's directory, and a
// validation that reports every problem at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"

namespace vorlane::config {

struct Server {
  std::string Name = "vorlane";
  std::string Welcome = "Welcome! Be nice and have fun.";
  std::string Password;
  int64_t MaxUsers = 64;
  bool AllowUserTempChannels = true;
  std::string AFKChannelName = "AFK";
  int64_t AFKAfterSec = 0;
};

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct Network {
  std::string Listen = ":9987";
  int64_t UDPPort = 9987;
  int64_t ICETCPPort = 0;
  std::string ListenIP;
  std::vector<std::string> PublicIPs;
  std::vector<std::string> ExcludeInterfaces = {"vEthernet*", "docker*", "br-*", "veth*",
                                                "virbr*",     "vmnet*",  "vboxnet*", "VirtualBox Host-Only*"};
  bool IncludeLoopback = false;
  int64_t MaxConnsPerIP = 8;
  std::vector<ICEServer> ICEServers;

  // Port of Listen, or 0 when it does not split or the port is not a number.
  int TCPPort() const;
  // ICE-TCP shares the Listen port (ICETCPPort 0 or equal to it).
  bool ICETCPShared() const;
  // The separate ICE-TCP port, or 0 when there is none.
  int ICETCPSeparatePort() const;
};

struct TLS {
  std::string Mode = "self-signed";
  std::string CertFile;
  std::string KeyFile;
  std::string ACMEDomain;
  std::string ACMEEmail;
  int64_t ACMEHTTPPort = 80;
  bool BindAuthToCert = true;
};

struct Data {
  std::string Dir = "data";
  int64_t HistoryDays = 90;
  int64_t MaxUploadMB = 25;

  int64_t MaxUploadBytes() const { return MaxUploadMB * 1048576; }
};

struct Limits {
  int64_t ChatPer10s = 10;
  int64_t RequestsPerSec = 20;
};

struct Screen {
  bool Enabled = true;
  int64_t MaxSourcesPerUser = 4;
  int64_t MaxKbps = 0;
};

struct Log {
  std::string Level = "info";
  std::string Format = "text";
};

struct Config {
  config::Server Server;
  config::Network Network;
  config::TLS TLS;
  config::Data Data;
  config::Limits Limits;
  config::Screen Screen;
  config::Log Log;

  // Environment overrides; lookup returns a variable's value, or nothing when unset.
  Result<> ApplyEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup);
  // Makes relative data.dir, tls.cert_file and tls.key_file absolute against base.
  void ResolvePaths(const std::filesystem::path& base);
  // Every rule; all problems in one error, one per line, in rule order. Trims and
  // lower-cases the values whose rules say so.
  Result<> Validate();
};

Config Default();

// The commented default file.
std::string_view DefaultText();

// Defaults overlaid with a TOML document; unknown keys and type errors are refused.
Result<Config> Parse(std::string_view text);

// Reads path (writing the default file first when it is missing), applies the
// process environment, resolves paths and validates. `wroteDefault` tells whether
// this call wrote the default file, also when a later step fails.
Result<Config> Load(const std::filesystem::path& path, bool& wroteDefault);

}  // namespace vorlane::config
