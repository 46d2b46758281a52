/*
 * Packs files into signed gzip tar archives, records them in releases.json and serves both the
 * archives and an appcast generated from that list. Publishing validates, packs and signs on local
 * data, then takes the mutex to write the archive first and the list that names it second. Serving
 * and clearing take the same mutex, which also guards the base URL. The releases and a self-made
 * key live on disk, but the base URL is only in memory and has to be set again after each start.
 */
#include "update_feed.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "crypto/encoding.h"

namespace pandrel::devserver {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free the C library handles on every way out of a function, thrown
// exceptions included.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct WriteFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // The bytes go to a neighbour file that is then renamed over the target, so a reader opening the
  // target finds the old content or the new one, not a half-written mix. Sharing the folder keeps
  // the rename within one file system.
  const fs::path temporary = path.string() + ".tmp";
  {
    // The inner scope closes the stream, and with that flushes it, before the rename.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

Pkey loadKey(const fs::path& file) {
  const std::string pem = readFile(file);
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // readFile gives an empty string for a file it cannot open, so a missing key file is also
  // reported here, as is a key of another type.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw std::runtime_error(file.string() + " holds no Ed25519 private key");
  }
  return key;
}

Pkey makeKey(const fs::path& file) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("cannot make an Ed25519 key");
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so loadKey can read the PEM back without one.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out while the BIO is
  // still alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  writeFile(file, std::string(data, static_cast<std::size_t>(size)));
  ::chmod(file.c_str(), 0600);
  return key;
}

std::string sign(EVP_PKEY* key, const std::string& data) {
  const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  // An Ed25519 signature is 64 bytes long.
  std::vector<std::uint8_t> signature(64);
  std::size_t length = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the data must go in
  // as a whole through the one-shot EVP_DigestSign.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    throw std::runtime_error("cannot sign the archive");
  }
  signature.resize(length);
  return crypto::base64_encode(signature);
}

// Write callback for libarchive, with the output string as its client data. Returning the full
// length reports that the whole buffer was taken.
la_ssize_t appendToString(archive*, void* data, const void* buffer, std::size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

std::string packTarGz(const std::map<std::string, std::string>& files) {
  // Declared before the writer and so destroyed after it: freeing a writer that was not closed
  // closes it, which can still append here.
  std::string out;
  const std::unique_ptr<archive, WriteFree> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);  // no padding after the compressed stream
  archive_write_open(writer.get(), &out, nullptr, appendToString, nullptr);
  for (const auto& [name, content] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // Only the last path part counts, so "bin/pandrel" becomes executable while "pandrel.txt" does
    // not.
    archive_entry_set_perm(entry, fs::path(name).filename() == "pandrel" ? 0755 : 0644);
    // Tar stores the size in the header ahead of the content, so it must be set before the header
    // is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    // A fixed time keeps the tar entries independent of when they are packed.
    archive_entry_set_mtime(entry, 1765000000, 0);
    archive_write_header(writer.get(), entry);
    archive_write_data(writer.get(), content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and gzip streams, so the string is complete only after this
  // call.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error("cannot pack the archive");
  return out;
}

// Accepts "200" and "1.2.3", refuses "2.x", ".1" and "1..2". publish puts the version into a file
// name, so a slash must not get through.
bool isVersion(const std::string& text) {
  if (text.empty() || text.size() > 32 || text.front() == '.' || text.back() == '.') return false;
  return text.find_first_not_of("0123456789.") == std::string::npos && text.find("..") == std::string::npos;
}

bool isSafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '/' || name.back() == '/') return false;
  // Whole path parts are compared, so "a/../b" is refused while "a..b" is allowed.
  for (const fs::path& part : fs::path(name)) {
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/") ==
         std::string::npos;
}

// Single quotes stay as they are, so attribute values built from this must stand in double quotes,
// as they do in appcast.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Its deleter is named here rather than through this file's own (anonymous) helpers, which a type
// of the class's may not use.
struct UpdateFeed::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

UpdateFeed::UpdateFeed(fs::path dataFolder, fs::path keyFile) : folder_(dataFolder / "updates"), key_(new Key) {
  // Comes before the key handling because it also creates the data folder, into which makeKey
  // writes.
  fs::create_directories(folder_ / "archives");
  if (!keyFile.empty()) {
    // Pkey and the member have different deleter types, so ownership moves as a raw pointer; both
    // deleters end in EVP_PKEY_free.
    key_->key.reset(loadKey(keyFile).release());
  } else if (const fs::path own = dataFolder / "update-signing-key.pem"; fs::exists(own)) {
    key_->key.reset(loadKey(own).release());
  } else {
    key_->key.reset(makeKey(own).release());
  }
}

// Defined here because destroying the unique_ptr needs the complete Key, which the header only
// declares.
UpdateFeed::~UpdateFeed() = default;

void UpdateFeed::setBaseURL(std::string baseURL) {
  std::lock_guard lock(mutex_);
  baseURL_ = std::move(baseURL);
}

std::string UpdateFeed::publicKeyBase64() const {
  std::vector<std::uint8_t> raw(32);
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key_->key.get(), raw.data(), &length);
  raw.resize(length);
  return crypto::base64_encode(raw);
}

