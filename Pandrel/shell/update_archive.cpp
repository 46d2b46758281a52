#include "update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "appcast.h"
#include "core/app_info.h"
#include "crypto/encoding.h"

namespace pandrel::shell {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct ReadFree {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteFree {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

// The entry's name inside the folder ("./bin/x" gives "bin/x"), or none for the folder itself.
// Throws for names that could leave the folder.
std::optional<fs::path> relativeEntryPath(const char* rawName) {
  if (rawName == nullptr) throw UpdateArchiveError("unsafe_entry", "an entry without a name");
  std::string_view name = rawName;
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty() || name == ".") return std::nullopt;
  if (name.starts_with('/')) throw UpdateArchiveError("unsafe_entry", "an absolute entry name");
  const fs::path path(name);
  for (const fs::path& part : path) {
    if (part == "..") throw UpdateArchiveError("unsafe_entry", "an entry name with ..");
  }
  return path;
}

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on links followed in one name

// Whether the link `entry` (a name inside `root`) pointing at `target` lands inside `root`, resolved
// the way the kernel will: component by component against what is on disk now, following every
// link already made there ("l1" -> "." makes "l1/../x" name the folder's parent). A name that does
// not exist (yet) is taken as written.
bool linkStaysInside(const fs::path& root, const fs::path& entry, std::string_view target) {
  std::vector<fs::path> at;  // where resolution stands, as names below `root`
  for (const fs::path& part : entry.parent_path()) at.push_back(part);
  std::vector<fs::path> pending;  // what is left to walk, the next component last
  auto push = [&pending](std::string_view text) {
    const fs::path path(text);
    const std::vector<fs::path> parts(path.begin(), path.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(target);
  int hops = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path onDisk = root;
    for (const fs::path& name : at) onDisk /= name;
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(onDisk, error))) continue;
    const fs::path next = fs::read_symlink(onDisk, error);
    if (error || next.empty() || next.is_absolute() || ++hops > kMaxLinkHops) return false;
    at.pop_back();
    push(next.native());
  }
  return true;
}

// A link target must resolve inside the folder, through the links made before it too.
void checkLinkTarget(const fs::path& root, const fs::path& entry, const char* target) {
  if (target == nullptr || *target == '\0' || *target == '/' || !linkStaysInside(root, entry, target)) {
    throw UpdateArchiveError("unsafe_entry", "a link that points outside the folder");
  }
}

// Once everything is unpacked, every link still resolves inside: a link made later may have
// changed where an earlier one leads.
void checkEveryLink(const fs::path& root) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    const fs::path target = fs::read_symlink(it->path(), error);
    if (error || target.is_absolute() || !linkStaysInside(root, it->path().lexically_relative(root), target.native())) {
      throw UpdateArchiveError("unsafe_entry", "a link that points outside the folder");
    }
  }
  if (error) throw UpdateArchiveError("unreadable_archive", "cannot read the unpacked folder: " + error.message());
}

// An entry is never written through a link an earlier entry made ("lib" -> "..", then "lib/x").
void noLinkOnTheWay(const fs::path& destination, const fs::path& entry) {
  fs::path folder = destination;
  for (const fs::path& part : entry.parent_path()) {
    folder /= part;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(folder, error))) {
      throw UpdateArchiveError("unsafe_entry", "an entry inside a link");
    }
  }
}

// Copies one file's data; a file that ends before its declared size is a broken archive.
void copyData(archive* reader, archive* writer, archive_entry* entry, std::uint64_t& total, const UnpackLimits& limits) {
  const std::uint64_t declared = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  std::uint64_t copied = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) {
      if (copied < declared) throw UpdateArchiveError("unreadable_archive", "a file ends early");
      return;
    }
    if (status != ARCHIVE_OK) throw UpdateArchiveError("unreadable_archive", archive_error_string(reader));
    copied += size;
    total += size;
    if (total > limits.maxTotalBytes) throw UpdateArchiveError("too_large", "the archive unpacks to too much data");
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      throw UpdateArchiveError("unreadable_archive", archive_error_string(writer));
    }
  }
}

