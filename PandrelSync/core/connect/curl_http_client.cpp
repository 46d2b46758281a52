#include "core/connect/curl_http_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <malloc.h>
#include <string.h>
#include <sys/stat.h>

#include <curl/curl.h>

namespace pandrel::connect {
namespace {

// libcurl writes each request, its bearer header included, into buffers of its own: every block
// it frees (or leaves behind by growing it) is wiped first, so no request text stays in freed memory.
void wipeAndFree(void* block) {
  if (block == nullptr) return;
  ::explicit_bzero(block, ::malloc_usable_size(block));
  std::free(block);
}
void* curlMalloc(std::size_t size) { return std::malloc(size); }
void* curlCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* curlRealloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t held = ::malloc_usable_size(block);
  if (size != 0 && size <= held) return block;
  void* grown = std::malloc(size == 0 ? 1 : size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(held, size));
  wipeAndFree(block);
  return grown;
}
char* curlStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, wipeAndFree, curlRealloc, curlStrdup, curlCalloc);
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
// Header lines carry credentials (the bearer token): they are wiped before they are freed.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) ::explicit_bzero(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The scheme, host and port of a URL, lower-cased: what the per-host bound counts by.
std::string hostKey(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return lowerCaseHeaderName(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// What a transfer asks for and what libcurl then decodes: libcurl decodes every encoding it was
// built with (brotli and zstd too) whatever was asked for, so those are dropped from the headers as
// well. The body limit counts the decoded bytes, so none of them can inflate past it.
constexpr const char* kAcceptedEncodings = "gzip, deflate";

bool isDecodedEncoding(std::string_view value) {
  const std::string lower = lowerCaseHeaderName(trim(value));
  return lower == "gzip" || lower == "x-gzip" || lower == "deflate" || lower == "br" || lower == "zstd";
}

// The only protocols a transfer (or a redirect it follows) may use: a URL from a service answer
// must never reach a file, a share or a shell on this machine.
constexpr const char* kAllowedProtocols = "http,https";

}  // namespace

// Places for transfers per host: acquire() waits for a free one, release() hands it back.
class CurlHTTPClient::HostSlots {
 public:
  explicit HostSlots(std::size_t limit) : limit_(limit) {}

  // False when `stop` was triggered before a place became free.
  bool acquire(const std::string& host, const std::stop_token& stop) {
    // The wake-up is registered before the lock is taken and ends after it is released: it may run
    // at once on this thread, and it takes the lock itself.
    std::stop_callback wake(stop, [this] {
      std::lock_guard guard(mutex_);
      freed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return stop.stop_requested() || busy_[host] < limit_; });
    if (busy_[host] >= limit_) return false;
    ++busy_[host];
    return true;
  }

  void release(const std::string& host) {
    {
      std::lock_guard lock(mutex_);
      if (--busy_[host] == 0) busy_.erase(host);
    }
    freed_.notify_all();
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, std::size_t> busy_;
};

namespace {

// One transfer, driven by the reader: each next() pumps libcurl until an event is ready, so data
// is buffered only as far as the reader has asked for it.
class CurlTransfer final : public HTTPBodyStream {
 public:
  CurlTransfer(const HTTPRequest& request, const CurlHTTPClientOptions& options,
               std::shared_ptr<CurlHTTPClient::HostSlots> slots, std::stop_token stop)
      : stop_(std::move(stop)),
        url_(request.url),
        body_(request.body),
        decode_(options.decodeContentEncoding),
        maxBodyBytes_(request.maxResponseBytes) {
    initialiseCurlOnce();
    if (slots) {
      const std::string host = hostKey(request.url);
      if (!slots->acquire(host, stop_)) {
        fail(HTTPError::Code::cancelled, "the request was cancelled");
        return;
      }
      slot_ = std::shared_ptr<void>(nullptr, [slots, host](void*) { slots->release(host); });
    }
    std::optional<curl_off_t> uploadSize;
    if (request.bodyFile) {
      file_.reset(std::fopen(request.bodyFile->c_str(), "rb"));
      struct stat info {};
      if (!file_ || ::fstat(::fileno(file_.get()), &info) != 0) {
        fail(HTTPError::Code::unknown, "the body file cannot be read");
        return;
      }
      uploadSize = static_cast<curl_off_t>(info.st_size);
    }
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) {
      fail(HTTPError::Code::unknown, "could not create a transfer");
      return;
    }
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    const auto timeout = request.timeout.value_or(options.defaultTimeout);
    if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    const auto idle = request.idleTimeout.value_or(options.idleTimeout);
    if (idle.count() > 0) {
      // Below one byte a second for the whole period: nothing arrived or left.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((idle.count() + 999) / 1000));
    }
    if (decode_) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);

    if (uploadSize) {
      // PUT is libcurl's upload method; another method keeps the streamed body under its own name.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, *uploadSize);
      if (request.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool hasContentType = false;
    curl_slist* list = nullptr;
    for (const auto& [name, values] : request.headers) {
      if (lowerCaseHeaderName(name) == "content-type") hasContentType = true;
      for (const std::string& value : values) {
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
        ::explicit_bzero(line.data(), line.size());
      }
    }
    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    list = curl_slist_append(list, "Expect:");
    if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
    headerList_.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
      fail(HTTPError::Code::unknown, "could not start the transfer");
      return;
    }
    added_ = true;
    // A stop request wakes a transfer that is waiting on the network.
    CURLM* multi = multi_.get();
    wake_.emplace(stop_, [multi] { curl_multi_wakeup(multi); });
  }

  ~CurlTransfer() override {
    wake_.reset();
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    // The connection closes with the handles; only then is the host's place free again.
    multi_.reset();
    easy_.reset();
    // A request body may carry a credential (the refresh token of a refresh or a sign-out).
    ::explicit_bzero(body_.data(), body_.size());
  }

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  HTTPStreamEvent next() override {
    for (;;) {
      if (headComplete_ && !headDelivered_) {
        headDelivered_ = true;
        HTTPStreamEvent event;
        event.kind = HTTPStreamEvent::Kind::head;
        event.statusCode = statusCode_;
        event.headers = headers_;
        return event;
      }
      if (!pending_.empty()) {
        HTTPStreamEvent event;
        event.kind = HTTPStreamEvent::Kind::data;
        event.data = std::move(pending_);
        pending_.clear();
        return event;
      }
      if (final_) return *final_;
      pump();
    }
  }

 private:
  void fail(HTTPError::Code code, std::string message) {
    HTTPStreamEvent event;
    event.kind = HTTPStreamEvent::Kind::failed;
    event.error = HTTPError{code, std::move(message), url_};
    final_ = std::move(event);
  }

  void pump() {
    if (stop_.stop_requested()) {
      fail(HTTPError::Code::cancelled, "the request was cancelled");
      return;
    }
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi_.get(), &running);
    // A callback that failed (out of memory) ended the transfer; its exception travels on from
    // here, out of libcurl's frames.
    if (callbackFailure_) std::rethrow_exception(std::exchange(callbackFailure_, nullptr));
    if (performed != CURLM_OK) {
      fail(HTTPError::Code::unknown, "the transfer failed");
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) finish(message->data.result);
    }
    if (final_ || !pending_.empty() || (headComplete_ && !headDelivered_)) return;
    if (running > 0) curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }

  void finish(CURLcode result) {
    if (result == CURLE_OK) {
      if (!headComplete_) {
        // No header block at all (for instance a reply without headers); report what curl knows.
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        statusCode_ = static_cast<int>(status);
        headComplete_ = true;
      }
      HTTPStreamEvent event;
      event.kind = HTTPStreamEvent::Kind::end;
      final_ = std::move(event);
      return;
    }
    const std::string detail = errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(result);
    if (stop_.stop_requested()) {
      fail(HTTPError::Code::cancelled, "the request was cancelled");
    } else if (tooLarge_) {
      fail(HTTPError::Code::dataLengthExceedsMaximum,
           "the response is longer than " + std::to_string(maxBodyBytes_) + " bytes");
    } else {
      fail(httpErrorCodeForCurlResult(static_cast<int>(result)), detail);
    }
  }

  // Runs a callback's work; an exception is kept for pump() to throw once libcurl has returned,
  // and the callback answers `failed`, which ends the transfer. No exception may unwind through
  // libcurl's C frames.
  template <typename Result, typename Work>
  static Result guarded(CurlTransfer* self, Result failed, Work&& work) {
    try {
      return work();
    } catch (...) {
      if (!self->callbackFailure_) self->callbackFailure_ = std::current_exception();
      return failed;
    }
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    return guarded<size_t>(self, 0, [&] { return self->takeHeader(std::string_view(data, size * count)); });
  }

  size_t takeHeader(std::string_view line) {
    const size_t length = line.size();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: an interim (1xx) or redirected response's headers are dropped.
      headers_.clear();
      headComplete_ = false;
      const std::size_t space = line.find(' ');
      statusCode_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      return length;
    }
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) {
      if (statusCode_ >= 200) headComplete_ = true;
      return length;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string name = lowerCaseHeaderName(trim(trimmed.substr(0, colon)));
    const std::string_view value = trim(trimmed.substr(colon + 1));
    if (decode_ && (name == "content-length" || (name == "content-encoding" && isDecodedEncoding(value)))) {
      return length;  // libcurl hands over the decoded body; these describe the encoded one
    }
    headers_[name].emplace_back(value);
    return length;
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    return guarded<size_t>(self, CURL_READFUNC_ABORT, [&]() -> size_t {
      const size_t read = std::fread(buffer, 1, size * count, self->file_.get());
      return read == 0 && std::ferror(self->file_.get()) ? CURL_READFUNC_ABORT : read;
    });
  }

  // Body bytes as libcurl hands them over, decoded: the limit is checked on their running total
  // before anything is kept, so a compressed answer cannot inflate past it. Answering less than
  // was handed over ends the transfer.
  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const size_t length = size * count;
    return guarded<size_t>(self, 0, [&]() -> size_t {
      if (length > self->maxBodyBytes_ - self->bodyBytes_) {
        self->tooLarge_ = true;
        return 0;
      }
      self->bodyBytes_ += length;
      self->pending_.append(data, length);
      return length;
    });
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlTransfer*>(user);
    return guarded<int>(self, 1, [&] { return self->stop_.stop_requested() ? 1 : 0; });
  }

  std::shared_ptr<void> slot_;  // released after every other member (declared first)
  std::stop_token stop_;
  std::string url_;
  std::string body_;
  bool decode_;
  std::size_t maxBodyBytes_;
  std::size_t bodyBytes_ = 0;  // body bytes taken so far, never more than maxBodyBytes_
  bool tooLarge_ = false;
  std::exception_ptr callbackFailure_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<curl_slist, SlistDeleter> headerList_;
  std::unique_ptr<std::FILE, FileCloser> file_;

  std::optional<std::stop_callback<std::function<void()>>> wake_;
  bool added_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  int statusCode_ = 0;
  HTTPHeaders headers_;
  bool headComplete_ = false;
  bool headDelivered_ = false;
  std::string pending_;
  std::optional<HTTPStreamEvent> final_;
};

}  // namespace

