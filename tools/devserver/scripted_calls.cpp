/*
 * Answers Connect calls to methods of the compiled-in schema with replies set up beforehand. add()
 * checks a script against the method's types and stores its messages in binary form; serve()
 * validates and logs a call, takes the oldest script for its path and writes the reply in the
 * caller's codec, binary or JSON. A call without a script gets an empty reply. Streams can pause
 * at named holds, where waitAt() blocks until release(), clear() or stop(). The scripts, releases
 * and waiting counts share one mutex and one condition variable.
 */
#include "scripted_calls.h"

#include <httplib.h>
#include <zlib.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <memory>

#include "connect_protocol.h"
#include "crypto/encoding.h"
#include "request_log.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using rpc::Code;

// Bits of the flags byte that opens each Connect stream envelope.
constexpr std::uint8_t kCompressedFlag = 0x01;
constexpr std::uint8_t kEndStreamFlag = 0x02;

// Returns null when no generated class exists for the type, so callers check before use. The
// prototype belongs to the factory; the new message belongs to the caller.
std::unique_ptr<Message> newMessage(const Descriptor* type) {
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<Message>(prototype == nullptr ? nullptr : prototype->New());
}

std::string base64Decoded(const nlohmann::json& text, const std::string& what) {
  if (!text.is_string()) throw std::invalid_argument(what + " must be base64 text");
  const auto bytes = crypto::base64_decode(text.get<std::string>(), crypto::Base64Padding::Optional);
  if (!bytes) throw std::invalid_argument(what + " is not base64");
  return {bytes->begin(), bytes->end()};
}

// The binary encoding of a message of `type` given as {"message": JSON} or {"messageBase64": "..."}
// under the names `jsonKey` / `base64Key`; checks that it decodes as that type.
std::string encodedMessage(const nlohmann::json& holder, const char* jsonKey, const char* base64Key,
                           const Descriptor* type) {
  auto message = newMessage(type);
  if (!message) throw std::invalid_argument("no generated type " + type->full_name());
  // The base64 form wins when both are present. Otherwise the JSON key must exist, because a
  // lookup on a const object does not create it.
  if (holder.contains(base64Key)) {
    const std::string bytes = base64Decoded(holder[base64Key], std::string("\"") + base64Key + "\"");
    if (!message->ParseFromString(bytes)) {
      throw std::invalid_argument(std::string("\"") + base64Key + "\" is not a " + type->full_name());
    }
    // Returns the given bytes, not a new serialization, so unknown fields and the field order
    // reach the client as scripted.
    return bytes;
  }
  // Default parsing options apply, so a field name the type does not have is an error and not
  // silently dropped.
  const auto status = google::protobuf::util::JsonStringToMessage(holder[jsonKey].dump(), message.get());
  if (!status.ok()) {
    throw std::invalid_argument(std::string("\"") + jsonKey + "\" is not a " + type->full_name() + ": " +
                                std::string(status.message()));
  }
  return message->SerializeAsString();
}

std::map<std::string, std::string> headerMap(const nlohmann::json& script, const char* key) {
  std::map<std::string, std::string> out;
  if (!script.contains(key)) return out;
  if (!script[key].is_object()) throw std::invalid_argument(std::string("\"") + key + "\" must be an object");
  for (const auto& [name, value] : script[key].items()) {
    if (!value.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" values must be text");
    if (name.empty()) throw std::invalid_argument(std::string("\"") + key + "\" names must not be empty");
    // Names that differ only in case fall together into one entry, and the one visited last stays.
    out[asciiLower(name)] = value.get<std::string>();
  }
  return out;
}

Script::Error readError(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("\"error\" must be an object");
  Script::Error error;
  const auto code = json.contains("code") && json["code"].is_string()
                        ? rpc::codeFromName(json["code"].get<std::string>())
                        : std::nullopt;
  // A missing code, a code that is not text and an unknown name all end here, as does "ok", which
  // is no error.
  if (!code || *code == Code::ok) throw std::invalid_argument("\"error.code\" must be a Connect error code");
  error.code = *code;
  if (json.contains("message")) {
    if (!json["message"].is_string()) throw std::invalid_argument("\"error.message\" must be text");
    error.message = json["message"].get<std::string>();
  }
  if (json.contains("details")) {
    if (!json["details"].is_array()) throw std::invalid_argument("\"error.details\" must be a list");
    for (const auto& detail : json["details"]) {
      if (!detail.is_object() || !detail.contains("type") || !detail["type"].is_string()) {
        throw std::invalid_argument("each error detail needs a \"type\"");
      }
      rpc::ErrorDetail out;
      out.type = detail["type"].get<std::string>();
      // Raw bytes need no known type, so a detail of a type outside the schema can be scripted
      // this way. A JSON value needs the descriptor to be encoded.
      if (detail.contains("valueBase64")) {
        out.value = base64Decoded(detail["valueBase64"], "\"valueBase64\"");
      } else {
        const Descriptor* type =
            google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(out.type);
        if (type == nullptr) throw std::invalid_argument("no message type " + out.type + " for a detail value");
        // A detail with neither form of value is encoded from an empty object, which gives a
        // message with no fields set.
        out.value = encodedMessage(detail.contains("value") ? detail : nlohmann::json{{"value", nlohmann::json::object()}},
                                   "value", "valueBase64", type);
      }
      error.details.push_back(std::move(out));
    }
  }
  return error;
}

