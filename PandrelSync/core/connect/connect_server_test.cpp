// The Connect client and the libcurl transport against a real HTTP server on 127.0.0.1.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <curl/curl.h>

#include "auth/v1/auth.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect/connect_error.h"
#include "core/connect/curl_http_client.h"
#include "core/connect/envelope.h"
#include "core/connect/gzip.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"

namespace pandrel::connect {
namespace {

using rpc::Code;

// The handler and the stream tests share this path; the streams are opened by path on the Connect
// client.
constexpr const char* kStreamPath = "/pandrel.test.v1.DeviceWatch/Watch";

Pandrel_Devices_V1_Device device(const std::string& id) {
  Pandrel_Devices_V1_Device d;
  d.set_device_id(id);
  return d;
}

// Each test gets a fresh fixture with its own server, port and thread. Handlers run on the
// server's threads and meet the test thread through `seen_`, guarded by a mutex, and through two
// promises: `arrived_` says that a request is being held, `release_` lets it go. A promise can be
// set only once, so a test may hold just one request.
class ConnectServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/pandrel.auth.v1.AuthService/RefreshSession", [this](const httplib::Request& req, httplib::Response& res) {
      SeenHeaders seen{req.get_header_value("Content-Type"), req.get_header_value("Connect-Protocol-Version"),
                       req.get_header_value("authorization"), req.get_header_value("Content-Encoding")};
      // Taken before `seen` is moved into the member below, after which its strings can no longer
      // be relied on.
      const bool gzipped = seen.contentEncoding == "gzip";
      {
        // The test reads these on its own thread once the reply arrived: a socket orders the two in
        // practice, but only a lock does for the memory model.
        const std::lock_guard lock(seenMutex_);
        seen_ = std::move(seen);
      }
      // cpp-httplib may already have inflated a gzip body itself.
      std::string body = req.body;
      // 1f 8b are the first bytes of gzip data. The header stays "gzip" even when the library has
      // already inflated the body, so the bytes decide and nothing is inflated twice.
      if (gzipped && body.rfind("\x1f\x8b", 0) == 0) body = gzipDecompress(body, 1 << 20).value_or("");
      Pandrel_Auth_V1_RefreshSessionRequest request;
      if (!request.ParseFromString(body)) {
        res.status = 400;
        return;
      }
      Pandrel_Auth_V1_RefreshSessionResponse reply;
      // The reply is built from the request's fields, so the client's checks also prove that the
      // request body was decoded correctly.
      reply.set_access_token("access-for-" + request.refresh_token());
      if (request.rotate_refresh_token()) reply.set_refresh_token("rotated");
      // In a unary Connect reply, trailers travel as headers prefixed with "Trailer-". The test
      // expects this one among the trailers as "served-by".
      res.set_header("Trailer-Served-By", "test");
      res.set_content(reply.SerializeAsString(), "application/proto");
    });
    server_.Post("/pandrel.devices.v1.PairingService/ConfirmPairing", [](const httplib::Request&, httplib::Response& res) {
      // ErrorInfo{reason: COMMON_FORBIDDEN (4), detail: "expired"} = 08 04 12 07 "expired", base64 without padding.
      res.status = 403;
      res.set_content(R"({"code":"permission_denied","message":"pairing code expired","details":[)"
                      R"({"type":"pandrel.common.v1.ErrorInfo","value":"CAQSB2V4cGlyZWQ"}]})",
                      "application/json");
    });
    server_.Post("/pandrel.devices.v1.DeviceService/ListDevices", [](const httplib::Request&, httplib::Response& res) {
      Pandrel_Devices_V1_ListDevicesResponse reply;
      *reply.add_devices() = device("mac");
      *reply.add_devices() = device(std::string(5000, 'p'));
      // The body is compressed whether or not the client asked for it, so both decoding modes have
      // gzip data to handle.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzipCompress(reply.SerializeAsString()), "application/proto");
    });
    server_.Post(kStreamPath, [this](const httplib::Request& req, httplib::Response& res) {
      // One request message is expected. If its envelope is incomplete or its payload does not
      // parse, the id stays "?" and the device names the tests compare no longer match.
      EnvelopeReader reader(1 << 20);
      reader.feed(req.body);
      Envelope request;
      std::string id = "?";
      Pandrel_Devices_V1_GetDeviceRequest decoded;
      if (reader.next(request) == EnvelopeReader::Status::frame && decoded.ParseFromString(request.payload)) {
        id = decoded.device_id();
      }
      // Flag 0 marks an ordinary, uncompressed message. Both are written in one go, so the client
      // has to split them by their envelopes.
      const std::string frames =
          encodeEnvelope(0, device(id + "-1").SerializeAsString()) + encodeEnvelope(0, device(id + "-2").SerializeAsString());
      // The failure travels in the last frame, since the HTTP status was sent before the messages.
      // "CAU" decodes to 08 05, reason 5, which the stream test expects as COMMON_RATE_LIMITED.
      const std::string end = encodeEnvelope(
          kEnvelopeEndStream,
          R"({"error":{"code":"resource_exhausted","message":"watch limit","details":[{"type":"pandrel.common.v1.ErrorInfo","value":"CAU"}]},)"
          R"("metadata":{"x-watched":["2"]}})");
      const bool hold = id == "hold";
      // The provider runs after this handler has returned, so the frames and the flag are captured
      // by value; references to the locals would dangle.
      res.set_chunked_content_provider("application/connect+proto",
                                       [this, frames, end, hold](size_t, httplib::DataSink& sink) {
                                         sink.write(frames.data(), frames.size());
                                         if (hold) {
                                           // Signalled only after both messages are written, so a
                                           // test that has waited for it knows the stream is now
                                           // idle with no end frame sent.
                                           arrived_.set_value();
                                           release_.wait();
                                           // Reached once TearDown releases the handler. Returning
                                           // false breaks off the response, so the client is never
                                           // sent a regular end.
                                           return false;
                                         }
                                         sink.write(end.data(), end.size());
                                         // Ends the chunked body; otherwise the library would call
                                         // the provider again and send the frames a second time.
                                         sink.done();
                                         return true;
                                       });
    });
    server_.Post("/pandrel.auth.v1.AuthService/SignOut", [this](const httplib::Request&, httplib::Response& res) {
      // Tells the test that the call has reached the server. The handler then blocks, so the
      // client cannot get a reply before it cancels.
      arrived_.set_value();
      release_.wait();
      res.set_content("", "application/proto");
    });

    // Reflects the request's method, headers and body in the response, where the test can compare
    // them. A header that was not sent comes back as an empty string.
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Seen", req.get_header_value("X-Custom"));
      res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
      res.set_content(req.body, "text/plain");
    };
    server_.Put("/plain", echo);
    server_.Get("/plain", echo);
    server_.Delete("/plain", echo);

    port_ = server_.bind_to_any_port("127.0.0.1");
    // A failed bind leaves SetUp here with no thread started; TearDown handles that case.
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    // Must come first. A handler still waiting on `release_` would keep the server from finishing,
    // and join() below would hang.
    releaser_.set_value();
    // No thread exists when binding failed, and the wait for a running server would then never
    // end.
    if (!thread_.joinable()) return;
    while (!server_.is_running()) std::this_thread::yield();
    // Stopping a server that is not yet running does nothing, so the loop above waits for it
    // first.
    server_.stop();
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An empty `compressFrom` sends request bodies as they are; 0 compresses them from the first
  // byte, however small. `curlDecodes` chooses which layer inflates responses.
  std::shared_ptr<ConnectClient> connect(bool curlDecodes = true, std::optional<std::size_t> compressFrom = {}) {
    CurlHTTPClientOptions curl;
    curl.decodeContentEncoding = curlDecodes;
    ConnectClientOptions options;
    options.baseURL = baseURL();
    options.compressRequestsFromBytes = compressFrom;
    return std::make_shared<ConnectClient>(std::make_shared<CurlHTTPClient>(curl), options);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  struct SeenHeaders {
    std::string contentType;
    std::string protocolVersion;
    std::string authorization;
    std::string contentEncoding;
  };
  // Returns a copy made under the lock, so the caller can read it while a handler writes the next
  // one.
  SeenHeaders seen() {
    const std::lock_guard lock(seenMutex_);
    return seen_;
  }
  std::mutex seenMutex_;
  SeenHeaders seen_;
  std::promise<void> arrived_;
  std::promise<void> releaser_;
  // Declared after `releaser_` because members are initialised in order and this one takes its
  // future. A shared future can be waited on more than once and from several threads.
  std::shared_future<void> release_ = releaser_.get_future().share();
};

