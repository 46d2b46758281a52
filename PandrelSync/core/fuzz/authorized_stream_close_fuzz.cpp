// libFuzzer target: the authorised transport's watch over a stream reply (outside bytes). Whatever
// the bytes, it must never crash or hang, and the close it finds must not depend on how the body
// arrives: fed whole or in pieces of any size, the same code, message and details come out.
//
// Input: one byte choosing the status and content type, one byte giving the piece size, the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/authorized_connect_http_client.h"

namespace {

using pandrel::connect::HTTPStreamEvent;
using pandrel::core::authorized_connect::StreamCloseWatcher;

std::optional<StreamCloseWatcher::Close> watch(std::uint8_t shape, std::string_view body, std::size_t piece) {
  static constexpr int kStatuses[] = {200, 200, 200, 401, 403, 503, 426, 500};
  StreamCloseWatcher watcher;
  HTTPStreamEvent head;
  head.kind = HTTPStreamEvent::Kind::head;
  head.statusCode = kStatuses[shape % 8];
  head.headers["content-type"] = {(shape & 0x08) != 0 ? "application/json" : "application/connect+proto"};
  if ((shape & 0x10) != 0) head.headers["connect-content-encoding"] = {"gzip"};
  if ((shape & 0x20) != 0) head.headers["content-encoding"] = {"gzip"};
  std::optional<StreamCloseWatcher::Close> close = watcher.feed(head);
  for (std::size_t offset = 0; offset < body.size(); offset += piece) {
    HTTPStreamEvent data;
    data.kind = HTTPStreamEvent::Kind::data;
    data.data = std::string(body.substr(offset, piece));
    if (auto found = watcher.feed(data)) {
      if (close) std::abort();  // at most one close
      close = std::move(found);
    }
  }
  HTTPStreamEvent end;
  end.kind = (shape & 0x40) != 0 ? HTTPStreamEvent::Kind::failed : HTTPStreamEvent::Kind::end;
  if (auto found = watcher.feed(end)) {
    if (close) std::abort();
    close = std::move(found);
  }
  return close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t shape = data[0];
  const std::size_t piece = data[1] == 0 ? 1 : data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto whole = watch(shape, body, body.size() + 1);
  const auto pieces = watch(shape, body, piece);
  if (whole.has_value() != pieces.has_value()) std::abort();
  if (whole) {
    if (whole->code != pieces->code || whole->error.code != whole->code) std::abort();
    if (whole->error.message != pieces->error.message) std::abort();
    if (whole->error.details.size() != pieces->error.details.size()) std::abort();
  }
  return 0;
}