void unpackInto(std::string_view bytes, const fs::path& destination, const UnpackLimits& limits) {
  const std::unique_ptr<archive, ReadFree> reader(archive_read_new());
  const std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
  if (!reader || !writer) throw UpdateArchiveError("unreadable_archive", "out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The names are checked here (relativeEntryPath, noLinkOnTheWay): the destination itself is an
  // absolute path whose parents may be links, which libarchive's own checks would refuse.
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw UpdateArchiveError("unreadable_archive", archive_error_string(reader.get()));
  }
  std::uint64_t total = 0;
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) throw UpdateArchiveError("unreadable_archive", archive_error_string(reader.get()));
    if (++entries > limits.maxEntries) throw UpdateArchiveError("too_large", "the archive has too many entries");
    const std::optional<fs::path> name = relativeEntryPath(archive_entry_pathname(entry));
    if (!name) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) throw UpdateArchiveError("unsafe_entry", "a hard link");
    if (type == AE_IFLNK) {
      checkLinkTarget(destination, *name, archive_entry_symlink(entry));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw UpdateArchiveError("unsafe_entry", "an entry that is no file, folder or link");
    }
    noLinkOnTheWay(destination, *name);
    archive_entry_set_pathname(entry, (destination / *name).c_str());
    // Whatever modes the archive names, nothing of the program is writable by anyone else: folders
    // and programs (any execute bit) 0755, other files 0644.
    const bool executable = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
    archive_entry_set_perm(entry, executable ? 0755 : 0644);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      throw UpdateArchiveError("unreadable_archive", archive_error_string(writer.get()));
    }
    if (type == AE_IFREG) copyData(reader.get(), writer.get(), entry, total, limits);
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      throw UpdateArchiveError("unreadable_archive", archive_error_string(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    throw UpdateArchiveError("unreadable_archive", archive_error_string(writer.get()));
  }
  if (entries == 0) throw UpdateArchiveError("unreadable_archive", "the archive is empty");
  checkEveryLink(destination);
}

}  // namespace

bool verifyUpdateSignature(std::string_view data, std::string_view signatureBase64, std::string_view publicKeyBase64) {
  const std::optional<std::vector<std::uint8_t>> key = crypto::base64_decode(publicKeyBase64);
  const std::optional<std::vector<std::uint8_t>> signature = crypto::base64_decode(signatureBase64);
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
  const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

void unpackUpdateArchive(std::string_view archive, const fs::path& destination, const UnpackLimits& limits) {
  std::error_code error;
  if (fs::exists(destination, error) || !fs::create_directory(destination, error) || error) {
    throw UpdateArchiveError("install_failed", "cannot make the folder " + destination.string());
  }
  fs::permissions(destination, fs::perms(0755), error);
  try {
    unpackInto(archive, destination, limits);
  } catch (...) {
    fs::remove_all(destination, error);
    throw;
  }
}

void checkUnpackedVersion(const fs::path& folder, std::string_view offeredVersion, std::string_view runningVersion) {
  std::error_code error;
  if (!fs::is_regular_file(folder / "Info.plist", error)) {
    throw UpdateArchiveError("version_mismatch", "the archive holds no Info.plist");
  }
  const std::optional<std::string> build = AppInfo::fromFile(folder / "Info.plist").buildVersion;
  if (!build || *build != offeredVersion) {
    // The archive's text reaches the log only when it is a version.
    const std::string found = !build ? "no build" : isVersionText(*build) ? "build " + *build : "no version text";
    throw UpdateArchiveError("version_mismatch", "the archive holds " + found + ", not " + std::string(offeredVersion));
  }
  if (compareVersions(*build, runningVersion) <= 0) {
    throw UpdateArchiveError("version_mismatch", "the archive's build " + *build + " is not newer than the running " +
                                                     std::string(runningVersion));
  }
}

void replaceInstallFolder(const fs::path& installFolder, const fs::path& staged) {
  std::error_code error;
  const bool hadFolder = fs::exists(installFolder, error);
  const fs::path aside = installFolder.string() + ".previous-" + std::to_string(::getpid());
  fs::remove_all(aside, error);
  if (hadFolder) {
    fs::rename(installFolder, aside, error);
    if (error) throw UpdateArchiveError("install_failed", "cannot move the installed folder aside: " + error.message());
  }
  fs::rename(staged, installFolder, error);
  if (error) {
    const std::string message = error.message();
    if (hadFolder) fs::rename(aside, installFolder, error);
    throw UpdateArchiveError("install_failed", "cannot move the update into place: " + message);
  }
  fs::remove_all(aside, error);
}

}  // namespace pandrel::shell
