// Feeds arbitrary bytes to every decoder of the Connect client that reads what a server sends:
// envelope framing, gzip bodies, error and end-of-stream documents, base64, and a whole server
// stream read through the client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/connect/connect_client.h"
#include "core/connect/connect_error.h"
#include "core/connect/envelope.h"
#include "core/connect/gzip.h"
#include "devices/v1/devices.pandrel.h"

namespace {

class CannedHTTPClient final : public pandrel::connect::HTTPClient {
 public:
  explicit CannedHTTPClient(std::string body) : body_(std::move(body)) {}
  pandrel::connect::HTTPResponse perform(const pandrel::connect::HTTPRequest&, std::stop_token) override {
    return {200,
            {{"content-type", {"application/connect+proto"}}, {"connect-content-encoding", {"gzip"}}},
            body_,
            std::nullopt};
  }

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace pandrel::connect;

  EnvelopeReader reader(1 << 16);
  reader.feed(input);
  Envelope envelope;
  while (reader.next(envelope) == EnvelopeReader::Status::frame) {
  }
  (void)gzipDecompress(input, 1 << 20);
  (void)parseErrorDocument(input);
  (void)parseEndStreamDocument(input);
  (void)decodeBase64(input);

  ConnectClientOptions options;
  options.baseURL = "http://fuzz";
  options.maxResponseBytes = 1 << 20;
  ConnectClient client(std::make_shared<CannedHTTPClient>(std::string(input)), options);
  pandrel::rpc::ServerStream<pandrel::devices::v1::GetDeviceRequest, pandrel::devices::v1::Device> stream(
      client.serverStream("/fuzz/Stream", {}));
  stream.send(pandrel::devices::v1::GetDeviceRequest());
  while (stream.receive()) {
  }
  return 0;
}
