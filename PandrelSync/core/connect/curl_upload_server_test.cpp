// CurlHTTPClient's request bodies streamed from files and its bound on transfers per host, against
// a real HTTP server on 127.0.0.1.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/connect/curl_http_client.h"

namespace pandrel::connect {
namespace {

// Runs a real HTTP server on a loopback port inside the test process and checks what
// CurlHTTPClient puts on the wire. One handler records an uploaded body and its headers; the other
// parks requests until the test releases them, which makes concurrency countable. Handlers run on
// the server's own threads, so what they share with a test is read and written under one mutex,
// and the condition variable signals both arrivals and the release.
class UploadServer {
 public:
  UploadServer() {
    server_.Put("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& read) {
      std::string body;
      read([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
      std::lock_guard lock(mutex_);
      received_ = body;
      contentLength_ = req.get_header_value("Content-Length");
      hadExpect_ = req.has_header("Expect");
      method_ = req.method;
      res.set_content("stored", "text/plain");
    });
    // Holds every request until released, counting how many are held at once.
    server_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // The request counts itself first: with one already held, held_ goes from 1 to 2 and
      // maxHeld_ becomes 2.
      maxHeld_ = std::max(maxHeld_, ++held_);
      changed_.notify_all();
      // Waiting gives up the mutex, so further requests can enter and be counted while this one is
      // parked.
      changed_.wait(lock, [this] { return released_; });
      --held_;
      res.set_content("done", "text/plain");
    });
    // The port is bound before the thread starts, so port_ is set by the time url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~UploadServer() {
    // Parked handlers must be let go first: the listening thread finishes only after its handlers
    // return, so join() would otherwise hang.
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void waitUntilHeld(int count) {
    std::unique_lock lock(mutex_);
    // Handlers lower held_ only after the release, so before it the count can only grow and this
    // condition cannot be missed.
    changed_.wait(lock, [&] { return held_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int maxHeld() {
    std::lock_guard lock(mutex_);
    return maxHeld_;
  }

  std::mutex mutex_;
  std::string received_;
  std::string contentLength_;
  std::string method_;
  bool hadExpect_ = false;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::condition_variable changed_;
  int held_ = 0;
  int maxHeld_ = 0;
  bool released_ = false;
};

TEST(CurlUploadTest, AFileBodyIsStreamedWithItsLengthAndNoContinueRoundTrip) {
  UploadServer server;
  const auto path = std::filesystem::temp_directory_path() / "pandrel-curl-upload-test.bin";
  std::string bytes(5 * 1024 * 1024 + 17, '\0');
  // 13 is odd, so the pattern runs through all 256 byte values, zero included, before it repeats;
  // a body cut at a NUL or altered as text would differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  CurlHTTPClient client;
  HTTPRequest request;
  request.url = server.url("/upload");
  request.method = "PUT";
  request.body = "ignored when a file is given";
  request.bodyFile = path;
  request.headers["Content-Type"] = {"application/octet-stream"};
  const HTTPResponse response = client.perform(request, {});

  ASSERT_FALSE(response.error) << response.error->message;
  EXPECT_EQ(response.statusCode, 200);
  {
    std::lock_guard lock(server.mutex_);
    EXPECT_EQ(server.method_, "PUT");
    EXPECT_EQ(server.received_, bytes);
    EXPECT_EQ(server.contentLength_, std::to_string(bytes.size()));
    // libcurl by itself may announce a large upload with "Expect: 100-continue" and wait for the
    // answer.
    EXPECT_FALSE(server.hadExpect_);
  }

  // A file that is not there fails before anything is sent.
  std::filesystem::remove(path);
  {
    std::lock_guard lock(server.mutex_);
    // Forgets the first upload, so an empty string below shows that the handler stored nothing for
    // the second.
    server.received_.clear();
  }
  const HTTPResponse missing = client.perform(request, {});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, HTTPError::Code::unknown);
  // Declared after the server, this lock is released before the server's destructor, which takes
  // the same mutex.
  std::lock_guard lock(server.mutex_);
  EXPECT_TRUE(server.received_.empty());
}

TEST(CurlUploadTest, TransfersToOneHostWaitForAFreePlace) {
  UploadServer server;
  CurlHTTPClientOptions options;
  options.maxConnectionsPerHost = 2;
  CurlHTTPClient client(options);
  HTTPRequest request;
  request.url = server.url("/hold");
  request.method = "GET";

  std::vector<std::future<HTTPResponse>> calls;
  for (int i = 0; i < 5; ++i) {
    // The calls share one client, and with it one bound on the host's transfers.
    calls.push_back(std::async(std::launch::async, [&] { return client.perform(request, {}); }));
  }
  // Once two requests are parked, both places are taken, so the sixth call below cannot get one.
  server.waitUntilHeld(2);
  // A transfer waiting for a place ends at once when it is stopped.
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return client.perform(request, stop.get_token()); });
  // The stop may come before or during the wait for a place; the result must be cancelled in both
  // cases.
  stop.request_stop();
  const HTTPResponse stopped = waiting.get();
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->code, HTTPError::Code::cancelled);

  server.release();
  for (auto& call : calls) EXPECT_EQ(call.get().statusCode, 200);
  // waitUntilHeld(2) already proved that two ran together, so this checks the upper limit.
  EXPECT_EQ(server.maxHeld(), 2);
}

}  // namespace
}  // namespace pandrel::connect
