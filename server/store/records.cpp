/*
 * Builds direct conversation keys with the participants in byte order, and turns a key into the
 * target one viewer sees.
 */
#include "store/records.hpp"

namespace vorlane::store {

Conversation DMConv(std::string_view x, std::string_view y) {
  if (y < x) std::swap(x, y);
  return {"dm", 0, std::string(x), std::string(y)};
}

ChatTarget Conversation::TargetFor(std::string_view viewer) const {
  ChatTarget t{Kind, 0, ""};
  if (Kind == "channel") t.ID = ChannelID;
  if (Kind == "dm") t.UID = viewer == B ? A : B;
  return t;
}

}  // namespace vorlane::store
