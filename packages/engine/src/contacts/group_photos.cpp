/*
 * Turns the group chats of a Messages database into thumbnails in two stages: a query pairs
 * conversation guids with photo guids, then a directory walk looks for the files of those photo
 * guids. The walk only collects paths; reading and resizing follow, once per conversation, so
 * conversations sharing a photo share one search. A database error ends the load, while a bad
 * property list or picture costs only the conversations that refer to it. During the walk one open
 * directory per level is held, and each deeper one is opened relative to it.
 */
#include "group_photos.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>

#include "../logging.h"
#include "file_bytes.h"
#include "text.h"

namespace engine::contacts::group_photos {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "engine::contacts::group_photos";

// The two columns in use are looked up by name after preparing, so their names matter and their
// order does not. No ordering is needed here because the resulting map sorts by guid.
constexpr const char* kPairsQuery =
    "SELECT\n"
    "\tROWID,\n"
    "\tguid,\n"
    "\tproperties\n"
    "FROM chat\n"
    "WHERE style = 43\n"
    "\tAND properties IS NOT NULL";

// Frees a root node together with its children. Items fetched from a dictionary belong to it and
// must not be freed on their own.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// For the string copy that plist_get_string_val allocates and leaves to the caller.
struct CFree {
  void operator()(char* p) const { std::free(p); }
};

// The "groupPhotoGuid" string of a property list. Returns false when the bytes do not decode.
bool photo_guid_of(const std::vector<std::uint8_t>& blob, std::optional<std::string>& guid) {
  // The parser takes a 32-bit length, so a larger blob would be cut short by the cast.
  if (blob.empty() || blob.size() > UINT32_MAX) return false;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(blob.data()), static_cast<uint32_t>(blob.size()), &raw);
  if (!raw) return false;
  PlistPtr root(raw);
  // True without a guid means "decoded, but names no photo". The caller then skips the chat
  // silently instead of logging a parse failure; a missing key, a value that is not text and an
  // empty string end the same way.
  if (plist_get_node_type(raw) != PLIST_DICT) return true;
  plist_t item = plist_dict_get_item(raw, "groupPhotoGuid");
  if (!item || plist_get_node_type(item) != PLIST_STRING) return true;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  std::unique_ptr<char, CFree> owned(value);
  // An empty guid must not get through: as a substring it occurs in every folder name, so the walk
  // would match it to the first folder with an image.
  if (value && *value) guid = std::string(value);
  return true;
}

// A missing path sets the error code just as an unreachable one does, so both count as absent.
// Links are followed, so a link without a target is absent too.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  std::ignore = fs::status(path, ec);
  return !ec;
}

// One directory of the attachments tree, opened relative to its parent so that the walk resolves one
// name per step instead of the whole path each time. Entries keep the type the listing reported.
class ListedDirectory {
 public:
  struct Entry {
    std::string name;
    unsigned char type;  // DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN, ...
  };

  // Lists `name` inside the open directory `parent` (AT_FDCWD: relative to the working directory, or
  // an absolute path). Nothing, after the listing-failure event, when it cannot be listed. The listing
  // is read with getdents64 into one buffer: three system calls for a small folder.
  static std::optional<ListedDirectory> open(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      logging::warn(kTarget, "group_photo_attachments_directory_read_failed", {{"error_type", kIoErrorType}});
      return std::nullopt;
    }
    // From here the object owns the descriptor, and every return below closes it.
    ListedDirectory listed(fd);
    // The kernel writes records that begin with 64-bit fields, hence the alignment.
    alignas(8) char buffer[16 * 1024];
    while (true) {
      ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A listing that fails part way is dropped whole, including the entries already read.
        logging::warn(kTarget, "group_photo_attachments_directory_read_failed", {{"error_type", kIoErrorType}});
        return std::nullopt;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
        // Records vary in length. Advancing before the "." and ".." check matters, as the
        // `continue` would otherwise visit the same record forever.
        at += e->d_reclen;
        std::string_view entry_name = e->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        listed.entries_.push_back(Entry{std::string(entry_name), e->d_type});
      }
    }
    return listed;
  }

  // The source is left with -1, so the descriptor is closed once only.
  ListedDirectory(ListedDirectory&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), entries_(std::move(other.entries_)) {}
  ListedDirectory& operator=(ListedDirectory&&) = delete;
  ~ListedDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Whether the entry's path is a directory, a link to one included; the file system is asked only
  // when the listing did not say.
  bool is_directory(const Entry& entry) const {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(fd(), entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  }

  // Whether `relative` (below this directory) exists.
  bool has(const std::string& relative) const {
    struct stat st {};
    return ::fstatat(fd(), relative.c_str(), &st, 0) == 0;
  }

 private:
  explicit ListedDirectory(int fd) : fd_(fd) {}
  int fd_;
  std::vector<Entry> entries_;
};

}  // namespace

