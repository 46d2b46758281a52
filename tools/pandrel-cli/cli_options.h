// The command line of pandrel-cli: one command, then options as "--name value" or "--name=value".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pandrel::cli {

// A command line that cannot be run as written; the message says what to change.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command { counts, stats, deck, bundle, openBundle, pair, uploadBundle, devices, sync, help, version };

struct Options {
  Command command = Command::help;
  std::optional<Command> helpTopic;         // help: the command to describe (all of them when absent)
  std::optional<std::string> chatDb;        // default: the engine's effective Messages database
  std::optional<std::string> contacts;      // default: $HOME/Library/Application Support/AddressBook
  std::optional<std::uint32_t> topWords;    // default: the engine's (5)
  std::uint32_t deckCount = 30;
  std::uint32_t perConversation = 3;
  std::optional<std::string> userId;
  std::string deviceId = "pandrel-cli";     // bundle: the device building it; pair: the Mac pairing
  std::optional<std::string> syncKeyHex;    // default: $PANDREL_DEMO_SYNC_KEY
  std::optional<std::string> syncKeyFile;   // a file holding the hex digits, or "-" for standard input
  std::optional<std::string> batchId;       // default: a fresh UUID
  std::optional<std::string> out;           // bundle: the staging folder; open-bundle, upload-bundle: the bundle folder
  std::optional<std::string> region;        // default phone region for numbers without a country code
};

// Parses argv[1...]. Throws UsageError for an unknown command or option, a missing value, a number
// out of range or an option the command does not take.
Options parseOptions(const std::vector<std::string>& arguments);

// Overwrites the text's whole storage (so no copy of a key's hex digits outlives its use) and empties it.
void wipeText(std::string& text);

// Blanks, in the process's own argument vector, the value given to --sync-key-hex, so the key does
// not stay readable in the process list. `argv` is main's.
void hideKeyArgument(int argc, char** argv);

// The help text: commands, options and defaults; with a topic, that command's use and options only.
std::string usageText();
std::string usageText(Command topic);

// "pandrel-cli" and the version it was built as.
std::string versionText();

}  // namespace pandrel::cli
