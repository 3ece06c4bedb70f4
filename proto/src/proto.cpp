/*
 * Holds the protocol's shared rules as functions without state: ready-made errors, the order of
 * roles, the permissions that follow from a role, and checks on features and chat nonces. Roles
 * and features are compared byte for byte, so "Admin" is not a known role. An unknown role is no
 * error; it simply ranks below a user.
 */
#include "vorlane/proto/proto.hpp"

#include <algorithm>

namespace vorlane::proto {

std::string Error::Text() const {
  return Message.empty() ? Code : Code + ": " + Message;
}

Error ErrInsufficientPermissions() {
  return {std::string(CodeForbidden), "insufficient permissions"};
}
Error ErrSessionEnded() { return {std::string(CodeForbidden), "session ended"}; }
Error ErrInternal() { return {std::string(CodeInternal), "internal error"}; }
Error ErrOutOfStorage() {
  return {std::string(CodeInternal), "the server is out of storage space"};
}
Error ErrScreenNotEnabled() {
  return {std::string(CodeBadRequest), "screen sharing is not enabled for this session"};
}

int Rank(std::string_view role) noexcept {
  if (role == RoleAdmin) return 3;
  if (role == RoleMod) return 2;
  if (role == RoleUser) return 1;
  return 0;
}

// Two unknown roles both rank 0, so each counts as at least the other.
bool AtLeast(std::string_view role, std::string_view other) noexcept {
  return Rank(role) >= Rank(other);
}

// The switch for temporary channels applies whatever the role is, even an unknown one. Banning,
// server settings and roles stay with admins.
Permissions PermissionsFor(std::string_view role, bool allowUserTempChannels) noexcept {
  const bool admin = role == RoleAdmin;
  const bool staff = admin || role == RoleMod;
  return Permissions{
      .CreateTempChannel = staff || allowUserTempChannels,
      .ManageChannels = staff,
      .Kick = staff,
      .Ban = admin,
      .Move = staff,
      .ServerMute = staff,
      .DeleteAnyMessage = staff,
      .EditServer = admin,
      .ManageRoles = admin,
  };
}

bool HasFeature(const std::vector<std::string>& features, std::string_view name) noexcept {
  return std::find(features.begin(), features.end(), name) != features.end();
}

// Length is counted in bytes. Bytes above 0x7f fall outside the ranges, so accented letters are
// refused.
bool ValidChatNonce(std::string_view nonce) noexcept {
  if (nonce.empty() || nonce.size() > MaxChatNonceLen) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

}  // namespace vorlane::proto
