#include "devserver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "control.h"
#include "sync/v1/key.pandrel.h"
#include "services/product_analytics.h"
#include "services/services.h"
#include "services/sync_state.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

constexpr std::size_t kMaxUploadBytes = 512ull * 1024 * 1024;

// A secret kept in the settings table, made on first use.
std::string storedSecret(Database& database, const std::string& name) {
  // Lookup and insert share one transaction, so two callers cannot each make a secret under the
  // same name. A later start on the same data folder finds the stored value again.
  return database.transaction([&](Connection& db) {
    auto query = db.prepare("SELECT value FROM settings WHERE name = ?");
    query.bind(1, name);
    if (query.step()) return query.text(0);
    const std::string value = hex(randomBytes(32));
    db.prepare("INSERT INTO settings (name, value) VALUES (?, ?)").bind(1, name).bind(2, value).run();
    return value;
  });
}

// Gives the port in host byte order, or -1 for a socket that is neither IPv4 nor IPv6, such as a
// Unix socket.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Closes the request's connection before any byte of a reply: cpp-httplib does not hand its
// socket to handlers, so the socket is found among the process's descriptors by its two ports and
// shut down (the library still owns and closes the descriptor).
bool shutDownConnection(const httplib::Request& request) {
  DIR* folder = ::opendir("/proc/self/fd");
  // Without a /proc folder nothing can be searched; the caller gets false and the connection stays
  // open.
  if (folder == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor this listing itself uses.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    // This fails for descriptors that are not sockets, and the peer lookup below fails for the
    // listening socket, so only connected sockets reach the port test.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    // Both ports are compared, in this direction. With the server on 8080 and a client on 50000,
    // the server's end has local 8080 and peer 50000. Other clients differ in the peer port, and a
    // client socket inside this same process has the two swapped.
    if (portOf(local) == request.local_port && portOf(peer) == request.remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      found = true;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

// Sends the head and half the body of `response`, then closes the connection.
void cutBodyShort(httplib::Response& response) {
  // The library calls the content provider after this function has returned, so the body moves
  // into shared ownership that the lambda keeps alive.
  auto body = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  std::string contentType = response.get_header_value("Content-Type");
  if (contentType.empty()) contentType = "application/octet-stream";
  // set_content_provider adds its own Content-Type; leaving the old one would send the header
  // twice.
  response.headers.erase("Content-Type");
  // At least one byte is promised, so even an empty reply ends early.
  const std::size_t promised = std::max<std::size_t>(body->size(), 1);
  response.set_content_provider(promised, contentType,
                                [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                  // The head promises the full length, but half is written and
                                  // false makes the library give up the connection. A 10-byte body
                                  // promises 10 and sends 5; an empty one promises 1 and sends
                                  // none.
                                  sink.write(body->data(), body->size() / 2);
                                  return false;
                                });
}

// These names go into the request log as the fault applied to an exchange.
std::string faultName(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::status: return "status";
    case Fault::Kind::connectError: return "connectError";
    case Fault::Kind::delay: return "delay";
    case Fault::Kind::drop: return "drop";
    case Fault::Kind::dropMidBody: return "dropMidBody";
    case Fault::Kind::dropRequestBody: return "dropRequestBody";
  }
  return "";
}

}  // namespace

struct DevServer::Impl {
  // The comma expression creates the folder before SQLite opens a file in it. The initializers
  // lean on members declared earlier, so the declaration order below matters as much as the order
  // here.
  explicit Impl(DevServerOptions opts)
      : options(std::move(opts)),
        database((prepareFolder(options.dataFolder), options.dataFolder / "devserver.db")),
        tokens(storedSecret(database, "access_token_secret"), clock, options.accessTokenLifetime),
        accounts(database, tokens, clock),
        storage(database, options.dataFolder / "objects", storedSecret(database, "storage_signing_secret"), clock),
        phone(loadSimulatedPhone(database, accounts, clock, options.phoneName)),
        environment{options, router, database, clock, accounts, storage, phone},
        updates(options.dataFolder, options.updateSigningKey) {
    addAllServices(environment);
    createProductAnalyticsTables(database);
    for (const Fault& fault : options.faults) faults.add(fault);
  }

  static bool prepareFolder(const std::filesystem::path& folder) {
    if (folder.empty()) throw std::runtime_error("the data folder is not set");
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // An existing folder is accepted, so a restart can reuse its data.
    return true;
  }

  // Used for requests whose body the library has already read; the null reader says so.
  void dispatch(DevServer& owner, const httplib::Request& request, httplib::Response& response) {
    dispatch(owner, request, response, nullptr);
  }

  // A request whose body is read as it arrives (storage PUTs) comes with `streamed`; every other
  // request has its body in `request.body` already.
  void dispatch(DevServer& owner, const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader* streamed) {
    // Control requests are handled before the log and the fault rules, so they neither appear in
    // the log nor use up a rule, and a test can still clear faults that match every other path.
    if (request.path.rfind(kControlPrefix, 0) == 0) {
      if (options.control) {
        serveControl(owner, request, response);
        return;
      }
      writeError(response, rpc::Code::unimplemented, "no method at " + request.path,
                 common::v1::ERROR_REASON_UNSPECIFIED, std::nullopt, 404);
      return;
    }

    LoggedRequest logged;
    logged.method = request.method;
    logged.path = request.path;
    const auto query = request.target.find('?');
    // Kept as it was sent, without decoding: "/a?x=1&y=2" logs "x=1&y=2".
    if (query != std::string::npos) logged.query = request.target.substr(query + 1);
    for (const auto& [name, value] : request.headers) {
      // cpp-httplib adds these four entries itself to describe the connection; the client did not
      // send them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      // Names are lowercased and values collected in a list, so a header sent twice under
      // different spellings keeps both values under one name.
      logged.headers[asciiLower(name)].push_back(value);
    }
    // A streamed body has not been read yet, so its size is 0 here until readBody records the real
    // one.
    logged.bodySize = request.body.size();
    logged.bodyStart = request.body.substr(0, RequestLog::kLoggedBodyBytes);
    const std::uint64_t id = requests.add(std::move(logged));

    const bool storagePut = request.path.rfind(kStoragePrefix, 0) == 0 && request.method == "PUT";
    if (storagePut) storage.putStarted(request.path.substr(kStoragePrefix.size()));
    // The destructor runs on each way out of dispatch, the early returns for faults and exceptions
    // included, so a counted start always gets its end. For other requests the pointer is null and
    // nothing is counted.
    struct PutEnd {
      ObjectStore* store;
      ~PutEnd() {
        if (store) store->putEnded();
      }
    } putEnd{storagePut ? &storage : nullptr};

    // The streamed body as the handlers read it: logged, and cut short by a dropRequestBody rule.
    std::optional<std::uint64_t> dropAfter;
    // Set once readBody has cut the connection. The end of dispatch then discards the handler's
    // reply, and the object is not counted as stored.
    bool droppedBody = false;
    std::size_t bodySize = 0;
    std::string bodyStart;
    // Handlers read both kinds of body through this. A body already in memory is passed on in one
    // piece, and an empty one succeeds without calling the receiver. A streamed one arrives in
    // chunks.
    const ObjectStore::BodyReader readBody = [&](const std::function<bool(const char*, std::size_t)>& receiver) {
      if (!streamed) return request.body.empty() || receiver(request.body.data(), request.body.size());
      const bool read = (*streamed)([&](const char* data, std::size_t size) {
        // The chunk that reaches the limit is withheld. With a limit of 100 and 60 bytes read, a
        // chunk of 50 makes 110, so the connection is cut and both handler and log have seen 60
        // bytes.
        if (dropAfter && bodySize + size >= *dropAfter) {
          droppedBody = true;
          shutDownConnection(request);
          return false;
        }
        bodySize += size;
        if (bodyStart.size() < RequestLog::kLoggedBodyBytes) {
          bodyStart.append(data, std::min(size, RequestLog::kLoggedBodyBytes - bodyStart.size()));
        }
        return receiver(data, size);
      });
      // Runs after a failed read too, so the log shows how much of a broken upload was taken.
      requests.setBody(id, bodySize, bodyStart);
      return read;
    };
    // A fault that replies without a handler still reads the streamed body, so the upload is
    // logged and its bytes are not left on the connection ahead of the next request.
    const auto drainBody = [&] { readBody([](const char*, std::size_t) { return true; }); };

    std::string applied;
    bool dropMidBody = false;
    std::uint64_t faultTakenAt = 0;
    if (auto fault = faults.take(request.path, &faultTakenAt)) {
      applied = faultName(fault->kind);
      switch (fault->kind) {
        case Fault::Kind::delay:
          // When the wait ends normally, the request goes on to its usual handler. Status 0 in the
          // log means that no complete reply was given.
          if (!faults.wait(fault->delay, faultTakenAt)) {
            // The server is stopping: end the exchange without a reply.
            shutDownConnection(request);
            requests.finish(id, 0, applied);
            return;
          }
          break;
        case Fault::Kind::status:
          drainBody();
          response.status = fault->status;
          for (const auto& [name, value] : fault->headers) response.set_header(name, value);
          response.set_content(fault->body, fault->contentType);
          requests.finish(id, response.status, applied);
          return;
        case Fault::Kind::connectError:
          drainBody();
          // Without a status in the rule, writeError gets none and chooses it itself.
          writeError(response, fault->code, fault->message, static_cast<ErrorReason>(fault->reason), fault->detail,
                     fault->statusGiven ? std::optional<int>(fault->status) : std::nullopt);
          for (const auto& [name, value] : fault->headers) response.set_header(name, value);
          requests.finish(id, response.status, applied);
          return;
        case Fault::Kind::drop:
          shutDownConnection(request);
          // The socket is already shut down, so this status is for the library alone; the log gets
          // 0.
          response.status = 500;
          requests.finish(id, 0, applied);
          return;
        case Fault::Kind::dropMidBody:
          // Only noted here: the reply to cut has to be produced by the handler first.
          dropMidBody = true;
          break;
        case Fault::Kind::dropRequestBody:
          if (!streamed) {
            // The body has arrived whole already: all that is left is to end without a reply.
            shutDownConnection(request);
            response.status = 500;
            requests.finish(id, 0, applied);
            return;
          }
          // A limit given in the rule wins. Otherwise it is half the announced length, so 1000
          // bytes give 500. A missing Content-Length counts as 0 and is raised to 1, which cuts at
          // the first byte.
          dropAfter = fault->afterBytes.value_or(
              std::max<std::uint64_t>(std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) / 2, 1));
          break;
      }
    }

    // The first match wins. Fixed prefixes come first, then the implemented methods in the router.
    // Scripts answer only methods that the schema knows and the router does not handle, so a
    // script cannot replace an implemented method.
    if (request.path.rfind(kStoragePrefix, 0) == 0) {
      storage.handlePut(request, readBody, response);
      if (storagePut && response.status == 200 && !droppedBody) {
        storage.putStored(request.path.substr(kStoragePrefix.size()));
      }
    } else if (request.path.rfind(kUpdatesPrefix, 0) == 0) {
      updates.serve(request, response);
    } else if (request.path.rfind(kSnapshotDownloadPrefix, 0) == 0) {
      serveSnapshotDownload(environment, request, response);
    } else if (serveCrashStore(owner, request, response)) {
      // the crash-reporting endpoint
    } else if (request.path.rfind(kProductAnalyticsPrefix, 0) == 0) {
      serveProductAnalytics(environment, request, response);
    } else if (router.handles(request.path)) {
      router.serve(request, response);
    } else if (findSchemaMethod(request.path) != nullptr) {
      scripts.serve(request, response, requests, id);
    } else {
      writeError(response, rpc::Code::unimplemented, "no method at " + request.path,
                 common::v1::ERROR_REASON_UNSPECIFIED, std::nullopt, 404);
    }
    // Whatever the handler wrote about the incomplete body is replaced, since the client's
    // connection is gone.
    if (droppedBody) {
      response.status = 500;
      requests.finish(id, 0, applied);
      return;
    }
    if (dropMidBody) cutBodyShort(response);
    // A reply cut in the middle is logged as 0 rather than with the status its head carried.
    requests.finish(id, dropMidBody ? 0 : response.status, applied);
  }

  // C++ builds members in the order they are declared. The database needs the folder from the
  // options, the tokens need a secret from the database, and the environment takes the router,
  // accounts, storage and phone. Moving one of these above what it uses would hand over an object
  // not yet built.
  DevServerOptions options;
  ServerClock clock;
  Database database;
  TokenIssuer tokens;
  Accounts accounts;
  ObjectStore storage;
  PhoneIdentity phone;
  // The pairing secret of the link the phone scanned last, and the key it took.
  std::mutex phoneMutex;
  // Empty also when the scanned link carried no secret, so phoneScanned is what tells whether a
  // link was scanned at all.
  std::optional<std::string> phonePairingSecret;
  bool phoneScanned = false;
  ConnectRouter router;
  ServiceEnvironment environment;
  UpdateFeed updates;
  FaultTable faults;
  RequestLog requests;
  ScriptedCalls scripts;

  httplib::Server http;
  std::thread thread;
  int port = 0;
  // Neither flag is reset, so a stopped server cannot be started again; build a new one instead.
  bool started = false;
  bool stopped = false;
};