TEST_F(ConnectServerTest, UnaryCallSucceedsWithPlainAndGzipRequestBodies) {
  // The first pass sends the request plain, the second compresses it. Both use the same server,
  // and `seen_` is overwritten by each call.
  for (const std::optional<std::size_t> compressFrom : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
    SCOPED_TRACE(compressFrom ? "gzip request" : "plain request");
    const Pandrel_Auth_V1_AuthServiceClient client(connect(true, compressFrom));
    Pandrel_Auth_V1_RefreshSessionRequest request;
    request.set_refresh_token("refresh-1");
    request.set_rotate_refresh_token(true);
    rpc::CallOptions options;
    options.headers = {{"authorization", {"Bearer abc"}}};
    const auto record = client.refreshSession(request, options);

    ASSERT_TRUE(record.ok()) << (record.error() ? record.error()->message.value_or("") : "");
    EXPECT_EQ(record.code, Code::ok);
    EXPECT_EQ(record.message()->access_token(), "access-for-refresh-1");
    // The server sets this field only when rotation was asked for, so its presence shows that the
    // flag crossed the wire.
    EXPECT_TRUE(record.message()->has_refresh_token());
    EXPECT_EQ(record.trailers.at("served-by"), std::vector<std::string>{"test"});
    EXPECT_EQ(record.headers.at("content-type"), std::vector<std::string>{"application/proto"});
    const SeenHeaders seen = this->seen();
    EXPECT_EQ(seen.contentType, "application/proto");
    EXPECT_EQ(seen.protocolVersion, "1");
    EXPECT_EQ(seen.authorization, "Bearer abc");
    // Guards against a pass that succeeds without using the mode it is meant to test.
    EXPECT_EQ(seen.contentEncoding, compressFrom ? "gzip" : "");
  }
}

