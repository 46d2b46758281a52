// An update's archive: its signature, its unpacking and its installation over the program folder.
//
// An archive is a gzip-compressed tar of the program folder's content (the files at its top level,
// "pandrel", "Info.plist", ...). It is signed whole with Ed25519; the signature is checked before a
// single byte of it is unpacked. Unpacking accepts only regular files, folders and symbolic links
// whose target stays inside the folder (followed through the links made before them, and every
// link checked again once all is unpacked); absolute names, ".." anywhere in a name, device files,
// hard links and archives that unpack to more than the limits are refused. Modes are the program
// folder's own, whatever the archive says: 0755 for folders and for files with any execute bit,
// 0644 for other files.
//
// The signature covers the archive's bytes, not the version the feed puts beside it: the unpacked
// folder's own Info.plist must name the offered build, so that a signed older build offered under
// a higher number is never installed.
//
// Installing swaps two sibling folders with renames, so a failure midway leaves the old folder in
// place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pandrel::shell {

class UpdateArchiveError : public std::runtime_error {
 public:
  // `reason` is a snake_case word for log lines ("bad_signature", "unsafe_entry", ...).
  UpdateArchiveError(std::string reason, const std::string& detail)
      : std::runtime_error(detail), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

struct UnpackLimits {
  std::uint64_t maxTotalBytes = 1ull << 30;  // 1 GiB unpacked
  std::size_t maxEntries = 100000;
};

// Whether `signatureBase64` is the Ed25519 signature of `data` under the 32-byte public key in
// `publicKeyBase64` (standard base64). Malformed keys or signatures are no match.
bool verifyUpdateSignature(std::string_view data, std::string_view signatureBase64, std::string_view publicKeyBase64);

// Unpacks the archive's bytes into `destination`, which must not exist yet (it is made 0755). On
// failure removes what was unpacked and throws UpdateArchiveError ("unreadable_archive",
// "unsafe_entry", "too_large").
void unpackUpdateArchive(std::string_view archive, const std::filesystem::path& destination,
                         const UnpackLimits& limits = {});

// Checks that the unpacked `folder`'s Info.plist names exactly `offeredVersion` as its
// "CFBundleVersion" and that this build is newer than `runningVersion`. Throws UpdateArchiveError
// ("version_mismatch") otherwise; removing the folder is the caller's.
void checkUnpackedVersion(const std::filesystem::path& folder, std::string_view offeredVersion,
                          std::string_view runningVersion);

// Puts `staged` in the place of `installFolder`: the old folder is renamed aside, the staged one
// renamed in, the old one removed. Both must be on one file system (siblings). Throws
// UpdateArchiveError ("install_failed") with the old folder back in place.
void replaceInstallFolder(const std::filesystem::path& installFolder, const std::filesystem::path& staged);

}  // namespace pandrel::shell
