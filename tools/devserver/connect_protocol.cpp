/*
 * Turns an HTTP request into a typed protobuf call and writes the result or the failure back as a
 * Connect reply. ConnectRouter::serve() finds the handler and message prototypes that addUnary()
 * stored under the path, checks method, content type and size in that order, decodes the body,
 * runs the handler and encodes its reply in the codec the request used. Failures on the way go
 * through writeError(), whose body is JSON even for a binary request. serve() only reads the
 * router's maps, so methods have to be registered before requests arrive.
 */
#include "connect_protocol.h"

#include <httplib.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "crypto/encoding.h"
#include "text_util.h"

namespace pandrel::devserver {

using rpc::Code;

int httpStatusForCode(Code code) {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // code. The return after the switch covers values outside the enum.
  switch (code) {
    case Code::ok: return 200;
    case Code::canceled: return 499;
    case Code::invalidArgument:
    case Code::failedPrecondition:
    case Code::outOfRange: return 400;
    case Code::deadlineExceeded: return 504;
    case Code::notFound: return 404;
    case Code::alreadyExists:
    case Code::aborted: return 409;
    case Code::permissionDenied: return 403;
    case Code::resourceExhausted: return 429;
    case Code::unimplemented: return 501;
    case Code::unavailable: return 503;
    case Code::unauthenticated: return 401;
    case Code::unknown:
    case Code::internal:
    case Code::dataLoss: return 500;
  }
  return 500;
}

std::string errorDocument(Code code, std::string_view message, ErrorReason reason,
                          const std::optional<std::string>& detail,
                          const std::vector<rpc::ErrorDetail>& extraDetails) {
  nlohmann::json document = {{"code", std::string(rpc::codeName(code))}};
  if (!message.empty()) document["message"] = std::string(message);
  if (reason != common::v1::ERROR_REASON_UNSPECIFIED || detail) {
    common::v1::ErrorInfo info;
    info.set_reason(reason);
    if (detail) info.set_detail(*detail);
    const std::string bytes = info.SerializeAsString();
    // An explicit array keeps "details" a list even with a single entry, whatever the nested
    // braces would otherwise be taken for.
    document["details"] = nlohmann::json::array(
        {{{"type", std::string(common::v1::ErrorInfo::descriptor()->full_name())},
          {"value", base64Unpadded(bytes)}}});
  }
  for (const rpc::ErrorDetail& extra : extraDetails) {
    // If no ErrorInfo was written, "details" does not exist yet: operator[] creates it as null and
    // push_back() turns null into an array.
    document["details"].push_back({{"type", extra.type}, {"value", base64Unpadded(extra.value)}});
  }
  return document.dump();
}

void writeError(httplib::Response& response, Code code, std::string_view message, ErrorReason reason,
                const std::optional<std::string>& detail, std::optional<int> httpStatus,
                const std::vector<rpc::ErrorDetail>& extraDetails) {
  // serve() names a status where the HTTP fault is more exact than the code: an unknown path is
  // 404 and a wrong method 405, while unimplemented alone would give 501.
  response.status = httpStatus.value_or(httpStatusForCode(code));
  response.set_content(errorDocument(code, message, reason, detail, extraDetails), "application/json");
}

std::string CallContext::bearerToken() const {
  const std::string value = http.get_header_value("Authorization");
  // "bearer " has 7 characters including the space. A missing header reads as empty text and fails
  // the length check, so handlers see "" both for no header and for another scheme.
  if (value.size() < 7 || asciiLower(value.substr(0, 7)) != "bearer ") return "";
  return trimmed(value.substr(7));
}

namespace {

enum class Codec { binary, json };

std::optional<Codec> codecFor(const std::string& contentType) {
  // Parameters are cut off first, so "application/json; charset=utf-8" still selects JSON. Without
  // a semicolon find() returns npos and substr() keeps the whole text.
  const std::string type = asciiLower(trimmed(contentType.substr(0, contentType.find(';'))));
  if (type == "application/proto") return Codec::binary;
  if (type == "application/json") return Codec::json;
  return std::nullopt;
}

}  // namespace

void ConnectRouter::serve(const httplib::Request& request, httplib::Response& response) const {
  const auto route = routes_.find(request.path);
  const auto prototypes = prototypes_.find(request.path);
  if (route == routes_.end() || prototypes == prototypes_.end()) {
    writeError(response, Code::unimplemented, "no method at " + request.path, common::v1::ERROR_REASON_UNSPECIFIED,
               std::nullopt, 404);
    return;
  }
  if (request.method != "POST") {
    response.set_header("Allow", "POST");
    writeError(response, Code::unimplemented, "Connect unary calls use POST", common::v1::ERROR_REASON_UNSPECIFIED,
               std::nullopt, 405);
    return;
  }
  const auto codec = codecFor(request.get_header_value("Content-Type"));
  if (!codec) {
    writeError(response, Code::invalidArgument,
               "unsupported content type \"" + request.get_header_value("Content-Type") + "\"",
               common::v1::ERROR_REASON_COMMON_VALIDATION, std::nullopt, 415);
    return;
  }
  // A body of exactly kMaxRequestBytes still passes.
  if (request.body.size() > kMaxRequestBytes) {
    writeError(response, Code::resourceExhausted, "the request body is larger than allowed",
               common::v1::ERROR_REASON_COMMON_VALIDATION);
    return;
  }

  // The wrapper made by addUnary() casts the message to the method's request type unchecked, so it
  // must be created from the prototype of the same path. New() hands over ownership, which the
  // unique_ptr takes.
  std::unique_ptr<google::protobuf::Message> message(prototypes->second.request->New());
  bool decoded = false;
  if (*codec == Codec::binary) {
    decoded = message->ParseFromString(request.body);
  } else {
    google::protobuf::util::JsonParseOptions options;
    // A JSON field this schema does not know is skipped rather than failing the call, as the
    // binary parser also tolerates unknown fields.
    options.ignore_unknown_fields = true;
    decoded = google::protobuf::util::JsonStringToMessage(request.body, message.get(), options).ok();
  }
  if (!decoded) {
    writeError(response, Code::invalidArgument, "the request body could not be decoded",
               common::v1::ERROR_REASON_COMMON_VALIDATION);
    return;
  }

  std::unique_ptr<google::protobuf::Message> reply(prototypes->second.response->New());
  // RpcError derives from std::exception, so its handler has to come first; otherwise each
  // deliberate refusal would be reported as an internal error.
  try {
    route->second(*message, CallContext{request}, *reply);
  } catch (const RpcError& error) {
    writeError(response, error.code, error.what(), error.reason, error.detail, std::nullopt, error.extraDetails);
    return;
  } catch (const std::exception& error) {
    writeError(response, Code::internal, std::string("the stand-in service failed: ") + error.what(),
               common::v1::ERROR_REASON_COMMON_INTERNAL);
    return;
  }

  response.status = 200;
  if (*codec == Codec::binary) {
    response.set_content(reply->SerializeAsString(), "application/proto");
  } else {
    std::string json;
    // On failure writeError() replaces the 200 set above with 500.
    if (!google::protobuf::util::MessageToJsonString(*reply, &json).ok()) {
      writeError(response, Code::internal, "the reply could not be encoded", common::v1::ERROR_REASON_COMMON_INTERNAL);
      return;
    }
    response.set_content(json, "application/json");
  }
}

}  // namespace pandrel::devserver
