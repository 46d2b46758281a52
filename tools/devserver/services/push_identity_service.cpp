// pandrel.productanalytics.v1.PushIdentityService: push-identity tokens for signed-in callers
// (services/telemetry.h).

#include "accounts.h"
#include "devserver.h"
#include "productanalytics/v1/productanalytics.pandrel.h"
#include "services/telemetry.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

namespace wire = pandrel::productanalytics::v1;

// One hour in milliseconds: 3600 seconds times 1000 is 3,600,000.
constexpr std::int64_t kTokenLifetimeMs = 3600 * 1000;

}  // namespace

// The handler keeps a reference to the environment, which must outlive the router's use of it. No
// token is stored; each call computes it afresh.
void addPushIdentityService(ServiceEnvironment& env) {
  using Methods = wire::PushIdentityServiceClient::Metadata::Methods;
  env.router.addUnary<wire::GetPushIdentityTokenRequest, wire::GetPushIdentityTokenResponse>(
      Methods::getPushIdentityToken, [&env](const wire::GetPushIdentityTokenRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        // Only app_id is required. An empty distinct_id is accepted and simply enters the hash as
        // an empty part.
        if (request.app_id().empty()) {
          fail(rpc::Code::invalidArgument, "app_id is required", common::v1::ERROR_REASON_COMMON_VALIDATION);
        }
        // Derived, so the same account, app and distinct id always get the same token.
        const std::string material = caller.userID + '\n' + request.app_id() + '\n' + request.distinct_id();
        wire::GetPushIdentityTokenResponse reply;
        // Keeps 40 of the 64 hex digits of a SHA-256, so a token has 45 characters with its
        // prefix. The token repeats for the same input, but its expiry is counted from the current
        // call and moves forward each time.
        reply.set_token("push-" + hex(sha256Bytes(material)).substr(0, 40));
        *reply.mutable_expires_at() = timestampFromMs(env.clock.nowMs() + kTokenLifetimeMs);
        return reply;
      });
}

}  // namespace pandrel::devserver
