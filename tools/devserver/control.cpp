#include "control.h"

#include <httplib.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "devserver.h"
#include "services/anonymous_metrics.h"
#include "services/product_analytics.h"
#include "services/services.h"
#include "services/sync_state.h"
#include "services/telemetry.h"

namespace pandrel::devserver {
namespace {

void reply(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

void badRequest(httplib::Response& response, const std::string& message) { reply(response, 400, {{"error", message}}); }

nlohmann::json parseBody(const httplib::Request& request) {
  // An empty body counts as an empty object, so a required field is then reported by name instead
  // of as broken JSON.
  if (request.body.empty()) return nlohmann::json::object();
  // The last argument turns parse exceptions off. A failed parse returns a discarded value, which
  // is rethrown as invalid_argument so that the caller gets a 400 rather than a 500.
  auto json = nlohmann::json::parse(request.body, nullptr, false);
  if (json.is_discarded()) throw std::invalid_argument("the body is not JSON");
  return json;
}

std::string requiredString(const nlohmann::json& json, const char* name) {
  // find() returns end() for anything that is not an object, so a body such as [1] is also
  // answered as a missing field.
  const auto it = json.find(name);
  if (it == json.end() || !it->is_string()) throw std::invalid_argument(std::string("\"") + name + "\" (text) is required");
  return it->get<std::string>();
}

std::int64_t requiredInteger(const nlohmann::json& json, const char* name) {
  const auto it = json.find(name);
  // Strict about the type: both 5.0 and "5" are refused.
  if (it == json.end() || !it->is_number_integer()) {
    throw std::invalid_argument(std::string("\"") + name + "\" (integer) is required");
  }
  return it->get<std::int64_t>();
}

// 200 with the message as the service's JSON form.
void replyMessage(httplib::Response& response, const google::protobuf::Message& message) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  response.status = 200;
  response.set_content(json, "application/json");
}

// A refusal of the service call the control endpoint stands for, with its status and code.
void replyRefusal(httplib::Response& response, const RpcError& error) {
  // This is a plain control reply, not a Connect error document: notFound, for example, gives HTTP
  // 404 with the code's name in "code" and the reason as its enum number.
  reply(response, httpStatusForCode(error.code),
        {{"error", error.what()}, {"code", std::string(rpc::codeName(error.code))}, {"reason", static_cast<int>(error.reason)}});
}

// Answer of the GET, POST and DELETE fault routes alike, so a caller sees the rules in force after
// its change.
nlohmann::json faultList(DevServer& server) {
  nlohmann::json list = nlohmann::json::array();
  for (const Fault& fault : server.faults().rules()) list.push_back(fault.toJSON());
  return {{"faults", list}};
}

}  // namespace

void serveControl(DevServer& server, const httplib::Request& request, httplib::Response& response) {
  // "POST" on the path of the phone's claim endpoint becomes "POST phone/claim". The caller must
  // pass only paths that begin with kControlPrefix: substr() throws for a shorter path, and this
  // line lies outside the try block.
  const std::string route = request.method + " " + request.path.substr(kControlPrefix.size());
  try {
    if (route == "GET requests") {
      reply(response, 200, server.requests().toJSON());
    } else if (route == "DELETE requests") {
      server.requests().clear();
      reply(response, 200, nlohmann::json::object());
    } else if (route == "GET faults") {
      reply(response, 200, faultList(server));
    } else if (route == "POST faults") {
      const auto body = parseBody(request);
      if (body.contains("faults")) {
        if (!body["faults"].is_array()) throw std::invalid_argument("\"faults\" must be a list");
        // Parses the whole list before adding anything, so one malformed rule leaves the active
        // faults unchanged.
        std::vector<Fault> rules;
        for (const auto& rule : body["faults"]) rules.push_back(Fault::fromJSON(rule));
        for (auto& rule : rules) server.faults().add(std::move(rule));
      } else {
        server.faults().add(Fault::fromJSON(body));
      }
      reply(response, 200, faultList(server));
    } else if (route == "DELETE faults") {
      // A missing "path" is passed on as nullopt, which differs from "?path=" with an empty value.
      server.faults().clear(request.has_param("path") ? std::optional<std::string>(request.get_param_value("path"))
                                                       : std::nullopt);
      reply(response, 200, faultList(server));
    } else if (route == "GET storage/puts") {
      reply(response, 200, server.storage().putCountsJSON());
    } else if (route == "DELETE storage/puts") {
      server.storage().resetPutCounts();
      // Reads the counts again after the reset, so the reply shows the new state.
      reply(response, 200, server.storage().putCountsJSON());
    } else if (route == "GET scripts") {
      reply(response, 200, server.scripts().toJSON());
    } else if (route == "POST scripts") {
      const auto body = parseBody(request);
      if (body.contains("scripts")) {
        if (!body["scripts"].is_array()) throw std::invalid_argument("\"scripts\" must be a list");
        for (const auto& script : body["scripts"]) server.scripts().add(script);
      } else {
        server.scripts().add(body);
      }
      reply(response, 200, server.scripts().toJSON());
    } else if (route == "DELETE scripts") {
      server.scripts().clear(request.has_param("path") ? std::optional<std::string>(request.get_param_value("path"))
                                                        : std::nullopt);
      reply(response, 200, server.scripts().toJSON());
    } else if (route == "POST scripts/release") {
      server.scripts().release(requiredString(parseBody(request), "hold"));
      reply(response, 200, server.scripts().toJSON());
    } else if (route == "GET phone") {
      const PhoneIdentity& phone = server.phone();
      // The private key is held as hex but sent as base64. If the hex cannot be decoded, an empty
      // key is sent instead of failing the request.
      reply(response, 200,
            {{"userId", phone.userID},
             {"deviceId", phone.deviceID},
             {"deviceName", phone.deviceName},
             {"email", phone.email},
             {"publicKey", phone.publicKey},
             {"devicePrivateKey", crypto::base64_encode(crypto::from_hex(phone.privateKeyHex).value_or(
                                      std::vector<std::uint8_t>{}))},
             {"accessToken", server.phoneSession().accessToken}});
    } else if (route == "POST phone/claim") {
      const auto body = parseBody(request);
      // The inner try handles only RpcError, the refusal the simulated service call may raise.
      // Without it the refusal would reach the outer std::exception handler and lose its status to
      // a 500. A missing field throws invalid_argument, which passes through here and becomes a
      // 400.
      try {
        const auto claimed =
            server.phoneClaim(requiredString(body, "shortCode"), requiredString(body, "confirmationToken"));
        replyMessage(response, claimed);
      } catch (const RpcError& error) {
        replyRefusal(response, error);
      }
    } else if (route == "POST phone/pair") {
      const auto body = parseBody(request);
      try {
        replyMessage(response, server.phonePair(requiredString(body, "link")));
      } catch (const RpcError& error) {
        replyRefusal(response, error);
      }
    } else if (route == "POST phone/receive-key") {
      const auto received = server.phoneReceiveKey();
      // The fingerprint is the hex SHA-256 of the raw key bytes, not of their base64 text.
      reply(response, 200,
            {{"keyId", received.keyID},
             {"syncKeyBase64", crypto::base64_encode(received.syncKey)},
             {"fingerprint", crypto::to_hex(crypto::sha256(received.syncKey))}});
    } else if (route == "POST phone/run") {
      const auto body = parseBody(request);
      const std::string status = requiredString(body, "status");
      // Only these two states are accepted, which lets the choice further down treat anything but
      // "completed" as receiving.
      if (status != "receiving_on_iphone" && status != "completed") {
        throw std::invalid_argument("\"status\" must be \"receiving_on_iphone\" or \"completed\"");
      }
      // An absent count is 0. The range is checked on the 64-bit value before narrowing, because
      // the cast alone would turn 4294967296 into 0.
      const auto count = [&](const char* name) -> std::uint32_t {
        if (!body.contains(name)) return 0;
        const std::int64_t value = requiredInteger(body, name);
        if (value < 0 || value > UINT32_MAX) throw std::invalid_argument(std::string("\"") + name + "\" is out of range");
        return static_cast<std::uint32_t>(value);
      };
      // Leaving out "runId" passes nullopt on; if the field is present it must be text.
      const std::optional<std::string> runID =
          body.contains("runId") ? std::optional(requiredString(body, "runId")) : std::nullopt;
      try {
        const auto run = server.phoneMoveRun(
            runID, status == "completed" ? sync::v1::RUN_STATUS_COMPLETED : sync::v1::RUN_STATUS_RECEIVING_ON_IPHONE,
            count("appliedSeq"), count("recordCount"));
        replyMessage(response, run);
      } catch (const RpcError& error) {
        replyRefusal(response, error);
      }
    } else if (route == "POST devices/revoke") {
      const auto body = parseBody(request);
      const std::string deviceID = requiredString(body, "deviceId");
      // The revocation runs inside a database transaction. An empty result means that no such
      // device was found and becomes the 404 below.
      const auto revokedAt =
          server.database().transaction([&](Connection& db) { return server.accounts().revoke(db, deviceID); });
      if (!revokedAt) {
        reply(response, 404, {{"error", "no device " + deviceID}});
      } else {
        reply(response, 200, {{"revokedAtMs", *revokedAt}});
      }
    } else if (route == "POST clock/advance") {
      const auto body = parseBody(request);
      // Moves only the server's own clock, not the machine's. Whatever reads server.clock(), such
      // as the expiry of an upload grant below, sees the new time at once.
      server.clock().advance(std::chrono::seconds(requiredInteger(body, "seconds")));
      reply(response, 200, {{"nowMs", server.clock().nowMs()}});
    } else if (route == "POST storage/presign") {
      const auto body = parseBody(request);
      UploadGrant grant;
      grant.key = requiredString(body, "key");
      grant.contentType = requiredString(body, "contentType");
      const std::int64_t length = requiredInteger(body, "contentLength");
      // Checked before the conversion to unsigned, where -1 would turn into 18446744073709551615.
      if (length < 0) throw std::invalid_argument("\"contentLength\" must not be negative");
      grant.contentLength = static_cast<std::uint64_t>(length);
      grant.sha256Base64 = requiredString(body, "sha256Base64");
      // In seconds on the server's clock. A negative "expiresInSeconds" is accepted and gives a
      // grant that has already expired: at time 1000, a value of -10 yields 990.
      grant.expiresAt = server.clock().nowSeconds() + requiredInteger(body, "expiresInSeconds");
      reply(response, 200, {{"url", server.storage().presignPut(grant)}});
    } else if (route == "GET objects") {
      const auto object = server.storage().find(request.get_param_value("key"));
      if (!object) {
        reply(response, 404, {{"error", "no object " + request.get_param_value("key")}});
      } else {
        // Describes the object without its content; the digest lets a test compare what was
        // stored.
        reply(response, 200,
              {{"key", object->key}, {"sha256", object->sha256Hex}, {"size", object->size}, {"contentType", object->contentType}});
      }
    } else if (route == "GET updates/key") {
      reply(response, 200, {{"publicKey", server.updates().publicKeyBase64()}});
    } else if (route == "POST updates") {
      const nlohmann::json body = parseBody(request);
      UpdateFeed::Release release;
      release.version = requiredString(body, "version");
      // Optional fields fall back to defaults: the display version to the version itself, and
      // "tamper" to "none".
      release.displayVersion = body.value("displayVersion", release.version);
      release.tamper = body.value("tamper", "none");
      // Set only when the body has it, so the feed can tell an undeclared length from a declared
      // one.
      if (body.contains("declaredLength")) release.declaredLength = static_cast<std::uint64_t>(requiredInteger(body, "declaredLength"));
      const auto files = body.find("files");
      if (files == body.end() || !files->is_object()) throw std::invalid_argument("\"files\" (object) is required");
      // All files are checked and collected before publish() is called, so one entry that is not
      // text stops the release as a whole.
      for (const auto& [name, content] : files->items()) {
        if (!content.is_string()) throw std::invalid_argument("every file's content is a text");
        release.files[name] = content.get<std::string>();
      }
      const UpdateFeed::Published published = server.updates().publish(release);
      reply(response, 200, {{"archiveURL", published.archiveURL}, {"signature", published.signature}, {"length", published.length}});
    } else if (route == "DELETE updates") {
      server.updates().clear();
      reply(response, 200, nlohmann::json::object());
    } else if (!serveSyncControl(server, route, request, response) &&
               !serveReportControl(server, route, request, response) &&
               !serveCrashControl(server, route, request, response) &&
               !serveAnonymousMetricControl(server, route, request, response) &&
               !serveJourneyControl(server, route, request, response) &&
               !serveInstallAttributionControl(server, route, request, response) &&
               !serveProductAnalyticsControl(server, route, request, response)) {
      // Reached only when each service's control function has returned false. The && chain stops
      // at the first one that returns true, and that function has then written the reply itself.
      reply(response, 404, {{"error", "no control endpoint " + route}});
    }
  } catch (const std::invalid_argument& error) {
    // invalid_argument stands for a mistake in the caller's request. It needs its own handler
    // ahead of the general one, which would answer 500.
    badRequest(response, error.what());
  } catch (const std::exception& error) {
    reply(response, 500, {{"error", error.what()}});
  }
}

}  // namespace pandrel::devserver
