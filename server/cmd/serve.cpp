#include "cmd/serve.hpp"

namespace vorlane::cmd {

// The server assembly (listeners, hub, media engine) is not part of this build
// yet; say so instead of pretending to serve.
Result<> serve(const config::Config&, const log::Logger&) {
  return fail("serving is not available in this build yet: only the token, backup, version and help commands work");
}

}  // namespace vorlane::cmd