HTTPError::Code httpErrorCodeForCurlResult(int result) {
  // The one table from libcurl's results to the transport's error names. Results not listed are
  // `unknown`.
  struct Row {
    CURLcode curl;
    HTTPError::Code code;
  };
  static constexpr Row kTable[] = {
      {CURLE_ABORTED_BY_CALLBACK, HTTPError::Code::cancelled},
      {CURLE_OPERATION_TIMEDOUT, HTTPError::Code::timedOut},
      {CURLE_URL_MALFORMAT, HTTPError::Code::badURL},
      {CURLE_UNSUPPORTED_PROTOCOL, HTTPError::Code::unsupportedURL},
      {CURLE_COULDNT_RESOLVE_HOST, HTTPError::Code::cannotFindHost},
      {CURLE_COULDNT_RESOLVE_PROXY, HTTPError::Code::dnsLookupFailed},
      {CURLE_COULDNT_CONNECT, HTTPError::Code::cannotConnectToHost},
      {CURLE_SEND_ERROR, HTTPError::Code::networkConnectionLost},
      {CURLE_RECV_ERROR, HTTPError::Code::networkConnectionLost},
      {CURLE_GOT_NOTHING, HTTPError::Code::networkConnectionLost},
      {CURLE_PARTIAL_FILE, HTTPError::Code::networkConnectionLost},
      {CURLE_HTTP2, HTTPError::Code::networkConnectionLost},
      {CURLE_HTTP2_STREAM, HTTPError::Code::networkConnectionLost},
      {CURLE_WEIRD_SERVER_REPLY, HTTPError::Code::badServerResponse},
      {CURLE_BAD_CONTENT_ENCODING, HTTPError::Code::cannotDecodeContentData},
      {CURLE_TOO_MANY_REDIRECTS, HTTPError::Code::badServerResponse},
      {CURLE_SSL_CONNECT_ERROR, HTTPError::Code::secureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, HTTPError::Code::secureConnectionFailed},
      {CURLE_SSL_CERTPROBLEM, HTTPError::Code::secureConnectionFailed},
      {CURLE_SSL_CIPHER, HTTPError::Code::secureConnectionFailed},
      {CURLE_SSL_CACERT_BADFILE, HTTPError::Code::secureConnectionFailed},
      {CURLE_SSL_ISSUER_ERROR, HTTPError::Code::secureConnectionFailed},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, HTTPError::Code::secureConnectionFailed},
      {CURLE_SSL_INVALIDCERTSTATUS, HTTPError::Code::secureConnectionFailed},
  };
  for (const Row& row : kTable) {
    if (static_cast<int>(row.curl) == result) return row.code;
  }
  return HTTPError::Code::unknown;
}

