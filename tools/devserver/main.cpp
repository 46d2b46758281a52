// pandrel-devserver: the stand-in service on 127.0.0.1, for tests and the demo.
//
//   pandrel-devserver --data DIR [--port N] [--control] [--access-token-lifetime SECONDS]
//                     [--pairing-lifetime SECONDS] [--phone-name NAME] [--fault JSON]...
//                     [--update-signing-key FILE]
//
// Prints "listening http://127.0.0.1:PORT" as its first line on standard output once it accepts
// connections, and stops cleanly on SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "devserver.h"

namespace {

// Shown on standard output for --help and on standard error after a usage mistake. The option
// names are repeated in parse(), so a new option has to be added in both places.
constexpr const char* kUsage =
    "usage: pandrel-devserver --data DIR [--port N] [--control] [--access-token-lifetime SECONDS]\n"
    "                         [--pairing-lifetime SECONDS] [--phone-name NAME] [--fault JSON]...\n"
    "                         [--update-signing-key FILE]\n"
    "  --data DIR                  state folder (devserver.db, objects/); created when missing\n"
    "  --port N                    port on 127.0.0.1 (default 0: a free port)\n"
    "  --control                   serve the control endpoints under /_control/\n"
    "  --access-token-lifetime S   access-token lifetime in seconds (default 3600)\n"
    "  --pairing-lifetime S        how long a pairing session can be claimed (default 600)\n"
    "  --phone-name NAME           the simulated phone's name (default \"Demo iPhone\")\n"
    "  --fault JSON                a fault rule, as POST /_control/faults takes it (repeatable)\n"
    "  --update-signing-key FILE   PEM Ed25519 key that signs update releases (default: one kept in DIR)\n";

// Marks a mistake in the command line, which main() answers with the usage text and its own exit
// status, apart from failures while running.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a whole number from 0 to `max`; zero is accepted, which --port needs to ask for a free
// port.
long positiveNumber(const std::string& option, const std::string& text, long max) {
  std::size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stol stops at the first character it cannot use: "80x" gives 80 with `used` 2, but the text
  // has 3 characters, so it is rejected.
  if (used != text.size() || value < 0 || value > max) throw UsageError(option + " needs a number from 0 to " + std::to_string(max));
  return value;
}

pandrel::devserver::DevServerOptions parse(int argc, char** argv) {
  pandrel::devserver::DevServerOptions options;
  bool haveData = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Moves `i` past the value it returns, so the loop continues with the next option. Call it
    // once per option; whatever follows is taken as the value, even text that starts with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(option + " needs a value");
      return argv[++i];
    };
    if (option == "--data") {
      options.dataFolder = value();
      haveData = true;
    } else if (option == "--port") {
      options.port = static_cast<int>(positiveNumber(option, value(), 65535));
    } else if (option == "--control") {
      options.control = true;
    } else if (option == "--access-token-lifetime") {
      // The upper limit is ten years of 365 days, 315360000 seconds.
      options.accessTokenLifetime = std::chrono::seconds(positiveNumber(option, value(), 10L * 365 * 86400));
    } else if (option == "--pairing-lifetime") {
      options.pairingSessionLifetime = std::chrono::seconds(positiveNumber(option, value(), 10L * 365 * 86400));
    } else if (option == "--update-signing-key") {
      options.updateSigningKey = value();
    } else if (option == "--phone-name") {
      options.phoneName = value();
    } else if (option == "--fault") {
      // With exceptions turned off, malformed text gives a discarded value. Valid JSON that is not
      // an object gets past this check and is refused by fromJSON.
      const auto json = nlohmann::json::parse(value(), nullptr, false);
      if (json.is_discarded()) throw UsageError("--fault needs a JSON object");
      try {
        options.faults.push_back(pandrel::devserver::Fault::fromJSON(json));
      } catch (const std::invalid_argument& error) {
        throw UsageError(std::string("--fault: ") + error.what());
      }
    } else if (option == "--help" || option == "-h") {
      // Leaves at once, so options after --help are not looked at and --data is not required.
      std::cout << kUsage;
      std::exit(0);
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  if (!haveData || options.dataFolder.empty()) throw UsageError("--data DIR is required");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  pandrel::devserver::DevServerOptions options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "pandrel-devserver: " << error.what() << "\n" << kUsage;
    // 64 is the conventional EX_USAGE status; failures after parsing give 1.
    return 64;
  }

  // Signals are taken by sigwait below, so every thread started from here on blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection the client has closed could end the process instead of
  // returning an error.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    pandrel::devserver::DevServer server(std::move(options));
    server.start();
    // Printed only after start() has returned, and flushed by endl, so a parent process reading
    // through a pipe sees the address without delay.
    std::cout << "listening " << server.baseURL() << std::endl;
    int signal = 0;
    // A stop signal that arrived earlier, even during start(), stays pending because it is
    // blocked, and is collected here.
    sigwait(&stopSignals, &signal);
    server.stop();
  } catch (const std::exception& error) {
    std::cerr << "pandrel-devserver: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
