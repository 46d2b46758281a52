#pragma once

// LocalAccountDataCleaner: what a sign-out removes of one user's own files and settings on this
// machine besides the keychain: the on-device embeddings' settings and prepared bundles, the staged
// upload sessions and the engine's staging folder, and the onboarding deck (the user's own message
// texts, names and numbers, kept for a relaunch during onboarding). It is five steps, each a function
// of the user id, and the deck's removal, which belongs to no user id;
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
  // Removes the onboarding deck, its file included; run at every sign-out, with or without a user id.
  std::function<void()> clearOnboardingDeck;

  // Logs "logout_background_work_stopped action=clean_local_account_data" on the "auth" logger,
  // removes the onboarding deck, then, with a user id, runs the five steps in field order. Never
  // throws.
  void clean(const std::optional<std::string>& userId) const;
};

}  // namespace pandrel::account
