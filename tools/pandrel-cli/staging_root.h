// Where the tool stages a bundle, and how it writes its own file beside the parts, so that another
// local account can neither read the user's bundle nor steer what the tool writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pandrel::cli {

// The folder bundles are staged in when no --out is given: "<temporaryFolder>/Pandrel", made 0700
// when missing, used when it is this user's own and no one else may change it (it is then closed
// to others entirely). When it belongs to another user, is open to others' writes or is not a
// folder, a fresh private folder "<temporaryFolder>/Pandrel-XXXXXX" is used instead and `notice`
// says why. Throws std::runtime_error when no private folder can be made.
std::filesystem::path privateStagingRoot(const std::filesystem::path& temporaryFolder, std::string& notice);

// Writes `text` as the new file `name` in `folder`, readable by the owner only. The folder is
// opened without following a link and must be this user's own, closed to others; a name that exists
// already (a file, a planted link) is an error, never written through. Throws std::runtime_error
// naming the folder or file.
void writePrivateFile(const std::filesystem::path& folder, std::string_view name, std::string_view text);

}  // namespace pandrel::cli
