/*
 * Turns the command line into Options and builds the help texts, both from the same tables.
 * parseOptions finds the command in kCommands, lets through only the options kAccepted lists for
 * it and throws UsageError for anything it cannot use. usageText filters the option entries by the
 * same kAccepted, so a new option needs a row there, one in kOptionHelp and a branch in
 * parseOptions. The sync key gets special care: wipeText clears strings that held its digits, and
 * hideKeyArgument overwrites them in argv.
 */
#include "cli_options.h"

#include <openssl/crypto.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pandrel::cli {
namespace {

// The transparent comparison lets commandNamed search with a string_view without building a
// string. Command::version has no entry because parseOptions handles --version itself.
const std::map<std::string, Command, std::less<>> kCommands = {
    {"counts", Command::counts}, {"stats", Command::stats},           {"deck", Command::deck},
    {"bundle", Command::bundle}, {"open-bundle", Command::openBundle}, {"pair", Command::pair},
    {"upload-bundle", Command::uploadBundle}, {"devices", Command::devices}, {"sync", Command::sync}, {"help", Command::help},
};

// The options each command takes.
const std::map<Command, std::set<std::string, std::less<>>> kAccepted = {
    {Command::counts, {"chat-db", "region"}},
    {Command::stats, {"chat-db", "contacts", "top-words", "region"}},
    {Command::deck, {"chat-db", "contacts", "deck-count", "per-conversation", "region"}},
    {Command::bundle,
     {"chat-db", "contacts", "user-id", "device-id", "sync-key-hex", "sync-key-file", "batch-id", "out", "region"}},
    {Command::openBundle, {"sync-key-hex", "sync-key-file", "out"}},
    {Command::pair, {"device-id"}},
    {Command::uploadBundle, {"out"}},
    {Command::devices, {}},
    {Command::sync, {}},
    {Command::help, {}},
    {Command::version, {}},
};

// The value is parsed into 64 bits so that 4294967296 is caught by the range test and not cut down
// to 0. Text too large even for 64 bits sets the error code.
std::uint32_t parseCount(const std::string& name, const std::string& value, std::uint32_t smallest = 0) {
  std::uint64_t parsed = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // from_chars stops at the first character that is not a digit, so "12x" is only caught by
  // comparing the end. It skips no spaces and takes no sign, which rules out " 5", "+5" and "-5".
  if (error != std::errc() || end != value.data() + value.size() || value.empty() || parsed < smallest ||
      parsed > std::numeric_limits<std::uint32_t>::max()) {
    throw UsageError("--" + name + " takes a whole number from " + std::to_string(smallest) + " to 4294967295, not \"" +
                     value + "\"");
  }
  return static_cast<std::uint32_t>(parsed);
}

// A phone region is two letters of a region libphonenumber knows ("GB", "us"); anything else would
// quietly fall back to the United States.
std::string parseRegion(const std::string& value) {
  std::string code;
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII input,
  // hence the cast. Thus "gb" becomes "GB".
  for (char c : value) code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const auto& known = ::i18n::phonenumbers::PhoneNumberUtil::GetInstance();
  std::set<std::string> regions;
  known->GetSupportedRegions(&regions);
  if (code.size() != 2 || !regions.contains(code)) {
    throw UsageError("--region takes a two-letter region code such as US, GB or DE, not \"" + value + "\"");
  }
  return code;
}

// Leaves out help itself, so "help help" is reported as an unknown command.
std::optional<Command> commandNamed(std::string_view name) {
  auto found = kCommands.find(name);
  if (found == kCommands.end() || found->second == Command::help) return std::nullopt;
  return found->second;
}

}  // namespace