TEST_F(ConnectServerTest, ErrorBodyDecodesIntoCodeMessageAndErrorInfo) {
  const Pandrel_Devices_V1_PairingServiceClient client(connect());
  // The handler ignores the request and always answers 403, so an empty message is enough.
  const auto record = client.confirmPairing(Pandrel_Devices_V1_ConfirmPairingRequest());
  // 403 alone would map to this code as well; the message and details checked below prove that the
  // body was read.
  EXPECT_EQ(record.code, Code::permissionDenied);
  ASSERT_TRUE(record.error());
  EXPECT_EQ(record.error()->code, Code::permissionDenied);
  EXPECT_EQ(record.error()->message, "pairing code expired");
  ASSERT_EQ(record.error()->details.size(), 1U);
  EXPECT_EQ(record.error()->details[0].type, "pandrel.common.v1.ErrorInfo");
  const auto info = errorInfo(*record.error());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reason(), common::v1::ERROR_REASON_COMMON_FORBIDDEN);
  EXPECT_TRUE(info->has_detail());
  EXPECT_EQ(info->detail(), "expired");
  // The encoded detail holds only the reason and the text, so a field that was not sent has to
  // read as absent rather than as a default.
  EXPECT_FALSE(info->has_retry_at());
}

TEST_F(ConnectServerTest, GzipResponseIsReadWhoeverDecodesIt) {
  // With true, libcurl hands over an inflated body; with false, the gzip bytes reach the Connect
  // client, which must inflate them itself. The result has to be the same.
  for (bool curlDecodes : {true, false}) {
    SCOPED_TRACE(curlDecodes ? "libcurl decodes" : "the Connect client decodes");
    const Pandrel_Devices_V1_DeviceServiceClient client(connect(curlDecodes));
    const auto record = client.listDevices(Pandrel_Devices_V1_ListDevicesRequest());
    ASSERT_TRUE(record.ok()) << (record.error() ? record.error()->message.value_or("") : "");
    ASSERT_EQ(record.message()->devices_size(), 2);
    EXPECT_EQ(record.message()->devices(0).device_id(), "mac");
    EXPECT_EQ(record.message()->devices(1).device_id(), std::string(5000, 'p'));
  }
}

