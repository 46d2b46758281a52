// pandrel-cli: the engine's operations from the command line, through the application half of the
// bridge, with JSON on standard output. See usageText() in cli_options.cpp.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_reader.h"
#include "cli_options.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "crypto/symmetric_key.h"
#include "engine/bridge_error.h"
#include "engine/operations.h"
#include "pair_command.h"
#include "records_json.h"
#include "staging_root.h"

namespace pandrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;

// Set by the first Ctrl-C; the bundle build's reporter answers its cancellation polls with it.
std::atomic<bool> gCancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void onInterrupt(int) {
  gCancelRequested.store(true);
  static constexpr char kNote[] = "pandrel-cli: cancelling (press Ctrl-C again to stop at once)\n";
  ssize_t ignored = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
  (void)ignored;
  // A second Ctrl-C ends the process the usual way.
  ::signal(SIGINT, SIG_DFL);
}

// Ctrl-C asks the running build to stop. A SIGINT the process was started ignoring (a background job)
// stays ignored; one that was only blocked is unblocked, so that a pending interrupt is seen at once.
void installInterruptHandler() {
  struct sigaction previous {};
  ::sigaction(SIGINT, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
}

class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void printJson(const ordered_json& json) { std::cout << json.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n'; }

std::string requiredHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw CommandFailed("HOME is not set");
  return home;
}

std::string chatDbPath(const Options& options) {
  if (options.chatDb) return *options.chatDb;
  std::string path = pandrel::engine::getEffectiveChatDbPath();
  if (path.empty()) {
    throw CommandFailed("no Messages database under $HOME (Library/Messages/chat.db or "
                        "Library/Application Support/Chat/chat.db); pass --chat-db");
  }
  return path;
}

std::string contactsPath(const Options& options) {
  if (options.contacts) return *options.contacts;
  return (fs::path(requiredHome()) / "Library" / "Application Support" / "AddressBook").string();
}

// The region of the user's locale ("en_GB.UTF-8" gives "GB"), as the application's start-up passes it.
std::optional<std::string> localeRegion() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string locale = value;
    locale = locale.substr(0, locale.find_first_of(".@"));
    auto underscore = locale.find('_');
    if (underscore == std::string::npos) return std::nullopt;
    return locale.substr(underscore + 1);
  }
  return std::nullopt;
}