// Reads the arguments from left to right and stops at the first error. `arguments` starts with the
// command, without the program name. An option given twice keeps its last value.
Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  if (arguments.empty()) throw UsageError("no command given");
  auto command = kCommands.find(arguments[0]);
  // This and --version are not in kCommands, so they must be handled before the test for an
  // unknown command.
  if (arguments[0] == "--help" || arguments[0] == "-h") return options;
  if (arguments[0] == "--version") {
    options.command = Command::version;
    return options;
  }
  if (command == kCommands.end()) throw UsageError("unknown command \"" + arguments[0] + "\"");
  options.command = command->second;
  if (options.command == Command::help) {
    // "help" alone, or "help COMMAND" for one command's use.
    if (arguments.size() > 2) throw UsageError("help takes at most one command");
    if (arguments.size() == 2) {
      options.helpTopic = commandNamed(arguments[1]);
      if (!options.helpTopic) throw UsageError("unknown command \"" + arguments[1] + "\"");
    }
    return options;
  }
  // at() throws std::out_of_range for a command without a row, so each command that gets here
  // needs one in kAccepted, even if it is empty.
  const auto& accepted = kAccepted.at(options.command);

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Turns the whole call into help for this command, but only once it is reached: in "stats
    // --bogus --help" the unknown option is reported first.
    if (argument == "--help" || argument == "-h") {
      options.helpTopic = options.command;
      options.command = Command::help;
      return options;
    }
    if (!argument.starts_with("--")) {
      // open-bundle and upload-bundle also take their folder as a plain argument.
      if ((options.command == Command::openBundle || options.command == Command::uploadBundle) && !options.out) {
        // Only one plain argument is taken. A second one, or one that follows --out, falls through
        // to the error.
        options.out = argument;
        continue;
      }
      throw UsageError("unexpected argument \"" + argument + "\"");
    }
    std::string name = argument.substr(2);
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--out=a=b" gives the value "a=b". "--out=" gives an
    // empty value, which is not the same as a missing one.
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // Checked before a value is looked for, so an unsupported option at the end of the line is
    // reported as such and not as lacking a value.
    if (!accepted.contains(name)) {
      throw UsageError("\"" + arguments[0] + "\" does not take --" + name);
    }
    if (!value) {
      if (i + 1 >= arguments.size()) throw UsageError("--" + name + " needs a value");
      // Takes the next argument whatever it looks like, so "--out --help" sets the folder to
      // "--help".
      value = arguments[++i];
    }
    if (name == "chat-db") options.chatDb = *value;
    else if (name == "contacts") options.contacts = *value;
    else if (name == "top-words") options.topWords = parseCount(name, *value, 1);  // 0 would mean the default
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
    else if (name == "region") options.region = parseRegion(*value);
    else if (name == "sync-key-file") options.syncKeyFile = *value;
  }
  // Checked after the loop because the two options can come in either order.
  if (options.syncKeyHex && options.syncKeyFile) throw UsageError("give the sync key once: --sync-key-hex or --sync-key-file");
  return options;
}

void wipeText(std::string& text) {
  // Covers the capacity and not just the size, since shortening a string leaves the old characters
  // in its buffer: "sync-key-hex=..." cut to 12 characters still holds the digits. OPENSSL_cleanse
  // is used because a compiler may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Overwrites the key digits in the process's own argument memory, which process listings show. The
// digits are gone afterwards, so the arguments must have been copied before this is called.
void hideKeyArgument(int argc, char** argv) {
  constexpr std::string_view kOption = "--sync-key-hex";
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == kOption && i + 1 < argc) {
      // Writes exactly as many characters as the argument has, so its terminator and the arguments
      // after it stay intact.
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (argument.starts_with(kOption) && argument.size() > kOption.size() && argument[kOption.size()] == '=') {
      // For "--sync-key-hex=ab12" the length is 19 and the option takes 14, so 19 - 14 - 1 = 4
      // characters are replaced after the equals sign.
      std::memset(argv[i] + kOption.size() + 1, 'x', argument.size() - kOption.size() - 1);
    }
  }
}

