// pandrel-cli: the engine's operations from the command line, through the application half of the
// bridge, with JSON on standard output. See usageText() in cli_options.cpp.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "bundle_reader.h"
#include "cli_options.h"
#include "core/process_dumps.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/secret_bytes.h"
#include "crypto/symmetric_key.h"
#include "engine/bridge_error.h"
#include "engine/operations.h"
#include "journeys/journey_reporter.h"
#include "devices_command.h"
#include "sync_command.h"
#include "pair_command.h"
#include "records_json.h"
#include "upload_command.h"
#include "staging_root.h"
#include "store_check.h"
#include "terminal_text.h"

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
// The first SIGINT or SIGTERM's number: sync stops its run with it and exits 128 + the number.
std::atomic<int> gInterruptSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the number is set from a signal handler");

extern "C" void onInterrupt(int signal) {
  gCancelRequested.store(true);
  gInterruptSignal.store(signal);
  static constexpr char kNote[] = "pandrel-cli: cancelling (press Ctrl-C again to stop at once)\n";
  ssize_t ignored = ::write(STDERR_FILENO, kNote, sizeof kNote - 1);
  (void)ignored;
  // A second signal, of either kind this handler took, ends the process the usual way.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int kind : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    ::sigaction(kind, nullptr, &current);
    if (kind == signal || current.sa_handler == onInterrupt) ::sigaction(kind, &standard, nullptr);
  }
}

// Ctrl-C (SIGINT) and SIGTERM ask the running build to stop, so that it removes what it wrote. A signal
// the process was started ignoring (SIGINT in a background job) stays ignored; one that was only blocked
// is unblocked, so that a pending signal is seen at once.
void installInterruptHandler() {
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    ::sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signal);
    ::sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  }
}

void restoreDefaultSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void printJson(const ordered_json& json) { std::cout << jsonForTerminal(json) << '\n'; }

std::string requiredHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw CommandFailed("HOME is not set");
  return home;
}

// The Messages database the command reads. A file that is there but is no SQLite database is named
// here: the engine would only report that it could not configure its connection.
std::string chatDbPath(const Options& options) {
  std::string path = options.chatDb ? *options.chatDb : pandrel::engine::getEffectiveChatDbPath();
  if (path.empty()) {
    throw CommandFailed("no Messages database under $HOME (Library/Messages/chat.db or "
                        "Library/Application Support/Chat/chat.db); pass --chat-db");
  }
  if (const auto reason = unreadableDatabaseReason(path);
      reason && (*reason == "not an SQLite database" || *reason == "the file is empty")) {
    throw CommandFailed("the Messages database " + path + " is not an SQLite database (or is damaged)");
  }
  return path;
}

std::string contactsPath(const Options& options) {
  if (options.contacts) return *options.contacts;
  return (fs::path(requiredHome()) / "Library" / "Application Support" / "AddressBook").string();
}

