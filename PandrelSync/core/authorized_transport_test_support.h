// Test support of the authorised sender and transport: a client error type, and a fixture with the
// stand-in service, a token provider over sessions the stand-in issued, an invalidator and a
// revocation handler that count their calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device_revocation.h"
#include "devices/v1/devices.pandrel.h"
#include "devserver_test_support.h"

namespace pandrel::core {

// The error type of an owning client, as the service clients shape theirs.
struct TestClientError {
  enum class Kind { notAuthenticated, refreshFailed, invalidResponse, network };
  TestClientError(Kind kind = Kind::network, std::exception_ptr inner = nullptr)  // NOLINT: implicit by design
      : kind(kind), inner(std::move(inner)) {}
  Kind kind = Kind::network;
  std::exception_ptr inner;  // for network
};

// "http://127.0.0.1:PORT" of a port nothing listens on (bound once to pick it, then closed), so a
// connection is refused.
inline std::string closedPortURL() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

inline constexpr const char* kListDevices = "/pandrel.devices.v1.DeviceService/ListDevices";

class AuthorizedTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = devserver::startDevServer(folder_.path()); }
  void TearDown() override {
    releaseHandler();
    DeviceRevocation::shared().setHandler({});
    DeviceRevocation::shared().latestRun().wait();
  }

  // Forgets the faults, the request log and the counts of an earlier case.
  void reset() {
    releaseHandler();
    DeviceRevocation::shared().latestRun().wait();
    server_->faults().clear();
    server_->requests().clear();
    tokenCalls_ = 0;
    invalidations_ = 0;
    handlerRuns_ = 0;
    failToken_.reset();
    failTokenWith_ = nullptr;
  }

  // One reply of ListDevices (unless the rule says how many) answered by the rule.
  void fault(nlohmann::json rule, const char* path = kListDevices) {
    rule["path"] = path;
    if (!rule.contains("count")) rule["count"] = 1;
    server_->faults().add(devserver::Fault::fromJSON(rule));
  }

  // The n-th access token handed out (each is a fresh session of the stand-in's phone).
  std::string tokenAt(std::size_t n) {
    std::lock_guard lock(tokensMutex_);
    while (tokens_.size() <= n) tokens_.push_back(server_->phoneSession().accessToken);
    return tokens_[n];
  }

  // Hands out tokenAt(0), tokenAt(1), ... or fails as the test asks.
  std::function<crypto::SecretBytes(std::stop_token)> provider() {
    return [this](std::stop_token) {
      const int call = tokenCalls_++;
      if (failToken_) throw *failToken_;
      if (failTokenWith_) std::rethrow_exception(failTokenWith_);
      return crypto::SecretBytes::fromText(tokenAt(static_cast<std::size_t>(call)));
    };
  }
  std::function<void()> invalidator() {
    return [this] { invalidations_++; };
  }
  // An E unchanged, anything else network(error).
  static std::function<std::exception_ptr(const std::exception_ptr&)> mapToNetwork() {
    return [](const std::exception_ptr& error) {
      return std::make_exception_ptr(TestClientError{TestClientError::Kind::network, error});
    };
  }

  // A revocation handler counting its runs; with `held`, each run waits for releaseHandler().
  void installHandler(bool held = false) {
    gate_ = std::make_shared<std::promise<void>>();
    auto future = gate_->get_future().share();
    DeviceRevocation::shared().setHandler([this, future, held] {
      handlerRuns_++;
      if (held) future.wait();
    });
  }
  void releaseHandler() {
    if (gate_) {
      gate_->set_value();
      gate_.reset();
    }
    DeviceRevocation::shared().latestRun().wait();
  }
  int handlerRuns() const { return handlerRuns_; }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::mutex tokensMutex_;
  std::vector<std::string> tokens_;
  std::atomic<int> tokenCalls_{0};
  std::atomic<int> invalidations_{0};
  std::atomic<int> handlerRuns_{0};
  std::optional<TestClientError> failToken_;
  std::exception_ptr failTokenWith_;
  std::shared_ptr<std::promise<void>> gate_;
};

}  // namespace pandrel::core
