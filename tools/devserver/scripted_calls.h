// Scripted calls: every method of every schema service that has no handler of its own (services/)
// is still served. The method is found by its path in the generated descriptors, the request is
// checked (POST, content type, gzip, stream envelope) and decoded as the method's request type
// (else invalid_argument), its bytes go to the request log, and the reply comes from the script a
// test set for the path; without one a unary call gets the empty message and a stream ends at once
// with no message and no error.
//
// A script is set by POST /_control/scripts (or ScriptedCalls::add with the same JSON). Messages are
// proto JSON of the method's response type ("message") or its binary encoding in base64
// ("messageBase64"); error details are proto JSON of their type ("value") or base64 ("valueBase64").
//
//   unary message:
//     {"path": "/pandrel.ai.v1.TitleService/GenerateTitle", "message": {"title": "abc"},
//      "headers": {"x-served-by": "stand-in"}, "trailers": {"x-cost": "1"}}
//   unary Connect error with details:
//     {"path": "/pandrel.ai.v1.TitleService/GenerateTitle", "count": 1,
//      "error": {"code": "resource_exhausted", "message": "slow down",
//                "details": [{"type": "pandrel.common.v1.ErrorInfo",
//                             "value": {"reason": "ERROR_REASON_AI_RATE_LIMITED"}}]}}
//   server stream, with a hold and an end error with trailers:
//     {"path": "/pandrel.ai.v1.AgentRunService/StartRun",
//      "stream": [{"message": {"event": {"accepted": {"runId": "r1"}}}},
//                 {"hold": "after-accepted"},
//                 {"messageBase64": "..."}],
//      "error": {"code": "resource_exhausted", "message": "slow down"},
//      "trailers": {"x-run": "r1"}}
//
// "count" N makes the script answer the next N calls of its path (absent: every call until
// cleared); the oldest script of a path with calls left answers. A stream sends its items in order;
// at a hold it waits until the test releases that name (POST /_control/scripts/release
// {"hold": "after-accepted"}), and a release that comes first lets the stream pass at once. Clearing
// the scripts or stopping the server lets every waiting stream go on.
//
// A test reads the calls back from the request log (GET /_control/requests, or
// DevServer::requests()): each scripted call's entry carries "messageBase64", the request message's
// binary encoding as it arrived (after gzip and the envelope are taken off).
//
// In-process (see scripted_calls_test.cpp):
//   server->scripts().add(nlohmann::json::parse(R"({"path": "/pandrel.ai.v1.TitleService/GenerateTitle",
//                                                    "message": {"title": "abc"}})"));
//   ... call the method through the generated client ...
//   server->scripts().release("after-accepted");
//   const auto calls = server->requests().entries();  // calls.back().message: the request's bytes
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "runtime/rpc.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class RequestLog;

// One reply as a script gives it, with its messages already encoded as the response type.
struct Script {
  struct StreamItem {
    std::optional<std::string> message;  // binary encoding of one response message
    std::string hold;                    // or the name of a hold
  };
  struct Error {
    rpc::Code code = rpc::Code::unknown;
    std::string message;
    std::vector<rpc::ErrorDetail> details;
  };

  std::string path;
  std::optional<int> remaining;  // none: until cleared
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> trailers;
  std::optional<std::string> message;  // unary reply; none: the empty message
  std::vector<StreamItem> stream;
  std::optional<Error> error;
  nlohmann::json source;  // the JSON it was read from, for GET /_control/scripts
};

// The method a path names among the generated descriptors; null when the path names none (only the
// "pandrel." packages count).
const google::protobuf::MethodDescriptor* findSchemaMethod(std::string_view path);

class ScriptedCalls {
 public:
  // Reads a script (format above) and appends it. Throws std::invalid_argument saying what is wrong:
  // an unknown path, a message that is not of the response type, a unary script with "stream".
  void add(const nlohmann::json& script);
  // Removes every script, or the scripts of one path, and lets every waiting stream go on.
  void clear(const std::optional<std::string>& path = std::nullopt);
  // Lets one stream waiting at (or next reaching) the hold pass.
  void release(const std::string& hold);
  // {"scripts": [the scripts as set, with "count" left], "waiting": [holds streams wait at]}
  nlohmann::json toJSON() const;

  // Serves a call of a schema method (findSchemaMethod(request.path) is not null); `logID` is the
  // call's entry in `log`, which gets the request message's bytes. Never throws.
  void serve(const httplib::Request& request, httplib::Response& response, RequestLog& log,
             std::uint64_t logID);

  // Ends every wait at a hold and every later one; the server is stopping.
  void stop();

 private:
  std::optional<Script> take(const std::string& path);
  // Waits until the hold is released; false when the wait ended by a clear or a stop.
  bool waitAt(const std::string& hold);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Script> scripts_;
  std::map<std::string, int> released_;          // releases not yet used, per hold
  std::map<std::string, int> waiting_;           // streams waiting, per hold
  std::uint64_t generation_ = 0;                 // bumped by clear(): waits end
  bool stopped_ = false;
};

}  // namespace pandrel::devserver