// The stores the engine reads beside the Messages database, named with their paths when they cannot
// be read: the engine's own log never names a path.
void warnAboutUnreadableStores(const Options& options, bool callHistoryToo) {
  for (const std::string& warning : contactsStoreWarnings(contactsPath(options))) {
    std::cerr << "pandrel-cli: warning: " << terminalSafe(warning) << '\n';
  }
  if (!callHistoryToo) return;
  if (auto warning = callHistoryWarning()) std::cerr << "pandrel-cli: warning: " << terminalSafe(*warning) << '\n';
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

// The key file's text, read in one piece into storage that is wiped when done with; the surrounding
// white space (a final line break) is dropped by the caller.
std::string readKeyText(const std::string& path) {
  std::string text;
  int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandFailed("cannot read the sync key file " + path + ": " + std::strerror(errno));
  text.reserve(256);  // one allocation: the digits are never copied by a regrowth
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (fd != STDIN_FILENO) ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      wipeText(text);
      throw CommandFailed("cannot read the sync key file " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    // More than a key's worth is not a key: keep enough to say so, without growing the string.
    text.append(buffer, std::min(static_cast<std::size_t>(n), text.capacity() - text.size()));
    if (text.size() == text.capacity()) break;
  }
  if (fd != STDIN_FILENO) ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return text;
}

crypto::SecretBytes syncKey(const Options& options) {
  std::string_view hex;
  std::string source = "--sync-key-hex";
  if (options.syncKeyFile) {
    std::string text = readKeyText(*options.syncKeyFile);
    std::string_view digits = text;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
    auto key = keyFromHex(digits);
    wipeText(text);
    if (!key) {
      throw UsageError((*options.syncKeyFile == "-" ? std::string("the sync key on standard input")
                                                     : "the sync key file " + *options.syncKeyFile) +
                       " must hold 64 hexadecimal digits (32 bytes)");
    }
    return std::move(*key);
  }
  if (options.syncKeyHex) {
    hex = *options.syncKeyHex;
  } else {
    const char* demo = std::getenv("PANDREL_DEMO_SYNC_KEY");
    if (demo == nullptr || *demo == '\0') {
      throw UsageError(
          "a sync key is needed: pass --sync-key-file PATH (or - for standard input), --sync-key-hex (64 hex "
          "digits) or set PANDREL_DEMO_SYNC_KEY");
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
    if (!notice.empty()) std::cerr << "pandrel-cli: " << terminalSafe(notice) << '\n';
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
  // The size is that of the database counted: the engine's own figure is of the effective one.
  double sizeMib = pandrel::engine::getChatDbSize();
  if (options.chatDb) {
    std::error_code error;
    std::uintmax_t bytes = fs::file_size(path, error);
    if (error) throw CommandFailed("cannot read the Messages database " + path + ": " + error.message());
    sizeMib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  }
  ordered_json out = {
      {"effective_chat_db_path", pandrel::engine::getEffectiveChatDbPath()},
      {"chat_db_size_mib", sizeMib},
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
  warnAboutUnreadableStores(options, false);
  engine::LightweightMessageStats stats =
      pandrel::engine::getLightweightMessageStats(chatDbPath(options), contactsPath(options), options.topWords);
  printJson(toJson(stats));
  if (!stats.success) {
    std::cerr << "pandrel-cli: statistics failed: " << terminalSafe(stats.errorMessage.value_or("no reason given")) << '\n';
    return kExitFailure;
  }
  return 0;
}

int runDeck(const Options& options) {
  std::string path = chatDbPath(options);
  warnAboutUnreadableStores(options, false);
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
  warnAboutUnreadableStores(options, true);

  installInterruptHandler();
  engine::PreparedSyncBootstrapBundle bundle =
      pandrel::engine::prepareSyncBootstrapBundleWithProgress(arguments, std::make_shared<ProgressPrinter>());
  restoreDefaultSignals();

  ordered_json record = toJson(bundle);
  printJson(record);
  if (!bundle.uploadSummary.success) {
    std::string reason = bundle.uploadSummary.errorMessage.value_or("no reason given");
    std::cerr << "pandrel-cli: bundle failed: " << terminalSafe(reason);
    // The engine's text names the store; the path is the one the engine was given.
    if (auto callHistory = callHistoryPath(); callHistory && reason.find("call history database") != std::string::npos) {
      std::cerr << " (the call history store is " << terminalSafe(callHistory->string()) << ')';
    }
    std::cerr << '\n';
    return reason == "operation cancelled" ? kExitCancelled : kExitFailure;
  }
  // The record beside the parts: open-bundle needs each part's nonce and tag, which are not in the files.
  try {
    writePrivateFile(folder, bundle_reader::kManifestFileName,
                     record.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  } catch (const std::runtime_error& error) {
    throw CommandFailed(error.what());
  }
  std::cerr << "pandrel-cli: bundle written to " << terminalSafe(folder.string()) << '\n';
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
    std::cerr << "pandrel-cli: the bundle did not check out: " << terminalSafe(summary.problems.front());
    if (summary.problems.size() > 1) std::cerr << " (and " << summary.problems.size() - 1 << " more)";
    std::cerr << '\n';
    return kExitFailure;
  }
  return 0;
}

int run(const Options& options) {
  if (options.command == Command::help) {
    std::cout << (options.helpTopic ? usageText(*options.helpTopic) : usageText());
    return 0;
  }
  if (options.command == Command::version) {
    std::cout << versionText();
    return 0;
  }
  if (options.command == Command::openBundle) return runOpenBundle(options);
  if (options.command == Command::pair) return runPair(options);
  if (options.command == Command::uploadBundle) return runUploadBundle(options);
  if (options.command == Command::devices) return runDevices(options);
  if (options.command == Command::sync) {
    pandrel::engine::initEngineLogging();
    installInterruptHandler();
    return runSync(options, gInterruptSignal);
  }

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
  // Keys and tokens live in this process's memory: no core file, no reading it from outside.
  pandrel::denyProcessDumps();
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
  // The journey reporter's upload work on the pool reads the keychain and the main queue: it is
  // ended before the process ends, however the tool ends.
  struct CloseJourneyReporter {
    ~CloseJourneyReporter() { pandrel::journeys::OnboardingJourneyReporter::closeShared(); }
  } closeJourneyReporter;
  try {
    int status = run(wipe.options.emplace(parseOptions(arguments)));
    // Output that did not reach its file (a closed standard output, a full disk) is a failure.
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
      int error = errno;
      std::cerr << "pandrel-cli: cannot write the output: " << (error != 0 ? std::strerror(error) : "write failed") << '\n';
      return kExitFailure;
    }
    return status;
  } catch (const UsageError& error) {
    std::cerr << "pandrel-cli: " << terminalSafe(error.what()) << "\n(run \"pandrel-cli help\" for the commands and options)\n";
    return kExitUsage;
  } catch (const CommandFailed& error) {
    std::cerr << "pandrel-cli: " << terminalSafe(error.what()) << '\n';
    return kExitFailure;
  } catch (const pandrel::engine::BridgeInternalError& error) {
    std::cerr << "pandrel-cli: the engine call failed: " << terminalSafe(error.description()) << '\n';
    return kExitFailure;
  } catch (const std::exception& error) {
    std::cerr << "pandrel-cli: " << terminalSafe(error.what()) << '\n';
    return kExitFailure;
  }
}
