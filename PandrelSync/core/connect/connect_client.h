#pragma once

// The RPC client for the Connect protocol with binary protocol-buffer bodies, over an HTTPClient.
//
// Unary calls: POST <baseURL><path> with Content-Type "application/proto" and
// "Connect-Protocol-Version: 1"; a 200 reply's body is the response message, any other status
// carries a JSON error document. Response headers named "trailer-<name>" are the trailers.
// Server-streaming calls: POST with Content-Type "application/connect+proto"; request and
// responses travel in envelopes, and the end-of-stream frame holds the final error and trailers.
// Request bodies are gzip-compressed when configured; gzip response bodies and messages are
// accepted ("Accept-Encoding: gzip" / "Connect-Accept-Encoding: gzip").
//
// Every failure (transport, HTTP or RPC status, undecodable body) comes back in the call's
// record; nothing throws. A ConnectClient is immutable and may be used from several threads at
// once; each call runs on its caller's thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/connect/http_client.h"
#include "runtime/rpc.h"

namespace pandrel::connect {

struct ConnectClientOptions {
  // Scheme, host and optional path prefix, e.g. "https://api.example.com"; a trailing "/" is ignored.
  std::string baseURL;
  // gzip request bodies (unary) and request messages (streams) of at least this many bytes;
  // none means never compress requests.
  std::optional<std::size_t> compressRequestsFromBytes;
  // Time limit of a call whose options name none; none means no limit of our own.
  std::optional<std::chrono::milliseconds> defaultTimeout;
  // Largest response message, after decompression, that a call accepts.
  std::size_t maxResponseBytes = 64 * 1024 * 1024;
};

class ConnectClient final : public rpc::ProtocolClientInterface {
 public:
  // `http` must not be null; the client keeps it for its whole life.
  ConnectClient(std::shared_ptr<HTTPClient> http, ConnectClientOptions options);

  rpc::UnaryOutcome unary(std::string_view path, rpc::IdempotencyLevel idempotency,
                          const google::protobuf::Message& request, google::protobuf::Message& response,
                          const rpc::CallOptions& options) override;

  std::unique_ptr<rpc::RawServerStream> serverStream(std::string_view path, const rpc::CallOptions& options) override;

  const ConnectClientOptions& options() const { return options_; }

 private:
  std::shared_ptr<HTTPClient> http_;
  ConnectClientOptions options_;
};

}  // namespace pandrel::connect
