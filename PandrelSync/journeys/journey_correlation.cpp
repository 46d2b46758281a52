/*
 * Keeps the identity that journey events and reports carry, and describes the program and machine
 * they come from. Inside a run the session and operation id are read from task-local bindings;
 * outside one, the session comes from a single published copy guarded by a mutex, and the choice
 * between the two is made when a report asks for its session id. The device description is
 * gathered from the app's and system's facts, with most texts reduced to a small ASCII set first,
 * and has a JSON form whose reader and writer must use the same keys.
 */
#include "journeys/journey_correlation.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "core/app_info.h"
#include "core/device_facts.h"

namespace pandrel::journeys {

// Binding and reading both go through this one object. As a function static it is built on the
// first call, so it does not depend on the initialization order of other files.
const runtime::TaskLocal<std::string>& JourneyOperationContext::operationIdKey() {
  static const runtime::TaskLocal<std::string> key;
  return key;
}

const runtime::TaskLocal<JourneySessionContext>& JourneyOperationContext::sessionKey() {
  static const runtime::TaskLocal<JourneySessionContext> key;
  return key;
}

JourneyCorrelation& JourneyCorrelation::shared() {
  static JourneyCorrelation* const instance = new JourneyCorrelation();  // never released
  return *instance;
}

// Returns a copy made under the lock, so a later update() does not change what the caller holds.
std::optional<JourneySessionContext> JourneyCorrelation::current() const {
  std::lock_guard guard(lock_);
  return value_;
}

void JourneyCorrelation::update(std::optional<JourneySessionContext> context) {
  std::lock_guard guard(lock_);
  value_ = std::move(context);
}

// A session bound in the task wins even when runId is given. With nothing bound, a given runId
// yields none, because the published session need not be the one that run belonged to.
std::optional<std::string> JourneyCorrelation::reportSessionId(const std::optional<std::string>& runId) const {
  if (const auto bound = JourneyOperationContext::session()) return bound->sessionId;
  if (runId) return std::nullopt;
  // current() takes and releases the lock itself, so the rest works on a private copy.
  const auto published = current();
  if (!published) return std::nullopt;
  return published->sessionId;
}

// Walks the text by grapheme cluster rather than by byte, so a letter with a combining accent goes
// as a whole instead of leaving its base letter behind. For example "1.2 (45)" gives "1.245".
std::string JourneyDeviceMetadata::sanitize(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return "unknown";
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(*text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return "unknown";
  // The iterator keeps a reference to the string, so unicode must outlive it and stay unchanged
  // during the loop.
  clusters->setText(unicode);
  std::string kept;
  std::int32_t start = clusters->first();
  for (std::int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
    if (end - start != 1) continue;  // more than one code unit: not a single ASCII code point
    const char16_t c = unicode[start];
    const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                         c == u',' || c == u'.' || c == u'_' || c == u'-';
    if (allowed) kept += static_cast<char>(c);
  }
  if (kept.empty()) return "unknown";
  // Cutting by bytes cannot split a character, as what was kept is pure ASCII. The limit counts
  // kept characters, not those of the input.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

std::string JourneyDeviceMetadata::channelFor(const std::string& feedAddress) {
  // The order of this list decides, not the position in the address: one holding both "stable" and
  // "beta" gives "beta".
  for (const char* channel : {"nightly", "alpha", "beta", "stable"}) {
    if (feedAddress.find(channel) != std::string::npos) return channel;
  }
  return "release";
}

std::string JourneyDeviceMetadata::buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Model, version and build pass through sanitize() with their limits; the OS version is stored as
// device_facts returns it.
JourneyDeviceMetadata JourneyDeviceMetadata::current() {
  const AppInfo& app = AppInfo::main();
  const char* feed = std::getenv("PANDREL_UPDATE_FEED_URL");
  JourneyDeviceMetadata metadata;
  metadata.osVersion = device::operatingSystemVersion();
  metadata.model = sanitize(device::hardwareModel(), 64);
  metadata.appVersion = sanitize(app.shortVersion, 32);
  metadata.appBuild = sanitize(app.buildVersion, 32);
  metadata.architecture = buildArchitecture();
  // A std::string must not be built from a null pointer, so an unset variable becomes the empty
  // address, which matches no channel.
  metadata.channel = channelFor(feed != nullptr ? feed : "");
  metadata.simulator = false;
  return metadata;
}

JourneyDeviceMetadata JourneyDeviceMetadata::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  JourneyDeviceMetadata metadata;
  metadata.appVersion = object.decode<std::string>("appVersion");
  metadata.appBuild = object.decode<std::string>("appBuild");
  metadata.osVersion = object.decode<std::string>("osVersion");
  metadata.model = object.decode<std::string>("model");
  metadata.architecture = object.decode<std::string>("architecture");
  metadata.channel = object.decode<std::string>("channel");
  metadata.simulator = object.decode<bool>("simulator");
  return metadata;
}

// The order of these calls is the order of the keys in the text, and the names must match those
// decode() asks for.
void JourneyDeviceMetadata::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("appVersion", appVersion);
  object.encode("appBuild", appBuild);
  object.encode("osVersion", osVersion);
  object.encode("model", model);
  object.encode("architecture", architecture);
  object.encode("channel", channel);
  object.encode("simulator", simulator);
}

}  // namespace pandrel::journeys
