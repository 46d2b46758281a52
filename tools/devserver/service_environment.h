// What every service handler file gets: the router to register its methods on and the shared state.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts.h"
#include "connect_protocol.h"
#include "database.h"
#include "faults.h"
#include "server_clock.h"
#include "simulated_phone.h"
#include "storage.h"

namespace pandrel::devserver {

struct DevServerOptions {
  std::filesystem::path dataFolder;
  int port = 0;                 // 0: any free port
  bool control = false;         // serve /_control/
  std::chrono::seconds accessTokenLifetime{3600};
  std::chrono::seconds pairingSessionLifetime{600};
  std::string phoneName = "Demo iPhone";
  std::vector<Fault> faults{};  // installed at start, as if posted to /_control/faults
  std::filesystem::path updateSigningKey{};  // PEM Ed25519 key for update releases (empty: the data folder's own)
};

struct ServiceEnvironment {
  const DevServerOptions& options;
  ConnectRouter& router;
  Database& database;
  ServerClock& clock;
  Accounts& accounts;
  ObjectStore& storage;
  const PhoneIdentity& phone;
};

}  // namespace pandrel::devserver
