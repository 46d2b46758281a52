#include "calls.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "../contacts/normalize.h"
#include "../contacts/text.h"
#include "../logging.h"
#include "crypto/sha256.h"
#include "util.h"

namespace engine::db::calls {
namespace {

namespace fs = std::filesystem;
namespace text = contacts::text;

constexpr std::string_view kTarget = "engine::db::calls";

constexpr const char* kCallQuery =
    "SELECT ZUNIQUE_ID AS unique_id, ZADDRESS AS address, CAST(ZDATE AS REAL) AS date_seconds, "
    "CAST(ZDURATION AS REAL) AS duration_seconds, ZORIGINATED AS originated, ZANSWERED AS answered, "
    "ZCALLTYPE AS call_type, ZCALL_CATEGORY AS call_category, ZDISCONNECTED_CAUSE AS disconnected_cause, "
    "ZHANDLE_TYPE AS handle_type, ZSERVICE_PROVIDER AS service_provider, ZLOCATION AS location, ZNAME AS name, "
    "ZISO_COUNTRY_CODE AS iso_country_code FROM ZCALLRECORD ORDER BY ZDATE ASC";

// How errors of the store name it: "the call history database could not be opened".
constexpr std::string_view kStoreName = "call history database";

constexpr double kAppleEpochSeconds = 978307200.0;

std::int64_t started_at_ms(std::optional<double> date_seconds) {
  if (!date_seconds || !std::isfinite(*date_seconds)) return 0;
  const double ms = std::round((*date_seconds + kAppleEpochSeconds) * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::int32_t duration_of(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds)) return 0;
  const double rounded = std::round(std::max(*seconds, 0.0));
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::optional<std::int32_t> low_32(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string medium_of(const std::optional<std::string>& service_provider, std::optional<std::int64_t> call_type) {
  const std::string provider = ascii_lower(service_provider.value_or(""));
  // Only the low 32 bits of the stored call type count.
  const bool has_type = call_type.has_value();
  const std::uint32_t type = has_type ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*call_type)) : 0;
  const bool video = has_type && (type == 8 || type == 16);
  if (provider.find("telephony") != std::string::npos) return "phone";
  if (provider.find("facetime") != std::string::npos) return video ? "facetime_video" : "facetime_audio";
  if (!has_type) return "unknown";
  if (type == 0 || type == 1) return "phone";
  if (video) return "facetime_video";
  return "unknown";
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string fallback_id(std::string_view trimmed_address, const api::models::UploadCall& call) {
  const std::string us_handle = contacts::normalize::normalize_handle(trimmed_address, "US");
  std::vector<std::uint8_t> input(us_handle.begin(), us_handle.end());
  input.push_back(0x00);
  append_le(input, static_cast<std::uint64_t>(call.started_at), 8);
  append_le(input, static_cast<std::uint32_t>(call.duration_seconds), 4);
  input.push_back(0x00);
  input.insert(input.end(), call.direction.begin(), call.direction.end());
  input.push_back(0x00);
  input.insert(input.end(), call.medium.begin(), call.medium.end());
  return lower_hex(pandrel::crypto::sha256(input));
}

template <typename T>
Result<T> read(SqlResult<T> value) {
  if (!value) return to_engine_error(std::move(value).error());
  return std::move(value).value();
}

// Every call row of the store, read on a connection of its own.
Result<std::vector<api::models::UploadCall>> read_call_records(const fs::path& path, const contacts::ContactMap& contacts) {
  std::vector<api::models::UploadCall> calls;
  ENGINE_TRY(std::unique_ptr<Connection> connection, util::open_read_only_connection(path.string()));
  const std::string region = contacts::normalize::default_phone_region();

  auto prepared = connection->prepare_cached(kCallQuery);
  if (!prepared) return to_engine_error(prepared.error());
  Statement& statement = *prepared;
  auto resolved = ColumnMap::resolve(
      statement, {"unique_id", "address", "date_seconds", "duration_seconds", "originated", "answered", "call_type",
                  "call_category", "disconnected_cause", "handle_type", "service_provider", "location", "name",
                  "iso_country_code"});
  if (!resolved) return to_engine_error(resolved.error());
  const ColumnMap& col = *resolved;

  while (true) {
    auto stepped = statement.step();
    if (!stepped) return to_engine_error(stepped.error());
    if (!*stepped) break;

    ENGINE_TRY(std::optional<std::string> address, read(statement.get_optional_text(col["address"])));
    const std::string_view trimmed_address = text::trim(address ? *address : std::string_view());
    api::models::UploadCall call;
    call.normalized_handle = contacts::normalize::normalize_handle(trimmed_address, region);
    if (call.normalized_handle.empty()) continue;

    ENGINE_TRY(std::optional<double> date_seconds, read(statement.get_optional_double(col["date_seconds"])));
    ENGINE_TRY(std::optional<double> duration_seconds, read(statement.get_optional_double(col["duration_seconds"])));
    call.started_at = started_at_ms(date_seconds);
    call.duration_seconds = duration_of(duration_seconds);

    ENGINE_TRY(std::optional<std::int64_t> originated, read(statement.get_optional_int64(col["originated"])));
    ENGINE_TRY(std::optional<std::int64_t> answered, read(statement.get_optional_int64(col["answered"])));
    ENGINE_TRY(std::optional<std::int64_t> call_type, read(statement.get_optional_int64(col["call_type"])));
    ENGINE_TRY(std::optional<std::int64_t> handle_type, read(statement.get_optional_int64(col["handle_type"])));
    ENGINE_TRY(std::optional<std::int64_t> call_category, read(statement.get_optional_int64(col["call_category"])));
    ENGINE_TRY(std::optional<std::int64_t> disconnected_cause,
               read(statement.get_optional_int64(col["disconnected_cause"])));

    const bool outgoing = originated && *originated != 0;
    call.direction = outgoing ? "outgoing" : "incoming";
    ENGINE_TRY(std::optional<std::string> service_provider, read(statement.get_optional_text(col["service_provider"])));
    call.medium = medium_of(service_provider, call_type);
    if ((answered && *answered != 0) || call.duration_seconds > 0) call.outcome = "answered";
    else call.outcome = outgoing ? "unanswered" : "missed";

    if (auto identity = contacts.resolve_contact_identity(call.normalized_handle)) {
      call.contact_identity_id = std::string(*identity);
    }
    ENGINE_TRY(std::optional<std::string> name, read(statement.get_optional_text(col["name"])));
    call.display_name = trimmed_or_none(name);
    if (!call.display_name) {
      if (auto resolved_name = contacts.resolve(call.normalized_handle)) call.display_name = std::string(*resolved_name);
    }

    ENGINE_TRY(std::optional<std::string> location, read(statement.get_optional_text(col["location"])));
    ENGINE_TRY(std::optional<std::string> country, read(statement.get_optional_text(col["iso_country_code"])));
    call.location = trimmed_or_none(location);
    call.iso_country_code = trimmed_or_none(country);
    call.service_provider = trimmed_or_none(service_provider);
    call.raw_call_type = low_32(call_type);
    call.raw_handle_type = low_32(handle_type);
    call.raw_call_category = low_32(call_category);
    call.raw_disconnected_cause = low_32(disconnected_cause);

    ENGINE_TRY(std::optional<std::string> unique_id, read(statement.get_optional_text(col["unique_id"])));
    if (auto id = trimmed_or_none(unique_id)) call.id = std::move(*id);
    else call.id = fallback_id(trimmed_address, call);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<fs::path> default_call_history_db_path() {
  if (const char* override_path = std::getenv("PANDREL_CALL_HISTORY_DB_PATH")) {
    if (*override_path == '\0') return std::nullopt;
    return fs::path(override_path);
  }
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / "CallHistoryDB" / "CallHistory.storedata";
}

Result<std::vector<api::models::UploadCall>> load_calls_or_empty(const contacts::ContactMap& contacts) {
  auto path = default_call_history_db_path();
  if (!path) return std::vector<api::models::UploadCall>{};
  std::error_code ec;
  std::ignore = fs::status(*path, ec);
  if (ec) return std::vector<api::models::UploadCall>{};
  return load_calls(*path, contacts);
}

Result<std::vector<api::models::UploadCall>> load_calls(const fs::path& path, const contacts::ContactMap& contacts) {
  // The span carries no path: paths under the home folder never reach the log.
  logging::Span span(logging::Level::Debug, kTarget, "load_calls");
  {
    std::error_code ec;
    std::ignore = fs::status(path, ec);
    if (ec) return std::vector<api::models::UploadCall>{};
  }
  ENGINE_TRY_VOID(util::ensure_sqlite_initialized());
  auto calls = read_call_records(path, contacts);
  if (!calls) return std::move(calls).error().in_store(kStoreName);
  return calls;
}

}  // namespace engine::db::calls
