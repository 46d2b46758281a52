/*
 * Probes each protected store under the home folder and words the outcome as one line for the
 * user. Stores whose probe is classified as denied are gathered with their reason and take
 * precedence; only when there are none does the text fall back to the chat.db paths that were
 * looked for.
 */
#include "protected_stores.h"

#include <cstring>
#include <vector>

#include "sync/full_disk_access_monitor.h"

namespace pandrel::cli {

std::string unreadableStoresText(const std::filesystem::path& home) {
  using Monitor = syncrun::FullDiskAccessMonitor;
  const Monitor::FileProbes probes = Monitor::FileProbes::system();
  std::vector<std::string> unreadable;
  std::vector<std::string> databases;
  for (const Monitor::ProtectedResource& resource : Monitor::protectedResources(home)) {
    const bool file = resource.kind == Monitor::ProtectedResource::Kind::file;
    if (file && resource.url.filename() == "chat.db") databases.push_back(resource.url.string());
    const int error = file ? probes.openFile(resource.url) : probes.listDirectory(resource.url);
    // Zero means the probe succeeded. A failure that classifies as anything but denied is not
    // listed as unreadable.
    if (error != 0 && Monitor::classify(error) == Monitor::ProtectedResource::Evaluation::denied) {
      unreadable.push_back(resource.url.string() + " (" + std::strerror(error) + ")");
    }
  }
  std::string text;
  const auto join = [&text](const std::vector<std::string>& items, const char* last) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Three items joined with " and " read "a, b and c", two read "a and b", and a single item
      // gets no separator.
      if (i > 0) text += i + 1 == items.size() ? last : ", ";
      text += items[i];
    }
  };
  if (!unreadable.empty()) {
    text = "cannot read ";
    join(unreadable, " and ");
    return text + " under HOME " + home.string();
  }
  text = "no Messages database under HOME " + home.string() + ": looked for ";
  join(databases, " and ");
  return text + " (point HOME at the folder that holds the copied Library folder)";
}

}  // namespace pandrel::cli
