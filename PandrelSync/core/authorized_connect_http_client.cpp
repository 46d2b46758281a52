/*
 * Opens a response stream for a request that needs an access token, without making the caller wait
 * for the token. openAuthorizedStream() starts a task that obtains the token, adds it and opens
 * the real stream, and returns a stream whose next() waits for that task. The two sides meet in
 * one PendingStream, guarded by its mutex. Events then pass through unchanged while a
 * StreamCloseWatcher reads along for the error that closes the stream.
 */
#include "core/authorized_connect_http_client.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/connect/connect_error.h"
#include "core/connect/envelope.h"
#include "core/connect/gzip.h"
#include "core/device_revocation.h"
#include "runtime/task.h"

namespace pandrel::core::authorized_connect {

using connect::HTTPError;
using connect::HTTPStreamEvent;

namespace {

HTTPError failureOf(const std::exception_ptr& error, HTTPError::Code code, const std::string& url) {
  HTTPError failure(code, bridgeError(error).description, url);
  failure.underlyingError = error;
  return failure;
}

// The state one authorised stream shares with the task that opens it.
struct PendingStream {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<connect::HTTPBodyStream> opened;
  std::optional<HTTPError> failure;  // the token could not be obtained
  bool cancelled = false;            // the caller stopped, or let go of the stream
};

class AuthorizedBodyStream final : public connect::HTTPBodyStream {
 public:
  AuthorizedBodyStream(std::shared_ptr<PendingStream> pending, runtime::TaskHandle opening, std::stop_token stop,
                       std::function<void()> invalidateToken, std::string url)
      : pending_(std::move(pending)),
        opening_(std::move(opening)),
        stop_(std::move(stop)),
        invalidateToken_(std::move(invalidateToken)),
        url_(std::move(url)) {}

  ~AuthorizedBodyStream() override { cancel(); }

  const runtime::TaskHandle& opening() const { return opening_; }

  HTTPStreamEvent next() override {
    // Once the stream has ended or failed, further calls repeat that last event and touch neither
    // the stream nor the watcher.
    if (last_) return *last_;
    if (!stream_) {
      if (auto failed = waitForOpen()) return finish(std::move(*failed));
    }
    HTTPStreamEvent event = stream_->next();
    if (auto close = watcher_.feed(event)) {
      // The transport reacts to the close before the caller sees it.
      if (close->code == rpc::Code::unauthenticated && invalidateToken_) invalidateToken_();
      // Passes on the whole error and not just the code, so its message and details are there to
      // be judged.
      if (close->code == rpc::Code::permissionDenied) DeviceRevocation::shared().observe(close->error);
    }
    if (event.kind == HTTPStreamEvent::Kind::end || event.kind == HTTPStreamEvent::Kind::failed) last_ = event;
    return event;
  }

 private:
  // Waits until the stream opened (taking it), or returns the event that ends it unopened.
  std::optional<HTTPStreamEvent> waitForOpen() {
    std::optional<HTTPError> failure;
    {
      // Locking before notifying closes the gap between the waiter's check for a stop and its
      // sleep, where a wake-up would be lost. It is registered before the lock below is taken,
      // because a stop already requested runs it at once on this thread.
      std::stop_callback wake(stop_, [this] {
        std::lock_guard lock(pending_->mutex);
        pending_->changed.notify_all();
      });
      std::unique_lock lock(pending_->mutex);
      pending_->changed.wait(lock, [&] {
        return pending_->opened || pending_->failure || stop_.stop_requested();
      });
      // An opened stream wins over a stop that came at the same time; the stream then reports its
      // own end.
      if (pending_->opened) {
        stream_ = std::move(pending_->opened);
        return std::nullopt;
      }
      failure = pending_->failure;
    }
    // Neither a stream nor a failure means that the caller's stop ended the wait. cancel() locks
    // the mutex itself, so it has to run after the block above has released it.
    if (!failure) {
      cancel();
      failure = HTTPError(HTTPError::Code::cancelled, "the stream was cancelled before it opened", url_);
    }
    HTTPStreamEvent event;
    event.kind = HTTPStreamEvent::Kind::failed;
    event.error = std::move(failure);
    return event;
  }

  HTTPStreamEvent finish(HTTPStreamEvent event) {
    last_ = event;
    return event;
  }

  // Cancels the opening task; a stream that opens later is dropped on arrival.
  void cancel() {
    opening_.cancel();
    // Declared before the lock so that it is destroyed after it: the stream's destructor then runs
    // without the mutex held.
    std::unique_ptr<connect::HTTPBodyStream> dropped;
    std::lock_guard lock(pending_->mutex);
    pending_->cancelled = true;
    dropped = std::move(pending_->opened);
  }