DevServer::DevServer(DevServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Joins the server thread before the members it uses are destroyed; destroying a thread that is
// still joinable would end the process.
DevServer::~DevServer() { stop(); }

void DevServer::start() {
  if (impl_->started) return;
  auto& http = impl_->http;
  http.set_payload_max_length(kMaxUploadBytes);
  http.set_keep_alive_timeout(5);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    impl_->dispatch(*this, request, response);
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  // Storage PUTs read their body as it arrives (hashed to disk, never whole in memory).
  http.Put(std::string(kStoragePrefix) + ".*",
           [this](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& body) {
             impl_->dispatch(*this, request, response, &body);
           });
  // The library tries the handlers that read a stream before the plain ones, so this one gets the
  // PUTs outside the storage prefix.
  http.Put(".*", handler);
  http.Delete(".*", handler);
  http.Patch(".*", handler);
  http.Options(".*", handler);
  // An exception leaving dispatch becomes a general internal error; its own text is not sent to
  // the client.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    writeError(response, rpc::Code::internal, "the stand-in service failed", common::v1::ERROR_REASON_COMMON_INTERNAL);
  });

  // Port 0 lets the system pick a free port. A fixed port that cannot be bound becomes -1 and
  // throws below.
  const int port = impl_->options.port == 0 ? http.bind_to_any_port("127.0.0.1")
                                            : (http.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1);
  if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port));
  impl_->port = port;
  // The base URL contains the port, so it is set after binding, and before the thread starts so
  // that no request is served without it.
  impl_->storage.setBaseURL(baseURL());
  impl_->updates.setBaseURL(baseURL());
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // cpp-httplib's stop() does nothing until its loop has marked itself running, so a stop right
  // after start would leave the loop waiting in accept(): wait for that mark.
  while (!impl_->http.is_running()) std::this_thread::yield();
  // Set last: if binding throws, stop() and the destructor find nothing to stop.
  impl_->started = true;
}

