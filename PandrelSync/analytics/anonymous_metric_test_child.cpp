// A process of the program's own shape for the end-to-end test of anonymous metric scoring: the
// keychain is the Secret Service of the session it runs in, the settings are the standard store,
// and the scoring service is built as the program's callers build it (the default token provider,
// the shared URL session, the all-time scope of "now").
//
//   seed ACCESS REFRESH USER DEVICE   stores the credentials
//   score BASE_URL NOW VALUE          scores VALUE at the instant NOW (ISO 8601)
//
// Output: key=value lines.

#include <iostream>
#include <string>
#include <vector>

#include "analytics/anonymous_metric_scoring.h"
#include "core/iso8601_instant.h"
#include "core/keychain_helper.h"
#include "testing/test_child.h"

namespace {

using namespace pandrel;
using namespace pandrel::analytics;

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (testing::seedCredentials(args)) return 0;
  if (command != "score") {
    std::cerr << "unknown command " << command << "\n";
    return 2;
  }
  const auto now = core::ISO8601Instant::date(args.at(2));
  if (!now) {
    std::cerr << "NOW is not an ISO 8601 instant\n";
    return 2;
  }
  runtime::SettingsStore& settings = runtime::SettingsStore::standard();
  const AnonymousMetricScoringService service(args.at(1), AnonymousMetricScoreCache(settings),
                                              AnonymousMetricContributionKeyStore(settings));
  const std::string scope = AnonymousMetricScopes::allTimeMessagesScope(*now);
  std::cout << "settings=" << settings.path().string() << "\n";
  std::cout << "scope=" << scope << "\n";
  try {
    const AnonymousMetricScore score = service.scoreIfNeeded(KeychainHelper::loadUserId(), scope,
                                                             AnonymousMetricKind::allTimeMessages,
                                                             std::stoll(args.at(3)), std::nullopt, *now);
    std::cout << "available=" << score.available << "\n";
    if (score.topPercent) std::cout << "top_percent=" << *score.topPercent << "\n";
    if (score.percentile) std::cout << "percentile=" << *score.percentile << "\n";
    std::cout << "sample_size=" << score.sampleSize << "\n";
  } catch (const AnonymousMetricScoringClientError& error) {
    std::cout << "error=" << error.errorDescription() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return pandrel::testing::runTestChild(argc, argv, "anonymous_metric_test_child", "failure", run);
}
