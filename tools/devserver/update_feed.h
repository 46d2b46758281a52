// The stand-in's software-update feed: an appcast at GET /_updates/appcast.xml listing the releases
// published through the control endpoint, and their archives at GET /_updates/archives/<name>.
//
// Releases are signed with the stand-in's own Ed25519 key, made on first use and kept in
// <data>/update-signing-key.pem (mode 0600), or taken from a PEM file given at start; its public half
// (standard base64 of the 32 raw bytes) is what a build's Info.plist must carry to accept them.
// Published releases live under <data>/updates/ and survive a restart.
//
// Control (with --control):
//   GET  /_control/updates/key   -> {"publicKey": "..."}
//   POST /_control/updates       {"version": "200", "displayVersion": "2.0", "files": {"name": "content", ...},
//                                 "tamper": "none" | "archive" | "signature", "declaredLength": n (optional)}
//        -> {"archiveURL", "signature", "length"}: packs the files as a gzip tar archive (mode 0755
//        for files named "pandrel", else 0644), signs it and lists it in the appcast (replacing a
//        release of the same version). "archive" flips a byte of the served archive after signing;
//        "signature" signs other bytes. "declaredLength" replaces the enclosure's length.
//   DELETE /_control/updates     removes every release.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

inline constexpr std::string_view kUpdatesPrefix = "/_updates/";

class UpdateFeed {
 public:
  // `keyFile`: a PEM Ed25519 private key to sign with; empty uses (or makes) the data folder's own.
  UpdateFeed(std::filesystem::path dataFolder, std::filesystem::path keyFile = {});
  ~UpdateFeed();
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  void setBaseURL(std::string baseURL);
  std::string publicKeyBase64() const;

  struct Release {
    std::string version;
    std::string displayVersion;
    std::map<std::string, std::string> files;
    std::string tamper = "none";
    std::optional<std::uint64_t> declaredLength;
  };
  struct Published {
    std::string archiveURL;
    std::string signature;
    std::uint64_t length = 0;
  };
  // Throws std::invalid_argument for a version or file name outside the allowed form.
  Published publish(const Release& release);
  void clear();

  // Serves GET under kUpdatesPrefix.
  void serve(const httplib::Request& request, httplib::Response& response) const;

 private:
  std::string appcast() const;

  std::filesystem::path folder_;
  struct Key;
  std::unique_ptr<Key> key_;
  mutable std::mutex mutex_;
  std::string baseURL_;
};

}  // namespace pandrel::devserver