namespace {

struct CommandHelp {
  Command command;
  const char* name;
  const char* text;  // lines after the first are indented to the description column
};

// The rows appear in the help in this order. help and version have none, so usageText falls back
// to the full text for them.
const CommandHelp kCommandHelp[] = {
    {Command::counts, "counts", "the effective Messages database, its size and the conversation, contact and\n"
                                "message counts"},
    {Command::stats, "stats", "the light message statistics"},
    {Command::deck, "deck", "the onboarding deck of memorable messages"},
    {Command::bundle, "bundle", "builds the sealed snapshot bundle into a staging folder (progress on stderr;\n"
                                "Ctrl-C or SIGTERM cancels) and writes its record there as bundle.json"},
    {Command::openBundle, "open-bundle", "opens, decodes and unpacks every part of a built bundle and summarises its pages"},
    {Command::pair, "pair", "pairs this computer with the simulated phone of the stand-in service\n"
                            "at $PANDREL_SERVER_URL (pandrel-devserver with --control), then prints the\n"
                            "phone's name and the account's devices (steps on stderr)"},
    {Command::uploadBundle, "upload-bundle", "uploads a built bundle as a snapshot to $PANDREL_SERVER_URL with the session\n"
                                             "pair kept in the keychain and prints the snapshot id and its status"},
    {Command::devices, "devices", "lists the account's devices at $PANDREL_SERVER_URL with the session pair kept in\n"
                                  "the keychain, refreshing an expired access token (steps on stderr)"},
    {Command::sync, "sync", "one manual sync run, as the application runs it, for the session pair kept in the\n"
                            "keychain against $PANDREL_SERVER_URL: prints the run's completion line.\n"
                            "Ctrl-C or SIGTERM cancels the run (exit 130 or 143; a second one stops at\n"
                            "once); exit 75 when another sync is running for this user"},
};

struct OptionHelp {
  // Without the leading dashes, because it is looked up in kAccepted when the help for one command
  // is built.
  const char* name;
  const char* text;  // the whole entry, lines after the first indented
};

// Each text brings its own padding: descriptions start after 25 characters, and continuation lines
// begin with 25 spaces. optionLine then shifts all lines by two.
const OptionHelp kOptionHelp[] = {
    {"chat-db", "--chat-db PATH           Messages database (default: the engine's effective path under $HOME)"},
    {"contacts", "--contacts DIR           Contacts folder (default: $HOME/Library/Application Support/AddressBook)"},
    {"region", "--region CODE            default phone region for numbers without a country code (e.g. US;\n"
               "                         default: the region of the locale)"},
    {"top-words", "--top-words N            stats: number of top words, 1 or more (default: the engine's, 5)"},
    {"deck-count", "--deck-count N           deck: size of the deck (default 30)"},
    {"per-conversation", "--per-conversation N     deck: most messages from one conversation (default 3)"},
    {"user-id", "--user-id ID             bundle: the user the snapshot belongs to (required)"},
    {"device-id", "--device-id ID           bundle: the device building it; pair: this computer's device id\n"
                  "                         (default \"pandrel-cli\")"},
    {"sync-key-hex", "--sync-key-hex HEX       bundle, open-bundle: the 32-byte sync key as 64 hex digits\n"
                     "                         (default: $PANDREL_DEMO_SYNC_KEY); visible to other users in\n"
                     "                         the process list until read: prefer --sync-key-file"},
    {"sync-key-file", "--sync-key-file PATH     bundle, open-bundle: read the 64 hex digits from a file, or\n"
                      "                         from standard input when PATH is -"},
    {"batch-id", "--batch-id ID            bundle: the batch id (default: a fresh UUID)"},
    {"out", "--out DIR                bundle: the staging folder, which must be new or empty\n"
            "                         (default: $TMPDIR/Pandrel/bundle-<batch id>);\n"
            "                         open-bundle, upload-bundle: the bundle folder (or give it as the\n"
            "                         argument)"},
};

struct EnvironmentHelp {
  const char* text;  // the whole entry, lines after the first indented
  // Decides only in whose help the variable is shown. It must be kept in step by hand with what
  // the commands read.
  std::vector<Command> readBy;
};

// Unlike the option texts, these already contain their indentation and their final line feed, so
// environmentHelp joins them unchanged.
const EnvironmentHelp kEnvironmentHelp[] = {
    {"  HOME                     where the Library folder with the databases is\n",
     {Command::counts, Command::stats, Command::deck, Command::bundle, Command::sync}},
    {"  PANDREL_ENGINE_LOG       the engine's log on stderr: a level (off, error, warn, info, debug,\n"
     "                           trace) and target=level pairs, comma separated, e.g.\n"
     "                           \"warn,engine::contacts=debug\" (default info; an unreadable value\n"
     "                           is reported once and info is used)\n",
     {Command::counts, Command::stats, Command::deck, Command::bundle, Command::sync}},
    {"  PANDREL_DEMO_SYNC_KEY    the sync key when no --sync-key-hex or --sync-key-file is given\n",
     {Command::bundle, Command::openBundle}},
    {"  PANDREL_SERVER_URL       pair, upload-bundle, devices, sync: the service's base URL\n",
     {Command::pair, Command::uploadBundle, Command::devices, Command::sync}},
};

// The environment section: every variable, or those `topic` reads (nothing when it reads none).
std::string environmentHelp(std::optional<Command> topic) {
  std::string out;
  for (const EnvironmentHelp& variable : kEnvironmentHelp) {
    if (!topic || std::find(variable.readBy.begin(), variable.readBy.end(), *topic) != variable.readBy.end()) {
      out += variable.text;
    }
  }
  // The heading is added only if something was selected, so the caller can tell from an empty
  // result that the section should be left out.
  return out.empty() ? out : "environment:\n" + out;
}

// Appears only in the full usage text, not in the help for a single command.
constexpr const char* kExitHelp =
    "exit status: 0 success, 1 the operation failed (the reason on standard error; a bundle the engine\n"
    "could not build still prints its record), 2 usage error, 130 cancelled.\n";

// "  name" padded to the description column, then the text with its continuation lines indented.
std::string commandLine(const CommandHelp& help) {
  std::string text = help.text;
  std::string out = "  " + std::string(help.name);
  // Pads to column 16: "  counts" has 8 characters and gets 8 spaces, "  upload-bundle" has 15 and
  // gets 1. A longer name would still be followed by one space.
  out.append(out.size() < 16 ? 16 - out.size() : 1, ' ');
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(16, ' ');
  }
  return out + "\n";
}

