// What the tool says when the keychain fails it. The keychain answers "locked" both for a locked
// Secret Service collection and for a Secret Service it cannot reach (it never prompts, and cannot
// tell a user which); the tool asks the session bus itself which of the two it is, so that the
// message names the cause and what would remove it.
#pragma once

#include <optional>
#include <string>

#include "core/keychain_error.h"

namespace pandrel::cli {

enum class SecretServiceState {
  unlocked,             // the default collection is open
  locked,               // the default collection is locked
  noDefaultCollection,  // a Secret Service answers but keeps no default collection
  noSecretService,      // the session bus answers, no Secret Service on it
  noSessionBus,         // no D-Bus session bus to ask
};

// Asks the D-Bus session bus (each call bounded by a few seconds) whether a Secret Service owns
// org.freedesktop.secrets there and whether its default collection is locked. Starts nothing.
SecretServiceState probeSecretService();

// The sentence for a keychain that is not usable in `state`; nullopt for an unlocked one.
std::optional<std::string> keychainUnusableText(SecretServiceState state);

// The sentence for a keychain call that failed with `error`, one line without a prefix: "not
// paired: ..." when the keychain holds no session; the probe's answer when the keychain counted as
// locked (a read's interactionNotAllowed, a write's status -25308); else the error's own text.
std::string keychainFailureText(const KeychainError& error);

}  // namespace pandrel::cli