// The codec of a content type: binary or JSON, and whether it is a stream's.
struct ScriptedCodec {
  bool json = false;
  bool stream = false;
};

std::optional<ScriptedCodec> scriptedCodecFor(const std::string& contentType) {
  // Parameters are cut off first: "application/json; charset=utf-8" is read as "application/json".
  // Without a ";" find() gives npos and substr keeps the whole text.
  const std::string type = asciiLower(trimmed(contentType.substr(0, contentType.find(';'))));
  if (type == "application/proto") return ScriptedCodec{false, false};
  if (type == "application/json") return ScriptedCodec{true, false};
  if (type == "application/connect+proto") return ScriptedCodec{false, true};
  if (type == "application/connect+json") return ScriptedCodec{true, true};
  return std::nullopt;
}

// Inflates a gzip payload of at most kMaxRequestBytes; nullopt when it is not gzip or too large.
std::optional<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept only the gzip format, not a bare zlib stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    // Checked after each block of up to 16384 bytes, so a small payload that inflates enormously
    // stops soon after the limit and does not fill memory.
    if (out.size() > kMaxRequestBytes) result = Z_MEM_ERROR;
    // All input is used and the output buffer still has room, yet the end of the stream was not
    // reached: more rounds would not help.
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) result = Z_DATA_ERROR;  // cut short
  }
  inflateEnd(&stream);
  // Bytes left after the end, such as a second gzip member, make the payload invalid too.
  if (result != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

// Frames a payload with a flags byte and its length in four bytes, highest first. A payload of 300
// bytes has the length bytes 0, 0, 1, 44, since 300 is 1 * 256 + 44.
std::string envelope(std::uint8_t flags, std::string_view payload) {
  std::string frame(5, '\0');
  frame[0] = static_cast<char>(flags);
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((size >> (8 * (3 - i))) & 0xFF);
  frame.append(payload);
  return frame;
}

// The error member of an end-of-stream document, as a unary error body reads.
nlohmann::json errorJSON(const Script::Error& error) {
  // errorDocument gives JSON text; parsing it lets the error be nested as an object and not as a
  // quoted string.
  return nlohmann::json::parse(
      errorDocument(error.code, error.message, common::v1::ERROR_REASON_UNSPECIFIED, std::nullopt, error.details));
}

// Builds the last frame of a stream. Without error and trailers the payload is "{}", so the frame
// is 7 bytes long: flags 2, length 2 and the two braces.
std::string endOfStream(const std::optional<Script::Error>& error, const std::map<std::string, std::string>& trailers) {
  nlohmann::json document = nlohmann::json::object();
  if (error) document["error"] = errorJSON(*error);
  if (!trailers.empty()) {
    nlohmann::json metadata = nlohmann::json::object();
    // Connect metadata maps each name to a list of values, so even a single trailer value is
    // wrapped in an array.
    for (const auto& [name, value] : trailers) metadata[name] = nlohmann::json::array({value});
    document["metadata"] = metadata;
  }
  return envelope(kEndStreamFlag, document.dump());
}

// A response message, in the call's codec: binary bytes as they are, or proto JSON.
std::optional<std::string> inCodec(const std::string& bytes, const Descriptor* type, bool json) {
  if (!json) return bytes;
  auto message = newMessage(type);
  std::string text;
  if (!message || !message->ParseFromString(bytes) ||
      !google::protobuf::util::MessageToJsonString(*message, &text).ok()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Resolves a request path to a method: "/pandrel.devices.v1.DeviceService/ListDevices" is split at
// its last slash into the service's full name and "ListDevices". Returns null when any part does
// not fit.
const MethodDescriptor* findSchemaMethod(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return nullptr;
  const std::string_view name = path.substr(1);
  const auto slash = name.rfind('/');
  // rfind from position 0 tests the prefix. It keeps out services of other packages that may be
  // linked into the same generated pool.
  if (slash == std::string_view::npos || name.rfind("pandrel.", 0) != 0) return nullptr;
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      std::string(name.substr(0, slash)));
  if (service == nullptr) return nullptr;
  return service->FindMethodByName(std::string(name.substr(slash + 1)));
}

// Everything is checked and encoded before the lock is taken, so a script that throws leaves the
// list unchanged and a bad message is reported when it is set, not when it is served.
void ScriptedCalls::add(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("a script is a JSON object");
  Script script;
  if (!json.contains("path") || !json["path"].is_string()) throw std::invalid_argument("\"path\" (text) is required");
  script.path = json["path"].get<std::string>();
  const MethodDescriptor* method = findSchemaMethod(script.path);
  if (method == nullptr) throw std::invalid_argument("no schema method at " + script.path);
  if (method->client_streaming()) throw std::invalid_argument("client-streaming methods cannot be scripted");
  if (json.contains("count") && !json["count"].is_null()) {
    // Compared as a 64-bit number first: 3000000000 is refused here and never narrowed to int.
    if (!json["count"].is_number_integer() || json["count"].get<std::int64_t>() <= 0 ||
        json["count"].get<std::int64_t>() > INT32_MAX) {
      throw std::invalid_argument("\"count\" must be a positive integer");
    }
    script.remaining = json["count"].get<int>();
  }
  script.headers = headerMap(json, "headers");
  script.trailers = headerMap(json, "trailers");
  if (json.contains("error")) script.error = readError(json["error"]);
  const Descriptor* responseType = method->output_type();
  // A stream may have messages and an error together, the error being sent in its last frame. A
  // unary script has one or the other, or neither for an empty reply.
  if (method->server_streaming()) {
    if (json.contains("message") || json.contains("messageBase64")) {
      throw std::invalid_argument("a stream's messages go in \"stream\"");
    }
    if (json.contains("stream")) {
      if (!json["stream"].is_array()) throw std::invalid_argument("\"stream\" must be a list");
      for (const auto& item : json["stream"]) {
        if (!item.is_object()) throw std::invalid_argument("each stream item is an object");
        Script::StreamItem out;
        // An item with "hold" is a pause, whatever else it contains. serve() tells the two sorts
        // of item apart by whether `message` is set.
        if (item.contains("hold")) {
          if (!item["hold"].is_string() || item["hold"].get<std::string>().empty()) {
            throw std::invalid_argument("\"hold\" must be a name");
          }
          out.hold = item["hold"].get<std::string>();
        } else if (item.contains("message") || item.contains("messageBase64")) {
          out.message = encodedMessage(item, "message", "messageBase64", responseType);
        } else {
          throw std::invalid_argument("a stream item holds \"message\", \"messageBase64\" or \"hold\"");
        }
        script.stream.push_back(std::move(out));
      }
    }
  } else {
    if (json.contains("stream")) throw std::invalid_argument(script.path + " is unary: it takes no \"stream\"");
    const bool hasMessage = json.contains("message") || json.contains("messageBase64");
    if (hasMessage && script.error) throw std::invalid_argument("a unary script answers a message or an error");
    if (hasMessage) script.message = encodedMessage(json, "message", "messageBase64", responseType);
  }
  // Kept as written so that toJSON() can show the script in the form it was given, with only the
  // count brought up to date.
  script.source = json;
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void ScriptedCalls::clear(const std::optional<std::string>& path) {
  {
    std::lock_guard lock(mutex_);
    if (path) {
      // Releases not yet used are kept here because they belong to hold names, not to paths; only
      // a full clear drops them.
      std::erase_if(scripts_, [&](const Script& script) { return script.path == *path; });
    } else {
      scripts_.clear();
      released_.clear();
    }
    // Ends the holds of all streams in progress, on every path, even when only one path is
    // cleared.
    ++generation_;
  }
  wake_.notify_all();
}

void ScriptedCalls::release(const std::string& hold) {
  {
    std::lock_guard lock(mutex_);
    // Counted, so a release that comes before any stream reaches the hold is saved, and each one
    // lets a single stream through.
    ++released_[hold];
  }
  // Streams at different holds share this condition variable, so waking just one could pick a
  // stream at another hold.
  wake_.notify_all();
}

nlohmann::json ScriptedCalls::toJSON() const {
  std::lock_guard lock(mutex_);
  nlohmann::json scripts = nlohmann::json::array();
  for (const Script& script : scripts_) {
    nlohmann::json entry = script.source;
    entry["count"] = script.remaining ? nlohmann::json(*script.remaining) : nlohmann::json(nullptr);
    scripts.push_back(std::move(entry));
  }
  nlohmann::json waiting = nlohmann::json::array();
  for (const auto& [hold, count] : waiting_) {
    // A name appears once for each stream held there: two streams at "a" give ["a", "a"].
    for (int i = 0; i < count; ++i) waiting.push_back(hold);
  }
  return {{"scripts", scripts}, {"waiting", waiting}};
}

void ScriptedCalls::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

std::optional<Script> ScriptedCalls::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->path != path) continue;
    // The copy lets a running stream finish its own steps after the script has been used up or
    // cleared. Unlike fault rules, scripts match by exact path, with no patterns.
    Script applied = *it;
    if (it->remaining && --*it->remaining <= 0) scripts_.erase(it);
    return applied;
  }
  return std::nullopt;
}

