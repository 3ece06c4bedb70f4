/*
 * Cleans text that comes from clients and decides whether a nickname is free. The cleaning
 * functions walk UTF-8 one code point at a time and either refuse bad input or drop and replace
 * it, and their limits count characters, not bytes. Nicknames are compared in two ways:
 * case-folded against everybody online, and by a look-alike skeleton against the reserved names.
 * The reservations map a skeleton to the uid that owns it. The functions ending in Locked take no
 * lock themselves and work on the containers the caller passes in.
 */
#include "hub/validate.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vorlane/proto/proto.hpp"

namespace vorlane::hub {
namespace {

bool isControl(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool isFormat(UChar32 c) { return u_charType(c) == U_FORMAT_CHAR; }
bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The unsafe macro doesn't check its input, so c must be a valid code point. Callers replace or
// skip the negative value that marks invalid bytes before they get here.
void append(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(buf, static_cast<std::size_t>(len));
}

// Removes white space at both ends. Invalid bytes are not white space.
std::string_view trimSpace(std::string_view s) {
  const auto* p = bytes(s);
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !isSpace(c)) break;
    // begin moves only after the character has proved to be white space, so the first other
    // character, or invalid byte, is kept.
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // Passing begin as the lower bound stops the backward step from reading into what was trimmed
    // at the front.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !isSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// True when s is valid UTF-8 of at most limit characters, none of them refused.
template <typename Refuse>
bool acceptable(std::string_view s, std::size_t limit, Refuse refuse) {
  const auto* p = bytes(s);
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // The count is raised last, so a text of exactly limit characters passes and the next
    // character fails it.
    if (c < 0 || refuse(c) || ++count > limit) return false;
  }
  return true;
}

// The first limit characters of a valid UTF-8 text.
std::string_view firstChars(std::string_view s, std::size_t limit) {
  const auto* p = bytes(s);
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  // This steps over whole characters, so the cut never falls inside a multi-byte sequence. A text
  // shorter than the limit comes back whole.
  for (std::size_t count = 0; i < n && count < limit; ++count) U8_FWD_1(p, i, n);
  return s.substr(0, static_cast<std::size_t>(i));
}

// Unicode simple case folding, character by character.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = bytes(s);
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT_OR_FFFD(p, i, n, c);
    append(out, u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  return out;
}

// Look-alikes of Latin letters, applied after lower-casing.
constexpr std::array<std::pair<UChar32, char>, 43> kConfusables = {{
    {0x0021, 'l'},  // !
    {0x0030, 'o'},  // 0
    {0x0031, 'l'},  // 1
    {0x0069, 'l'},  // i
    {0x007C, 'l'},  // |
    {0x0261, 'g'},  // Latin script g
    {0x03B1, 'a'},  // Greek alpha
    {0x03B2, 'b'},  // beta
    {0x03B5, 'e'},  // epsilon
    {0x03B6, 'z'},  // zeta
    {0x03B7, 'h'},  // eta
    {0x03B9, 'l'},  // iota
    {0x03BA, 'k'},  // kappa
    {0x03BC, 'm'},  // mu
    {0x03BD, 'n'},  // nu
    {0x03BF, 'o'},  // omicron
    {0x03C1, 'p'},  // rho
    {0x03C4, 't'},  // tau
    {0x03C5, 'y'},  // upsilon
    {0x03C7, 'x'},  // chi
    {0x0430, 'a'},  // Cyrillic a
    {0x0432, 'b'},  // ve
    {0x0435, 'e'},  // ie
    {0x043A, 'k'},  // ka
    {0x043C, 'm'},  // em
    {0x043D, 'h'},  // en
    {0x043E, 'o'},  // o
    {0x0440, 'p'},  // er
    {0x0441, 'c'},  // es
    {0x0442, 't'},  // te
    {0x0443, 'y'},  // u
    {0x0445, 'x'},  // ha
    {0x0451, 'e'},  // io
    {0x0455, 's'},  // dze
    {0x0456, 'l'},  // Byelorussian-Ukrainian i
    {0x0457, 'l'},  // yi
    {0x0458, 'j'},  // je
    {0x04AF, 'y'},  // straight u
    {0x04BB, 'h'},  // shha
    {0x04CF, 'l'},  // palochka
    {0x0501, 'd'},  // Komi de
    {0x051B, 'q'},  // qa
    {0x051D, 'w'},  // we
}};

UChar32 unconfuse(UChar32 c) {
  // The binary search needs kConfusables sorted by code point; an entry added out of order could
  // make others impossible to find.
  auto it = std::lower_bound(kConfusables.begin(), kConfusables.end(), c,
                             [](const auto& entry, UChar32 key) { return entry.first < key; });
  return it != kConfusables.end() && it->first == c ? static_cast<UChar32>(it->second) : c;
}

}  // namespace

std::optional<std::string> cleanNick(std::string_view text) {
  const std::string_view nick = trimSpace(text);
  // The check comes after trimming, so a nickname of nothing but blanks is refused as well.
  if (nick.empty()) return std::nullopt;
  if (!acceptable(nick, MaxNickLen, [](UChar32 c) { return isControl(c) || isFormat(c); })) {
    return std::nullopt;
  }
  return std::string(nick);
}

// Unlike a nickname, a line may be empty after trimming, and it may contain format characters.
std::optional<std::string> cleanLine(std::string_view text, std::size_t limit) {
  const std::string_view line = trimSpace(text);
  if (!acceptable(line, limit, isControl)) return std::nullopt;
  return std::string(line);
}

// White space at the ends is kept here. Nothing is repaired: one refused character rejects the
// whole text.
std::optional<std::string> cleanMultiline(std::string_view text, std::size_t limit) {
  auto refuse = [](UChar32 c) { return isControl(c) && c != '\t' && c != '\n' && c != '\r'; };
  if (!acceptable(text, limit, refuse)) return std::nullopt;
  return std::string(text);
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::string out;
  const auto* p = bytes(text);
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::size_t count = 0;
  while (i < n && count < limit) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT may step over several bytes of a broken sequence at once. Going back to start + 1
    // makes the two bytes E2 82 at the end of a text give two U+FFFD, each counting towards the
    // limit.
    if (c < 0) {
      c = 0xFFFD;
      i = start + 1;  // one replacement per bad byte
    }
    // Dropped characters don't use up the limit.
    if (isControl(c)) continue;
    append(out, c);
    ++count;
  }
  return out;
}

