// "file.token": a short-lived bearer credential for the file API, issued by the
// file service for the requester's identity. No hub state is involved, so no lock
// is taken.
#include "hub/core.hpp"

namespace vorlane::hub {

asio::awaitable<Reply> Core::handleFileToken(Session& s, const proto::Envelope&) {
  if (!opts_.Files) {
    co_return std::unexpected(
        proto::Error{std::string(proto::CodeForbidden), "file transfer is not available", 0});
  }
  auto issued = opts_.Files->IssueToken(s.uid);
  if (!issued) {
    log_.error("issue file token", {{"uid", s.uid}, {"err", issued.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  co_return okWith(*issued);
}

}  // namespace vorlane::hub
