/*
 * Supplies the commented TOML text that serves as the configuration file when none exists. Its
 * values repeat the member initialisers in config.hpp by hand, for example max_users = 64 and
 * MaxUsers = 64, and nothing links the two at compile time, so a changed default has to be edited
 * in both places. DefaultText takes no input and returns the same characters on each call.
 */
#include "config/config.hpp"

namespace vorlane::config {

// The text must satisfy the same Parse and Validate as an operator's file: unknown keys are
// refused, so a misspelled or renamed key here would make the first start fail. A key belongs to
// the nearest section header above it, so a new one has to go under its own section. For the same
// reason a live [[network.ice_servers]] header in place of the commented example would claim any
// network keys that followed it.
std::string_view DefaultText() {
  // The raw literal starts right after its opening parenthesis, so the first byte is the # and no
  // blank line precedes it. Quotes and backslashes stand for themselves, but a closing parenthesis
  // followed directly by a double quote would end the text early.
  static constexpr std::string_view text = R"(# vorlane-server configuration
#
# Relative paths are resolved against the directory of this file.
# Environment overrides: VORLANE_PUBLIC_IPS, VORLANE_PORT (TCP + UDP),
# VORLANE_DATA_DIR, VORLANE_PASSWORD, VORLANE_LOG_LEVEL.

[server]
# name, welcome, max_users, afk_channel_name and afk_after_sec only SEED the
# database on the very first start. Afterwards admins change them in the app
# (server settings); edits here are then ignored.
name = "vorlane"
# Shown to users on connect (markdown).
welcome = "Welcome! Be nice and have fun."
# Maximum number of connected users (moderators and admins may exceed it).
max_users = 64
# Name of an AFK channel (talking disabled) created on first start; "" = none.
afk_channel_name = "AFK"
# Clients move idle users into the AFK channel after this many seconds (0 = off).
afk_after_sec = 0

# The following two settings are applied on EVERY start.
# Server password ("" = no password).
password = ""
# Allow normal users to create temporary channels (deleted 30 s after the
# last user left).
allow_user_temp_channels = true

[network]
# TCP address for HTTPS + WebSocket signaling and the file API.
listen = ":9987"
# UDP port for all voice traffic (WebRTC, single port mux).
udp_port = 9987
# Voice over TCP for clients whose network blocks UDP (ICE-TCP; UDP is still
# preferred whenever it works). 0 = share the TCP port of listen (no extra
# firewall rule), -1 = off, any other number = a separate TCP port.
ice_tcp_port = 0
# Bind the media listeners to one local IP ("" = all interfaces).
listen_ip = ""
# Public IP addresses announced to clients. Empty = all interface addresses
# (minus exclude_interfaces). Set this when the server is behind 1:1 NAT.
public_ips = []
# Interfaces whose addresses are never announced (glob patterns, case-insensitive).
exclude_interfaces = ["vEthernet*", "docker*", "br-*", "veth*", "virbr*", "vmnet*", "vboxnet*", "VirtualBox Host-Only*"]
# Also announce loopback addresses (only useful for local testing).
include_loopback = false
# Maximum simultaneous connections from one IP address (IPv6: one /64).
max_conns_per_ip = 8

# Optional STUN/TURN servers handed to clients, e.g.:
# [[network.ice_servers]]
# urls = ["turn:turn.example.org:3478"]
# username = "vorlane"
# credential = "change-me"
# Every connected user receives these credentials (without a server password
# anyone can connect): use a TURN account limited to relaying for this server.

[tls]
# "self-signed": certificate generated in the data directory; clients pin its
#                fingerprint on first connect (trust on first use).
# "files":       PEM files cert_file / key_file (reloaded on SIGHUP).
# "acme":        Let's Encrypt certificate for acme_domain via HTTP-01 on
#                acme_http_port (must be reachable from the internet).
#                Clients (bookmarks, vlprobe) must then connect to acme_domain,
#                not to an IP address.
mode = "self-signed"
cert_file = ""
key_file = ""
acme_domain = ""
acme_email = ""
acme_http_port = 80
# Bind client authentication signatures to the served certificate, which
# defeats TLS man-in-the-middle relays. Disable only behind a TLS-terminating
# proxy.
bind_auth_to_cert = true

[data]
# Directory for the database, certificates and uploaded files.
dir = "data"
# Chat history retention in days (0 = keep forever).
history_days = 90
# Maximum upload size in MiB (0 = uploads disabled).
max_upload_mb = 25

[limits]
# Chat messages per user per 10 seconds.
chat_per_10s = 10
# Requests per user per second (burst: twice this value).
requests_per_sec = 20

[screen]
# Screen sharing (monitors and windows, H.264). Video uses the same ports as
# voice: UDP udp_port, and the ICE-TCP fallback when UDP is blocked.
enabled = true
# Concurrent shares per user (1..16).
max_sources_per_user = 4
# Highest bitrate a share may use in kbit/s (0 = no limit; clients pick it
# from their quality preset, e.g. about 12000 for 1440p60).
max_kbps = 0

[log]
# debug | info | warn | error
level = "info"
# text | json
format = "text"
)";
  // The view points into a string literal, which lives for the whole program, so callers may keep
  // it without copying.
  return text;
}

}  // namespace vorlane::config
