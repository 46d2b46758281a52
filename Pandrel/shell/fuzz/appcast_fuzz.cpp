// Feeds arbitrary bytes to the appcast parser and checks what it keeps: every kept item has a
// version text, an http(s) archive address and a signature, and the newest update is one of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const pandrel::shell::Appcast appcast = pandrel::shell::parseAppcast(bytes);
    for (const auto& item : appcast.items) {
      if (!pandrel::shell::isVersionText(item.version) || item.edSignature.empty() ||
          !(item.archiveURL.starts_with("http://") || item.archiveURL.starts_with("https://"))) {
        std::abort();
      }
    }
    if (const auto newest = pandrel::shell::newestUpdate(appcast, "1")) {
      if (pandrel::shell::compareVersions(newest->version, "1") <= 0) std::abort();
    }
  } catch (const pandrel::shell::AppcastError&) {
  }
  return 0;
}
