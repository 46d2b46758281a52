// Test support for update archives: gzip tar archives built entry by entry (unsafe ones included),
// Ed25519 key pairs and signatures, and a folder's files read back.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/encoding.h"

namespace pandrel::shell::testing {

// One archive member. `content` is written only for a regular file that is not a hard link, and
// `linkTarget` is read only for the two kinds of link.
struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  std::string linkTarget{};  // symbolic link target, or hard link name when `hardLink`
  bool hardLink = false;
  unsigned perm = 0644;
};

// Packs the entries in the order given, with names, targets and modes passed on as they stand, so
// that a test can build archives the unpacker has to refuse. The compressed bytes are collected in
// memory through the write callback.
inline std::string packArchive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // A last block size of 1 keeps libarchive from padding the end of the output to a full block.
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(writer, &out, nullptr,
                     [](archive*, void* data, const void* buffer, std::size_t length) -> la_ssize_t {
                       static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
                       // Reporting the full length tells libarchive that the whole buffer was
                       // taken.
                       return static_cast<la_ssize_t>(length);
                     },
                     nullptr);
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // Tested before the type, since a hard link entry usually keeps the default AE_IFREG. Its size
    // is zero because no data follows its header.
    if (e.hardLink) {
      archive_entry_set_hardlink(entry, e.linkTarget.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.linkTarget.c_str());
    } else if (e.type == AE_IFREG) {
      // The tar header precedes the data and carries its length, so the size has to be set before
      // the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && !e.hardLink) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and of the gzip stream into `out`, so it must come
  // before the return.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// An Ed25519 key pair made afresh.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  std::string publicKeyBase64() const {
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    // Gives the bare 32 key bytes without any ASN.1 wrapping, the form verifyUpdateSignature
    // expects.
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    return crypto::base64_encode(raw);
  }
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    // Ed25519 takes no separate digest, hence the null one, and OpenSSL signs with it only in a
    // single call over the whole message. The signature has 64 bytes.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return crypto::base64_encode(signature);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Every regular file under `folder` by its relative name, with its content.
inline std::map<std::string, std::string> folderFiles(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // is_regular_file follows symbolic links, so a link to a file would pass it; the second test
    // leaves links out.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    files[std::filesystem::relative(entry.path(), folder).string()] = bytes.str();
  }
  return files;
}

}  // namespace pandrel::shell::testing
