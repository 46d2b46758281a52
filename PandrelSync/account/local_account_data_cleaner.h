#pragma once

// LocalAccountDataCleaner: what a sign-out removes of one user's own files and settings on this
// machine besides the keychain: the on-device embeddings' settings and prepared bundles, the staged
// upload sessions and the engine's staging folder. It is five steps, each a function of the user id;
// the application builds the standard steps (this layer cannot reach the upload session store), and
// tests pass their own.
//
// A step swallows its own failures: a missing key or folder, or a folder that cannot be removed,
// changes nothing and reports nothing. clean() runs on the calling thread, which the steps may
// block (the upload sessions are removed on their store's queue).

#include <functional>
#include <optional>
#include <string>

namespace pandrel::account {

struct LocalAccountDataCleaner {
  using Step = std::function<void(const std::string& userId)>;

  // Steps in the order clean() runs them; an empty step is skipped.
  Step clearEmbeddingState;
  Step deletePendingEmbeddingBundles;
  Step clearBootstrapSessions;
  Step clearBootstrapStaging;
  Step clearEmbeddingTelemetry;

  // Logs "logout_background_work_stopped action=clean_local_account_data" on the "auth" logger,
  // then, with a user id, runs the five steps in field order. Never throws.
  void clean(const std::optional<std::string>& userId) const;
};

}  // namespace pandrel::account
