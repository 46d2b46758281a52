#include "cli_options.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace pandrel::cli {
namespace {

const std::map<std::string, Command, std::less<>> kCommands = {
    {"counts", Command::counts}, {"stats", Command::stats},           {"deck", Command::deck},
    {"bundle", Command::bundle}, {"open-bundle", Command::openBundle}, {"pair", Command::pair},
    {"help", Command::help},
};

// The options each command takes.
const std::map<Command, std::set<std::string, std::less<>>> kAccepted = {
    {Command::counts, {"chat-db", "region"}},
    {Command::stats, {"chat-db", "contacts", "top-words", "region"}},
    {Command::deck, {"chat-db", "contacts", "deck-count", "per-conversation", "region"}},
    {Command::bundle, {"chat-db", "contacts", "user-id", "device-id", "sync-key-hex", "batch-id", "out", "region"}},
    {Command::openBundle, {"sync-key-hex", "out"}},
    {Command::pair, {"device-id"}},
    {Command::help, {}},
};

std::uint32_t parseCount(const std::string& name, const std::string& value) {
  std::uint64_t parsed = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (error != std::errc() || end != value.data() + value.size() || value.empty() ||
      parsed > std::numeric_limits<std::uint32_t>::max()) {
    throw UsageError("--" + name + " takes a whole number from 0 to 4294967295, not \"" + value + "\"");
  }
  return static_cast<std::uint32_t>(parsed);
}

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  if (arguments.empty()) throw UsageError("no command given");
  auto command = kCommands.find(arguments[0]);
  if (arguments[0] == "--help" || arguments[0] == "-h") return options;
  if (command == kCommands.end()) throw UsageError("unknown command \"" + arguments[0] + "\"");
  options.command = command->second;
  const auto& accepted = kAccepted.at(options.command);

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.command = Command::help;
      return options;
    }
    if (!argument.starts_with("--")) {
      // open-bundle also takes its folder as a plain argument.
      if (options.command == Command::openBundle && !options.out) {
        options.out = argument;
        continue;
      }
      throw UsageError("unexpected argument \"" + argument + "\"");
    }
    std::string name = argument.substr(2);
    std::optional<std::string> value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (!accepted.contains(name)) {
      throw UsageError("\"" + arguments[0] + "\" does not take --" + name);
    }
    if (!value) {
      if (i + 1 >= arguments.size()) throw UsageError("--" + name + " needs a value");
      value = arguments[++i];
    }
    if (name == "chat-db") options.chatDb = *value;
    else if (name == "contacts") options.contacts = *value;
    else if (name == "top-words") options.topWords = parseCount(name, *value);
    else if (name == "deck-count") options.deckCount = parseCount(name, *value);
    else if (name == "per-conversation") options.perConversation = parseCount(name, *value);
    else if (name == "user-id") options.userId = *value;
    else if (name == "device-id") options.deviceId = *value;
    else if (name == "sync-key-hex") {
      options.syncKeyHex = std::move(*value);
      wipeText(name);  // "--name=value" left the digits past the name's end
    }
    else if (name == "batch-id") options.batchId = *value;
    else if (name == "out") options.out = *value;
    else if (name == "region") options.region = *value;
  }
  return options;
}

void wipeText(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void hideKeyArgument(int argc, char** argv) {
  constexpr std::string_view kOption = "--sync-key-hex";
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == kOption && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (argument.starts_with(kOption) && argument.size() > kOption.size() && argument[kOption.size()] == '=') {
      std::memset(argv[i] + kOption.size() + 1, 'x', argument.size() - kOption.size() - 1);
    }
  }
}

std::string usageText() {
  return R"(usage: pandrel-cli <command> [options]

Runs Pandrel's engine over the Messages and Contacts databases under $HOME and prints JSON.

commands:
  counts        the effective Messages database, its size and the conversation, contact and
                message counts
  stats         the light message statistics
  deck          the onboarding deck of memorable messages
  bundle        builds the sealed snapshot bundle into a staging folder (progress on stderr;
                Ctrl-C cancels) and writes its record there as bundle.json
  open-bundle   opens, decodes and unpacks every part of a built bundle and summarises its pages
  pair          pairs this machine, as a Mac, with the simulated phone of the stand-in service
                at $PANDREL_SERVER_URL (pandrel-devserver with --control), then prints the
                phone's name and the account's devices (steps on stderr)

options:
  --chat-db PATH           Messages database (default: the engine's effective path under $HOME)
  --contacts DIR           Contacts folder (default: $HOME/Library/Application Support/AddressBook)
  --region CODE            default phone region for numbers without a country code (e.g. US)
  --top-words N            stats: number of top words (default: the engine's, 5)
  --deck-count N           deck: size of the deck (default 30)
  --per-conversation N     deck: most messages from one conversation (default 3)
  --user-id ID             bundle: the user the snapshot belongs to (required)
  --device-id ID           bundle: the device building it; pair: the Mac's device id
                           (default "pandrel-cli")
  --sync-key-hex HEX       bundle, open-bundle: the 32-byte sync key as 64 hex digits
                           (default: $PANDREL_DEMO_SYNC_KEY)
  --batch-id ID            bundle: the batch id (default: a fresh UUID)
  --out DIR                bundle: the staging folder, which must be new or empty
                           (default: $TMPDIR/Pandrel/bundle-<batch id>);
                           open-bundle: the bundle folder (or give it as the argument)

exit status: 0 success, 1 the operation failed (its record is still printed), 2 usage error,
130 cancelled.
)";
}

}  // namespace pandrel::cli
