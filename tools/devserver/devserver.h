// The stand-in service: one HTTP server on 127.0.0.1 serving the Connect endpoints of every
// registered service (services/), the pre-signed storage PUT (storage.h), the simulated phone and,
// with `control`, the control endpoints under /_control/ (control.h). State lives in
// <data>/devserver.db and <data>/objects/, so a restart on the same folder keeps everything.
//
// Every request outside /_control/ is logged (request_log.h) and passes the fault table first
// (faults.h). Schema methods without a handler of their own are answered from scripts
// (scripted_calls.h). Usable in-process by tests or through the pandrel-devserver program.
#pragma once

#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "accounts.h"
#include "devices/v1/pairing.pandrel.h"
#include "faults.h"
#include "request_log.h"
#include "scripted_calls.h"
#include "server_clock.h"
#include "service_environment.h"
#include "simulated_phone.h"
#include "storage.h"
#include "sync/v1/onboarding_run.pandrel.h"
#include "update_feed.h"

namespace pandrel::devserver {

class DevServer {
 public:
  // Opens (or creates) the data folder and its database. Throws std::runtime_error (DatabaseError
  // included) when the folder or the database cannot be used.
  explicit DevServer(DevServerOptions options);
  // Stops the server when it still runs.
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1 on the configured port (0: a free one) and serves on a thread of its own until
  // stop(). Throws std::runtime_error when the port cannot be bound.
  void start();
  // Stops accepting, ends delays in progress, waits for requests being served. Idempotent.
  void stop();

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string baseURL() const;

  FaultTable& faults();
  RequestLog& requests();
  // Replies of the schema methods without a handler of their own (scripted_calls.h).
  ScriptedCalls& scripts();
  ServerClock& clock();
  Accounts& accounts();
  ObjectStore& storage();
  Database& database();
  const PhoneIdentity& phone() const;
  // The software-update feed and its releases (update_feed.h).
  UpdateFeed& updates();

  // The simulated phone claims the pairing session named by the code and token (as ClaimPairing).
  // Throws RpcError as the call would fail.
  devices::v1::ClaimPairingResponse phoneClaim(const std::string& shortCode, const std::string& confirmationToken);
  // The simulated phone scans the Mac's pairing link: it reads the code, token and secret, claims
  // the session, and keeps the secret for the key the Mac will send. Throws std::invalid_argument
  // for text that is no pairing link, RpcError as ClaimPairing would fail.
  devices::v1::ClaimPairingResponse phonePair(const std::string& link);
  // What the phone took from the Mac after pairing.
  struct PhoneReceivedKey {
    std::string keyID;
    std::vector<std::uint8_t> syncKey;
  };
  // The simulated phone fetches the newest key wrapped for it (GetKey, through this service's own
  // port with its bearer token), opens it with its private key and the scanned secret,
  // acknowledges it (AckKey) and keeps it. Throws std::runtime_error when it has scanned no link,
  // no key waits for it, or the key does not open.
  PhoneReceivedKey phoneReceiveKey();
  // A fresh session of the simulated phone.
  IssuedSession phoneSession();
  // The simulated phone moves an onboarding run of its account (services.h, movePhoneRun).
  sync::v1::OnboardingRun phoneMoveRun(const std::optional<std::string>& runID, sync::v1::RunStatus status,
                                       std::uint32_t appliedSeq = 0, std::uint32_t recordCount = 0);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pandrel::devserver