  // Shared with the opening task, which may still be running when this object is gone.
  std::shared_ptr<PendingStream> pending_;
  runtime::TaskHandle opening_;
  std::stop_token stop_;
  std::function<void()> invalidateToken_;
  std::string url_;
  std::unique_ptr<connect::HTTPBodyStream> stream_;
  StreamCloseWatcher watcher_;
  std::optional<HTTPStreamEvent> last_;
};

}  // namespace

// The head picks the path: an error body for any status but 200, frames for a 200 with the Connect
// content type, nothing for the rest. At most one Close comes out, since finished_ is set before
// either path returns one.
std::optional<StreamCloseWatcher::Close> StreamCloseWatcher::feed(const HTTPStreamEvent& event) {
  if (finished_) return std::nullopt;
  switch (event.kind) {
    case HTTPStreamEvent::Kind::head:
      status_ = event.statusCode;
      if (status_ != 200) {
        encoding_ = connect::headerValue(event.headers, "content-encoding").value_or("");
        mode_ = Mode::errorBody;
      } else if (connect::headerValue(event.headers, "content-type")
                     .value_or("")
                     .rfind("application/connect+proto", 0) == 0) {
        encoding_ = connect::headerValue(event.headers, "connect-content-encoding").value_or("");
        mode_ = Mode::frames;
      } else {
        finished_ = true;
      }
      return std::nullopt;
    case HTTPStreamEvent::Kind::data:
      if (mode_ == Mode::errorBody) {
        // Keeps the first kMaxCloseDocumentBytes and drops the rest, so a long error body cannot
        // grow the buffer.
        if (body_.size() < kMaxCloseDocumentBytes) body_.append(event.data, 0, kMaxCloseDocumentBytes - body_.size());
        return std::nullopt;
      }
      if (mode_ == Mode::frames) return scan(event.data);
      return std::nullopt;
    case HTTPStreamEvent::Kind::end:
    case HTTPStreamEvent::Kind::failed:
      finished_ = true;
      // A failed transfer is judged as well, because the status alone still gives a code when the
      // body was cut short.
      if (mode_ == Mode::errorBody) return errorBodyClose();
      return std::nullopt;
  }
  return std::nullopt;
}

// Frames may be split anywhere between events, so prefix_, remaining_ and body_ carry over from
// call to call. Message payloads are counted and skipped; only the end frame's payload is
// collected.
std::optional<StreamCloseWatcher::Close> StreamCloseWatcher::scan(std::string_view data) {
  while (!data.empty()) {
    if (remaining_ == 0) {
      // A prefix is one flag byte and four length bytes. With 2 of them held and 10 bytes
      // arriving, 3 are taken and 7 are left for the payload.
      const std::size_t take = std::min<std::size_t>(5 - prefix_.size(), data.size());
      prefix_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (prefix_.size() < 5) return std::nullopt;
      flags_ = static_cast<std::uint8_t>(prefix_[0]);
      remaining_ = 0;
      // The length is big-endian: the bytes 00 00 01 2C give 1 * 256 + 44 = 300.
      for (int i = 1; i < 5; ++i) remaining_ = (remaining_ << 8) | static_cast<std::uint8_t>(prefix_[i]);
      prefix_.clear();
      inEndFrame_ = (flags_ & connect::kEnvelopeEndStream) != 0;
      // Gives up on the declared size alone, before any of the payload is stored.
      if (inEndFrame_ && remaining_ > kMaxCloseDocumentBytes) {
        finished_ = true;
        return std::nullopt;
      }
      // An empty end frame must be closed here, since no payload byte will follow to reach the
      // check below. An empty message frame just goes on to the next prefix.
      if (remaining_ == 0 && inEndFrame_) return endFrameClose();
      continue;
    }
    const std::size_t take = std::min<std::size_t>(remaining_, data.size());
    if (inEndFrame_) body_.append(data.substr(0, take));
    data.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0 && inEndFrame_) return endFrameClose();
  }
  return std::nullopt;
}

namespace {

// A body under its content encoding ("" or "identity": as it is; gzip); nullopt when it cannot be read.
std::optional<std::string> decodedBody(std::string body, std::string_view encoding) {
  const std::string lower = connect::lowerCaseHeaderName(encoding);
  if (lower.empty() || lower == "identity") return body;
  if (lower == "gzip") {
    // An empty body is returned as it is, because zero bytes are not a gzip stream; the limit
    // bounds the decompressed size.
    return body.empty() ? body : connect::gzipDecompress(body, StreamCloseWatcher::kMaxCloseDocumentBytes);
  }
  return std::nullopt;
}

StreamCloseWatcher::Close closeFrom(const connect::ErrorDocument& document, rpc::Code fallback) {
  StreamCloseWatcher::Close close;
  close.code = document.code.value_or(fallback);
  close.error.code = close.code;
  close.error.message = document.message;
  close.error.details = document.details;
  return close;
}

}  // namespace

