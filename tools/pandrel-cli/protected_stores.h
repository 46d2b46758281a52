// What `pandrel-cli sync` says when the sync run's gate would refuse to read the user's stores. The
// gate probes the Messages, Contacts and call-history stores under the home folder and answers only
// yes or no (the application shows a system-settings prompt for it); on the command line the user
// needs to know which file was looked for, under which home folder, and what was wrong with it.
#pragma once

#include <filesystem>
#include <string>

namespace pandrel::cli {

// One sentence about the stores the gate probes under `home`: each one that exists but cannot be
// read, with the reason; or, when none of them exists, that no Messages database was found and
// where it was looked for.
std::string unreadableStoresText(const std::filesystem::path& home);

}  // namespace pandrel::cli
