/*
 * Finds the Contacts and call-history stores and words a warning for those that cannot be read or
 * are not SQLite databases. Both warning functions rest on unreadableDatabaseReason, which looks
 * at the file's header without opening it through SQLite. An empty list or optional means there is
 * nothing to tell the user.
 */
#include "store_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace pandrel::cli {
namespace {

namespace fs = std::filesystem;

// Every SQLite database file starts with these 16 bytes.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string reasonOf(int error) { return std::strerror(error); }

// Lists `folder`; a failure other than "not there" is described in `problem`.
std::vector<fs::path> listFolder(const fs::path& folder, std::optional<std::string>& problem) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // The constructor and increment both report through `ec`, which ends the loop. Entries read
  // before a failure are still returned, so callers have to look at `problem` as well.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) problem = ec.message();
  return entries;
}

std::string contactsStoreSentence(const fs::path& store, const std::string& reason) {
  return "cannot read the Contacts store " + store.string() + " (" + reason + "); its contacts are left out";
}

}  // namespace

// Returns nullopt when the file can be read and starts like a database. Nothing past the header is
// examined, so damage further in goes unnoticed.
std::optional<std::string> unreadableDatabaseReason(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting forever on a named pipe without a writer; the
  // regular-file check below then turns the pipe away.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return reasonOf(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    return reasonOf(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string("not a file");
  }
  char header[16];
  ssize_t n;
  do {
    n = ::pread(fd, header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  int error = errno;
  ::close(fd);
  if (n < 0) return reasonOf(error);
  if (n == 0) return std::string("the file is empty");
  // The length is tested first because bytes past `n` were never filled in. A 10-byte file is
  // refused here without being compared.
  if (static_cast<std::size_t>(n) < sizeof header || std::string_view(header, sizeof header) != kSqliteHeader) {
    return std::string("not an SQLite database");
  }
  return std::nullopt;
}

std::vector<std::string> contactsStoreWarnings(const fs::path& contactsFolder) {
  std::vector<std::string> warnings;
  std::error_code ec;
  if (!fs::exists(contactsFolder, ec)) return warnings;

  std::vector<fs::path> stores;
  std::optional<std::string> problem;
  for (const fs::path& entry : listFolder(contactsFolder, problem)) {
    if (entry.filename() == kContactsStoreName) stores.push_back(entry);
  }
  // A failure on the top folder ends the check, since this one warning already covers all
  // contacts.
  if (problem) {
    warnings.push_back("cannot read the Contacts folder " + contactsFolder.string() + " (" + *problem +
                       "); contacts are left out");
    return warnings;
  }
  const fs::path sources = contactsFolder / "Sources";
  for (const fs::path& source : listFolder(sources, problem)) {
    if (!fs::is_directory(source, ec)) continue;
    // Kept apart from `problem`, which is about the Sources folder itself, so one unreadable
    // account folder does not stop the others from being checked.
    std::optional<std::string> sourceProblem;
    for (const fs::path& entry : listFolder(source, sourceProblem)) {
      if (entry.filename() == kContactsStoreName) stores.push_back(entry);
    }
    if (sourceProblem) {
      warnings.push_back("cannot read the Contacts folder " + source.string() + " (" + *sourceProblem +
                         "); its contacts are left out");
    }
  }
  if (problem) {
    warnings.push_back("cannot read the Contacts folder " + sources.string() + " (" + *problem +
                       "); the contacts of its accounts are left out");
  }
  // Stores are checked last, so warnings about folders come before warnings about single stores.
  for (const fs::path& store : stores) {
    if (auto reason = unreadableDatabaseReason(store)) warnings.push_back(contactsStoreSentence(store, *reason));
  }
  return warnings;
}

// A variable that is set but empty turns call history off, while an unset one falls back to HOME.
// With HOME=/Users/me the path is /Users/me/Library/Application
// Support/CallHistoryDB/CallHistory.storedata.
std::optional<fs::path> callHistoryPath() {
  if (const char* chosen = std::getenv("PANDREL_CALL_HISTORY_DB_PATH")) {
    if (*chosen == '\0') return std::nullopt;
    return fs::path(chosen);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / "CallHistoryDB" / "CallHistory.storedata";
}

// An absent store gives no warning. The two texts differ on purpose: a store that cannot be
// examined only costs the calls, while one that is there but unreadable or not a database stops
// the bundle.
std::optional<std::string> callHistoryWarning() {
  std::optional<fs::path> path = callHistoryPath();
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // What cannot even be looked at is passed over by the engine: the bundle goes on without calls.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return "cannot read the call history store " + path->string() + " (" + reasonOf(errno) + "); calls are left out";
  }
  std::optional<std::string> reason = unreadableDatabaseReason(*path);
  if (!reason) return std::nullopt;
  return "cannot read the call history store " + path->string() + " (" + *reason +
         "); a bundle cannot be built with it: set PANDREL_CALL_HISTORY_DB_PATH to an empty value to leave calls out";
}

}  // namespace pandrel::cli
