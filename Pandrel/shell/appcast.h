// The update feed: an RSS 2.0 document whose items are the program's releases.
//
//   <rss version="2.0" xmlns:pandrel="urn:pandrel:update">
//     <channel>
//       <item>
//         <title>Pandrel 2.0</title>
//         <pandrel:version>200</pandrel:version>                 the build, compared with CFBundleVersion
//         <pandrel:shortVersionString>2.0</pandrel:shortVersionString>   what the user reads
//         <enclosure url="https://.../Pandrel-2.0.tar.gz" length="1234567" type="application/gzip"
//                    pandrel:edSignature="base64 of the archive's Ed25519 signature"/>
//       </item>
//     </channel>
//   </rss>
//
// The parser reads outside bytes: documents above 1 MiB, with a document type declaration (and so
// with entities of their own), or malformed are refused whole; an item without a usable version, an
// http(s) archive address or a signature is skipped; at most 1000 items are read.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pandrel::shell {

inline constexpr std::string_view kAppcastNamespace = "urn:pandrel:update";
inline constexpr std::size_t kAppcastMaxBytes = 1u << 20;

struct AppcastItem {
  std::string title;
  std::string version;         // digits separated by dots, "200" or "2.0.1"
  std::string displayVersion;  // the short version string, else the version
  std::string archiveURL;
  std::optional<std::uint64_t> archiveLength;  // the enclosure's declared length, when given
  std::string edSignature;                     // base64, checked later
  friend bool operator==(const AppcastItem&, const AppcastItem&) = default;
};

class AppcastError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Appcast {
  std::vector<AppcastItem> items;
  std::size_t skippedItems = 0;
};

// Throws AppcastError for a document that is refused whole.
Appcast parseAppcast(std::string_view document);

// Whether a version text is digits separated by single dots.
bool isVersionText(std::string_view version);
// Compares two version texts number by number (missing numbers count as 0): <0, 0, >0. Texts that
// are not versions compare as equal.
int compareVersions(std::string_view a, std::string_view b);

// The item with the highest version above `runningVersion`, if any (the first of equal ones); none
// when `runningVersion` is no version text.
std::optional<AppcastItem> newestUpdate(const Appcast& appcast, std::string_view runningVersion);

}  // namespace pandrel::shell
