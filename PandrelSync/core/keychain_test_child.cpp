// A test program for the keychain tests that need a process of their own: it reads and writes the
// real keychain (the Secret Service) and the standard settings store of the session it runs in, and
// prints what it finds as "name=value" lines.
//
//   save USER DEVICE ACCESS REFRESH DEVICE-KEY SYNC-KEY-HEX
//   read USER DEVICE                 the values saved above, the sync key in hex
//   probe USER DEVICE                every kind of call once: "name=ok" or "name=<error description>"
//   plant ACCOUNT VALUE ACCESSIBLE   an item as an earlier version would have stored it
//   plant-without-account            an item of the service that has no account
//   remove-without-account
//   list                             the service's items: "account=<accessibility>"
//   load-user-id
//   migrated                         the protection change's setting
#include <libsecret/secret.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_secret_service.h"
#include "crypto/encoding.h"
#include "runtime/settings_store.h"

using namespace pandrel;

namespace {

void print(const std::string& name, const std::string& value) {
  std::cout << name << "=" << value << "\n";
}

// Runs `call` and prints "name=ok" or the error's description.
void attempt(const std::string& name, const std::function<void()>& call) {
  try {
    call();
    print(name, "ok");
  } catch (const std::exception& error) {
    print(name, error.what());
  }
}

KeychainQuery serviceQuery(std::optional<std::string> account) {
  return KeychainHelper::scopedQuery({KeychainHelper::serviceName(), std::move(account), std::nullopt, false});
}

// The item schema the Secret Service backend writes, for items it would never write itself.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "com.pandrel.Pandrel.GenericPassword";
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (command == "save") {
    KeychainHelper::saveUserId(args.at(1));
    KeychainHelper::saveDeviceId(args.at(2));
    KeychainHelper::saveAccessToken(args.at(3));
    KeychainHelper::saveRefreshToken(args.at(4));
    KeychainHelper::saveDeviceKey(args.at(5), args.at(2));
    auto raw = crypto::from_hex(args.at(6));
    auto key = crypto::SymmetricKey::fromBytes(raw.value());
    KeychainHelper::saveSyncKey(key.value(), args.at(1));
    print("saved", "ok");
  } else if (command == "read") {
    print("user-id", KeychainHelper::loadUserId());
    print("device-id", KeychainHelper::loadDeviceId());
    print("access-token", KeychainHelper::loadAccessToken());
    print("refresh-token", KeychainHelper::loadRefreshToken());
    print("device-key", KeychainHelper::loadDeviceKey(args.at(2)));
    print("sync-key", crypto::to_hex(KeychainHelper::loadSyncKey(args.at(1)).bytes()));
  } else if (command == "probe") {
    const std::string user = args.at(1), device = args.at(2);
    auto key = crypto::SymmetricKey::generate().value();
    attempt("loadUserId", [] { KeychainHelper::loadUserId(); });
    attempt("loadAccessToken", [] { KeychainHelper::loadAccessToken(); });
    attempt("loadDeviceKey", [&] { KeychainHelper::loadDeviceKey(device); });
    attempt("loadSyncKey", [&] { KeychainHelper::loadSyncKey(user); });
    attempt("loadEmail", [] { KeychainHelper::loadEmail(); });
    attempt("saveUserId", [] { KeychainHelper::saveUserId("someone-else"); });
    attempt("saveRefreshToken", [] { KeychainHelper::saveRefreshToken("another-token"); });
    attempt("saveSyncKey", [&] { KeychainHelper::saveSyncKey(key, user); });
    attempt("deleteDeviceId", [] { KeychainHelper::deleteDeviceId(); });
    attempt("deleteTokens", [] { KeychainHelper::deleteTokens(); });
  } else if (command == "plant") {
    auto backend = makeSecretServiceKeychainBackend();
    const std::string& value = args.at(2);
    OSStatus status = backend->add(serviceQuery(args.at(1)),
                                   std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
                                   args.at(3));
    print("status", std::to_string(status));
  } else if (command == "plant-without-account" || command == "remove-without-account") {
    const std::string service = KeychainHelper::serviceName();
    const std::string group = KeychainHelper::accessGroup();
    GError* error = nullptr;
    if (command == "plant-without-account") {
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "no account", "orphan",
                                 nullptr, &error, "service", service.c_str(), "access-group",
                                 group.c_str(), "accessible", "no-account", nullptr);
    } else {
      secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                 "accessible", "no-account", nullptr);
    }
    print("status", error ? error->message : "ok");
    if (error) g_error_free(error);
  } else if (command == "list") {
    auto listed = makeSecretServiceKeychainBackend()->copyAll(serviceQuery(std::nullopt));
    print("status", std::to_string(listed.status));
    if (listed.items) {
      for (const auto& item : *listed.items) {
        print(item.account.value_or("<none>"), item.accessible.value_or("<none>"));
      }
    }
  } else if (command == "load-user-id") {
    attempt("loadUserId", [] { print("user-id", KeychainHelper::loadUserId()); });
  } else if (command == "migrated") {
    print("migrated", runtime::SettingsStore::standard().boolValue("keychain-this-device-only-migrated")
                          ? "true" : "false");
  } else {
    std::cerr << "unknown command " << command << "\n";
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: keychain_test_child COMMAND [ARGS...]\n";
    return 2;
  }
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cout << "error=" << error.what() << "\n";
    return 1;
  }
}
