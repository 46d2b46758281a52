// A process of the program's own shape for the end-to-end test of the authorised transport: the
// keychain is the Secret Service of the session it runs in, the token provider and invalidator are
// the defaults, and the revocation handler deletes the stored tokens as the sign-out does.
//
//   seed ACCESS REFRESH USER DEVICE  stores the credentials
//   list BASE_URL                    one ListDevices through the authorised transport (syncAPI)
//   list-after-revocation BASE_URL   the same, then waits for the revocation handler and calls again
//   scan BASE_URL ACCESS_FILE REFRESH_FILE
//                                    with the tokens of the files in a keychain in memory: ListDevices
//                                    through the authorised transport, through the plain transport
//                                    with the bearer header in the call's own headers, an
//                                    authenticated GetPairingStatus, and a sign-out; then counts each
//                                    token's copies in the process's memory while the tokens are
//                                    stored, and after they are deleted
//
// Output: key=value lines.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/device_records.h"
#include "account/pairing_client.h"
#include "core/auth_session_client.h"
#include "core/authorized_connect_http_client.h"
#include "core/connect/connect_client.h"
#include "core/device_revocation.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/server_error_model.h"
#include "runtime/settings_store.h"
#include "devices/v1/devices.pandrel.h"
#include "testing/test_child.h"

namespace {

using namespace pandrel;
using namespace pandrel::core;

struct ChildError {
  std::string kind;  // "notAuthenticated", "refreshFailed", "invalidResponse", "network", "api:<code>", "http:<n>"
};
using Client = AuthorizedHTTPClient<ChildError>;

std::string listDevices(const std::string& baseURL) {
  const auto network = [](std::exception_ptr error) { return ChildError{"network:" + bridgeError(error).domain}; };
  Client::RetryTiming timing;
  timing.sleep = [](double seconds, std::stop_token) { std::cout << "retry_wait=" << seconds << "\n"; };
  Client client(sharedURLSession(),
                Client::makeDefaultTokenProvider(baseURL, {"notAuthenticated"}, ChildError{"refreshFailed"},
                                                 {"invalidResponse"}, network),
                Client::defaultTokenInvalidator(), Client::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(),
                TransientRequestRetryPolicy::syncAPI(), {}, {"invalidResponse"},
                [network](const std::exception_ptr& error) { return std::make_exception_ptr(network(error)); }, {},
                timing);
  auto transport = std::make_shared<AuthorizedConnectHTTPClient<ChildError>>(std::move(client),
                                                                            TransientRequestRetryPolicy::syncAPI());
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  const devices::v1::DeviceServiceClient devices(std::make_shared<connect::ConnectClient>(transport, options));
  const auto record = devices.listDevices({});
  if (record.ok()) return "ok devices=" + std::to_string(record.message()->devices_size());
  return clientError<ChildError>(
             *record.error(), [](const SharedErrorPayload& payload) { return ChildError{"api:" + std::string(rawValue(payload.code))}; },
             ChildError{"notAuthenticated"}, [](int status) { return ChildError{"http:" + std::to_string(status)}; })
      .kind;
}

// ---- The token's copies in this process's memory ----

// The token is looked for in a masked form (each byte XOR kMask), so the needle itself is no copy;
// and without its first kHeadBytes, which an allocator overwrites with its own links when it takes
// a block back: a freed copy keeps the rest, and a dump would carry that off.
constexpr std::uint8_t kMask = 0x5a;
constexpr std::size_t kHeadBytes = 16;

// The whole of a small file, read straight into wiped storage.
crypto::SecretBytes readSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat info {};
  ::fstat(fd, &info);
  crypto::SecretBytes bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

// How often the masked needle occurs, unmasked, in the readable memory of this process, read
// through /proc/self/mem (a dump sees the same). Regions of a gigabyte or more are skipped: they
// are the sanitizers' shadow and reserved address space, never the heap. The read buffer masks
// what it holds at once, so it never holds a copy of its own; it is a mapping of its own, skipped.
std::size_t copiesInMemory(const std::vector<std::uint8_t>& maskedNeedle) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::uintptr_t kLargest = std::uintptr_t{1} << 30;
  void* mapped = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::runtime_error("cannot map the scan buffer");
  auto* buffer = static_cast<std::uint8_t*>(mapped);
  const auto bufferStart = reinterpret_cast<std::uintptr_t>(buffer);
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (memory < 0) throw std::runtime_error("cannot open /proc/self/mem");

  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, permissions, offset, device, inode, name;
      fields >> range >> permissions >> offset >> device >> inode >> name;
      const auto dash = range.find('-');
      const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
      const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
      if (permissions.empty() || permissions[0] != 'r' || end - start >= kLargest) continue;
      if (name == "[vvar]" || name == "[vsyscall]" || start == bufferStart) continue;
      regions.emplace_back(start, end);
    }
  }
  const std::size_t n = maskedNeedle.size();
  std::size_t count = 0;
  for (const auto& [start, end] : regions) {
    for (std::uintptr_t at = start; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(kChunk, end - at));
      const ssize_t got = ::pread(memory, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const auto size = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < size; ++i) buffer[i] ^= kMask;
      for (const std::uint8_t* from = buffer; from + n <= buffer + size;) {
        const void* hit = ::memmem(from, static_cast<std::size_t>(buffer + size - from), maskedNeedle.data(), n);
        if (hit == nullptr) break;
        ++count;
        from = static_cast<const std::uint8_t*>(hit) + n;
      }
      // The next chunk starts n - 1 bytes back: a copy across the seam is found once.
      if (size < want || at + size >= end) break;
      at += size - (n - 1);
    }
  }
  ::close(memory);
  ::munmap(mapped, kChunk);
  return count;
}