UpdateFeed::Published UpdateFeed::publish(const Release& release) {
  if (!isVersion(release.version)) throw std::invalid_argument("\"version\" must be digits separated by dots");
  if (release.files.empty()) throw std::invalid_argument("\"files\" must name at least one file");
  for (const auto& [name, content] : release.files) {
    if (!isSafeFileName(name)) throw std::invalid_argument("unsafe file name " + name);
  }
  if (release.tamper != "none" && release.tamper != "archive" && release.tamper != "signature") {
    throw std::invalid_argument("\"tamper\" is none, archive or signature");
  }
  std::string archive = packTarGz(release.files);
  // For "signature" the key signs one extra byte, giving a well-formed signature that does not
  // match the archive.
  std::string signature = sign(key_->key.get(), release.tamper == "signature" ? archive + "x" : archive);
  // Flipped after signing; XOR with a nonzero value is sure to change the middle byte and leaves
  // the length alone.
  if (release.tamper == "archive") archive[archive.size() / 2] = static_cast<char>(archive[archive.size() / 2] ^ 0x5a);

  std::lock_guard lock(mutex_);
  const std::string name = "Pandrel-" + release.version + ".tar.gz";
  writeFile(folder_ / "archives" / name, archive);
  nlohmann::json releases = nlohmann::json::array();
  if (fs::exists(folder_ / "releases.json")) releases = nlohmann::json::parse(readFile(folder_ / "releases.json"));
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& entry : releases) {
    // Dropping the old entry keeps one per version; a version published again moves to the end of
    // the list.
    if (entry.value("version", "") != release.version) kept.push_back(entry);
  }
  // A declared length replaces only the reported number, not the archive itself.
  Published published{baseURL_ + std::string(kUpdatesPrefix) + "archives/" + name, signature,
                      release.declaredLength.value_or(archive.size())};
  kept.push_back({{"version", release.version},
                  {"displayVersion", release.displayVersion.empty() ? release.version : release.displayVersion},
                  {"archive", name},
                  {"signature", signature},
                  {"length", published.length}});
  writeFile(folder_ / "releases.json", kept.dump(2));
  return published;
}

void UpdateFeed::clear() {
  std::lock_guard lock(mutex_);
  std::error_code error;
  fs::remove(folder_ / "releases.json", error);
  fs::remove_all(folder_ / "archives", error);
  // publish expects this folder to exist, since writeFile creates none.
  fs::create_directories(folder_ / "archives");
}

// Reads the list and the base URL without locking, so the caller must hold the mutex; taking it
// here would deadlock with serve, as std::mutex is not recursive.
std::string UpdateFeed::appcast() const {
  nlohmann::json releases = nlohmann::json::array();
  if (fs::exists(folder_ / "releases.json")) releases = nlohmann::json::parse(readFile(folder_ / "releases.json"));
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:pandrel=\"urn:pandrel:update\">\n  <channel>\n    <title>Pandrel</title>\n";
  for (const auto& entry : releases) {
    // The list stores only the archive name, so older releases follow the current base URL after a
    // restart on another address.
    const std::string url = baseURL_ + std::string(kUpdatesPrefix) + "archives/" + entry.value("archive", "");
    xml += "    <item>\n      <title>Pandrel " + xmlEscaped(entry.value("displayVersion", "")) + "</title>\n" +
           "      <pandrel:version>" + xmlEscaped(entry.value("version", "")) + "</pandrel:version>\n" +
           "      <pandrel:shortVersionString>" + xmlEscaped(entry.value("displayVersion", "")) +
           "</pandrel:shortVersionString>\n" + "      <enclosure url=\"" + xmlEscaped(url) + "\" length=\"" +
           std::to_string(entry.value("length", std::uint64_t{0})) +
           "\" type=\"application/gzip\" pandrel:edSignature=\"" + xmlEscaped(entry.value("signature", "")) +
           "\"/>\n    </item>\n";
  }
  return xml + "  </channel>\n</rss>\n";
}

void UpdateFeed::serve(const httplib::Request& request, httplib::Response& response) const {
  // The caller must pass only paths that start with the prefix, because it is cut off by length
  // without a check.
  const std::string path = request.path.substr(kUpdatesPrefix.size());
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && path == "appcast.xml") {
    response.status = 200;
    response.set_content(appcast(), "application/rss+xml");
    return;
  }
  const std::string archivePrefix = "archives/";
  if (request.method == "GET" && path.rfind(archivePrefix, 0) == 0) {
    const std::string name = path.substr(archivePrefix.size());
    const fs::path file = folder_ / "archives" / name;
    // Archives lie flat in one folder, so a slash is refused even though isSafeFileName allows it;
    // that check also stops "..". The disk is looked at only once both name tests pass.
    if (name.find('/') == std::string::npos && isSafeFileName(name) && fs::is_regular_file(file)) {
      response.status = 200;
      response.set_content(readFile(file), "application/gzip");
      return;
    }
  }
  response.status = 404;
  response.set_content("not found", "text/plain");
}

}  // namespace pandrel::devserver