std::optional<StreamCloseWatcher::Close> StreamCloseWatcher::endFrameClose() {
  finished_ = true;
  std::optional<std::string> payload = std::move(body_);
  // The header only names the encoding; the flag says whether this frame uses it, so an end frame
  // without the flag is read as plain text.
  if ((flags_ & connect::kEnvelopeCompressed) != 0) payload = decodedBody(std::move(*payload), encoding_);
  const auto document = payload ? connect::parseEndStreamDocument(*payload) : std::nullopt;
  // An end frame without an error is a normal close and is not reported.
  if (!document || !document->error) return std::nullopt;
  return closeFrom(*document->error, rpc::Code::unknown);
}

std::optional<StreamCloseWatcher::Close> StreamCloseWatcher::errorBodyClose() {
  const auto text = decodedBody(std::move(body_), encoding_);
  const auto document = text ? connect::parseErrorDocument(*text) : std::nullopt;
  // Unlike an end frame, a status other than 200 is an error in itself, so an unreadable body
  // still gives a Close with the code of the status.
  if (document) return closeFrom(*document, connect::codeForHTTPStatus(status_));
  Close close;
  close.code = connect::codeForHTTPStatus(status_);
  close.error.code = close.code;
  return close;
}

runtime::TaskHandle openingTask(const connect::HTTPBodyStream& stream) {
  const auto* authorized = dynamic_cast<const AuthorizedBodyStream*>(&stream);
  // A stream that was not made by openAuthorizedStream() gives a default handle.
  return authorized ? authorized->opening() : runtime::TaskHandle();
}

connect::HTTPResponse failedExchange(const std::exception_ptr& error, const std::string& url) {
  connect::HTTPResponse failed;
  // A transport error is kept as it is; anything else is wrapped, with the original as its
  // underlying error.
  if (auto transport = errorAs<HTTPError>(error)) {
    failed.error = std::move(*transport);
  } else {
    failed.error = failureOf(error, HTTPError::Code::unknown, url);
  }
  return failed;
}

std::unique_ptr<connect::HTTPBodyStream> openAuthorizedStream(std::shared_ptr<connect::HTTPClient> streams,
                                                              const connect::HTTPRequest& request, std::stop_token stop,
                                                              StreamAuthorization authorization) {
  auto pending = std::make_shared<PendingStream>();
  auto task = runtime::spawn([pending, streams = std::move(streams), request, stop,
                              accessToken = std::move(authorization.accessToken)](std::stop_token own) {
    // The task stops with the caller's stop too.
    std::stop_source both;
    std::stop_callback fromCaller(stop, [&both] { both.request_stop(); });
    std::stop_callback fromTask(own, [&both] { both.request_stop(); });
    crypto::SecretBytes token;
    try {
      token = accessToken(both.get_token());
    } catch (...) {
      // The token source may throw because it was stopped, so the stop state decides whether this
      // counts as a cancellation.
      const auto code = both.stop_requested() ? HTTPError::Code::cancelled : HTTPError::Code::unknown;
      std::lock_guard lock(pending->mutex);
      pending->failure = failureOf(std::current_exception(), code, request.url);
      pending->changed.notify_all();
      return;
    }
    connect::HTTPRequest authorized = request;
    authorized_http::setBearerToken(authorized.headers, "authorization", token);
    token.clear();
    {
      // Held only for the check: the lock must be released before openStream(), or a caller that
      // cancels would wait for the opening.
      std::lock_guard lock(pending->mutex);
      if (pending->cancelled || both.stop_requested()) return;
    }
    // Uses the caller's stop and not `both`, which is local to this task and would no longer pass
    // on a stop once the task has returned.
    auto opened = streams->openStream(authorized, stop);
    std::lock_guard lock(pending->mutex);
    // Checked again because the caller may have let go while openStream() ran.
    if (pending->cancelled) return;  // dropped on arrival: its transfer ends with it
    pending->opened = std::move(opened);
    pending->changed.notify_all();
  });
  return std::make_unique<AuthorizedBodyStream>(std::move(pending), task.handle(), std::move(stop),
                                                std::move(authorization.invalidateToken), request.url);
}

}  // namespace pandrel::core::authorized_connect
