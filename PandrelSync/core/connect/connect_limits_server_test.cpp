// Response size limits and broken compression against a real HTTP server on 127.0.0.1: a body or
// stream message over the client's limit is resource_exhausted whether or not it came compressed;
// a body that does not decompress is internal.

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "core/connect/envelope.h"
#include "core/connect/gzip.h"
#include "devices/v1/devices.pandrel.h"

namespace pandrel::connect {
namespace {

using rpc::Code;

// Used for both the server's route and the client's call, so the two cannot drift apart.
constexpr const char* kWatchStreamPath = "/pandrel.test.v1.DeviceWatch/Watch";

// A device list whose encoding is exactly `size` bytes: one device whose id fills the rest
// (2-byte lengths, so the framing costs 6 bytes).
std::string encodedDeviceList(std::size_t size) {
  // The device and its id each cost one tag byte and two length bytes. That holds while both
  // lengths are between 128 and 16383, so the size must be at least 134. For 4694 the id is 4688
  // letters and the device 4691 bytes; the check below catches a size outside the range.
  Pandrel_Devices_V1_ListDevicesResponse reply;
  reply.add_devices()->set_device_id(std::string(size - 6, 'd'));
  std::string encoded = reply.SerializeAsString();
  EXPECT_EQ(encoded.size(), size);
  return encoded;
}

// A device whose encoding is exactly `size` bytes (3 bytes of framing).
std::string encodedDevice(std::size_t size) {
  Pandrel_Devices_V1_Device device;
  // One tag byte and a two-byte length, so 1528 means 1525 letters; the id needs at least 128 for
  // that length form.
  device.set_device_id(std::string(size - 3, 'm'));
  std::string encoded = device.SerializeAsString();
  EXPECT_EQ(encoded.size(), size);
  return encoded;
}

// Serves fixed replies from its own thread for as long as the object lives. The port is bound in
// the constructor before the thread starts, so baseURL() is valid as soon as construction ends.
class LimitServer {
 public:
  LimitServer() {
    // The reply body for the path's last segment.
    server_.Post(R"(/pandrel.devices.v1.DeviceService/ListDevices)",
                 [](const httplib::Request& req, httplib::Response& res) {
                   // The test picks the reply with this request header. A value not named below,
                   // such as "plain-4694", gets the uncompressed list.
                   const std::string kind = req.get_header_value("X-Reply");
                   if (kind == "gzip-4694") {
                     res.set_header("Content-Encoding", "gzip");
                     res.set_content(gzipCompress(encodedDeviceList(4694)), "application/proto");
                   } else if (kind == "error-4694") {
                     res.status = 503;
                     // Leading spaces are valid JSON, so a client that read this body would report
                     // internal. Getting unavailable instead proves that the code came from the
                     // 503.
                     res.set_content(std::string(4694, ' ') + R"({"code":"internal"})", "application/json");
                   } else if (kind == "corrupt-gzip") {
                     res.set_header("Content-Encoding", "gzip");
                     res.set_content("this is not gzip data", "application/proto");
                   } else {
                     res.set_content(encodedDeviceList(4694), "application/proto");
                   }
                 });
    server_.Post(kWatchStreamPath, [](const httplib::Request&, httplib::Response& res) {
      // Stream messages are compressed one by one and flagged in their envelope. This header is
      // not Content-Encoding, so libcurl leaves the body alone and the Connect client inflates the
      // message whichever way curlDecodes is set.
      res.set_header("Connect-Content-Encoding", "gzip");
      res.set_content(encodeEnvelope(kEnvelopeCompressed, gzipCompress(encodedDevice(1528))) +
                          encodeEnvelope(kEnvelopeEndStream, "{}"),
                      "application/connect+proto");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LimitServer() {
    while (!server_.is_running()) std::this_thread::yield();
    // stop() has an effect only once the server is running, hence the wait above. Without it an
    // early stop could be lost and join() would block forever.
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<ConnectClient> client(const std::string& baseURL, std::size_t limit, bool curlDecodes) {
  CurlHTTPClientOptions curl;
  // Decides which layer inflates a gzip body: libcurl while receiving, or the Connect client
  // afterwards. The size limit has to hold either way.
  curl.decodeContentEncoding = curlDecodes;
  ConnectClientOptions options;
  options.baseURL = baseURL;
  options.maxResponseBytes = limit;
  return std::make_shared<ConnectClient>(std::make_shared<CurlHTTPClient>(curl), options);
}

TEST(ConnectLimits, OverLimitIsResourceExhaustedAndCorruptGzipIsInternal) {
  LimitServer server;
  struct Case {
    const char* name;
    const char* reply;  // empty for the stream
    std::size_t limit;
    Code code;
    const char* message;
  };
  // The last column is text that the error message must contain; for the exhausted cases it is the
  // limit itself, not the size of the body.
  const Case cases[] = {
      {"gzip body inflating to 4694 bytes", "gzip-4694", 2048, Code::resourceExhausted, "2048"},
      {"gzip stream message inflating to 1528 bytes", "", 1024, Code::resourceExhausted, "1024"},
      {"corrupt gzip body", "corrupt-gzip", 1 << 20, Code::internal, "could not be decompressed"},
      {"uncompressed body over the limit", "plain-4694", 2048, Code::resourceExhausted, "2048"},
      // An error body over the limit is not read: the status tells what happened.
      {"error status with a body over the limit", "error-4694", 2048, Code::unavailable, "HTTP status 503"},
  };
  for (const Case& c : cases) {
    for (bool curlDecodes : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (curlDecodes ? ", libcurl decodes" : ", the client decodes"));
      std::optional<rpc::ConnectError> error;
      if (*c.reply != '\0') {
        // The limit is fixed when a client is built, so each case and decoding mode gets a new
        // one.
        const Pandrel_Devices_V1_DeviceServiceClient devices(client(server.baseURL(), c.limit, curlDecodes));
        rpc::CallOptions options;
        options.headers["X-Reply"] = {c.reply};
        const auto record = devices.listDevices(Pandrel_Devices_V1_ListDevicesRequest(), options);
        EXPECT_EQ(record.code, c.code);
        if (record.error()) error = *record.error();
      } else {
        rpc::ServerStream<Pandrel_Devices_V1_GetDeviceRequest, Pandrel_Devices_V1_Device> stream(
            client(server.baseURL(), c.limit, curlDecodes)->serverStream(kWatchStreamPath, {}));
        stream.send(Pandrel_Devices_V1_GetDeviceRequest());
        // receive() yields an empty result after the completion, so the loop ends with the
        // completion in `last`. If anything else came last, std::get would throw and fail the
        // test.
        std::optional<rpc::StreamResult<Pandrel_Devices_V1_Device>> last;
        while (auto result = stream.receive()) last = std::move(result);
        ASSERT_TRUE(last);
        const auto& end = std::get<rpc::StreamResult<Pandrel_Devices_V1_Device>::Complete>(last->value);
        EXPECT_EQ(end.code, c.code);
        error = end.error;
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      // Checked besides the code, so that a different failure with the same code does not pass.
      EXPECT_NE(error->message.value_or("").find(c.message), std::string::npos) << error->message.value_or("");
    }
  }
}

}  // namespace
}  // namespace pandrel::connect