std::string cleanScreenName(std::string_view text, std::size_t limit) {
  std::string out;
  const auto* p = bytes(text);
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::size_t count = 0;
  bool blank = false;  // white space seen since the last character written
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;  // an invalid sequence is dropped
    // This test must come before the one for control characters: tab and newline are both, and
    // should separate words rather than vanish.
    if (isSpace(c)) {
      // White space before the first written character is forgotten, so the result never starts
      // with a blank.
      blank = !out.empty();
      continue;
    }
    if (isControl(c) || isFormat(c)) continue;
    const std::size_t need = (blank ? 1 : 0) + 1;
    // With a limit of 4, "abc d" stops at the d: count is 3, need is 2 for the blank and the
    // letter, and 5 > 4, so the result is "abc".
    if (count + need > limit) break;  // a blank that would end the text is dropped too
    if (blank) out.push_back(' ');
    append(out, c);
    count += need;
    blank = false;
  }
  return out;
}

// Reduces a nickname to a form in which look-alikes coincide. "Bill" and "B1ll" both give "blll",
// because i and 1 are each mapped to l. The result is meant for comparing, not for display.
std::string nickSkeleton(std::string_view nick) {
  std::string out;
  const auto* p = bytes(nick);
  const auto n = static_cast<std::int32_t>(nick.size());
  std::int32_t i = 0;
  bool blank = false;  // white space seen since the last character written
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      c = 0xFFFD;
      i = start + 1;
    }
    const auto type = u_charType(c);
    // Combining marks are dropped, so an e followed by U+0301 counts as a plain e.
    if (type == U_NON_SPACING_MARK || type == U_FORMAT_CHAR) continue;
    // The offset maps the range onto ASCII 0x21 to 0x7E: U+FF21 becomes 0x41, "A". It has to
    // happen before lower-casing and the look-alike table, which then see the plain letter.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width forms
    if (isSpace(c)) {
      blank = true;
      continue;
    }
    // A blank is written only in front of a following character, so runs shrink to one and none is
    // left at either end.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    append(out, unconfuse(u_tolower(c)));
  }
  return out;
}