// The token, masked and without its head, for copiesInMemory.
std::vector<std::uint8_t> maskedNeedle(const crypto::SecretBytes& token) {
  if (token.size() < 2 * kHeadBytes) throw std::runtime_error("the token is too short to look for");
  std::vector<std::uint8_t> masked;
  for (const std::uint8_t byte : token.span().subspan(kHeadBytes)) masked.push_back(byte ^ kMask);
  return masked;
}

int scan(const std::string& baseURL, const std::string& accessFile, const std::string& refreshFile) {
  runtime::SettingsStore settings(accessFile + ".settings.json");
  KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), settings);
  std::vector<std::uint8_t> access;
  std::vector<std::uint8_t> refresh;
  {
    const crypto::SecretBytes accessToken = readSecretFile(accessFile);
    const crypto::SecretBytes refreshToken = readSecretFile(refreshFile);
    access = maskedNeedle(accessToken);
    refresh = maskedNeedle(refreshToken);
    KeychainHelper::saveAccessToken(accessToken.view());
    KeychainHelper::saveRefreshToken(refreshToken.view());
  }

  // The authorised transport, with the default token provider.
  std::cout << "authorized=" << listDevices(baseURL) << "\n";
  // The plain transport, the bearer header in the call's own headers.
  {
    const auto devices = account::makeDeviceServiceClient(baseURL, sharedURLSession());
    rpc::CallOptions call;
    call.headers = account::bearerAuthorizationHeaders(KeychainHelper::loadAccessTokenSecret());
    const auto reply = devices.listDevices({}, call);
    std::cout << "plain=" << (reply.ok() ? "ok devices=" + std::to_string(reply.message()->devices_size()) : "failed")
              << "\n";
  }
  // The pairing client's authenticated call: its first token, kept for a refusal.
  {
    const account::PairingClient pairing(baseURL, sharedURLSession());
    try {
      const auto status = pairing.status("no-such-session", true, std::nullopt);
      std::cout << "pairing=status " << static_cast<int>(status.status) << "\n";
    } catch (const std::exception& error) {
      std::cout << "pairing=failed " << error.what() << "\n";
    }
  }
  // The sign-out, which sends the refresh token in its body.
  std::cout << "signed_out="
            << AuthSessionClient(baseURL, sharedURLSession()).signOut(KeychainHelper::loadRefreshTokenSecret().view())
            << "\n";

  std::cout << "access_copies_while_stored=" << copiesInMemory(access) << "\n";
  std::cout << "refresh_copies_while_stored=" << copiesInMemory(refresh) << "\n";
  KeychainHelper::deleteTokens();
  std::cout << "access_copies_after_delete=" << copiesInMemory(access) << "\n";
  std::cout << "refresh_copies_after_delete=" << copiesInMemory(refresh) << "\n";
  return 0;
}

bool stored(std::string (*load)()) {
  try {
    return !load().empty();
  } catch (const std::exception&) {
    return false;
  }
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (testing::seedCredentials(args)) return 0;
  if (command == "scan") return scan(args.at(1), args.at(2), args.at(3));
  static std::atomic<int> handlerRuns{0};
  DeviceRevocation::shared().setHandler([] {
    handlerRuns++;
    KeychainHelper::deleteTokens();
  });
  const std::string first = listDevices(args.at(1));
  std::cout << "first=" << first << "\n";
  if (command == "list-after-revocation") {
    DeviceRevocation::shared().latestRun().wait();
    const std::string second = listDevices(args.at(1));
    std::cout << "second=" << second << "\n";
  }
  DeviceRevocation::shared().latestRun().wait();
  std::cout << "handler_runs=" << handlerRuns << "\n";
  std::cout << "access_token_stored=" << stored(&KeychainHelper::loadAccessToken) << "\n";
  std::cout << "refresh_token_stored=" << stored(&KeychainHelper::loadRefreshToken) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return pandrel::testing::runTestChild(argc, argv, "authorized_connect_http_client_test_child", "error", run);
}