// The option's entry indented by two, its continuation lines as well.
std::string optionLine(const OptionHelp& option) {
  std::string out = "  ";
  for (const char* c = option.text; *c != '\0'; ++c) {
    out.push_back(*c);
    if (*c == '\n') out += "  ";
  }
  return out + "\n";
}

}  // namespace

// The full help: every command, option and variable in table order, then the exit statuses.
std::string usageText() {
  std::string out =
      "usage: pandrel-cli <command> [options]\n"
      "       pandrel-cli help <command>     one command's options\n"
      "       pandrel-cli --version\n\n"
      "Runs Pandrel's engine over the Messages and Contacts databases under $HOME and prints JSON.\n\n"
      "commands:\n";
  for (const CommandHelp& help : kCommandHelp) out += commandLine(help);
  out += "\noptions:\n";
  for (const OptionHelp& option : kOptionHelp) out += optionLine(option);
  out += "\n";
  out += environmentHelp(std::nullopt);
  out += "\n";
  out += kExitHelp;
  return out;
}

// Help for one command, put together from the rows that concern it. A section with nothing to show
// is left out along with its heading.
std::string usageText(Command topic) {
  const CommandHelp* command = nullptr;
  for (const CommandHelp& help : kCommandHelp) {
    if (help.command == topic) command = &help;
  }
  if (command == nullptr) return usageText();
  std::string out = "usage: pandrel-cli " + std::string(command->name) + " [options]\n\n" + commandLine(*command);
  const auto& accepted = kAccepted.at(topic);
  if (!accepted.empty()) {
    out += "\noptions:\n";
    for (const OptionHelp& option : kOptionHelp) {
      // Goes through kOptionHelp and not the accepted set, so the entries keep the order of the
      // full help. An accepted option without a row there would not be shown.
      if (accepted.contains(option.name)) out += optionLine(option);
    }
  }
  const std::string environment = environmentHelp(topic);
  if (!environment.empty()) out += "\n" + environment;
  return out;
}

// The pieces are joined by the compiler, so PANDREL_VERSION must be defined as a quoted string.
std::string versionText() { return "pandrel-cli " PANDREL_VERSION "\n"; }

}  // namespace pandrel::cli
