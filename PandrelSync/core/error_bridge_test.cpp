/*
 * Checks the bridge in both directions. A table of stored errors goes through bridgeError() and
 * errorTypeName(), which must agree on the type's name. The later tests follow what the table
 * leaves out: a failing URL, an error wrapped inside another, and typed read-back through
 * errorAs() and errorIs().
 */
#include "core/error_bridge.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "core/connect/http_client.h"
#include "runtime/clock.h"
#include "runtime/rpc.h"

namespace pandrel::core {
namespace {

// Has no base class at all, so it can only bridge through the type-name form; the anonymous
// namespace shows up in its expected domain.
struct PlainFailure {
  int value = 0;
};

TEST(ErrorBridge, GivesEveryKindOfErrorItsDomainCodeAndDescription) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string domain;
    std::int64_t code;
    std::string description;
    // Kept apart from the domain because the two can differ: a DecodingError has domain
    // "pandrel.DecodingError" but type name "pandrel.core.DecodingError".
    std::string typeName;
  };
  rpc::ConnectError connectError;
  connectError.code = rpc::Code::unavailable;
  connectError.message = "the service could not be reached";
  const Case cases[] = {
      {"transport error", std::make_exception_ptr(connect::HTTPError(connect::HTTPError::Code::timedOut, "slow")),
       "NSURLErrorDomain", -1001, "The request timed out.", "pandrel.connect.HTTPError"},
      {"refused connection as a POSIX error",
       std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category())), "NSPOSIXErrorDomain",
       ECONNREFUSED, std::generic_category().message(ECONNREFUSED), "std.system_error"},
      {"system category counts as POSIX", std::make_exception_ptr(std::system_error(EPIPE, std::system_category())),
       "NSPOSIXErrorDomain", EPIPE, std::system_category().message(EPIPE), "std.system_error"},
      {"error of a named domain",
       std::make_exception_ptr(DomainError("AccessTokenProvider", -1, "Keychain locked; retry after unlock")),
       "AccessTokenProvider", -1, "Keychain locked; retry after unlock", "pandrel.core.DomainError"},
      {"decoding error", std::make_exception_ptr(DecodingError("bad body")), "pandrel.DecodingError", 4864,
       "The data couldn't be read because it isn't in the correct format. (bad body)", "pandrel.core.DecodingError"},
      {"cancellation", std::make_exception_ptr(runtime::CancellationError()), "pandrel.runtime.CancellationError", 1,
       "cancelled", "pandrel.runtime.CancellationError"},
      {"Connect error", std::make_exception_ptr(connectError), "pandrel.rpc.ConnectError", 14,
       "the service could not be reached", "pandrel.rpc.ConnectError"},
      {"value of a type of our own", std::make_exception_ptr(PlainFailure{3}),
       "pandrel.core.(anonymous namespace).PlainFailure", 1,
       "The operation couldn't be completed. (pandrel.core.(anonymous namespace).PlainFailure error 1.)",
       "pandrel.core.(anonymous namespace).PlainFailure"},
      {"no error", std::exception_ptr(), "", 0, "", ""},
  };
  for (const Case& c : cases) {
    // The rows share the same expectations, so the row's name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    const BridgedError form = bridgeError(c.error);
    EXPECT_EQ(form.domain, c.domain);
    EXPECT_EQ(form.code, c.code);
    EXPECT_EQ(form.description, c.description);
    EXPECT_EQ(form.typeName, c.typeName);
    EXPECT_EQ(errorTypeName(c.error), c.typeName);
  }
}

TEST(ErrorBridge, TransportErrorKeepsItsFailingURLAndConnectErrorItsUnderlyingError) {
  // Passed by value to the template overload, which stores it in an exception_ptr before bridging.
  const auto form = bridgeError(connect::HTTPError(connect::HTTPError::Code::cannotConnectToHost, "refused",
                                                   "http://127.0.0.1:9/x"));
  EXPECT_EQ(form.code, -1004);
  EXPECT_EQ(form.failingURL, "http://127.0.0.1:9/x");

  rpc::ConnectError error;
  error.underlyingError = std::make_exception_ptr(DecodingError());
  // The wrapped error stays an exception_ptr in the form, so its type can still be tested after
  // bridging.
  EXPECT_TRUE(errorIs<DecodingError>(bridgeError(error).underlyingError));
}

TEST(ErrorBridge, ReadsBackTypedErrors) {
  const auto stored = std::make_exception_ptr(connect::HTTPError(connect::HTTPError::Code::networkConnectionLost, "x"));
  ASSERT_TRUE(errorAs<connect::HTTPError>(stored));
  EXPECT_EQ(errorAs<connect::HTTPError>(stored)->code, connect::HTTPError::Code::networkConnectionLost);
  // A base class matches too. Only errorIs() can ask this: BridgeableError is abstract, so
  // errorAs() could not return one by value.
  EXPECT_TRUE(errorIs<BridgeableError>(stored));
  EXPECT_FALSE(errorIs<DecodingError>(stored));
  EXPECT_FALSE(errorAs<int>(stored));
  // The empty pointer has to be answered before the rethrow, since std::rethrow_exception needs a
  // non-null pointer.
  EXPECT_FALSE(errorAs<int>(std::exception_ptr()));
  EXPECT_EQ(errorAs<int>(std::make_exception_ptr(7)), 7);
}

}  // namespace
}  // namespace pandrel::core