CurlHTTPClient::CurlHTTPClient(CurlHTTPClientOptions options)
    : options_(std::move(options)),
      slots_(options_.maxConnectionsPerHost > 0 ? std::make_shared<HostSlots>(options_.maxConnectionsPerHost) : nullptr) {}

HTTPResponse CurlHTTPClient::perform(const HTTPRequest& request, std::stop_token stop) {
  CurlTransfer transfer(request, options_, slots_, std::move(stop));
  HTTPResponse response;
  for (;;) {
    HTTPStreamEvent event = transfer.next();
    switch (event.kind) {
      case HTTPStreamEvent::Kind::head:
        response.statusCode = event.statusCode;
        response.headers = std::move(event.headers);
        break;
      case HTTPStreamEvent::Kind::data:
        response.body += event.data;
        break;
      case HTTPStreamEvent::Kind::end:
        return response;
      case HTTPStreamEvent::Kind::failed:
        // A body cut off at the limit is no body at all.
        if (event.error && event.error->code == HTTPError::Code::dataLengthExceedsMaximum) response.body.clear();
        response.error = std::move(event.error);
        return response;
    }
  }
}

std::unique_ptr<HTTPBodyStream> CurlHTTPClient::openStream(const HTTPRequest& request, std::stop_token stop) {
  return std::make_unique<CurlTransfer>(request, options_, slots_, std::move(stop));
}

}  // namespace pandrel::connect
