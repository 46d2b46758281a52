/*
 * Runs the Mac's side of pairing with an iPhone, from showing a code to being signed in with a
 * shared sync key. startPairing() opens a session and starts a background poll; once the phone has
 * claimed the session, the poll loads the phone's details and asks for confirmation.
 * confirmPairing() then obtains the account's tokens and hands over to deliverKeyAndSignIn(),
 * which sends the sync key and signs in. Requests run outside the main queue, and short
 * main_->sync blocks read and write the state they share. The confirmed pairing and the pending
 * key outlive a failed delivery, so confirming again resumes there.
 */
#include "account/mac_pairing_view_model.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "account/pairing_link.h"
#include "account/pairing_service.h"
#include "core/connect/http_client.h"
#include "core/device_facts.h"
#include "core/error_bridge.h"
#include "core/keychain_helper.h"
#include "core/server_configuration.h"
#include "crypto/random.h"
#include "sync/sync_key_manager.h"

namespace pandrel::account {
namespace {

// The text a user sees for an error.
std::string localizedDescription(const std::exception_ptr& error) { return core::bridgeError(error).description; }

// The error as a developer reads it in a log: its type, code and text.
std::string plainDescription(const std::exception_ptr& error) {
  // Domain "Net", code 5 and text "lost" give "Net 5 (lost)".
  const core::BridgedError form = core::bridgeError(error);
  return form.domain + " " + std::to_string(form.code) + " (" + form.description + ")";
}

// A new device id: a random UUID, upper-case as the keychain's ids are written.
std::string newDeviceId() {
  auto uuid = crypto::uuid_v4();
  // startPairing() calls this inside its outer try block, so the throw ends as a failed start with
  // a message.
  if (!uuid) throw std::runtime_error("the system's random source failed");
  std::string text = std::move(uuid).value();
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The value of `key` in a systemd machine-info file (shell-style KEY=VALUE lines, the value
// optionally quoted), or none.
std::optional<std::string> machineInfoValue(const std::filesystem::path& file, std::string_view key) {
  // A file that cannot be opened makes the first getline fail, so it reads as a missing key. The
  // first line with the key decides, even when its value is empty.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The length test comes first and keeps line[key.size()] in range. Asking for "=" right after
    // the key stops a longer name with the same beginning from matching.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      // Only double quotes give the backslash a meaning; single-quoted text stays literal, as in a
      // shell.
      if (quote == '"') {
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
          // The backslash is dropped and the character after it kept as it is: My \"Mac\" becomes
          // My "Mac". A backslash at the very end has nothing to escape and stays.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          unescaped.push_back(value[i]);
        }
        value = std::move(unescaped);
      }
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

// The object has to be owned by a shared_ptr: pollPairingStatus() calls weak_from_this(), which
// would otherwise be empty, and the loop would end at its first answer.
std::shared_ptr<MacPairingViewModel> MacPairingViewModel::create(PairingClient pairingClient,
                                                                 DeviceNameProvider deviceNameProvider,
                                                                 KeyExchange keyExchange,
                                                                 std::shared_ptr<runtime::Queue> mainQueue) {
  return std::shared_ptr<MacPairingViewModel>(new MacPairingViewModel(
      std::move(pairingClient), std::move(deviceNameProvider), std::move(keyExchange), std::move(mainQueue)));
}

MacPairingViewModel::MacPairingViewModel(PairingClient pairingClient, DeviceNameProvider deviceNameProvider,
                                         KeyExchange keyExchange, std::shared_ptr<runtime::Queue> mainQueue)
    : logger_(PandrelLog::logger(PandrelLogCategory::pairing)),
      pairingClient_(std::move(pairingClient)),
      deviceNameProvider_(std::move(deviceNameProvider)),
      keyExchange_(std::move(keyExchange)),
      main_(std::move(mainQueue)) {}

MacPairingViewModel::~MacPairingViewModel() { pollingTask_.cancel(); }

// The returned function owns its base URL and session, so it can be called long after this
// returns. It passes on the caller's key rather than making one, which lets a retry deliver the
// same key. An exception from the exchange reaches deliverKeyAndSignIn(), which counts it as a
// failed delivery.
MacPairingViewModel::KeyExchange MacPairingViewModel::defaultKeyExchange(std::string baseURL,
                                                                         std::shared_ptr<connect::HTTPClient> session) {
  return [baseURL = std::move(baseURL), session = std::move(session)](
             const std::string& iosDeviceId, const std::string& userId, const crypto::SecretBytes& accessToken,
             const std::optional<std::string>& pairingSecret, const crypto::SymmetricKey& syncKey, std::stop_token stop) {
    (void)sync::SyncKeyManager::initiateSyncKeyExchange(iosDeviceId, userId, accessToken, pairingSecret, &syncKey,
                                                        baseURL, session, stop);
  };
}

// Tries the machine-info name, then the host name, then "Mac". An empty name counts as missing, so
// the result is not empty.
std::string MacPairingViewModel::localDeviceName(const std::filesystem::path& machineInfo) {
  if (auto pretty = machineInfoValue(machineInfo, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return *pretty;
  if (auto host = device::hostName(); host && !host->empty()) return *host;
  return "Mac";
}

// There is no link until the session has both a short code and a token. A new startPairing()
// clears the token but not the short code, so it is the token test that withdraws the old link.
std::optional<std::string> MacPairingViewModel::pairingURL() const {
  const auto code = shortCode_.get();
  if (!code || !confirmationToken_ || confirmationToken_->empty()) return std::nullopt;
  return PairingService::buildPairingURL(core::ServerConfiguration::pairingQRCodeBaseURL(), *code, confirmationToken_, pairingSecret_);
}

// Works in the calling thread and blocks it during the request. The secret is made before any
// state is cleared; from then on a failure at any stage ends in errorMessage_ with isGenerating_
// back to false.
void MacPairingViewModel::startPairing(AuthManager& authManager, std::stop_token stop) {
  logger_.notice("pairing_started platform=macos");
  std::string secret;
  try {
    secret = PairingService::generatePairingSecret();
  } catch (...) {
    // Without a secret there is no link to show; the start fails as a failing key pair would.
    const auto error = std::current_exception();
    logger_.error("pairing_failed stage=start error=%{private}s", localizedDescription(error));
    main_->sync([&] {
      errorMessage_ = std::string(kStartFailedPrefix) + localizedDescription(error);
      isGenerating_ = false;
    });
    return;
  }
  // Clears what belongs to the previous session. A leftover confirmedPairing_ would make
  // confirmPairing() skip the request for the new session and deliver to the earlier phone. The
  // published device id is read in the same block.
  const std::optional<std::string> publishedDeviceId = main_->sync([&] {
    isGenerating_ = true;
    errorMessage_ = std::nullopt;
    confirmationError_ = std::nullopt;
    confirmationToken_.reset();
    confirmedPairing_.reset();
    pendingSyncKey_.reset();
    needsKeyExchangeRetry_ = false;
    needsNewPairingCode_ = false;
    pairingSecret_ = secret;
    pairedIPhoneDeviceId_ = std::nullopt;
    showingConfirmation_ = false;
    return authManager.deviceId().get();
  });

  try {
    std::string chosen;
    // An id already in use is preferred, first the published one and then the keychain's, because
    // the key pair is stored under the id: a new id means a new key pair. A keychain load that
    // throws leads to a new id.
    if (publishedDeviceId) {
      chosen = *publishedDeviceId;
    } else {
      try {
        chosen = KeychainHelper::loadDeviceId();
      } catch (...) {
        chosen = newDeviceId();
      }
    }
    const PairingService::DeviceKeypair keypair = PairingService::generateOrLoadDeviceKeypair(chosen);
    main_->sync([&] {
      deviceId_ = keypair.deviceId;
      publicKey_ = keypair.publicKeyBase64;
    });
    // Saved before the service hears of the id; if saving throws, no session is requested.
    KeychainHelper::saveDeviceId(keypair.deviceId);
    const MacStartPairingDTO started =
        pairingClient_.startMacPairing(keypair.deviceId, deviceNameProvider_(), keypair.publicKeyBase64, stop);
    // The session id must be set before pollPairingStatus(), which returns at once without one and
    // otherwise copies it for its loop.
    main_->sync([&] {
      sessionId_ = started.sessionId;
      confirmationToken_ = started.confirmationToken;
      shortCode_ = started.shortCode;
      pollPairingStatus();
      logger_.notice("pairing_session_created");
      isGenerating_ = false;
    });
  } catch (...) {
    const std::string description = localizedDescription(std::current_exception());
    logger_.error("pairing_failed stage=start error=%{private}s", description);
    main_->sync([&] {
      errorMessage_ = std::string(kStartFailedPrefix) + description;
      isGenerating_ = false;
    });
  }
}

// Called on the main queue, as it reads sessionId_ and replaces pollingTask_. The earlier poll is
// cancelled first, so a restart does not leave two loops reporting. The loop gets its own copies
// of the session id, client and queue and needs the view model only to report.
void MacPairingViewModel::pollPairingStatus() {
  if (!sessionId_) return;
  pollingTask_.cancel();
  const std::weak_ptr<MacPairingViewModel> weak = weak_from_this();
  // The loop holds the view model only while it handles a poll's answer, so releasing the view
  // model between polls ends the polling (the destructor cancels the task).
  pollingTask_ = runtime::detached([weak, session = *sessionId_, client = pairingClient_,
                                    main = main_](std::stop_token stop) {
    while (!stop.stop_requested()) {
      PairingStatusDTO status;
      try {
        // Waiting before each request, the first included, also spaces out the retries after a
        // failure. Failed requests have no limit: the loop goes on until an answer ends it, it is
        // cancelled or the view model is gone.
        main->clock().sleepFor(kPollInterval, stop);
        status = client.status(session, false, std::nullopt, stop);
      } catch (...) {
        // After a cancel an exception is just the wait or request being broken off, so it is
        // neither logged nor retried.
        if (stop.stop_requested()) return;
        const auto self = weak.lock();
        if (!self) return;
        self->logger_.debug("pairing_poll_retry reason=request_failed error=%{private}s",
                            plainDescription(std::current_exception()));
        continue;
      }
      const auto self = weak.lock();
      if (!self) return;
      switch (status.status) {
        case PairingStatusDTO::Status::pending:
          // Continues the while loop, not the switch, and lets go of the strong reference before
          // the next wait.
          continue;
        case PairingStatusDTO::Status::claimed:
          self->loadClaimedSessionMetadata(stop);
          return;
        case PairingStatusDTO::Status::expired:
        case PairingStatusDTO::Status::notFound:
          main->sync([&] {
            // Checked again on the main queue, where a restart cancels this task: a cancel that
            // came while this block was waiting must not put the old session's expiry on the new
            // one.
            if (stop.stop_requested()) return;
            self->logger_.error("pairing_failed stage=poll error_code=session_expired");
            self->errorMessage_ = std::string(kSessionExpiredMessage);
          });
          return;
      }
    }
  }).handle();
}

// Runs on the polling task after the phone has claimed the session. The details are only for
// display and sign-in, so failing to load them still brings up the confirmation, with a generic
// device name.
void MacPairingViewModel::loadClaimedSessionMetadata(std::stop_token stop) {
  // Both values are copied in one block, so they belong to the same session. If a restart has just
  // cleared the token, nothing is shown.
  const auto ids = main_->sync([&]() -> std::optional<std::pair<std::string, std::string>> {
    if (!sessionId_ || !confirmationToken_) return std::nullopt;
    return std::pair(*sessionId_, *confirmationToken_);
  });
  if (!ids) return;
  try {
    const PairingSessionMetadataDTO metadata = pairingClient_.sessionMetadata(ids->first, ids->second, stop);
    main_->sync([&] {
      if (stop.stop_requested()) return;
      pairingDeviceName_ = metadata.deviceName.value_or("iPhone");
      pairingAppleEmail_ = metadata.appleIdEmail;
      showingConfirmation_ = true;
    });
  } catch (...) {
    if (stop.stop_requested()) return;
    logger_.error("pairing_device_metadata_failed action=show_generic_device error=%{private}s",
                  localizedDescription(std::current_exception()));
    main_->sync([&] {
      if (stop.stop_requested()) return;
      pairingDeviceName_ = std::string("iPhone");
      // The address must not remain from an earlier claim, since confirmPairing() and
      // deliverKeyAndSignIn() pass it to signIn().
      pairingAppleEmail_ = std::nullopt;
      showingConfirmation_ = true;
    });
  }
}

// Has two stages: confirming the session with the service, then delivering the sync key. A
// confirmation that succeeded is remembered, so a call after a failed delivery goes straight to
// the second stage.
void MacPairingViewModel::confirmPairing(AuthManager& authManager, std::stop_token stop) {
  struct Snapshot {
    std::string sessionId, deviceId, publicKey, confirmationToken;
    std::optional<ConfirmedPairing> confirmed;
    std::optional<std::string> email;
  };
  // Everything the confirmation reads, taken on the main queue together with the running mark.
  const auto snapshot = main_->sync([&]() -> std::optional<Snapshot> {
    // The test and the setting of isConfirming_ share one main-queue block, so of two quick calls
    // the second returns without effect. An exit added further down has to set it back to false,
    // or no later confirmation could start.
    if (isConfirming_.get()) return std::nullopt;
    if (!sessionId_ || !deviceId_ || !publicKey_ || !confirmationToken_) {
      confirmationError_ = std::string(kMissingInformationMessage);
      return std::nullopt;
    }
    isConfirming_ = true;
    confirmationError_ = std::nullopt;
    return Snapshot{*sessionId_, *deviceId_, *publicKey_, *confirmationToken_, confirmedPairing_,
                    pairingAppleEmail_.get()};
  });
  if (!snapshot) return;

  ConfirmedPairing confirmed;
  if (snapshot->confirmed) {
    confirmed = *snapshot->confirmed;
  } else {
    try {
      const PairingConfirmDTO reply = pairingClient_.confirmPairing(snapshot->sessionId, snapshot->deviceId,
                                                                    snapshot->publicKey, snapshot->confirmationToken, stop);
      // Without the phone's id there is nobody to deliver the key to. The throw lands in the
      // handler below and is reported as an ordinary confirmation failure.
      if (!reply.iosDeviceId) {
        throw connect::HTTPError(connect::HTTPError::Code::cannotParseResponse, "the confirmation names no phone");
      }
      confirmed = ConfirmedPairing{reply.userId, *reply.iosDeviceId, reply.accessToken, reply.refreshToken};
    } catch (...) {
      const auto error = std::current_exception();
      const auto refusal = core::errorAs<PairingClientError>(error);
      // Only an expired confirmation asks for a new code. After other failures the session's
      // values stay, and the user can confirm again with the same code.
      if (refusal && refusal->kind == PairingClientError::Kind::confirmationExpired) {
        logger_.error("pairing_failed stage=confirmation error_code=session_expired");
        main_->sync([&] {
          needsNewPairingCode_ = true;
          confirmationError_ = std::string(kCodeExpiredMessage);
          isConfirming_ = false;
        });
      } else {
        const std::string description = localizedDescription(error);
        logger_.error("pairing_failed stage=confirmation error=%{private}s", description);
        main_->sync([&] {
          confirmationError_ = std::string(kConfirmFailedPrefix) + description;
          isConfirming_ = false;
        });
      }
      return;
    }
    main_->sync([&] {
      // Stored before the key is delivered, so that a failed delivery does not cause a second
      // confirmation request.
      confirmedPairing_ = confirmed;
      // A Mac already signed in switches to the new tokens at once, so that the key exchange
      // below runs with the new account's token.
      if (authManager.isAuthenticated().get()) {
        authManager.signIn(confirmed.accessToken, confirmed.refreshToken, confirmed.userId, snapshot->deviceId,
                           snapshot->email);
      }
    });
  }

  // The key being delivered: the one a failed delivery left, else a new one.
  std::optional<crypto::SymmetricKey> key = main_->sync([&]() -> std::optional<crypto::SymmetricKey> {
    // If the first attempt makes key K and its delivery fails, the second finds K here and sends
    // it again, so the phone is not given two different keys for one pairing.
    if (!pendingSyncKey_) {
      auto made = crypto::SymmetricKey::generate();
      if (!made) return std::nullopt;
      pendingSyncKey_ = std::move(made).value();
    }
    // A clone is handed out because the original must stay in place for a retry while the copy is
    // used outside the main queue.
    return pendingSyncKey_->clone();
  });
  if (!key) {
    logger_.error("pairing_sync_key_exchange_failed error=%{private}s", "the system's random source failed");
    main_->sync([&] {
      needsKeyExchangeRetry_ = true;
      confirmationError_ = std::string(kKeyDeliveryFailedMessage);
      isConfirming_ = false;
    });
    return;
  }
  deliverKeyAndSignIn(authManager, confirmed, *key, stop);
}

// Delivers first and signs in second, so the Mac does not count as paired while the phone lacks
// the key. Expects isConfirming_ to be set and clears it on success and on both reported failures.
void MacPairingViewModel::deliverKeyAndSignIn(AuthManager& authManager, const ConfirmedPairing& confirmed,
                                              const crypto::SymmetricKey& key, std::stop_token stop) {
  crypto::SecretBytes accessToken;
  try {
    accessToken = authManager.accessToken(stop);
  } catch (...) {
    // accessToken() has already mapped the failure (resolveAccessTokenFailure); the confirmed
    // token is the one to use.
    accessToken = crypto::SecretBytes::fromText(confirmed.accessToken);
  }
  // Plain references rather than a structured binding: the lambdas below capture them.
  const auto pairing =
      main_->sync([&] { return std::tuple(pairingSecret_, deviceId_.value_or(""), pairingAppleEmail_.get()); });
  const auto& secret = std::get<0>(pairing);
  const auto& deviceId = std::get<1>(pairing);
  const auto& email = std::get<2>(pairing);
  try {
    // A blocking call, made outside the main queue with values copied beforehand.
    keyExchange_(confirmed.iosDeviceId, confirmed.userId, accessToken, secret, key, stop);
  } catch (...) {
    logger_.error("pairing_sync_key_exchange_failed error=%{private}s", plainDescription(std::current_exception()));
    main_->sync([&] {
      // confirmedPairing_ and pendingSyncKey_ are left alone here; the next confirmPairing() uses
      // them to repeat just the delivery.
      needsKeyExchangeRetry_ = true;
      confirmationError_ = std::string(kKeyDeliveryFailedMessage);
      isConfirming_ = false;
    });
    return;
  }
  // When this Mac is already signed in to the confirmed account, the token read above may have been
  // refreshed, which rotates the confirmed refresh token away: sign in with the tokens the keychain
  // holds now, or the stored refresh token would be one the service no longer honours.
  crypto::SecretBytes accessTokenNow = crypto::SecretBytes::fromText(confirmed.accessToken);
  crypto::SecretBytes refreshTokenNow = crypto::SecretBytes::fromText(confirmed.refreshToken);
  // The user id must match too: tokens stored for another account must not be signed in under
  // confirmed.userId.
  const bool signedInToConfirmed = main_->sync([&] {
    return authManager.isAuthenticated().get() && authManager.userId().get() == confirmed.userId;
  });
  if (signedInToConfirmed) {
    try {
      // Both tokens are loaded before either is replaced. If the second load throws, the confirmed
      // pair stays whole instead of mixing a stored access token with a confirmed refresh token.
      crypto::SecretBytes storedAccess = KeychainHelper::loadAccessTokenSecret();
      crypto::SecretBytes storedRefresh = KeychainHelper::loadRefreshTokenSecret();
      accessTokenNow = std::move(storedAccess);
      refreshTokenNow = std::move(storedRefresh);
    } catch (...) {
      // Unreadable now: the confirmed tokens are the best there are.
    }
  }
  main_->sync([&] {
    if (!authManager.signIn(accessTokenNow.view(), refreshTokenNow.view(), confirmed.userId, deviceId, email)) {
      // The phone holds the key, but this Mac has no identity to sync with: not paired. The
      // confirmed tokens and the key stay, so confirming again delivers the same key and signs in.
      logger_.error("pairing_failed stage=sign_in error_code=identity_not_saved");
      // The key has arrived, so this is no delivery failure, and the retry mark is taken back even
      // if an earlier attempt set it.
      needsKeyExchangeRetry_ = false;
      confirmationError_ = std::string(kSignInNotSavedMessage);
      isConfirming_ = false;
      return;
    }
    // The key is dropped only now that the sign-in has succeeded; the failure branch above still
    // needs it.
    pendingSyncKey_.reset();
    needsKeyExchangeRetry_ = false;
    pairedIPhoneDeviceId_ = confirmed.iosDeviceId;
    isPaired_ = true;
    logger_.notice("pairing_completed sync_key_delivered=true");
    isConfirming_ = false;
  });
}

}  // namespace pandrel::account
