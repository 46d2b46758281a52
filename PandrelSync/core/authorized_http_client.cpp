/*
 * Carries out the steps of the authorised sender that do not depend on its error type E. Replies
 * of data() and bytes() both pass through observeServiceSignals, and both use isNotHTTPReply to
 * tell a non-HTTP peer from a transport failure. openByteStream cannot name E, so it reports that
 * case through a callback.
 */
#include "core/authorized_http_client.h"

#include "core/connect_unary_http_client.h"
#include "core/device_revocation.h"

namespace pandrel::core::authorized_http {

crypto::SecretBytes requireAccessToken(const std::string& baseURL) {
  // Uses the shared session even when the client sends its own requests on another.
  return AccessTokenProvider::requireAccessToken(baseURL, sharedURLSession());
}

void observeServiceSignals(int statusCode, const std::optional<std::string>& body) {
  AppUpdateRequired::observe(statusCode);
  if (body) DeviceRevocation::shared().observe(statusCode, body);
}

bool isNotHTTPReply(const connect::HTTPError& error, const std::string& url) {
  if (error.code == connect::HTTPError::Code::badServerResponse) return true;
  if (error.code != connect::HTTPError::Code::unsupportedURL) return false;
  const std::string scheme = connect::lowerCaseHeaderName(std::string_view(url).substr(0, 8));
  return scheme.rfind("http://", 0) == 0 || scheme.rfind("https://", 0) == 0;
}

DomainError keychainLockedError() {
  return DomainError("AccessTokenProvider", -1, "Keychain locked; retry after unlock");
}

ByteStreamReply openByteStream(connect::HTTPClient& session, const connect::HTTPRequest& request,
                               std::stop_token stop, const std::function<void()>& notHTTP) {
  ByteStreamReply reply;
  reply.body = session.openStream(request, stop);
  connect::HTTPStreamEvent event = reply.body->next();
  if (event.kind == connect::HTTPStreamEvent::Kind::failed) {
    const connect::HTTPError error = event.error.value_or(connect::HTTPError{});
    // In bytes() this callback throws the owner's invalidResponse, so the HTTPError below leaves
    // only for real transport failures.
    if (isNotHTTPReply(error, request.url)) notHTTP();
    throw error;
  }
  if (event.kind != connect::HTTPStreamEvent::Kind::head || event.statusCode <= 0) {
    notHTTP();
    throw connect::HTTPError(connect::HTTPError::Code::badServerResponse, "the reply is not an HTTP response",
                             request.url);
  }
  // next() has already consumed the head, so the caller's first read of body yields what follows
  // it.
  reply.statusCode = event.statusCode;
  reply.headers = std::move(event.headers);
  return reply;
}

}  // namespace pandrel::core::authorized_http
