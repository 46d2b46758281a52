// pandrel.productanalytics.v1.InstallAttributionService: attribution tokens resolved as a test set
// them (services/telemetry.h).

#include <httplib.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "devserver.h"
#include "productanalytics/v1/productanalytics.pandrel.h"
#include "services/telemetry.h"

namespace pandrel::devserver {
namespace {

namespace wire = pandrel::productanalytics::v1;

// Campaign and ad group may be NULL, which stands for "not given"; token and channel are needed in
// every row. The token is the primary key, so it has at most one attribution.
void createAttributionTable(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS install_attributions (
        token TEXT PRIMARY KEY,
        channel INTEGER NOT NULL,
        campaign_id INTEGER,
        ad_group_id INTEGER
      );
    )sql");
  });
}

// Absent and null both mean "no value". Anything else must be a JSON integer: 3 is accepted, while
// 3.0 and "3" throw with the key's name in the message.
std::optional<std::int64_t> optionalInteger(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return std::nullopt;
  if (!found->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  return found->get<std::int64_t>();
}

}  // namespace

void addInstallAttributionService(ServiceEnvironment& env) {
  using Methods = wire::InstallAttributionServiceClient::Metadata::Methods;
  // Made at registration so that the handler can query the table directly, even when no
  // attribution was ever set.
  createAttributionTable(env.database);

  env.router.addUnary<wire::ResolveInstallAttributionRequest, wire::ResolveInstallAttributionResponse>(
      Methods::resolveInstallAttribution,
      [&env](const wire::ResolveInstallAttributionRequest& request, const CallContext&) {
        wire::ResolveInstallAttributionResponse reply;
        // The answer for a token without a row. It is set before the query, and the early return
        // below leaves only the lambda, so an unknown token is a normal reply and not an error.
        reply.set_channel(wire::INSTALL_CHANNEL_UNKNOWN);
        env.database.transaction([&](Connection& db) {
          auto query = db.prepare("SELECT channel, campaign_id, ad_group_id FROM install_attributions WHERE token = ?");
          query.bind(1, request.attribution_token());
          if (!query.step()) return;
          // Numbers the schema does not name go out as they are, as a newer service would send them.
          reply.set_channel(static_cast<wire::InstallChannel>(query.integer(0)));
          // A NULL column leaves the reply's field unset, so the client can tell "no campaign"
          // from campaign 0.
          if (const auto campaign = query.optionalInteger(1)) reply.set_campaign_id(*campaign);
          if (const auto adGroup = query.optionalInteger(2)) reply.set_ad_group_id(*adGroup);
        });
        return reply;
      });
}

// Writes the rows that the resolve handler reads. Bad input is reported by throwing
// std::invalid_argument, before anything is written, so the caller has to turn that into a
// response.
bool serveInstallAttributionControl(DevServer& server, const std::string& route, const httplib::Request& request,
                                    httplib::Response& response) {
  if (route != "POST install-attributions") return false;
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
  const auto token = body.find("token");
  const auto channel = optionalInteger(body, "channel");
  // `!channel` is tested before the dereferences that follow it. The upper limit keeps the later
  // cast to the wire enum in range, as protobuf enums are 32-bit: 2147483647 passes and 2147483648
  // is refused.
  if (token == body.end() || !token->is_string() || !channel || *channel < 0 ||
      *channel > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("\"token\" (text) and \"channel\" (a wire number, 0 or more) are required");
  }
  const auto campaign = optionalInteger(body, "campaignId");
  const auto adGroup = optionalInteger(body, "adGroupId");
  createAttributionTable(server.database());
  server.database().transaction([&](Connection& db) {
    // REPLACE swaps the whole row. Setting a token again without campaignId therefore clears the
    // campaign it had, rather than keeping it.
    auto insert = db.prepare(
        "INSERT OR REPLACE INTO install_attributions (token, channel, campaign_id, ad_group_id) VALUES (?, ?, ?, ?)");
    insert.bind(1, token->get<std::string>()).bind(2, *channel);
    // The null is bound explicitly so that each of the four placeholders gets a value, and it
    // reads back as an unset field.
    if (campaign) insert.bind(3, *campaign); else insert.bindNull(3);
    if (adGroup) insert.bind(4, *adGroup); else insert.bindNull(4);
    insert.run();
  });
  response.status = 200;
  // The reply echoes the parsed body, including keys that were not used.
  response.set_content(body.dump(), "application/json");
  return true;
}

}  // namespace pandrel::devserver
