#include "core/connect_unary_http_client.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "core/bearer_header.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"

namespace pandrel::core {
namespace {

using connect::HTTPError;
using connect::HTTPRequest;
using connect::HTTPResponse;

// The values in one text, built in one allocation (no regrowth leaves a partial copy behind).
std::string joined(const std::vector<std::string>& values, std::string_view separator) {
  std::size_t size = 0;
  for (const std::string& value : values) size += value.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += values[i];
  }
  return out;
}

// Header fields as a URL request keeps them: names compared without regard to case (the last of a
// name wins), one value each, several values joined by `separator`. A value this drops or replaces
// is wiped first, and each value is built in one allocation: header values carry credentials.
void setHeaderField(connect::HTTPHeaders& fields, const std::string& name, const std::vector<std::string>& values,
                    std::string_view separator) {
  removeHeaderWiped(fields, name);
  fields[name].push_back(joined(values, separator));
}

HTTPRequest urlRequest(const HTTPRequest& request) {
  HTTPRequest out = request;
  out.method = request.method == "POST" ? "POST" : "GET";
  out.headers.wipeCredentials();
  out.headers.clear();
  out.timeout = request.timeout ? std::min(*request.timeout, ConnectUnaryHTTPClient::kRequestTimeout)
                                : ConnectUnaryHTTPClient::kRequestTimeout;
  for (const auto& [name, values] : request.headers) setHeaderField(out.headers, name, values, ",");
  return out;
}

// Reply headers as the URL session reports them: lower-case names, one value each.
connect::HTTPHeaders replyHeaders(const connect::HTTPHeaders& headers) {
  connect::HTTPHeaders out;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    out[connect::lowerCaseHeaderName(name)] = std::vector<std::string>{joined(values, ", ")};
  }
  return out;
}

bool isHTTPURL(const std::string& url) {
  const std::string lower = connect::lowerCaseHeaderName(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

ConnectUnaryHTTPClient::ConnectUnaryHTTPClient(Perform perform)
    : perform_(std::move(perform)), streams_(sharedURLSession()) {}

ConnectUnaryHTTPClient::ConnectUnaryHTTPClient(std::shared_ptr<connect::HTTPClient> session)
    : perform_(urlSessionDataPerform(session)), streams_(std::move(session)) {}

HTTPResponse ConnectUnaryHTTPClient::perform(const HTTPRequest& request, std::stop_token stop) {
  HTTPRequest sent = urlRequest(request);
  // Its copy of the body is wiped when done: a body may carry a credential (a refresh token).
  struct WipeBody {
    std::string& body;
    ~WipeBody() { ::explicit_bzero(body.data(), body.size()); }
  } wipeBody{sent.body};
  HTTPResponse reply;
  try {
    reply = perform_(sent, stop);
  } catch (const HTTPError& error) {
    reply = HTTPResponse{};
    reply.error = error;
  } catch (const std::exception& error) {
    reply = HTTPResponse{};
    reply.error = HTTPError(HTTPError::Code::unknown, error.what(), sent.url);
  }
  if (reply.error) {
    // A failed exchange carries nothing of a reply; a stopped one is a cancellation whatever the
    // step reported.
    HTTPResponse failed;
    failed.error = std::move(reply.error);
    if (stop.stop_requested()) failed.error->code = HTTPError::Code::cancelled;
    if (failed.error->failingURL.empty()) failed.error->failingURL = sent.url;
    return failed;
  }
  reply.headers = replyHeaders(reply.headers);
  return reply;
}

std::unique_ptr<connect::HTTPBodyStream> ConnectUnaryHTTPClient::openStream(const HTTPRequest& request,
                                                                           std::stop_token stop) {
  return streams_->openStream(request, std::move(stop));
}

HTTPResponse ConnectUnaryHTTPClient::handleResponse(HTTPResponse reply) {
  if (reply.statusCode <= 0) {
    HTTPResponse failed;
    failed.error = HTTPError(HTTPError::Code::badServerResponse, "the reply is not an HTTP response");
    return failed;
  }
  AppUpdateRequired::observe(reply.statusCode);
  if (reply.statusCode == 403) DeviceRevocation::shared().observe(reply.statusCode, reply.body);
  return reply;
}

ConnectUnaryHTTPClient::Perform urlSessionDataPerform(std::shared_ptr<connect::HTTPClient> session) {
  return [session = std::move(session)](const HTTPRequest& request, std::stop_token stop) {
    HTTPResponse reply = session->perform(request, stop);
    if (reply.error) {
      // libcurl refuses a reply without an HTTP status line as "HTTP/0.9", which it names an
      // unsupported protocol; for an http(s) URL that is a reply that is not an HTTP response.
      if (reply.error->code == HTTPError::Code::unsupportedURL && isHTTPURL(request.url)) {
        reply.error->code = HTTPError::Code::badServerResponse;
      }
      return reply;
    }
    return ConnectUnaryHTTPClient::handleResponse(std::move(reply));
  };
}

std::shared_ptr<connect::HTTPClient> sharedURLSession() {
  static const auto session = std::make_shared<connect::CurlHTTPClient>();
  return session;
}

TransportCache& TransportCache::shared() {
  static auto* cache = new TransportCache();
  return *cache;
}

std::shared_ptr<ConnectUnaryHTTPClient> TransportCache::transport(const std::shared_ptr<connect::HTTPClient>& session) {
  std::lock_guard lock(mutex_);
  auto it = transports_.find(session.get());
  if (it != transports_.end()) return it->second.transport;
  auto transport = std::make_shared<ConnectUnaryHTTPClient>(session);
  transports_.emplace(session.get(), Entry{session, transport});
  return transport;
}

}  // namespace pandrel::core