TEST_F(ConnectServerTest, ServerStreamDeliversMessagesThenTheEndOfStreamError) {
  auto client = connect();
  // Wraps the client's stream so that requests and results are typed messages.
  rpc::ServerStream<Pandrel_Devices_V1_GetDeviceRequest, Pandrel_Devices_V1_Device> stream(
      client->serverStream(kStreamPath, {}));
  Pandrel_Devices_V1_GetDeviceRequest request;
  request.set_device_id("phone");
  stream.send(request);

  std::vector<rpc::StreamResult<Pandrel_Devices_V1_Device>> results;
  while (auto result = stream.receive()) results.push_back(std::move(*result));
  // Headers, two messages and the completion, in that order; the checks below rely on these
  // positions.
  ASSERT_EQ(results.size(), 4U);
  const auto* headers = std::get_if<rpc::StreamResult<Pandrel_Devices_V1_Device>::HeadersReceived>(&results[0].value);
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->headers.at("content-type"), std::vector<std::string>{"application/connect+proto"});
  EXPECT_EQ(std::get<Pandrel_Devices_V1_Device>(results[1].value), device("phone-1"));
  EXPECT_EQ(std::get<Pandrel_Devices_V1_Device>(results[2].value), device("phone-2"));
  const auto& end = std::get<rpc::StreamResult<Pandrel_Devices_V1_Device>::Complete>(results[3].value);
  EXPECT_EQ(end.code, Code::resourceExhausted);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->message, "watch limit");
  EXPECT_EQ(errorInfo(*end.error)->reason(), common::v1::ERROR_REASON_COMMON_RATE_LIMITED);
  // The end frame's "metadata" member arrives as the stream's trailers.
  EXPECT_EQ(end.trailers.at("x-watched"), std::vector<std::string>{"2"});
  EXPECT_FALSE(stream.receive()) << "nothing follows the completion";
}

TEST_F(ConnectServerTest, StopTokenCancelsAUnaryCallInFlight) {
  const Pandrel_Auth_V1_AuthServiceClient client(connect());
  std::stop_source stop;
  rpc::CallOptions options;
  options.stopToken = stop.get_token();
  // The call blocks until it is answered or cancelled, so it runs on a second thread. The lambda
  // refers to locals of this test; call.get() below ends that use before they go away.
  auto call = std::async(std::launch::async, [&] { return client.signOut(Pandrel_Auth_V1_SignOutRequest(), options); });
  // Stopping earlier could cancel the call before it was sent, which is a different path from
  // cancelling one in flight.
  arrived_.get_future().wait();  // the server holds the request
  stop.request_stop();
  // Returns while the handler is still blocked, since nothing releases it before TearDown. Only
  // the stop request can have ended the call.
  const auto record = call.get();
  EXPECT_EQ(record.code, Code::canceled);
  ASSERT_TRUE(record.error());
  EXPECT_EQ(record.error()->code, Code::canceled);
}

TEST_F(ConnectServerTest, StopTokenCancelsAServerStreamBetweenMessages) {
  auto client = connect();
  std::stop_source stop;
  rpc::CallOptions options;
  options.stopToken = stop.get_token();
  rpc::ServerStream<Pandrel_Devices_V1_GetDeviceRequest, Pandrel_Devices_V1_Device> stream(
      client->serverStream(kStreamPath, options));
  Pandrel_Devices_V1_GetDeviceRequest request;
  // This id makes the server send two messages and then wait without an end frame.
  request.set_device_id("hold");
  stream.send(request);
  ASSERT_TRUE(stream.receive());  // headers
  auto first = stream.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Pandrel_Devices_V1_Device>(first->value), device("hold-1"));
  auto second = stream.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<Pandrel_Devices_V1_Device>(second->value), device("hold-2"));
  // The provider is now blocked, so no more data can arrive and the next receive() has only the
  // cancellation to report.
  arrived_.get_future().wait();
  stop.request_stop();
  // Cancellation is delivered as a normal completion with a code, not as an empty result, so a
  // reader loop sees why the stream ended.
  auto end = stream.receive();
  ASSERT_TRUE(end);
  const auto& complete = std::get<rpc::StreamResult<Pandrel_Devices_V1_Device>::Complete>(end->value);
  EXPECT_EQ(complete.code, Code::canceled);
}