void DevServer::stop() {
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  // Faults and scripts are stopped first to wake handlers waiting in them. The join below waits
  // for running handlers, so a long delay or a held stream would otherwise hold it up.
  impl_->faults.stop();
  impl_->scripts.stop();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// 0 until start() has bound a port.
int DevServer::port() const { return impl_->port; }
std::string DevServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
FaultTable& DevServer::faults() { return impl_->faults; }
RequestLog& DevServer::requests() { return impl_->requests; }
ScriptedCalls& DevServer::scripts() { return impl_->scripts; }
ServerClock& DevServer::clock() { return impl_->clock; }
Accounts& DevServer::accounts() { return impl_->accounts; }
ObjectStore& DevServer::storage() { return impl_->storage; }
Database& DevServer::database() { return impl_->database; }
const PhoneIdentity& DevServer::phone() const { return impl_->phone; }
UpdateFeed& DevServer::updates() { return impl_->updates; }

// Calls the pairing service directly as the phone's user and device, so the claim is not logged
// and meets no fault rule.
devices::v1::ClaimPairingResponse DevServer::phoneClaim(const std::string& shortCode,
                                                        const std::string& confirmationToken) {
  devices::v1::ClaimPairingRequest request;
  request.set_short_code(shortCode);
  request.set_confirmation_token(confirmationToken);
  request.set_device_id(impl_->phone.deviceID);
  request.set_device_name(impl_->phone.deviceName);
  request.set_public_key(impl_->phone.publicKey);
  return claimPairing(impl_->environment, Caller{impl_->phone.userID, impl_->phone.deviceID}, request);
}

devices::v1::ClaimPairingResponse DevServer::phonePair(const std::string& link) {
  const auto scanned = readPairingLink(link);
  if (!scanned) throw std::invalid_argument("\"link\" is no pairing link with a code and a token");
  // The claim comes before the secret is stored: if it throws, the secret of the previous link
  // stays in place.
  auto claimed = phoneClaim(scanned->shortCode, scanned->confirmationToken);
  std::lock_guard lock(impl_->phoneMutex);
  impl_->phonePairingSecret = scanned->pairingSecret;
  impl_->phoneScanned = true;
  return claimed;
}

namespace {

// One unary Connect call of the phone to this service, as the phone's app makes it.
template <class Response>
Response phoneCall(const std::string& baseURL, const std::string& path, const google::protobuf::Message& request,
                   const std::string& accessToken) {
  // Going over HTTP sends the call through dispatch like an outside client's, so it is logged and
  // fault rules can hit it.
  httplib::Client client(baseURL);
  client.set_read_timeout(std::chrono::seconds(30));
  const httplib::Headers headers{{"Authorization", "Bearer " + accessToken}};
  const auto result = client.Post(path, headers, request.SerializeAsString(), "application/proto");
  // No result means that the exchange itself failed, as when a fault drops the connection; a
  // refusal has a status and is reported below.
  if (!result) throw std::runtime_error("the phone could not reach the service for " + path);
  if (result->status != 200) {
    throw std::runtime_error("the service refused the phone's " + path + " (HTTP " + std::to_string(result->status) +
                             "): " + result->body);
  }
  Response response;
  if (!response.ParseFromString(result->body)) throw std::runtime_error("the phone could not read the reply of " + path);
  return response;
}

}  // namespace

DevServer::PhoneReceivedKey DevServer::phoneReceiveKey() {
  std::optional<std::string> secret;
  {
    // The secret is copied and the lock released before the network calls, so a slow or delayed
    // call does not block phonePair.
    std::lock_guard lock(impl_->phoneMutex);
    if (!impl_->phoneScanned) throw std::runtime_error("the phone has scanned no pairing link");
    secret = impl_->phonePairingSecret;
  }
  const std::string token = phoneSession().accessToken;
  const auto got = phoneCall<sync::v1::GetKeyResponse>(baseURL(), "/pandrel.sync.v1.KeyService/GetKey",
                                                       sync::v1::GetKeyRequest(), token);
  // The key is opened before it is acknowledged. If that throws, no AckKey is sent.
  PhoneReceivedKey received{got.key_id(), unwrapSyncKeyForPhone(impl_->phone, got.wrapped_key(), secret)};
  sync::v1::AckKeyRequest ack;
  ack.set_key_id(got.key_id());
  phoneCall<sync::v1::AckKeyResponse>(baseURL(), "/pandrel.sync.v1.KeyService/AckKey", ack, token);
  return received;
}

// Changes the run directly, without HTTP. An empty `runID` leaves the choice of the run to
// movePhoneRun.
sync::v1::OnboardingRun DevServer::phoneMoveRun(const std::optional<std::string>& runID, sync::v1::RunStatus status,
                                                std::uint32_t appliedSeq, std::uint32_t recordCount) {
  return movePhoneRun(impl_->environment, Caller{impl_->phone.userID, impl_->phone.deviceID}, runID, status,
                      appliedSeq, recordCount);
}

// Issues a new session on each call, in a transaction of its own. Don't call it from inside
// another transaction on this database: the lock is not recursive.
IssuedSession DevServer::phoneSession() {
  return impl_->database.transaction(
      [&](Connection& db) { return impl_->accounts.issueSession(db, impl_->phone.userID, impl_->phone.deviceID); });
}

}  // namespace pandrel::devserver
