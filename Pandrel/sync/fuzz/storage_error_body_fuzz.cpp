// libFuzzer target: the message read out of an error answer's body (JSON, an XML error document,
// text, any bytes), and the XML element reader under it. Neither may crash, and a message that
// comes back is never empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/sync_upload_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using pandrel::syncrun::SyncUploadTransport;
  if (const auto message = SyncUploadTransport::serverErrorMessage(body); message && message->empty()) __builtin_trap();
  for (const char* name : {"Message", "Code"}) {
    if (const auto text = SyncUploadTransport::xmlElementText(name, body); text && text->empty()) __builtin_trap();
  }
  return 0;
}