namespace {

// The case-folded nicknames of everybody online except `self`, folded once per
// call: trying candidate after candidate then costs one lookup each.
std::unordered_set<std::string> foldedOthers(const OnlineNick* self,
                                             std::span<const OnlineNick> online) {
  std::unordered_set<std::string> out;
  out.reserve(online.size());
  for (const auto& other : online) {
    // Sessions are compared, not uids, so another session of the same user still counts as
    // somebody else. Without a self, nobody is left out.
    if (self == nullptr || other.session != self->session) out.insert(foldCase(other.nick));
  }
  return out;
}

bool takenAmong(const std::unordered_set<std::string>& others, std::string_view nick,
                const OnlineNick* self, const Reservations& reserved) {
  if (others.contains(foldCase(nick))) return true;
  // Only reserved names are protected against look-alikes; among ordinary users online, "Bill" and
  // "B1ll" can coexist.
  auto it = reserved.find(nickSkeleton(nick));
  if (it == reserved.end()) return false;
  // The owner of a reservation may use the name, or a look-alike of it. Without a self, any
  // reservation counts as taken.
  return self == nullptr || it->second != self->uid;
}

}  // namespace

bool nickTakenLocked(std::string_view nick, const OnlineNick* self,
                     std::span<const OnlineNick> online, const Reservations& reserved) {
  return takenAmong(foldedOthers(self, online), nick, self, reserved);
}

std::string uniqueNickLocked(std::string_view nick, const OnlineNick& self,
                             std::span<const OnlineNick> online, const Reservations& reserved) {
  const auto others = foldedOthers(&self, online);
  if (!takenAmong(others, nick, &self, reserved)) return std::string(nick);
  // Every candidate differs, so at most one per session or reservation is taken.
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = fmt::format(" ({})", n);
    // The suffix is plain ASCII, so its size in bytes is also its length in characters: " (2)"
    // takes 4 from the room for the name.
    const std::size_t room = MaxNickLen > suffix.size() ? MaxNickLen - suffix.size() : 0;
    // Trimming after the cut avoids a double blank: a name cut to "Anna " becomes "Anna (2)". The
    // cut expects valid UTF-8, as cleanNick returns it.
    std::string candidate(trimSpace(firstChars(nick, room)));
    candidate += suffix;
    if (!takenAmong(others, candidate, &self, reserved)) return candidate;
  }
}

void unreserveNickLocked(Reservations& reserved, std::string_view uid) {
  // The map is keyed by skeleton, so finding a uid means going through all entries.
  std::erase_if(reserved, [&](const auto& entry) { return entry.second == uid; });
}

void reserveNickLocked(Reservations& reserved, std::string_view uid, std::string_view nick) {
  // Removing the old entry first keeps each uid to one reservation, so a rename frees the former
  // name.
  unreserveNickLocked(reserved, uid);
  std::string skeleton = nickSkeleton(nick);
  // If another uid holds the same skeleton, the newer reservation replaces it. An empty skeleton,
  // as from a name of combining marks alone, isn't stored, since unrelated names would share it.
  if (!skeleton.empty()) reserved.insert_or_assign(std::move(skeleton), std::string(uid));
}

void updateReservationLocked(Reservations& reserved, std::string_view uid, std::string_view role,
                             std::string_view nick) {
  // A rank below moderator loses its reservation. From moderator up the nickname is reserved, but
  // an empty one changes nothing and leaves an existing reservation in place.
  if (proto::Rank(role) < proto::Rank(proto::RoleMod)) {
    unreserveNickLocked(reserved, uid);
  } else if (!nick.empty()) {
    reserveNickLocked(reserved, uid, nick);
  }
}

bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

}  // namespace vorlane::hub
