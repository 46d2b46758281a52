/*
 * Mints signed upload URLs and serves the PUTs made to them. presignPut and handlePut both build
 * their signature through signature(), so a request passes only when its path, expiry and signed
 * headers give the same text as the grant did. An accepted body goes from a temporary file to a
 * file named by its digest, and then a database row ties the object key to that digest; find and
 * contents read back along the same path. The PUT counters are separate, in-memory state under
 * mutex_: handlePut does not touch them, so its caller has to report the start, storing and end of
 * each PUT.
 */
#include "storage.h"

#include <httplib.h>

#include <fstream>
#include <stdexcept>

#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

// This is the decoded form of the list that presignPut writes with %3B for the semicolons. A
// change to the signed headers has to be made here, there and in signature() together.
constexpr std::string_view kSignedHeaders = "content-length;content-type;x-amz-checksum-sha256";

// Works character by character, so the ampersands it adds are not escaped a second time. The
// object key needs this because a refused key can hold any character from the request path.
std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void xmlError(httplib::Response& response, int status, std::string_view code, std::string_view message,
              std::string_view key) {
  response.status = status;
  response.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xmlEscaped(code) +
                           "</Code><Message>" + xmlEscaped(message) + "</Message><Key>" + xmlEscaped(key) +
                           "</Key></Error>\n",
                       "application/xml");
}