// Blocks one stream at a hold. Returns true when it should go on, after a release or a clear, and
// false when the server is stopping.
bool ScriptedCalls::waitAt(const std::string& hold) {
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = generation_;
  ++waiting_[hold];
  // If two streams wait at one name and one release comes, both wake, but the first to get the
  // lock uses it up and the other goes back to sleep.
  wake_.wait(lock, [&] { return stopped_ || generation_ != generation || released_[hold] > 0; });
  if (--waiting_[hold] == 0) waiting_.erase(hold);
  // Looked at before the stop flag, so a stream that was released continues even if a stop came at
  // the same time.
  if (released_[hold] > 0) {
    if (--released_[hold] == 0) released_.erase(hold);
    return true;
  }
  return !stopped_;
}

// Handles one call. The method, the HTTP verb and the content type are checked first and refused
// with plain HTTP errors; once the codec is known, failures go through `refuse`. The script is
// taken only after the request message has decoded, so a malformed call does not use up a count.
void ScriptedCalls::serve(const httplib::Request& request, httplib::Response& response, RequestLog& log,
                          std::uint64_t logID) {
  const MethodDescriptor* method = findSchemaMethod(request.path);
  if (method == nullptr || method->client_streaming()) {
    writeError(response, Code::unimplemented, "no method at " + request.path, common::v1::ERROR_REASON_UNSPECIFIED,
               std::nullopt, 404);
    return;
  }
  if (request.method != "POST") {
    response.set_header("Allow", "POST");
    writeError(response, Code::unimplemented, "Connect calls use POST", common::v1::ERROR_REASON_UNSPECIFIED,
               std::nullopt, 405);
    return;
  }
  const bool streaming = method->server_streaming();
  const auto codec = scriptedCodecFor(request.get_header_value("Content-Type"));
  // The content type must also suit the method: "application/proto" is refused for a server
  // stream, and "application/connect+proto" for a unary call.
  if (!codec || codec->stream != streaming) {
    writeError(response, Code::invalidArgument,
               "unsupported content type \"" + request.get_header_value("Content-Type") + "\"",
               common::v1::ERROR_REASON_COMMON_VALIDATION, std::nullopt, 415);
    return;
  }
  const std::string contentType = streaming ? (codec->json ? "application/connect+json" : "application/connect+proto")
                                            : (codec->json ? "application/json" : "application/proto");

  // A failure before the reply: a unary call's error document, or a stream that ends with the error.
  const auto refuse = [&](Code code, const std::string& message) {
    if (!streaming) {
      writeError(response, code, message, common::v1::ERROR_REASON_COMMON_VALIDATION);
      return;
    }
    Script::Error error{code, message, {}};
    // In the Connect protocol a stream answers with HTTP 200 even when it fails; the client finds
    // the error in the end-of-stream frame.
    response.status = 200;
    response.set_content(endOfStream(error, {}), contentType);
  };

  if (request.body.size() > kMaxRequestBytes) {
    refuse(Code::resourceExhausted, "the request body is larger than allowed");
    return;
  }
  // Unary bodies with Content-Encoding gzip reach here inflated by the HTTP server.
  std::string payload = request.body;
  if (streaming) {
    if (payload.size() < 5) {
      refuse(Code::invalidArgument, "the request ends inside its envelope");
      return;
    }
    const auto flags = static_cast<std::uint8_t>(payload[0]);
    // Each byte is made unsigned before it is widened; where char is signed, a byte of 0x80 or
    // more would otherwise spread ones over the higher bits.
    const std::uint32_t size = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[1])) << 24) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[2])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[3])) << 8) |
                               static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[4]));
    // The subtraction cannot wrap because at least 5 bytes are present. Too few bytes mean a
    // message cut short, too many mean something follows the single message allowed.
    if (payload.size() - 5 != size) {
      refuse(Code::invalidArgument, payload.size() - 5 < size ? "the request ends inside its envelope"
                                                              : "a server stream takes exactly one request message");
      return;
    }
    // Only the compressed bit is accepted from a client, so an end-of-stream flag is refused as
    // well.
    if ((flags & ~kCompressedFlag) != 0) {
      refuse(Code::invalidArgument, "the request envelope has unknown flags");
      return;
    }
    payload.erase(0, 5);
    if ((flags & kCompressedFlag) != 0) {
      if (asciiLower(request.get_header_value("Connect-Content-Encoding")) != "gzip") {
        refuse(Code::internal, "a compressed request message without \"Connect-Content-Encoding: gzip\"");
        return;
      }
      auto inflated = gunzip(payload);
      if (!inflated) {
        refuse(Code::invalidArgument, "the request message is not valid gzip");
        return;
      }
      payload = std::move(*inflated);
    }
  }

  auto message = newMessage(method->input_type());
  bool decoded = false;
  if (message && codec->json) {
    decoded = google::protobuf::util::JsonStringToMessage(payload, message.get()).ok();
  } else if (message) {
    decoded = message->ParseFromString(payload);
  }
  // Also reached when the input type has no generated class, since `message` is then null and
  // nothing was decoded.
  if (!decoded) {
    refuse(Code::invalidArgument, "the request could not be decoded as " + method->input_type()->full_name());
    return;
  }
  // The log gets binary in both codecs: JSON is serialized again, while binary input is kept as
  // received, after any inflation. This happens before a script is looked up, so calls without one
  // are recorded too.
  log.setMessage(logID, codec->json ? message->SerializeAsString() : payload);

  const std::optional<Script> script = take(request.path);
  if (script) {
    for (const auto& [name, value] : script->headers) response.set_header(name, value);
  }
  const Descriptor* responseType = method->output_type();

  if (!streaming) {
    if (script) {
      // A unary Connect reply has no trailing frame, so trailers travel as headers with the prefix
      // "trailer-", on errors as well.
      for (const auto& [name, value] : script->trailers) response.set_header("trailer-" + name, value);
    }
    if (script && script->error) {
      const auto& error = *script->error;
      response.status = httpStatusForCode(error.code);
      response.set_content(
          errorDocument(error.code, error.message, common::v1::ERROR_REASON_UNSPECIFIED, std::nullopt, error.details),
          "application/json");
      return;
    }
    // Zero bytes are a valid encoding of a message with no fields set, so a call without a
    // scripted message gets an empty binary body, or "{}" in JSON.
    const auto body = inCodec(script && script->message ? *script->message : std::string(), responseType, codec->json);
    if (!body) {
      writeError(response, Code::internal, "the scripted reply could not be encoded",
                 common::v1::ERROR_REASON_COMMON_INTERNAL);
      return;
    }
    response.status = 200;
    response.set_content(*body, contentType);
    return;
  }

  // The stream is written as it goes, so a hold keeps later messages back from the client.
  auto steps = std::make_shared<Script>(script.value_or(Script{}));
  const bool json = codec->json;
  response.status = 200;
  response.set_chunked_content_provider(
      contentType, [this, steps, responseType, json](std::size_t, httplib::DataSink& sink) {
        for (const Script::StreamItem& item : steps->stream) {
          if (!item.message) {
            // A hold keeps the thread that writes this response blocked. Leaving the loop still
            // sends the end-of-stream frame below, so the client sees a complete stream.
            if (!waitAt(item.hold)) break;  // the server is stopping: end the stream as it stands
            continue;
          }
          const auto payload = inCodec(*item.message, responseType, json);
          if (!payload) break;
          const std::string frame = envelope(0, *payload);
          // A failed write means the client can no longer be reached; returning false makes the
          // HTTP server give up the response.
          if (!sink.write(frame.data(), frame.size())) return false;
        }
        const std::string end = endOfStream(steps->error, steps->trailers);
        if (!sink.write(end.data(), end.size())) return false;
        // Tells the HTTP server that the body is complete. Without it the provider would be called
        // again and repeat the whole stream.
        sink.done();
        return true;
      });
}

}  // namespace pandrel::devserver