// Two hexadecimal digits per byte, decoded straight into wiped storage; nothing when `hex` is not
// exactly 64 digits.
std::optional<crypto::SecretBytes> keyFromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 2 * crypto::kSymmetricKeySize) return std::nullopt;
  crypto::SecretBytes key(crypto::kSymmetricKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

crypto::SecretBytes syncKey(const Options& options) {
  std::string_view hex;
  std::string source = "--sync-key-hex";
  if (options.syncKeyHex) {
    hex = *options.syncKeyHex;
  } else {
    const char* demo = std::getenv("PANDREL_DEMO_SYNC_KEY");
    if (demo == nullptr || *demo == '\0') {
      throw UsageError("a sync key is needed: pass --sync-key-hex (64 hex digits) or set PANDREL_DEMO_SYNC_KEY");
    }
    hex = demo;
    source = "PANDREL_DEMO_SYNC_KEY";
  }
  auto key = keyFromHex(hex);
  if (!key) throw UsageError(source + " must be 64 hexadecimal digits (32 bytes)");
  return std::move(*key);
}

std::string freshUuid() {
  auto uuid = crypto::uuid_v4();
  if (!uuid) throw CommandFailed("cannot draw a batch id: " + uuid.error().message);
  return *uuid;
}

// The staging folder of a bundle: the given one, or a new one under $TMPDIR/Pandrel when that is
// the user's own (a fresh private folder beside it otherwise).
fs::path stagingFolder(const Options& options, const std::string& batchId) {
  fs::path folder;
  if (options.out) {
    folder = fs::absolute(*options.out).lexically_normal();
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string notice;
    fs::path root;
    try {
      root = privateStagingRoot(fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"), notice);
    } catch (const std::runtime_error& error) {
      throw CommandFailed(error.what());
    }
    if (!notice.empty()) std::cerr << "pandrel-cli: " << notice << '\n';
    folder = root / ("bundle-" + batchId);
  }
  std::error_code error;
  if (fs::exists(folder, error) && !fs::is_empty(folder, error)) {
    throw CommandFailed("the staging folder " + folder.string() + " is not empty; remove it or choose another --out");
  }
  return folder;
}

int runCounts(const Options& options) {
  std::string path = chatDbPath(options);
  ordered_json out = {
      {"effective_chat_db_path", pandrel::engine::getEffectiveChatDbPath()},
      {"chat_db_size_mib", pandrel::engine::getChatDbSize()},
      {"chat_db_path", path},
  };
  auto count = [](std::optional<std::uint64_t> value) -> ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  auto conversations = pandrel::engine::getTotalConversationsForPath(path);
  auto contacts = pandrel::engine::getUniqueContactCountForPath(path);
  auto messages = pandrel::engine::getAnonymousMetricMessageCountForPath(path);
  out["total_conversations"] = count(conversations);
  out["unique_contacts"] = count(contacts);
  out["anonymous_metric_messages"] = count(messages);
  printJson(out);
  if (!conversations || !contacts || !messages) {
    std::cerr << "pandrel-cli: some counts are unavailable (null): the engine could not count them\n";
    return kExitFailure;
  }
  return 0;
}

int runStats(const Options& options) {
  engine::LightweightMessageStats stats =
      pandrel::engine::getLightweightMessageStats(chatDbPath(options), contactsPath(options), options.topWords);
  printJson(toJson(stats));
  if (!stats.success) {
    std::cerr << "pandrel-cli: statistics failed: " << stats.errorMessage.value_or("no reason given") << '\n';
    return kExitFailure;
  }
  return 0;
}

int runDeck(const Options& options) {
  std::string path = chatDbPath(options);
  auto deck = pandrel::engine::harvestOnboardingTunnelDeck(path, contactsPath(options), options.deckCount,
                                                        options.perConversation);
  ordered_json messages = ordered_json::array();
  for (const auto& message : deck) messages.push_back(toJson(message));
  printJson({{"count", deck.size()}, {"messages", messages}});
  if (deck.empty() && options.deckCount > 0) {
    std::cerr << "pandrel-cli: the deck is empty (no usable messages, or the harvest failed)\n";
    return kExitFailure;
  }
  return 0;
}

// Writes one line per progress report to standard error and answers cancellation polls with the
// Ctrl-C flag.
class ProgressPrinter : public engine::SyncBootstrapBuildProgressReporter {
 public:
  void on_progress(const engine::SyncBootstrapBuildProgress& progress) override {
    std::fprintf(stderr, "progress phase=%s completed=%llu total=%llu records=%llu bytes=%llu\n",
                 progress.phase.c_str(), static_cast<unsigned long long>(progress.completed),
                 static_cast<unsigned long long>(progress.total), static_cast<unsigned long long>(progress.recordCount),
                 static_cast<unsigned long long>(progress.byteCount));
  }
  bool should_cancel() override { return gCancelRequested.load(); }
};

int runBundle(const Options& options) {
  if (!options.userId || options.userId->empty()) throw UsageError("bundle needs --user-id");
  pandrel::engine::BundleArguments arguments;
  arguments.syncKey = syncKey(options);
  arguments.chatDbPath = chatDbPath(options);
  arguments.addressbookDbPath = contactsPath(options);
  arguments.userId = *options.userId;
  arguments.deviceId = options.deviceId;
  arguments.batchId = options.batchId ? *options.batchId : freshUuid();
  arguments.operationSeedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  fs::path folder = stagingFolder(options, arguments.batchId);
  arguments.outputDirectoryPath = folder.string();

  installInterruptHandler();
  engine::PreparedSyncBootstrapBundle bundle =
      pandrel::engine::prepareSyncBootstrapBundleWithProgress(arguments, std::make_shared<ProgressPrinter>());
  ::signal(SIGINT, SIG_DFL);

  ordered_json record = toJson(bundle);
  printJson(record);
  if (!bundle.uploadSummary.success) {
    std::string reason = bundle.uploadSummary.errorMessage.value_or("no reason given");
    std::cerr << "pandrel-cli: bundle failed: " << reason << '\n';
    return reason == "operation cancelled" ? kExitCancelled : kExitFailure;
  }
  // The record beside the parts: open-bundle needs each part's nonce and tag, which are not in the files.
  try {
    writePrivateFile(folder, bundle_reader::kManifestFileName,
                     record.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  } catch (const std::runtime_error& error) {
    throw CommandFailed(error.what());
  }
  std::cerr << "pandrel-cli: bundle written to " << folder.string() << '\n';
  return 0;
}

int runOpenBundle(const Options& options) {
  if (!options.out) throw UsageError("open-bundle needs the bundle folder (as an argument or with --out)");
  crypto::SecretBytes key = syncKey(options);
  bundle_reader::BundleSummary summary;
  try {
    summary = bundle_reader::openBundle(*options.out, key.span());
  } catch (const std::runtime_error& error) {
    throw CommandFailed(error.what());
  }
  printJson(bundle_reader::toJson(summary));
  if (!summary.ok()) {
    std::cerr << "pandrel-cli: the bundle did not check out: " << summary.problems.front();
    if (summary.problems.size() > 1) std::cerr << " (and " << summary.problems.size() - 1 << " more)";
    std::cerr << '\n';
    return kExitFailure;
  }
  return 0;
}

int run(const Options& options) {
  if (options.command == Command::help) {
    std::cout << usageText();
    return 0;
  }
  if (options.command == Command::openBundle) return runOpenBundle(options);
  if (options.command == Command::pair) return runPair(options);

  pandrel::engine::initEngineLogging();
  pandrel::engine::setDefaultPhoneRegion(options.region ? options.region : localeRegion());
  switch (options.command) {
    case Command::counts: return runCounts(options);
    case Command::stats: return runStats(options);
    case Command::deck: return runDeck(options);
    case Command::bundle: return runBundle(options);
    default: return kExitUsage;
  }
}

}  // namespace
}  // namespace pandrel::cli

int main(int argc, char** argv) {
  using namespace pandrel::cli;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  hideKeyArgument(argc, argv);
  // The copies of a key's hex digits are wiped however the tool ends.
  struct WipeArguments {
    std::vector<std::string>& arguments;
    std::optional<Options> options;
    ~WipeArguments() {
      for (std::string& argument : arguments) wipeText(argument);
      if (options && options->syncKeyHex) wipeText(*options->syncKeyHex);
    }
  } wipe{arguments, std::nullopt};
  try {
    return run(wipe.options.emplace(parseOptions(arguments)));
  } catch (const UsageError& error) {
    std::cerr << "pandrel-cli: " << error.what() << "\n(run \"pandrel-cli help\" for the commands and options)\n";
    return kExitUsage;
  } catch (const CommandFailed& error) {
    std::cerr << "pandrel-cli: " << error.what() << '\n';
    return kExitFailure;
  } catch (const pandrel::engine::BridgeInternalError& error) {
    std::cerr << "pandrel-cli: the engine call failed: " << error.description() << '\n';
    return kExitFailure;
  } catch (const std::exception& error) {
    std::cerr << "pandrel-cli: " << error.what() << '\n';
    return kExitFailure;
  }
}
