// Text rules of the hub: the sanitisers every client text passes, and nickname
// uniqueness. Nicknames are unique among logged-in users without regard to case;
// admins' and moderators' nicknames are also reserved in a skeleton form that folds
// look-alike characters, so that nobody else can pose as them.
//
// The Locked operations work on the hub's state under the hub lock; they take that
// state as plain data (a view of the logged-in sessions and the reservation table)
// so that the rules stand on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlane::hub {

inline constexpr std::size_t MaxNickLen = 32;  // characters (code points)
inline constexpr std::string_view NickRuleMessage =
    "nickname must be 1..32 characters without control characters";

// Trims white space at both ends; accepts 1 to 32 characters of valid UTF-8 without
// control (U+0000-U+001F, U+007F-U+009F) or format (Cf) characters.
std::optional<std::string> cleanNick(std::string_view text);

// Trims white space at both ends; accepts valid UTF-8 of at most limit characters
// (empty included) without control characters.
std::optional<std::string> cleanLine(std::string_view text, std::size_t limit);

// No trimming; accepts valid UTF-8 of at most limit characters without control
// characters other than tab, line feed and carriage return.
std::optional<std::string> cleanMultiline(std::string_view text, std::size_t limit);

// Deletes every control character and keeps at most the first limit characters.
// Never refuses: invalid UTF-8 becomes U+FFFD.
std::string truncate(std::string_view text, std::size_t limit);

// A screen share's name as others see it: never refused. Invalid UTF-8, control
// and format characters are dropped, white space of any kind becomes single
// blanks between words, and at most `limit` characters are kept.
std::string cleanScreenName(std::string_view text, std::size_t limit);

// Whether a and b are equal under Unicode simple case folding (channel names among
// siblings, nicknames among logged-in users).
bool equalFold(std::string_view a, std::string_view b);

// The look-alike-folded form of a nickname: marks and format characters dropped,
// full-width forms folded, blanks collapsed, lower-cased, confusables replaced.
std::string nickSkeleton(std::string_view nick);

// Reservations of privileged nicknames: skeleton -> user id of the holder.
using Reservations = std::map<std::string, std::string, std::less<>>;

// What the nickname rules see of one logged-in session.
struct OnlineNick {
  std::uint32_t session = 0;
  std::string_view uid;
  std::string_view nick;
};

// Taken when another logged-in session than self holds the nickname under case
// folding, or when its skeleton is reserved for another identity than self's (with
// no self, for anyone).
bool nickTakenLocked(std::string_view nick, const OnlineNick* self,
                     std::span<const OnlineNick> online, const Reservations& reserved);

// The nickname itself when free, else the first free "<base> (n)" for n = 2, 3, ...,
// the base cut so that the result stays within 32 characters.
std::string uniqueNickLocked(std::string_view nick, const OnlineNick& self,
                             std::span<const OnlineNick> online, const Reservations& reserved);

// Gives uid the reservation of the nickname's skeleton (dropping any other it held;
// another identity's reservation of the same skeleton is overwritten).
void reserveNickLocked(Reservations& reserved, std::string_view uid, std::string_view nick);

// Drops every reservation held by uid.
void unreserveNickLocked(Reservations& reserved, std::string_view uid);

// Keeps the reservation in step with the role: below mod none; otherwise the
// nickname is reserved (when not empty).
void updateReservationLocked(Reservations& reserved, std::string_view uid, std::string_view role,
                             std::string_view nick);

}  // namespace vorlane::hub
