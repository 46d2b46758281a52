// CurlHTTPClient against answers made to hurt it, from a real HTTP server on 127.0.0.1: URLs of
// other protocols, and compressed bodies that inflate to hundreds of megabytes. The bombs are read
// in a process of their own whose peak resident memory is measured alone.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "core/connect/curl_http_client.h"

extern char** environ;

namespace pandrel::connect {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBombInflatedBytes = 256 * kMiB;

// `size` zero bytes as one gzip member, compressed piece by piece so the test never holds them.
std::string gzipBomb(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(kMiB, '\0');
  std::string out;
  char buffer[64 * 1024];
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(zeros.size(), size - done);
    done += piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// A zstd frame of `size` zero bytes (a multiple of 128 KiB): run-length blocks of 128 KiB, four
// bytes each.
std::string zstdBomb(std::size_t size) {
  constexpr std::uint32_t kBlock = 128 * 1024;
  std::string out = {'\x28', '\xb5', '\x2f', '\xfd'};  // magic number
  out += '\x00';  // frame header: no content size, no checksum, no dictionary, windowed
  out += '\x38';  // window of 2^(10 + 7) = 128 KiB
  const std::size_t blocks = size / kBlock;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint32_t last = i + 1 == blocks ? 1 : 0;
    const std::uint32_t header = (kBlock << 3) | (1u << 1) | last;  // block type 1: RLE
    out += static_cast<char>(header & 0xff);
    out += static_cast<char>((header >> 8) & 0xff);
    out += static_cast<char>((header >> 16) & 0xff);
    out += '\0';
  }
  return out;
}

class HostileServer {
 public:
  // With `bombs`, the two bodies that inflate to kBombInflatedBytes are made and served.
  explicit HostileServer(bool bombs = false)
      : gzip_(bombs ? gzipBomb(kBombInflatedBytes) : ""), zstd_(bombs ? zstdBomb(kBombInflatedBytes) : "") {
    server_.Get("/gzip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip_, "application/json");
    });
    server_.Get("/zstd", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "zstd");
      res.set_content(zstd_, "application/json");
    });
    server_.Get("/encodings", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Accept-Encoding"), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HostileServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t gzipSize() const { return gzip_.size(); }

 private:
  const std::string gzip_;
  const std::string zstd_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CurlHostileAnswers, EveryProtocolButHTTPIsRefusedAndTouchesNothing) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("curl-protocols-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "target";
  const std::filesystem::path body = folder / "body";
  std::ofstream(target, std::ios::binary) << "the user's own file";
  std::ofstream(body, std::ios::binary) << "bytes a service meant for storage";

  struct Case {
    std::string url;
    std::string method;
    bool streamsFile;
  };
  const Case cases[] = {
      {"file://" + target.string(), "PUT", true},
      {"file://localhost" + target.string(), "PUT", true},
      {"file://" + target.string(), "GET", false},
      {"ftp://127.0.0.1:9/part", "PUT", true},
      {"gopher://127.0.0.1:9/", "GET", false},
      {"scp://127.0.0.1:9" + target.string(), "PUT", true},
      {"dict://127.0.0.1:9/", "GET", false},
  };
  CurlHTTPClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    HTTPRequest request;
    request.url = c.url;
    request.method = c.method;
    if (c.streamsFile) request.bodyFile = body;
    const HTTPResponse response = client.perform(request, {});
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, HTTPError::Code::unsupportedURL) << response.error->message;
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(readFile(target), "the user's own file");
  }
  std::filesystem::remove_all(folder);
}

TEST(CurlHostileAnswers, AdvertisesOnlyGzipAndDeflate) {
  HostileServer server;
  CurlHTTPClient client;
  HTTPRequest request;
  request.url = server.url("/encodings");
  request.method = "GET";
  const HTTPResponse response = client.perform(request, {});
  ASSERT_FALSE(response.error) << response.error->message;
  EXPECT_EQ(response.body, "gzip, deflate");
}

// The peak resident memory of this process from now on, in bytes: resets the high-water mark and
// reads it again when called.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = field("VmHWM:");
  }
  std::size_t growth() const { return field("VmHWM:") - start_; }

 private:
  static std::size_t field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(name, 0) == 0) return std::stoull(line.substr(name.size())) * 1024;
    }
    return 0;
  }
  std::size_t start_ = 0;
};

