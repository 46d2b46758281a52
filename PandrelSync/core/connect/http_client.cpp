#include "core/connect/http_client.h"

#include <cctype>
#include <utility>

namespace pandrel::connect {
namespace {

// Replays a finished response as stream events.
class BufferedBodyStream final : public HTTPBodyStream {
 public:
  explicit BufferedBodyStream(HTTPResponse response) : response_(std::move(response)) {}

  HTTPStreamEvent next() override {
    HTTPStreamEvent event;
    if (response_.error && (step_ == 0 || response_.statusCode == 0)) {
      event.kind = HTTPStreamEvent::Kind::failed;
      event.error = response_.error;
      step_ = 3;
      return event;
    }
    switch (step_) {
      case 0:
        step_ = 1;
        event.kind = HTTPStreamEvent::Kind::head;
        event.statusCode = response_.statusCode;
        event.headers = response_.headers;
        return event;
      case 1:
        step_ = 2;
        if (!response_.body.empty()) {
          event.kind = HTTPStreamEvent::Kind::data;
          event.data = std::move(response_.body);
          return event;
        }
        [[fallthrough]];
      default:
        step_ = 2;
        if (response_.error) {
          event.kind = HTTPStreamEvent::Kind::failed;
          event.error = response_.error;
        } else {
          event.kind = HTTPStreamEvent::Kind::end;
        }
        return event;
    }
  }

 private:
  HTTPResponse response_;
  int step_ = 0;
};

}  // namespace

std::unique_ptr<HTTPBodyStream> HTTPClient::openStream(const HTTPRequest& request, std::stop_token stop) {
  return std::make_unique<BufferedBodyStream>(perform(request, std::move(stop)));
}

std::string lowerCaseHeaderName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
  const std::string wanted = lowerCaseHeaderName(name);
  for (const auto& [key, values] : headers) {
    if (lowerCaseHeaderName(key) == wanted && !values.empty()) return values.front();
  }
  return std::nullopt;
}

}  // namespace pandrel::connect