TEST_F(ConnectServerTest, CurlClientSendsEveryMethodWithItsBodyAndHeaders) {
  CurlHTTPClient http;
  struct Case {
    const char* method;
    std::string body;
    std::string expectedBody;
  };
  // The PUT body is large enough to need several writes and has a zero byte near its end, so
  // treating it as a C string would cut it to 300000 bytes. The explicit length 4 keeps that zero
  // in the literal.
  const Case cases[] = {
      {"PUT", std::string(300000, 'u') + std::string("\0end", 4), std::string(300000, 'u') + std::string("\0end", 4)},
      {"GET", "", ""},
      {"DELETE", "gone", "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HTTPRequest request;
    request.url = baseURL() + "/plain";
    request.method = c.method;
    request.body = c.body;
    request.headers = {{"X-Custom", {"yes"}}};
    const HTTPResponse response = http.perform(request, {});
    ASSERT_FALSE(response.error) << response.error->message;
    EXPECT_EQ(response.statusCode, 200);
    // Compares the whole body, so a truncated or repeated part would show.
    EXPECT_EQ(response.body, c.expectedBody);
    EXPECT_EQ(response.headers.at("x-method"), std::vector<std::string>{c.method});
    EXPECT_EQ(response.headers.at("x-seen"), std::vector<std::string>{"yes"});
    // libcurl can add a form content type of its own when it is given a body to post. The empty
    // echo shows that none was sent.
    EXPECT_EQ(response.headers.at("x-content-type"), std::vector<std::string>{""}) << "no content type unless asked";
  }
}

TEST(ConnectUnreachable, RefusedConnectionIsUnavailable) {
  ConnectClientOptions options;
  // Nothing is expected to listen on port 1, so the connection is refused at once and no server is
  // needed.
  options.baseURL = "http://127.0.0.1:1";
  const Pandrel_Auth_V1_AuthServiceClient client(
      std::make_shared<ConnectClient>(std::make_shared<CurlHTTPClient>(), options));
  const auto record = client.signOut(Pandrel_Auth_V1_SignOutRequest());
  EXPECT_EQ(record.code, Code::unavailable);
  ASSERT_TRUE(record.error());
  EXPECT_TRUE(record.error()->cause.has_value());
  // Recovers the typed transport error from the general one the client stored, so a caller can
  // still tell why the host was unavailable.
  const auto transport = core::errorAs<HTTPError>(record.error()->underlyingError);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->code, HTTPError::Code::cannotConnectToHost);
  // The full request URL: the base URL followed by the service and method path.
  EXPECT_EQ(transport->failingURL, "http://127.0.0.1:1/pandrel.auth.v1.AuthService/SignOut");
}

// The one table from libcurl's results to transport errors (name-lookup failures are checked here
// alone: no test looks a name up off the machine).
TEST(CurlErrorTable, NamesLibcurlFailures) {
  // Several results share one code: send, receive, empty reply and partial transfer all count as a
  // lost connection. A failed proxy lookup is kept apart from a failed host lookup, and a write
  // error comes out as unknown.
  const std::pair<CURLcode, HTTPError::Code> cases[] = {
      {CURLE_COULDNT_CONNECT, HTTPError::Code::cannotConnectToHost},
      {CURLE_COULDNT_RESOLVE_HOST, HTTPError::Code::cannotFindHost},
      {CURLE_COULDNT_RESOLVE_PROXY, HTTPError::Code::dnsLookupFailed},
      {CURLE_OPERATION_TIMEDOUT, HTTPError::Code::timedOut},
      {CURLE_RECV_ERROR, HTTPError::Code::networkConnectionLost},
      {CURLE_SEND_ERROR, HTTPError::Code::networkConnectionLost},
      {CURLE_GOT_NOTHING, HTTPError::Code::networkConnectionLost},
      {CURLE_PARTIAL_FILE, HTTPError::Code::networkConnectionLost},
      {CURLE_ABORTED_BY_CALLBACK, HTTPError::Code::cancelled},
      {CURLE_WEIRD_SERVER_REPLY, HTTPError::Code::badServerResponse},
      {CURLE_SSL_CONNECT_ERROR, HTTPError::Code::secureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, HTTPError::Code::secureConnectionFailed},
      {CURLE_URL_MALFORMAT, HTTPError::Code::badURL},
      {CURLE_BAD_CONTENT_ENCODING, HTTPError::Code::cannotDecodeContentData},
      {CURLE_WRITE_ERROR, HTTPError::Code::unknown},
  };
  for (const auto& [curl, code] : cases) {
    SCOPED_TRACE(curl_easy_strerror(curl));
    EXPECT_EQ(httpErrorCodeForCurlResult(curl), code);
  }
  // Pins the number that the bridged error carries, so a change to the enum's values is noticed
  // here.
  EXPECT_EQ(core::bridgeError(HTTPError(HTTPError::Code::dnsLookupFailed, "")).code, -1006);
  EXPECT_EQ(httpErrorCodeName(HTTPError::Code::cannotFindHost), "cannotFindHost");
}

}  // namespace
}  // namespace pandrel::connect