// One transfer of a bomb case, in a process of its own: the test executable started again by
// BombsEndAtTheLimitWithinItsMemory with the case in its environment. Prints its outcome as
// "outcome <error code> <body bytes> <peak growth>". Skipped when run on its own.
TEST(CurlHostileAnswersChild, OneTransfer) {
  const char* url = std::getenv("PANDREL_HOSTILE_BOMB_URL");
  if (url == nullptr) GTEST_SKIP() << "run by CurlHostileAnswers.BombsEndAtTheLimitWithinItsMemory";
  const bool stream = std::getenv("PANDREL_HOSTILE_BOMB_STREAM") != nullptr;
  CurlHTTPClient client;
  HTTPRequest request;
  request.url = url;
  request.method = "GET";
  request.maxResponseBytes = std::stoul(std::getenv("PANDREL_HOSTILE_BOMB_LIMIT"));
  const PeakMemory peak;
  int code = 0;
  std::size_t received = 0;
  if (stream) {
    auto body = client.openStream(request, {});
    for (;;) {
      HTTPStreamEvent event = body->next();
      if (event.kind == HTTPStreamEvent::Kind::data) received += event.data.size();
      if (event.kind == HTTPStreamEvent::Kind::failed) code = static_cast<int>(event.error->code);
      if (event.kind == HTTPStreamEvent::Kind::failed || event.kind == HTTPStreamEvent::Kind::end) break;
    }
  } else {
    const HTTPResponse response = client.perform(request, {});
    if (response.error) code = static_cast<int>(response.error->code);
    received = response.body.size();
  }
  std::printf("outcome %d %zu %zu\n", code, received, peak.growth());
}

// Runs one bomb case in a fresh process (this executable, exec'd: a fork of this process, whose
// server threads may hold the allocator's lock at that moment, could hang in its first allocation)
// and returns what it printed.
std::string runBombCase(const std::string& url, bool stream, std::size_t limit) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> arguments = {self, "--gtest_filter=CurlHostileAnswersChild.OneTransfer"};
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("PANDREL_HOSTILE_BOMB_")) environment.emplace_back(*variable);
  }
  environment.push_back("PANDREL_HOSTILE_BOMB_URL=" + url);
  environment.push_back("PANDREL_HOSTILE_BOMB_LIMIT=" + std::to_string(limit));
  if (stream) environment.emplace_back("PANDREL_HOSTILE_BOMB_STREAM=1");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int output[2];
  if (::pipe(output) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\n(the child ended with status " + std::to_string(status) + ")";
  return text;
}

TEST(CurlHostileAnswers, BombsEndAtTheLimitWithinItsMemory) {
  HostileServer server(/*bombs=*/true);
  ASSERT_LT(server.gzipSize(), 2 * kMiB);
  constexpr std::size_t kLimit = 1 * kMiB;
  // Peak growth allowed: the limit, the buffers around it, and what the sanitizers keep (about
  // 6 MiB in all); a body read whole would take the 256 MiB it inflates to.
  constexpr std::size_t kAllowedGrowth = 16 * kMiB;
  struct Case {
    const char* path;
    bool stream;
  };
  for (const Case& c : {Case{"/gzip", false}, Case{"/gzip", true}, Case{"/zstd", false}, Case{"/zstd", true}}) {
    SCOPED_TRACE(std::string(c.path) + (c.stream ? " read as a stream" : " read whole"));
    const std::string output = runBombCase(server.url(c.path), c.stream, kLimit);
    const auto at = output.find("outcome ");
    ASSERT_NE(at, std::string::npos) << output;
    std::istringstream fields(output.substr(at + 8));
    int code = 0;
    std::size_t received = 0;
    std::size_t growth = 0;
    ASSERT_TRUE(fields >> code >> received >> growth) << output;
    EXPECT_EQ(code, static_cast<int>(HTTPError::Code::dataLengthExceedsMaximum)) << output;
    EXPECT_LE(received, kLimit) << output;
    EXPECT_LT(growth, kAllowedGrowth) << "peak memory grew by " << growth / kMiB << " MiB";
    EXPECT_EQ(output.find("the child ended"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace pandrel::connect
