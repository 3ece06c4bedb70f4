/*
 * Builds the settings in layers: defaults, then the TOML text, then environment overrides, then
 * relative paths resolved against the file's directory, and validation last. Load runs these steps
 * in that order, first creating the file from the default text if there is none. The order
 * matters: the environment must come after the file to win over it, and validation must see the
 * final values. Decoding and validation gather unknown keys and bad values before failing, so one
 * attempt can report several mistakes.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <variant>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/ip/address.hpp>
#include <toml++/toml.h>

#include "config/netaddr.hpp"
#include "vorlane/core/quote.hpp"
#include "vorlane/core/text.hpp"

namespace vorlane::config {
namespace fs = std::filesystem;
namespace {

// ---- host:port ------------------------------------------------------------

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" or ":port" the way dialers do.
Result<HostPort> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // A bracketed host with nothing behind it, such as "[::1]".
    if (close + 1 == s.size()) return fail("missing port in address");
    if (s[close + 1] != ':') return fail("too many colons in address");
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6, "80". The brackets are not part of the result, so
    // whoever joins the parts again must put them back.
    const std::string_view host = s.substr(1, close - 1);
    const std::string_view port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' or ']' in address");
    return HostPort{std::string(host), std::string(port)};
  }
  // Splitting at the last colon lets the next check catch a bare IPv6 address: "::1:80" gives the
  // host "::1", which still holds colons and is refused as ambiguous. The port text is not checked
  // here and may be empty.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  const std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (s.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

// A decimal port 1..65535, digits only.
std::optional<int> parsePort(std::string_view s) {
  // Five digits at most means the value cannot exceed 99999, so the conversion below cannot
  // overflow and its result needs no error check. Signs and blanks are refused too; leading zeros
  // pass, so "00080" is 80.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

std::optional<IP> parseIP(std::string_view s) {
  boost::system::error_code ec;
  // The overload with an error code reports bad text without throwing.
  const IP ip = boost::asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return ip;
}

// ---- TOML decoding ----------------------------------------------------------

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

// Decodes TOML nodes into settings, remembering the first type error and every
// key that matches no setting.
class Decoder {
 public:
  // Full dotted names, gathered over the whole document so that they can be reported together.
  std::vector<std::string> unknown;
  std::optional<std::string> typeError;

  void wrongType(const toml::node& n, std::string_view path, std::string_view want) {
    // Later type errors are dropped; the first one met is the one reported.
    if (typeError) return;
    const auto& at = n.source().begin;
    typeError = fmt::format("line {} column {}: {}: expected {}, got {}", at.line, at.column, path, want,
                            typeName(n.type()));
  }

  void get(const toml::node& n, std::string_view path, std::string& out) {
    if (auto v = n.as_string()) out = v->get();
    else wrongType(n, path, "string");
  }
  void get(const toml::node& n, std::string_view path, int64_t& out) {
    if (auto v = n.as_integer()) out = v->get();
    else wrongType(n, path, "integer");
  }
  void get(const toml::node& n, std::string_view path, bool& out) {
    if (auto v = n.as_boolean()) out = v->get();
    else wrongType(n, path, "boolean");
  }
  void get(const toml::node& n, std::string_view path, std::vector<std::string>& out) {
    const auto* arr = n.as_array();
    if (!arr) return wrongType(n, path, "array of strings");
    std::vector<std::string> list;
    for (const auto& item : *arr) {
      // An item of the wrong type leaves an empty string in the list, but it also records a type
      // error, which makes decode fail, so the list is never used.
      std::string s;
      get(item, path, s);
      list.push_back(std::move(s));
    }
    out = std::move(list);  // a list replaces the default as a whole
  }
  void get(const toml::node& n, std::string_view path, std::vector<ICEServer>& out) {
    const auto* arr = n.as_array();
    if (!arr) return wrongType(n, path, "array of tables");
    std::vector<ICEServer> list;
    for (const auto& item : *arr) {
      const auto* t = item.as_table();
      if (!t) {
        wrongType(item, path, "table");
        // Goes on to the next item; the recorded type error already dooms the decoding.
        continue;
      }
      ICEServer s;
      // The targets point into the local s, so it may be moved into the list only after this call.
      // The path carries no index: an unknown key "foo" in any of the tables is reported as
      // "network.ice_servers.foo".
      fields(*t, std::string(path),
             {{"urls", &s.URLs}, {"username", &s.Username}, {"credential", &s.Credential}});
      list.push_back(std::move(s));
    }
    out = std::move(list);
  }

  using Target = std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*, std::vector<ICEServer>*>;
  // Ties a key to the setting it fills. The pointer's type also states which TOML type is
  // expected, because it selects the get overload.
  struct Field {
    std::string_view key;
    Target target;
  };

  // Walks the keys that are present instead of the known ones. A setting missing from the table is
  // thus never touched and keeps its default, and each key without a match is noticed.
  void fields(const toml::table& t, const std::string& prefix, std::initializer_list<Field> known) {
    for (const auto& [key, node] : t) {
      const std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
      const Field* f = nullptr;
      for (const auto& k : known) {
        if (k.key == key.str()) f = &k;
      }
      if (!f) {
        reportUnknown(node, path);
        continue;
      }
      // Dispatches on the pointer type held in the variant, so a new kind of setting needs both an
      // entry in Target and a matching get overload.
      std::visit([&](auto* target) { get(node, path, *target); }, f->target);
    }
  }

  // Descends to the leaves so that the message names the exact keys: an unknown section "foo"
  // holding "a" and "b" yields "foo.a" and "foo.b". An empty table has no leaf, so its own name is
  // reported.
  void reportUnknown(const toml::node& n, const std::string& path) {
    const auto* t = n.as_table();
    if (!t || t->empty()) {
      unknown.push_back(path);
      return;
    }
    for (const auto& [key, child] : *t) reportUnknown(child, path + "." + std::string(key.str()));
  }
};

// Fills c section by section, writing as it goes. On failure c may be partly changed, so the
// caller has to discard it, as Parse does.
Result<> decode(const toml::table& root, Config& c) {
  Decoder d;
  for (const auto& [key, node] : root) {
    const std::string section(key.str());
    const auto* t = node.as_table();
    // A section name used for something other than a table, such as "server = 1", is a type error
    // and not an unknown key.
    auto known = [&](std::initializer_list<Decoder::Field> fs) {
      if (t) d.fields(*t, section, fs);
      else d.wrongType(node, section, "table");
    };
    if (section == "server") {
      auto& s = c.Server;
      known({{"name", &s.Name}, {"welcome", &s.Welcome}, {"password", &s.Password},
             {"max_users", &s.MaxUsers}, {"allow_user_temp_channels", &s.AllowUserTempChannels},
             {"afk_channel_name", &s.AFKChannelName}, {"afk_after_sec", &s.AFKAfterSec}});
    } else if (section == "network") {
      auto& n = c.Network;
      known({{"listen", &n.Listen}, {"udp_port", &n.UDPPort}, {"ice_tcp_port", &n.ICETCPPort},
             {"listen_ip", &n.ListenIP}, {"public_ips", &n.PublicIPs},
             {"exclude_interfaces", &n.ExcludeInterfaces}, {"include_loopback", &n.IncludeLoopback},
             {"max_conns_per_ip", &n.MaxConnsPerIP}, {"ice_servers", &n.ICEServers}});
    } else if (section == "tls") {
      auto& t2 = c.TLS;
      known({{"mode", &t2.Mode}, {"cert_file", &t2.CertFile}, {"key_file", &t2.KeyFile},
             {"acme_domain", &t2.ACMEDomain}, {"acme_email", &t2.ACMEEmail},
             {"acme_http_port", &t2.ACMEHTTPPort}, {"bind_auth_to_cert", &t2.BindAuthToCert}});
    } else if (section == "data") {
      auto& dd = c.Data;
      known({{"dir", &dd.Dir}, {"history_days", &dd.HistoryDays}, {"max_upload_mb", &dd.MaxUploadMB}});
    } else if (section == "limits") {
      known({{"chat_per_10s", &c.Limits.ChatPer10s}, {"requests_per_sec", &c.Limits.RequestsPerSec}});
    } else if (section == "screen") {
      auto& s = c.Screen;
      known({{"enabled", &s.Enabled}, {"max_sources_per_user", &s.MaxSourcesPerUser}, {"max_kbps", &s.MaxKbps}});
    } else if (section == "log") {
      known({{"level", &c.Log.Level}, {"format", &c.Log.Format}});
    } else {
      // Also catches keys written above the first section header, since these sit in the root
      // table.
      d.reportUnknown(node, section);
    }
  }
  // A type error takes precedence; unknown keys are reported only when every known one had the
  // right type.
  if (d.typeError) return fail("{}", *d.typeError);
  if (!d.unknown.empty()) return fail("unknown key(s): {}", boost::algorithm::join(d.unknown, ", "));
  return {};
}

// ---- validation ---------------------------------------------------------------

class Problems {
 public:
  template <typename... Args>
  void add(std::string_view prefix, fmt::format_string<Args...> f, Args&&... args) {
    lines_.push_back(fmt::format("{}: {}", prefix, fmt::format(f, std::forward<Args>(args)...)));
  }
  // Both bounds are allowed values.
  void range(std::string_view prefix, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) add(prefix, "must be {}..{}, got {}", lo, hi, v);
  }
  // Puts each problem on its own line, in the order the checks ran.
  Result<> result() const {
    if (lines_.empty()) return {};
    return fail("{}", boost::algorithm::join(lines_, "\n"));
  }

 private:
  std::vector<std::string> lines_;
};

// Takes the error number as an argument so that the caller decides which failure is described.
std::string readErrorText(const fs::path& path, int err) {
  return fmt::format("open {}: {}", path.string(), std::strerror(err));
}

}  // namespace

// Gives 0 when the address cannot be split or the port is not entirely a number, so ":8443" gives
// 8443 while ":" and ":80x" give 0. It can be called before validation, but then 0 has to be
// expected.
int Network::TCPPort() const {
  auto hp = splitHostPort(Listen);
  if (!hp) return 0;
  int v = 0;
  const auto& p = hp->port;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || ptr != p.data() + p.size()) return 0;
  return v;
}

// Naming the listen port explicitly means the same as 0: with listen ":8443", both 0 and 8443 are
// shared, while 9000 and -1 are not.
bool Network::ICETCPShared() const { return ICETCPPort == 0 || ICETCPPort == TCPPort(); }

// A result of 0 covers two cases, shared and switched off (-1); ICETCPShared tells them apart.
int Network::ICETCPSeparatePort() const {
  if (ICETCPPort > 0 && ICETCPPort != TCPPort()) return static_cast<int>(ICETCPPort);
  return 0;
}

Config Default() { return Config{}; }

Result<Config> Parse(std::string_view text) {
  // Decoding writes over a full set of defaults, so a text needs to name only what differs; an
  // empty one yields the defaults.
  Config c = Default();
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string_view msg = e.description();
    if (msg.starts_with("toml: ")) msg.remove_prefix(6);
    return fail("line {} column {}: {}", e.source().begin.line, e.source().begin.column, msg);
  }
  if (auto r = decode(root, c); !r) return std::unexpected(r.error());
  return c;
}

// Overrides settings from named variables through the given lookup, which keeps the parsing
// independent of the real process environment. It stops at an invalid port, with the addresses
// already replaced.
Result<> Config::ApplyEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  if (auto v = lookup("VORLANE_PUBLIC_IPS")) {
    // A variable that is set but empty still clears the list from the file.
    Network.PublicIPs.clear();
    std::string piece;
    for (char ch : *v + ' ') {
      if (ch == ' ' || ch == '\t' || ch == ',' || ch == ';') {
        if (!piece.empty()) Network.PublicIPs.push_back(std::move(piece));
        // Needed after the move above, which leaves the string's content unspecified.
        piece.clear();
      } else {
        piece.push_back(ch);
      }
    }
  }
  // A blank value counts as not set, unlike the address list and the password.
  if (auto v = lookup("VORLANE_PORT"); v && !TrimSpace(*v).empty()) {
    const auto port = parsePort(TrimSpace(*v));
    if (!port) return fail("config: VORLANE_PORT={} is not a valid port", quote(*v));
    auto hp = splitHostPort(Network.Listen);
    // A listen value that cannot be split contributes no host, so port 9000 then gives ":9000".
    const std::string host = hp ? hp->host : "";
    // Splitting removed the brackets, so an IPv6 host gets them back: "[::1]:80" with port 9000
    // becomes "[::1]:9000".
    Network.Listen = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, *port)
                                                         : fmt::format("{}:{}", host, *port);
    // One variable moves both ports, replacing a udp_port given in the file.
    Network.UDPPort = *port;
  }
  if (auto v = lookup("VORLANE_DATA_DIR"); v && !TrimSpace(*v).empty()) Data.Dir = std::string(TrimSpace(*v));
  // Taken exactly as given, since blanks may belong to a password; an empty value removes the one
  // from the file.
  if (auto v = lookup("VORLANE_PASSWORD")) Server.Password = *v;
  if (auto v = lookup("VORLANE_LOG_LEVEL"); v && !TrimSpace(*v).empty()) Log.Level = std::string(TrimSpace(*v));
  return {};
}

// Makes the paths independent of the working directory. With the base "/etc/v", the value
// "../data" becomes "/etc/data"; absolute paths stay as they are.
void Config::ResolvePaths(const fs::path& base) {
  for (std::string* p : {&Data.Dir, &TLS.CertFile, &TLS.KeyFile}) {
    // A blank value is left for validation to report instead of naming a directory
    // of blanks.
    if (TrimSpace(*p).empty() || fs::path(*p).is_absolute()) continue;
    *p = (base / *p).lexically_normal().string();
  }
}

// Checks the settings and also normalizes some in place: names and the ACME domain are trimmed and
// the log level is lower-cased. Run it before the values are used, and again after changing them.
// It does not stop at the first problem.
Result<> Config::Validate() {
  Problems p;

  Server.Name = std::string(TrimSpace(Server.Name));
  // Counted after trimming, so a name of blanks has length 0 and is refused. The limit is in
  // characters, whereas those for the welcome text and the password are in bytes.
  if (const size_t n = RuneCount(Server.Name); n < 1 || n > 64) p.add("server.name", "must be 1..64 characters");
  if (Server.Welcome.size() > 8192) p.add("server.welcome", "must be at most 8192 bytes");
  if (Server.Password.size() > 128) p.add("server.password", "must be at most 128 bytes");
  p.range("server.max_users", Server.MaxUsers, 1, 1024);
  Server.AFKChannelName = std::string(TrimSpace(Server.AFKChannelName));
  if (RuneCount(Server.AFKChannelName) > 64) p.add("server.afk_channel_name", "must be at most 64 characters");
  p.range("server.afk_after_sec", Server.AFKAfterSec, 0, 86400);
  // An idle time above zero needs a channel to go with it; zero is accepted without one.
  if (Server.AFKAfterSec > 0 && Server.AFKChannelName.empty())
    p.add("server.afk_after_sec", "requires server.afk_channel_name");

  if (auto hp = splitHostPort(Network.Listen); !hp) {
    p.add("network.listen", "must be host:port or :port, got {}", quote(Network.Listen));
  } else {
    // The port and the host are checked separately, so both can be reported for one address.
    if (!parsePort(hp->port)) p.add("network.listen", "invalid port {}", quote(hp->port));
    // An empty host and "localhost" are accepted as they are; other names are refused, not looked
    // up.
    if (!hp->host.empty() && hp->host != "localhost" && !parseIP(hp->host))
      p.add("network.listen", "host must be an IP address, got {}", quote(hp->host));
  }
  p.range("network.udp_port", Network.UDPPort, 1, 65535);
  // Spelled out instead of using range() because the message has to explain -1 and 0.
  if (Network.ICETCPPort < -1 || Network.ICETCPPort > 65535)
    p.add("network.ice_tcp_port", "must be -1 (off), 0 (share the listen port) or 1..65535, got {}",
          Network.ICETCPPort);
  if (!Network.ListenIP.empty() && !parseIP(Network.ListenIP))
    p.add("network.listen_ip", "not an IP address: {}", quote(Network.ListenIP));
  for (const auto& entry : Network.PublicIPs) {
    // An IPv4-mapped address is judged as the IPv4 address it stands for.
    const auto ip = parseIP(TrimSpace(entry));
    // The test for a failed parse must come first, as the others dereference ip.
    if (!ip || unmap(*ip).is_unspecified() || unmap(*ip).is_multicast())
      p.add("network.public_ips", "not a usable IP address: {}", quote(entry));
  }
  for (const auto& pattern : Network.ExcludeInterfaces) {
    if (!globMatch(pattern, "")) p.add("network.exclude_interfaces", "invalid pattern {}", quote(pattern));
  }
  p.range("network.max_conns_per_ip", Network.MaxConnsPerIP, 1, 1024);
  for (size_t i = 0; i < Network.ICEServers.size(); ++i) {
    // The index counts from 0, so the first server is reported as "network.ice_servers[0].urls".
    const std::string prefix = fmt::format("network.ice_servers[{}].urls", i);
    const auto& urls = Network.ICEServers[i].URLs;
    if (urls.empty()) p.add(prefix, "must not be empty");
    for (const auto& url : urls) {
      const std::string_view scheme = std::string_view(url).substr(0, url.find(':'));
      if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns")
        p.add(prefix, "unsupported URL {} (want stun:, stuns:, turn: or turns:)", quote(url));
    }
  }

  TLS.ACMEDomain = std::string(TrimSpace(TLS.ACMEDomain));
  // Only the keys of the chosen mode are checked; leftovers from another mode do not stop the
  // start.
  if (TLS.Mode == "files") {
    if (TLS.CertFile.empty() || TLS.KeyFile.empty()) p.add("tls", "mode {} requires cert_file and key_file", quote(TLS.Mode));
  } else if (TLS.Mode == "acme") {
    if (TLS.ACMEDomain.empty()) p.add("tls.acme_domain", "required for mode {}", quote(TLS.Mode));
    p.range("tls.acme_http_port", TLS.ACMEHTTPPort, 0, 65535);
  } else if (TLS.Mode != "self-signed") {
    p.add("tls.mode", "must be {}, {} or {}, got {}", quote("self-signed"), quote("files"), quote("acme"),
          quote(TLS.Mode));
  }

  if (TrimSpace(Data.Dir).empty()) p.add("data.dir", "must not be empty");
  p.range("data.history_days", Data.HistoryDays, 0, 36500);
  p.range("data.max_upload_mb", Data.MaxUploadMB, 0, 4096);

  p.range("limits.chat_per_10s", Limits.ChatPer10s, 1, 1000);
  p.range("limits.requests_per_sec", Limits.RequestsPerSec, 1, 1000);

  if (Screen.MaxSourcesPerUser < 1 || Screen.MaxSourcesPerUser > 16)
    p.add("screen.max_sources_per_user", "must be 1..{}, got {}", 16, Screen.MaxSourcesPerUser);
  if (Screen.MaxKbps < 0 || Screen.MaxKbps > 1000000)
    p.add("screen.max_kbps", "must be 0 (no limit)..1000000, got {}", Screen.MaxKbps);

  // Lower-casing makes "INFO" a valid level. The format below is compared as written, so "JSON" is
  // refused.
  Log.Level = AsciiLower(Log.Level);
  if (Log.Level != "debug" && Log.Level != "info" && Log.Level != "warn" && Log.Level != "error")
    p.add("log.level", "must be debug, info, warn or error, got {}", quote(Log.Level));
  if (Log.Format != "text" && Log.Format != "json") p.add("log.format", "must be text or json, got {}", quote(Log.Format));

  return p.result();
}

// Reads the settings file, or creates it, and takes the result through all layers. The flag
// becomes true once the default file is completely written, and stays true if a later step fails,
// for example on a bad environment value.
Result<Config> Load(const fs::path& path, bool& wroteDefault) {
  wroteDefault = false;
  std::string content;
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    // Kept before close, which may set errno itself.
    const int readErr = errno;
    ::close(fd);
    if (n < 0) return fail("config: read {}: {}", path.string(), std::strerror(readErr));
  } else if (errno == ENOENT) {
    const fs::path dir = path.parent_path();
    // A bare file name has no parent path, and the current directory needs no creating.
    if (!dir.empty() && dir != ".") {
      std::error_code ec;
      fs::create_directories(dir, ec);  // 0777 less the umask: normally 0755
      if (ec) return fail("config: create directory: mkdir {}: {}", dir.string(), ec.message());
    }
    // O_EXCL makes this fail instead of overwriting a file that appeared since the first open.
    // Mode 0600 limits access to the owner, as the settings include a password.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("config: write default {}: {}", path.string(), readErrorText(path, errno));
    const std::string_view text = DefaultText();
    int err = 0;
    // A write may take only part of the text, so the loop continues from what is done. An
    // interrupted call is repeated, and a write of 0 bytes is turned into an error so that the
    // loop cannot spin.
    for (size_t done = 0; done < text.size() && err == 0;) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else if (n == 0) err = EIO;
      else if (errno != EINTR) err = errno;
    }
    // Some write errors only surface on close; an earlier error is kept over this one.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      // An empty or cut-off file must not be read as the configuration at the next start.
      ::unlink(path.c_str());
      return fail("config: write default {}: write {}: {}", path.string(), path.string(), std::strerror(err));
    }
    wroteDefault = true;
    // The default text goes through the same parsing and checks as a file that was read.
    content = text;
  } else {
    return fail("config: {}", readErrorText(path, errno));
  }

  auto cfg = Parse(content);
  if (!cfg) return fail("config {}: {}", path.string(), cfg.error().text());
  if (auto r = cfg->ApplyEnv([](std::string_view name) -> std::optional<std::string> {
        // The copy into a string supplies the terminating zero byte that getenv needs and a
        // string_view does not promise.
        if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
        return std::nullopt;
      });
      !r) {
    return std::unexpected(r.error());
  }
  std::error_code ec;
  // Made absolute before taking the parent, because a bare file name has an empty one and the
  // paths would stay relative.
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return fail("config: {}", ec.message());
  cfg->ResolvePaths(abs.parent_path());
  if (auto r = cfg->Validate(); !r) return fail("config {}: {}", path.string(), r.error().text());
  return cfg;
}

}  // namespace vorlane::config