Result<GroupPhotoGuidPairs> load_group_photo_guid_pairs(db::Connection& connection) {
  auto prepared = connection.prepare(kPairsQuery);
  if (!prepared) return to_engine_error(prepared.error());
  db::Statement& statement = *prepared;
  auto map = db::ColumnMap::resolve(statement, {"guid", "properties"});
  if (!map) return to_engine_error(map.error());
  const int guid_column = (*map)["guid"];
  const int properties_column = (*map)["properties"];

  GroupPhotoGuidPairs pairs;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return to_engine_error(stepped.error());
    if (!*stepped) break;
    auto chat_guid = statement.get_text(guid_column);
    if (!chat_guid) return to_engine_error(chat_guid.error());
    auto properties = statement.get_optional_blob(properties_column);
    if (!properties) return to_engine_error(properties.error());
    if (!properties->has_value()) continue;

    std::optional<std::string> photo_guid;
    if (!photo_guid_of(**properties, photo_guid)) {
      logging::warn(kTarget, "group_photo_properties_parse_failed", {{"error_type", kPlistErrorType}});
      continue;
    }
    if (!photo_guid) continue;
    logging::debug(kTarget, "group_photo_guid_found");
    // If two rows carry the same chat guid, the one read last wins.
    pairs.insert_or_assign(std::move(*chat_guid), std::move(*photo_guid));
  }
  return pairs;
}

// Failing to open gives nothing, whereas a failure further on ends the listing and keeps the
// entries read before it.
std::optional<std::vector<fs::directory_entry>> read_attachments_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logging::warn(kTarget, "group_photo_attachments_directory_read_failed", {{"error_type", kIoErrorType}});
    return std::nullopt;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(*it);
    if (ec) break;  // the rest of the listing cannot be read
  }
  return entries;
}

GroupPhotos load_group_photos_for_pairs(const GroupPhotoGuidPairs& pairs, const fs::path& attachments_dir) {
  logging::Span span(logging::Level::Debug, kTarget, "load_group_photos_for_pairs");
  GroupPhotos photos;
  // Comes before the path check, so a home without group photos logs no warning about a missing
  // attachments folder.
  if (pairs.empty()) return photos;
  if (!path_exists(attachments_dir)) {
    logging::warn(kTarget, "attachments_directory_not_found");
    return photos;
  }

  // Removes duplicates, and its elements keep their addresses, which lets `pending` hold pointers
  // into it.
  std::set<std::string> wanted;
  for (const auto& [chat, photo] : pairs) wanted.insert(photo);
  std::unordered_map<std::string, fs::path> found;
  // The wanted guids not found yet, in the set's order: the order in which a name is tried against them.
  std::vector<const std::string*> pending;
  for (const std::string& guid : wanted) pending.push_back(&guid);

  auto walk = [&]() {
    auto level_one = ListedDirectory::open(AT_FDCWD, attachments_dir.c_str());
    if (!level_one) return;
    for (const auto& one : level_one->entries()) {
      if (!level_one->is_directory(one)) continue;
      auto level_two = ListedDirectory::open(level_one->fd(), one.name.c_str());
      if (!level_two) continue;
      for (const auto& two : level_two->entries()) {
        if (!level_two->is_directory(two)) continue;
        auto level_three = ListedDirectory::open(level_two->fd(), two.name.c_str());
        if (!level_three) continue;
        for (const auto& entry : level_three->entries()) {
          // The decoded copy serves matching only; file system calls use the raw bytes of
          // `entry.name`.
          const std::string name = text::from_utf8_lossy(entry.name);
          auto match = pending.end();
          // A name equal to a wanted guid goes to that guid before substrings are tried. With "A"
          // and "AB" wanted, folder "AB" contains both, and set order alone would give it to "A".
          // Otherwise the first pending guid contained in the name is taken.
          if (auto it = wanted.find(name); it != wanted.end() && !found.contains(name)) {
            match = std::find(pending.begin(), pending.end(), &*it);
          } else {
            match = std::find_if(pending.begin(), pending.end(),
                                 [&](const std::string* guid) { return name.find(*guid) != std::string::npos; });
          }
          if (match == pending.end()) continue;
          // A matching folder without the image leaves its guid pending, so a later folder can
          // still supply it.
          if (!level_three->has(entry.name + "/GroupPhotoImage")) continue;
          logging::debug(kTarget, "group_photo_file_found");
          // Has to precede the erase, which invalidates `match`.
          found.emplace(**match, attachments_dir / one.name / two.name / entry.name / "GroupPhotoImage");
          pending.erase(match);
          // Leaves all three loops at once and closes the directories on the way out.
          if (pending.empty()) return;
        }
      }
    }
  };
  if (!wanted.empty()) walk();

  for (const auto& [chat, photo_guid] : pairs) {
    auto it = found.find(photo_guid);
    if (it == found.end()) continue;
    auto bytes = read_file_bytes(it->second);
    if (!bytes) {
      logging::warn(kTarget, "group_photo_read_failed", {{"error_type", kIoErrorType}});
      continue;
    }
    // A picture that cannot be resized yields nothing, and its conversation gets no entry.
    if (auto jpeg = avatars::resize_avatar(*bytes)) {
      photos.insert_or_assign(chat, avatars::ProcessedAvatar::from_bytes(std::move(*jpeg)));
    }
  }
  logging::debug(kTarget, "loaded_group_photos", {{"total", photos.size()}});
  return photos;
}

Result<GroupPhotos> load_group_photos(db::Connection& connection, const fs::path& attachments_dir) {
  logging::Span span(logging::Level::Debug, kTarget, "load_group_photos");
  ENGINE_TRY(GroupPhotoGuidPairs pairs, load_group_photo_guid_pairs(connection));
  return load_group_photos_for_pairs(pairs, attachments_dir);
}

}  // namespace engine::contacts::group_photos
