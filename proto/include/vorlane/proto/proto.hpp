// The signalling envelope and the shared vocabulary of the protocol: error records
// and codes, roles and their rights, feature names and chat nonces, and the entry
// points of the JSON codec (Encode/Decode for envelopes, Marshal/Unmarshal for any
// wire record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/core/error.hpp"
#include "vorlane/proto/wire.hpp"

namespace vorlane::proto {

// The frame of every WebSocket message: {t, id, d}.
struct Envelope {
  std::string T{};     // message type, e.g. "chat.send", "ok", "user.join"
  std::uint32_t ID = 0;  // request id chosen by the client, echoed in the reply
  RawJSON D{};         // payload record, kept undecoded until a handler reads it

  static constexpr auto wire() {
    return fields(field("t", &Envelope::T), omitempty("id", &Envelope::ID),
                  omitempty("d", &Envelope::D));
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Error codes of "err" replies (the complete set).
inline constexpr std::string_view CodeBadRequest = "bad_request";
inline constexpr std::string_view CodeRateLimited = "rate_limited";
inline constexpr std::string_view CodeNotFound = "not_found";
inline constexpr std::string_view CodeForbidden = "forbidden";
inline constexpr std::string_view CodeInvalid = "invalid";
inline constexpr std::string_view CodeInternal = "internal";
inline constexpr std::string_view CodeAuthFailed = "auth_failed";
inline constexpr std::string_view CodeBadPassword = "bad_password";
inline constexpr std::string_view CodeBanned = "banned";
inline constexpr std::string_view CodeServerFull = "server_full";
inline constexpr std::string_view CodeUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view CodeReplaced = "replaced";
inline constexpr std::string_view CodeChannelPassword = "channel_password";
inline constexpr std::string_view CodeChannelFull = "channel_full";
inline constexpr std::string_view CodeNickInUse = "nick_in_use";
inline constexpr std::string_view CodeRestart = "restart";

// The payload of every "err" reply.
struct Error {
  std::string Code{};
  std::string Message{};
  std::int64_t RetryAfterMs = 0;  // for "rate_limited": how long to wait

  static constexpr auto wire() {
    return fields(field("code", &Error::Code), omitempty("msg", &Error::Message),
                  omitempty("retryAfterMs", &Error::RetryAfterMs));
  }
  // The code, or "code: message" when there is a message (for logs).
  std::string Text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Error records used unchanged in many places.
Error ErrInsufficientPermissions();  // forbidden / "insufficient permissions"
Error ErrSessionEnded();             // forbidden / "session ended"
Error ErrInternal();                 // internal / "internal error"
Error ErrOutOfStorage();             // internal / "the server is out of storage space"
Error ErrScreenNotEnabled();         // bad_request / "screen sharing is not enabled for this session"

// Roles: "admin" > "mod" > "user"; any other text ranks 0.
using Role = std::string;
inline constexpr std::string_view RoleAdmin = "admin";
inline constexpr std::string_view RoleMod = "mod";
inline constexpr std::string_view RoleUser = "user";

int Rank(std::string_view role) noexcept;
// True when role ranks at least as high as other.
bool AtLeast(std::string_view role, std::string_view other) noexcept;

// The rights of a role, sent in the welcome.
struct Permissions {
  bool CreateTempChannel = false;
  bool ManageChannels = false;
  bool Kick = false;
  bool Ban = false;
  bool Move = false;
  bool ServerMute = false;
  bool DeleteAnyMessage = false;
  bool EditServer = false;
  bool ManageRoles = false;

  static constexpr auto wire() {
    return fields(field("createTempChannel", &Permissions::CreateTempChannel),
                  field("manageChannels", &Permissions::ManageChannels),
                  field("kick", &Permissions::Kick), field("ban", &Permissions::Ban),
                  field("move", &Permissions::Move),
                  field("serverMute", &Permissions::ServerMute),
                  field("deleteAnyMessage", &Permissions::DeleteAnyMessage),
                  field("editServer", &Permissions::EditServer),
                  field("manageRoles", &Permissions::ManageRoles));
  }
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

// allowUserTempChannels is the server setting allow_user_temp_channels.
Permissions PermissionsFor(std::string_view role, bool allowUserTempChannels) noexcept;

// Feature names exchanged at login.
inline constexpr std::string_view FeatureScreen = "screen1";
inline constexpr std::string_view FeatureChatNonce = "chatnonce1";

// True when the list holds the name exactly (case-sensitive).
bool HasFeature(const std::vector<std::string>& features, std::string_view name) noexcept;

// Chat nonces: 1 to 32 characters of A-Z, a-z, 0-9, "_" and "-".
inline constexpr std::size_t MaxChatNonceLen = 32;
inline constexpr std::string_view ChatNonceRule =
    "nonce must be 1..32 characters of A-Z, a-z, 0-9, _ and -";
bool ValidChatNonce(std::string_view nonce) noexcept;

// --- JSON codec -------------------------------------------------------------------
// Marshal writes a record as compact JSON by the wire rules (member order, omitempty,
// escaping of < > & U+2028 U+2029, exact integers, shortest floats, sorted map keys).
// It fails only for a float that JSON cannot hold (NaN, infinities).
// Unmarshal reads JSON into a record: member names match exactly or else without
// regard to case, unknown members are ignored, the last of duplicate members wins,
// null keeps the default, integers must be whole numbers in the field's range and
// invalid UTF-8 in strings becomes U+FFFD. Members not in the text are left as they
// were, so decode into a fresh record (Decode does).
// Both are defined for every record of records.hpp, Envelope, Error, Permissions
// and std::string (a bare JSON string).
template <typename T>
Result<std::string> Marshal(const T& value);
template <typename T>
Result<void> Unmarshal(std::string_view json, T& value);

// Encodes an envelope of the given type and id without payload (no "d").
Result<std::string> Encode(std::string_view type, std::uint32_t id);

// Encodes the payload into "d", then the envelope. Fails with
// "proto: marshal <type>: <cause>".
template <typename T>
Result<std::string> Encode(std::string_view type, std::uint32_t id, const T& payload) {
  auto d = Marshal(payload);
  if (!d) return fail(std::move(d).error().wrap(fmt::format("proto: marshal {}", type)));
  return Marshal(Envelope{std::string(type), id, RawJSON{std::move(*d)}});
}

// Reads one received frame as an envelope. The caller checks that the type is set.
Result<Envelope> DecodeEnvelope(std::string_view frame);

// Decodes the envelope's payload into a fresh record; an absent payload gives all
// defaults. Fails with "proto: decode <type>: <cause>".
template <typename T>
Result<void> Decode(const Envelope& env, T& out) {
  out = T{};
  if (env.D.empty()) return {};
  if (auto r = Unmarshal(env.D.text, out); !r) {
    return fail(std::move(r).error().wrap(fmt::format("proto: decode {}", env.T)));
  }
  return {};
}

template <typename T>
Result<T> Decode(const Envelope& env) {
  T out{};
  if (auto r = Decode(env, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace vorlane::proto