// Looks up with find() rather than operator[], so asking about an unknown key adds no zero entry
// to the JSON counts.
std::size_t countOf(const std::map<std::string, std::size_t>& counts, const std::string& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

nlohmann::json countsJSON(const std::map<std::string, std::size_t>& counts) {
  // Starts from an explicit object so that an empty map becomes {} and not null.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, count] : counts) json[key] = count;
  return json;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  // Eighteen digits at most: 999999999999999999 still fits in 64 signed bits, so the sum below
  // cannot overflow. Signs and spaces are refused as well, so a result is never negative.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// The allowed characters need no percent-encoding, which lets presignPut put the key into the URL
// as it is. Dots are refused only as a whole segment: "a/../b" fails, while "a..b" passes.
bool isValidObjectKey(std::string_view key) {
  if (key.empty() || key.size() > 512 || key.front() == '/' || key.back() == '/') return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  std::size_t start = 0;
  // The loop runs once more after the last slash, since end is then key.size() and start moves
  // past it. For "a//b" the second segment is empty and the key is refused.
  while (start <= key.size()) {
    const auto end = std::min(key.find('/', start), key.size());
    const auto segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The database and the clock are held by reference and must outlive the store. The folder is made
// here because uploads open their temporary files in it directly.
ObjectStore::ObjectStore(Database& database, std::filesystem::path objectsFolder, std::string signingSecret,
                         const ServerClock& clock)
    : database_(database), objectsFolder_(std::move(objectsFolder)), secret_(std::move(signingSecret)), clock_(clock) {
  std::filesystem::create_directories(objectsFolder_);
}

void ObjectStore::setBaseURL(std::string baseURL) {
  std::lock_guard lock(mutex_);
  baseURL_ = std::move(baseURL);
}

// The content length goes in as text, exactly as the header gave it. A grant for 10 bytes signs
// "content-length:10", so a request that announces 11 gives another signature and is refused
// before its body is looked at.
std::string ObjectStore::signature(const std::string& key, std::int64_t expiresAt, const std::string& contentLength,
                                   const std::string& contentType, const std::string& checksum) const {
  const std::string stringToSign = "PUT\n" + std::string(kStoragePrefix) + key + "\n" + std::to_string(expiresAt) +
                                   "\ncontent-length:" + contentLength + "\ncontent-type:" + contentType +
                                   "\nx-amz-checksum-sha256:" + checksum;
  return hex(hmacSha256(secret_, stringToSign));
}

std::string ObjectStore::presignPut(const UploadGrant& grant) const {
  if (!isValidObjectKey(grant.key)) throw std::invalid_argument("object key \"" + grant.key + "\" is not allowed");
  // Checked at minting, so that a wrong checksum fails in the service that asked for the URL and
  // not later in the client's upload.
  const auto digest = crypto::base64_decode(grant.sha256Base64);
  if (!digest || digest->size() != 32) throw std::invalid_argument("the checksum must be base64 of a SHA-256 digest");
  std::string base;
  {
    // The lock covers only the copy; the signature is computed outside it. Before setBaseURL has
    // been called the result is a bare path without a host.
    std::lock_guard lock(mutex_);
    base = baseURL_;
  }
  return base + std::string(kStoragePrefix) + grant.key + "?X-Pandrel-Expires=" + std::to_string(grant.expiresAt) +
         "&X-Pandrel-SignedHeaders=content-length%3Bcontent-type%3Bx-amz-checksum-sha256" + "&X-Pandrel-Signature=" +
         signature(grant.key, grant.expiresAt, std::to_string(grant.contentLength), grant.contentType,
                   grant.sha256Base64);
}

void ObjectStore::handlePut(const httplib::Request& request, httplib::Response& response) const {
  handlePut(
      request,
      [&request](const std::function<bool(const char*, std::size_t)>& receiver) {
        // An empty body counts as read whole without a call to the receiver, leaving zero bytes
        // received.
        return request.body.empty() || receiver(request.body.data(), request.body.size());
      },
      response);
}

// Goes from cheap checks of the head to the signature, then the expiry, and only then stores the
// body. The path must begin with kStoragePrefix, as its length is cut off without a look at the
// text.
void ObjectStore::handlePut(const httplib::Request& request, const BodyReader& body, httplib::Response& response) const {
  const std::string key = request.path.substr(kStoragePrefix.size());
  // Every refusal reads the body to its end first, so a client still sending gets the answer.
  auto refuse = [&](int status, std::string_view code, std::string_view message) {
    body([](const char*, std::size_t) { return true; });
    xmlError(response, status, code, message, key);
  };
  if (!isValidObjectKey(key)) return refuse(400, "InvalidObjectName", "The object key is not valid.");
  if (request.method != "PUT") return refuse(405, "MethodNotAllowed", "Objects are uploaded with PUT.");
  if (!request.has_param("X-Pandrel-Signature") || !request.has_param("X-Pandrel-Expires") ||
      request.get_param_value("X-Pandrel-SignedHeaders") != kSignedHeaders) {
    return refuse(400, "InvalidRequest", "The URL is not a pre-signed upload URL.");
  }
  if (request.has_header("Authorization")) {
    return refuse(400, "InvalidArgument",
                  "Only one auth mechanism allowed; only the signature query parameters or the Authorization header "
                  "should be specified.");
  }
  if (!request.has_header("Content-Length")) {
    return refuse(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
  }
  const auto expiresAt = parseInteger(request.get_param_value("X-Pandrel-Expires"));
  const std::string contentLength = request.get_header_value("Content-Length");
  const std::string contentType = request.get_header_value("Content-Type");
  const std::string checksum = request.get_header_value("x-amz-checksum-sha256");
  const std::string expected =
      expiresAt ? signature(key, *expiresAt, contentLength, contentType, checksum) : std::string();
  // A missing expiry is tested first, so the empty expected value is never compared with an empty
  // signature from the request. Lowercasing accepts a signature sent in uppercase hex.
  if (!expiresAt || !constantTimeEquals(asciiLower(request.get_param_value("X-Pandrel-Signature")), expected)) {
    return refuse(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided.");
  }
  // The expiry second itself is already too late: with expiresAt 1000 a request at 999 passes and
  // one at 1000 does not. As this follows the signature check, an altered URL gets 403 even when
  // it has expired.
  if (clock_.nowSeconds() >= *expiresAt) return refuse(410, "AccessDenied", "Request has expired");

  // The body, hashed into a temporary file as it arrives.
  const auto temporary = objectsFolder_ / ("upload.part-" + newUUID());
  auto discard = [&] {
    // Removal takes an error code so that a failed clean-up does not throw and replace the answer
    // being sent.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  };
  crypto::Sha256 hasher;
  std::uint64_t received = 0;
  bool written = true;
  bool complete = false;
  {
    // The inner block closes the file before it is renamed or removed. A failed write does not
    // stop the reading: the receiver still returns true, and the stream's state is looked at after
    // the flush.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    complete = body([&](const char* data, std::size_t size) {
      hasher.update(std::string_view(data, size));
      received += size;
      out.write(data, static_cast<std::streamsize>(size));
      return true;
    });
    out.flush();
    written = static_cast<bool>(out);
  }
  // From here on errors go through xmlError and not refuse, because the body reader has already
  // been used up.
  if (!complete || std::to_string(received) != contentLength) {
    discard();
    xmlError(response, 400, "IncompleteBody", "The body is not as long as Content-Length says.", key);
    return;
  }
  if (!written) {
    discard();
    xmlError(response, 500, "InternalError", "The object could not be stored.", key);
    return;
  }
  const auto digestBytes = hasher.finish();
  const std::string digest(digestBytes.begin(), digestBytes.end());
  // A 32-byte digest is 43 base64 characters and one padding sign, hence the single "=" added
  // before comparing with the header.
  if (base64Unpadded(digest) + "=" != checksum) {
    discard();
    xmlError(response, 400, "BadDigest", "The SHA-256 you specified did not match the calculated checksum.", key);
    return;
  }

  const std::string digestHex = hex(digest);
  const auto finalPath = objectsFolder_ / digestHex;
  std::error_code renameError;
  // The name is the digest, so a file already there holds the same content and the new copy can
  // go. Two keys with equal bodies share one file.
  if (std::filesystem::exists(finalPath)) {
    discard();
  } else {
    std::filesystem::rename(temporary, finalPath, renameError);
    if (renameError) {
      discard();
      xmlError(response, 500, "InternalError", "The object could not be stored.", key);
      return;
    }
  }
  // The row is written after the file has its final name, so a key is not recorded before its
  // content is in place. A repeated key is overwritten with the new digest, size, type and time.
  database_.transaction([&](Connection& db) {
    db.prepare(
          "INSERT INTO objects (object_key, sha256_hex, size, content_type, stored_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(object_key) DO UPDATE SET sha256_hex = ?2, size = ?3, content_type = ?4, stored_at_ms = ?5")
        .bind(1, key)
        .bind(2, digestHex)
        .bind(3, static_cast<std::int64_t>(received))
        .bind(4, contentType)
        .bind(5, clock_.nowMs())
        .run();
  });
  response.status = 200;
  response.set_header("ETag", "\"" + digestHex + "\"");
  response.set_header("x-amz-checksum-sha256", checksum);
}

void ObjectStore::putStarted(const std::string& key) {
  // Looked up before the lock is taken, so the counters are not blocked during the database call.
  // It must also happen before the body is stored, or a first upload would count as one for a held
  // key.
  const bool held = isValidObjectKey(key) && find(key).has_value();
  std::lock_guard lock(mutex_);
  ++putCounts_[key];
  if (held) ++heldPutCounts_[key];
  maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
}

void ObjectStore::putStored(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++storedCounts_[key];
}

void ObjectStore::putEnded() {
  std::lock_guard lock(mutex_);
  // The count is unsigned, so an extra call at zero would wrap round to a huge number without this
  // test.
  if (inFlight_ > 0) --inFlight_;
}

std::size_t ObjectStore::putCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return countOf(putCounts_, key);
}

std::size_t ObjectStore::storedCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return countOf(storedCounts_, key);
}

std::size_t ObjectStore::heldPutCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return countOf(heldPutCounts_, key);
}

std::size_t ObjectStore::putsInFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

std::size_t ObjectStore::maxPutsInFlight() const {
  std::lock_guard lock(mutex_);
  return maxInFlight_;
}

void ObjectStore::resetPutCounts() {
  std::lock_guard lock(mutex_);
  putCounts_.clear();
  storedCounts_.clear();
  heldPutCounts_.clear();
  // PUTs still running will call putEnded later, so inFlight_ is kept and the maximum starts again
  // from it. With two running, a reset leaves the maximum at 2, not 0.
  maxInFlight_ = inFlight_;
}

nlohmann::json ObjectStore::putCountsJSON() const {
  // One lock for all five values, so they describe the same moment.
  std::lock_guard lock(mutex_);
  return {{"inFlight", inFlight_},
          {"maxInFlight", maxInFlight_},
          {"puts", countsJSON(putCounts_)},
          {"stored", countsJSON(storedCounts_)},
          {"putsWhileHeld", countsJSON(heldPutCounts_)}};
}

std::optional<StoredObject> ObjectStore::find(const std::string& key) const {
  return database_.transaction([&](Connection& db) -> std::optional<StoredObject> {
    auto query = db.prepare("SELECT object_key, sha256_hex, size, content_type FROM objects WHERE object_key = ?");
    query.bind(1, key);
    if (!query.step()) return std::nullopt;
    return StoredObject{query.text(0), query.text(1), static_cast<std::uint64_t>(query.integer(2)), query.text(3)};
  });
}

// Gives nullopt both for an unknown key and for a recorded one whose file cannot be opened. The
// whole object is read into memory.
std::optional<std::string> ObjectStore::contents(const std::string& key) const {
  const auto object = find(key);
  if (!object) return std::nullopt;
  std::ifstream in(objectsFolder_ / object->sha256Hex, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pandrel::devserver
