#include "onboarding/onboarding_tunnel_deck_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/json_coding.h"
#include "core/warp_tunnel_message_coding.h"
#include "runtime/app_folders.h"
#include "runtime/atomic_file.h"

namespace pandrel::onboarding {

namespace {

// The file's one object. Both keys are required; other keys are ignored.
struct PersistedDeck {
  std::int64_t version = kTunnelDeckFormatVersion;
  std::vector<warp::WarpTunnelMessage> messages;

  static PersistedDeck decode(const coding::JSONValueReader& reader) {
    const coding::JSONObjectReader object = reader.readObject();
    PersistedDeck deck;
    deck.version = object.decode<std::int64_t>("version");
    deck.messages = object.decode<std::vector<warp::WarpTunnelMessage>>("messages");
    return deck;
  }
  void encode(coding::JSONValueWriter& writer) const {
    coding::JSONObjectWriter object = writer.writeObject();
    object.encode("version", version);
    object.encode("messages", messages);
  }
};

// A file descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; false when close() reported an error (a write that did not reach the file).
  bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path tunnelDeckFileURL() {
  std::filesystem::path folder = runtime::AppFolders::applicationSupport();
  if (!runtime::AppFolders::ensureFolder(folder)) folder = runtime::AppFolders::temporary();
  return folder / kTunnelDeckFileName;
}

std::string encodeTunnelDeck(const std::vector<warp::WarpTunnelMessage>& messages) {
  const std::string compact = coding::encodeJSON(PersistedDeck{kTunnelDeckFormatVersion, messages});
  // In compact JSON a solidus can only stand inside a string (no byte of a multi-byte UTF-8
  // sequence is one), so escaping every one of them escapes exactly the strings' solidi.
  std::string text;
  text.reserve(compact.size() + compact.size() / 16);
  for (const char c : compact) {
    if (c == '/') text += '\\';
    text += c;
  }
  return text;
}

std::vector<warp::WarpTunnelMessage> decodeTunnelDeck(std::string_view text) {
  auto decoded = coding::decodeJSON<PersistedDeck>(text);
  if (!decoded.isSuccess() || decoded.value().version != kTunnelDeckFormatVersion) return {};
  return std::move(decoded).value().messages;
}

std::optional<std::string> readTunnelDeckFile(const std::filesystem::path& file) {
  const Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return std::nullopt;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxDeckFileBytes) {
    return std::nullopt;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxDeckFileBytes) return std::nullopt;  // grew while being read
  }
}

bool writeTunnelDeckFile(const std::filesystem::path& file, const std::string& bytes) {
  // What a process killed mid-write left goes first.
  runtime::removeAbandonedTemporaries(file.parent_path());
  return !runtime::replaceFileAtomically(file, bytes);
}

}  // namespace pandrel::onboarding
