// Codec instantiations for the login, user and channel records.
#include "codec.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::proto {

// One line per record, nested ones included: ServerInfo, ServerLimits and ScreenLimits have their
// own although they also travel inside Welcome, so each can be encoded alone. A new login, user or
// channel record needs its line here.
VORLANE_PROTO_CODEC(Hello)
VORLANE_PROTO_CODEC(ServerHello)
VORLANE_PROTO_CODEC(Welcome)
VORLANE_PROTO_CODEC(ServerInfo)
VORLANE_PROTO_CODEC(ServerLimits)
VORLANE_PROTO_CODEC(ScreenLimits)
VORLANE_PROTO_CODEC(ICEServer)
VORLANE_PROTO_CODEC(DMSummary)
VORLANE_PROTO_CODEC(User)
VORLANE_PROTO_CODEC(UserDetails)
VORLANE_PROTO_CODEC(UserLeave)
VORLANE_PROTO_CODEC(UserMove)
VORLANE_PROTO_CODEC(SelfUpdate)
VORLANE_PROTO_CODEC(SessionRef)
VORLANE_PROTO_CODEC(PokeReq)
VORLANE_PROTO_CODEC(Poke)
VORLANE_PROTO_CODEC(Notice)
VORLANE_PROTO_CODEC(Kicked)
VORLANE_PROTO_CODEC(Codec)
VORLANE_PROTO_CODEC(Channel)
VORLANE_PROTO_CODEC(ChannelSpec)
VORLANE_PROTO_CODEC(ChannelEdit)
VORLANE_PROTO_CODEC(JoinChannel)
VORLANE_PROTO_CODEC(IDRef)

}  // namespace vorlane::proto
