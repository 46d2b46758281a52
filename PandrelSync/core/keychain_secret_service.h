// The keychain on Linux: the desktop's Secret Service (org.freedesktop.secrets: gnome-keyring,
// KeePassXC, ...) through libsecret.
//
// An item is a Secret Service item of the schema "com.pandrel.Pandrel.GenericPassword" with the
// attributes "service", "account", "access-group" (when the query names one) and "accessible";
// new items go into the default collection, labelled with service and account. The secret is the
// item's bytes, unchanged.
//
// It never prompts: it never asks the Secret Service to unlock anything. A locked item or
// collection (also when nothing matches: what a locked collection holds cannot be known), an add
// without a default collection (creating one would prompt), a Secret Service or session bus that
// cannot be reached, and a call that does not finish within the call time-out all answer
// kKeychainInteractionNotAllowed (-25308), never "not found". Other failures of the service
// answer kKeychainServiceFailure.
//
// Safe from any thread; calls are serialised inside.
#pragma once

#include <chrono>
#include <memory>

#include "core/keychain_backend.h"

namespace pandrel {

// D-Bus's own default reply timeout: a keyring daemon that is slow on a busy machine still answers,
// one that hangs does not hold the caller forever.
inline constexpr std::chrono::milliseconds kSecretServiceCallTimeout{25000};

// `callTimeout` bounds each operation as a whole (connecting included).
std::shared_ptr<KeychainBackend> makeSecretServiceKeychainBackend(
    std::chrono::milliseconds callTimeout = kSecretServiceCallTimeout);

}  // namespace pandrel
