// Feeds arbitrary bytes to the readers of the crash reporter's own files, which a later run reads
// back (the crash record, the event JSON of the outbox and the scope JSON a record carries), and to
// the DSN reader. None may crash or fail.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crash/crash_dsn.h"
#include "core/crash/crash_event.h"
#include "core/crash/crash_reporter.h"
#include "core/crash/crash_signal_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel::crash;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)CrashSignalCapture::parseRecord(input);
  (void)CrashDSN::parse(input);
  const nlohmann::json json = nlohmann::json::parse(input, nullptr, false);
  if (json.is_discarded()) return 0;
  (void)CrashScope::fromJSON(json);
  if (auto event = eventFromJSON(json)) (void)eventFromJSON(toJSON(*event));
  return 0;
}
