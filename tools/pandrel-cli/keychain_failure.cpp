/*
 * Words a keychain failure for the user, asking the session bus for the real cause when the error
 * reads as locked. keychainFailureText answers a missing item and ordinary errors directly; only
 * the locked case runs probeSecretService. The probe goes step by step, from bus address to
 * connection to name owner to the Locked property, and the step that fails decides the state.
 * keychainUnusableText then turns that state into a sentence, or into nullopt when the collection
 * turns out to be open.
 */
#include "keychain_failure.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace pandrel::cli {
namespace {

// Applies to each call separately: the probe makes at most two, so they can take 10 seconds
// together, connecting aside.
constexpr int kProbeTimeoutMs = 5000;

constexpr const char* kNotPaired = "not paired: the keychain holds no session (run pandrel-cli pair first)";
constexpr const char* kHowToGetOne =
    "a desktop session's keyring provides one; without a desktop, run pandrel-cli inside dbus-run-session "
    "with gnome-keyring-daemon --unlock started there";

// unique_ptr skips its deleter when it holds null, so neither this one nor VariantUnref needs a
// null check.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One call on `bus`; nothing when it fails.
Variant call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
             const char* method, GVariant* parameters, const char* replyType) {
  GError* error = nullptr;
  // The call takes over the floating `parameters`, so callers pass g_variant_new's result without
  // freeing it. NO_AUTO_START keeps the bus from launching the service being asked about. A reply
  // of another type than `replyType` comes back as an error, so callers can unpack with a fixed
  // format.
  Variant reply(g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kProbeTimeoutMs, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  return reply;
}

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR;
// empty when neither names one. (GLib's own lookup would also try X11 autolaunch, starting a bus.)
std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path is accepted, so a relative value is never looked up from the current
  // directory.
  if (runtime == nullptr || *runtime != '/') return "";
  const std::string socket = std::string(runtime) + "/bus";
  struct stat status {};
  // The file must exist and be a socket; /run/user/1000 then gives "unix:path=/run/user/1000/bus".
  if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return "";
  return "unix:path=" + socket;
}

}  // namespace

SecretServiceState probeSecretService() {
  const std::string address = sessionBusAddress();
  if (address.empty()) return SecretServiceState::noSessionBus;
  // A connection of our own, closed when done: the keychain's shared one keeps its state.
  GError* error = nullptr;
  // Both flags are needed: the first makes this side authenticate as the client, the second sends
  // the bus its Hello, without which it accepts no other calls.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_error_free(error);
    return SecretServiceState::noSessionBus;
  }
  // The bus itself answers this, so the question does not depend on the Secret Service responding.
  const Variant owned = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
  // Starts as FALSE, so a failed call reads as no owner. It has to be a gboolean, since "(b)"
  // writes a full int, more than a C++ bool holds.
  gboolean hasOwner = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &hasOwner);
  SecretServiceState state = SecretServiceState::noSecretService;
  if (hasOwner) {
    const Variant locked = call(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                                "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    // Stays the answer when the property cannot be read or is not a boolean.
    state = SecretServiceState::noDefaultCollection;
    if (locked) {
      GVariant* value = nullptr;
      // "v" hands back a new reference to the inner value, which is released below whatever its
      // type.
      g_variant_get(locked.get(), "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        state = g_variant_get_boolean(value) ? SecretServiceState::locked : SecretServiceState::unlocked;
      }
      g_variant_unref(value);
    }
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return state;
}

std::optional<std::string> keychainUnusableText(SecretServiceState state) {
  switch (state) {
    case SecretServiceState::unlocked:
      return std::nullopt;
    case SecretServiceState::locked:
      return "the keychain is locked: the Secret Service's default collection (the login keyring) must be "
             "unlocked, and pandrel-cli never asks to unlock it; unlock it, then run the command again";
    case SecretServiceState::noDefaultCollection:
      return "the keychain has no default collection: the Secret Service on the session bus keeps none to hold "
             "the session (a desktop session's login keyring is one)";
    case SecretServiceState::noSecretService:
      return std::string("the keychain cannot be reached: no Secret Service answered on the D-Bus session bus; ") +
             kHowToGetOne;
    case SecretServiceState::noSessionBus:
      return std::string("the keychain cannot be reached: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS), "
                         "so no Secret Service; ") +
             kHowToGetOne;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new state is left out.
  return std::nullopt;
}

std::string keychainFailureText(const KeychainError& error) {
  if (error.kind() == KeychainError::Kind::noData) return kNotPaired;
  // A locked keychain shows up in two forms, as a kind of its own or as a status within
  // unhandledError; both lead to the probe.
  const bool countedAsLocked = error.kind() == KeychainError::Kind::interactionNotAllowed ||
                               (error.kind() == KeychainError::Kind::unhandledError &&
                                error.status() == kKeychainInteractionNotAllowed);
  if (countedAsLocked) {
    // The probe runs after the failure and may find the collection open. It then has no sentence
    // to offer, and the timeout text below is used.
    if (auto text = keychainUnusableText(probeSecretService())) return *text;
    return std::string("the keychain did not answer in time: ") + error.what();
  }
  return std::string("the keychain failed: ") + error.what();
}

}  // namespace pandrel::cli
