// Pre-signed object storage of the stand-in service, in the manner of S3 pre-signed PUT URLs.
//
// A service mints an upload URL for one object with presignPut(): the URL names the object key,
// an expiry and an HMAC-SHA256 signature over the method, the path, the expiry and the three signed
// headers "content-length", "content-type" and "x-amz-checksum-sha256" (base64 SHA-256 of the body):
//   http://127.0.0.1:PORT/_storage/<key>?X-Pandrel-Expires=<unix seconds>
//       &X-Pandrel-SignedHeaders=content-length%3Bcontent-type%3Bx-amz-checksum-sha256&X-Pandrel-Signature=<hex>
// The PUT must send those headers with the signed values and a body whose SHA-256 matches, and no
// credentials of its own. Failures are S3-style XML error documents: 403 SignatureDoesNotMatch (any
// signed value differs, a changed length included), 410 AccessDenied for an expired URL, 400
// BadDigest when the body's SHA-256 is not the signed one, 400 IncompleteBody for a body shorter or
// longer than Content-Length, 411 MissingContentLength, 400 InvalidRequest for a URL without its
// signature, 400 InvalidArgument for a request that also carries an Authorization header. The body
// is read as it arrives (hashed into a temporary file, never held whole in memory) and always read
// to its end before the answer, so an early refusal reaches a client still sending.
// Accepted objects are kept as files named by their SHA-256 under the objects folder, and the key
// is recorded in the database, so they survive a restart.
//
// The store counts the PUTs it receives per object key and how many are being received at once
// (the most at any moment too), the objects it accepted per key, and the PUTs that came for a key it
// already held (a client sending a part again that is stored, also one stored before a restart),
// for tests that check retries and parallelism.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database.h"
#include "server_clock.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

inline constexpr std::string_view kStoragePrefix = "/_storage/";

struct UploadGrant {
  std::string key;  // letters, digits, ".", "_", "-" and "/" (no empty segments, no "..")
  std::string contentType;
  std::uint64_t contentLength = 0;
  std::string sha256Base64;  // standard base64 of the 32-byte digest
  std::int64_t expiresAt = 0;  // unix seconds
};

struct StoredObject {
  std::string key;
  std::string sha256Hex;
  std::uint64_t size = 0;
  std::string contentType;
};

class ObjectStore {
 public:
  ObjectStore(Database& database, std::filesystem::path objectsFolder, std::string signingSecret,
              const ServerClock& clock);

  // The scheme, host and port URLs are minted for; set once the server has its port.
  void setBaseURL(std::string baseURL);

  // The pre-signed PUT URL for `grant`. Throws std::invalid_argument for a key outside the allowed
  // form or a checksum that is not base64 of 32 bytes.
  std::string presignPut(const UploadGrant& grant) const;

  // Hands the request body to `receiver` piece by piece; false when the body could not be read
  // whole (the connection broke, or the receiver asked to stop by returning false).
  using BodyReader = std::function<bool(const std::function<bool(const char* data, std::size_t size)>& receiver)>;

  // Serves a request to a path under kStoragePrefix whose body `body` reads as it arrives.
  void handlePut(const httplib::Request& request, const BodyReader& body, httplib::Response& response) const;
  // The same with the body already in `request.body`.
  void handlePut(const httplib::Request& request, httplib::Response& response) const;

  // Counting of received PUTs: started when a PUT's head arrived, ended when it was answered;
  // putStored() when its object was accepted.
  void putStarted(const std::string& key);
  void putEnded();
  void putStored(const std::string& key);
  // PUTs received for the key so far (answered or not, whatever their outcome).
  std::size_t putCount(const std::string& key) const;
  // Objects accepted for the key so far.
  std::size_t storedCount(const std::string& key) const;
  // PUTs received for the key while an object was stored under it.
  std::size_t heldPutCount(const std::string& key) const;
  // PUTs being received now, and the most there were at once.
  std::size_t putsInFlight() const;
  std::size_t maxPutsInFlight() const;
  // Forgets the counts.
  void resetPutCounts();
  // {"inFlight", "maxInFlight", "puts": {key: count}, "stored": {key: count},
  //  "putsWhileHeld": {key: count}} (keys with a count of zero left out)
  nlohmann::json putCountsJSON() const;

  std::optional<StoredObject> find(const std::string& key) const;
  std::optional<std::string> contents(const std::string& key) const;

 private:
  std::string signature(const std::string& key, std::int64_t expiresAt, const std::string& contentLength,
                        const std::string& contentType, const std::string& checksum) const;

  Database& database_;
  std::filesystem::path objectsFolder_;
  std::string secret_;
  const ServerClock& clock_;
  mutable std::mutex mutex_;
  std::string baseURL_;
  std::map<std::string, std::size_t> putCounts_;
  std::map<std::string, std::size_t> storedCounts_;
  std::map<std::string, std::size_t> heldPutCounts_;
  std::size_t inFlight_ = 0;
  std::size_t maxInFlight_ = 0;
};

bool isValidObjectKey(std::string_view key);

}  // namespace pandrel::devserver
