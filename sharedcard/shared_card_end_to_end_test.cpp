// A card link as the program reads it, fetched from the stand-in service and turned into a
// thumbnail with the sender's headline.
#include <gtest/gtest.h>

#include "core/connect/curl_http_client.h"
#include "core/server_configuration.h"
#include "devserver_test_support.h"
#include "shared_card_copy.h"
#include "shared_card_fetcher.h"
#include "shared_card_image_decoder.h"
#include "testing/images.h"

namespace pandrel::sharedcard {
namespace {

// Runs the whole chain once: a scripted reply is queued on the local server, the link is parsed
// from text, and the fetched bytes go through the decoder while the sender's name goes through the
// headline. The reply must be queued before the fetch.
TEST(SharedCardEndToEnd, LinkToThumbnailAndHeadline) {
  devserver::TemporaryFolder folder;
  auto server = devserver::startDevServer(folder.path() / "data");
  const auto picture = fixtures::make_jpeg(5000, 2500, 3);
  // A Fault serves here as an ordinary 200 reply. Its path ends in /blob because the fetcher asks
  // for the image address, not for the link itself.
  devserver::Fault card;
  card.kind = devserver::Fault::Kind::status;
  card.path = "/c/Zz09_-Card1/blob";
  card.status = 200;
  card.statusGiven = true;
  card.body.assign(picture.begin(), picture.end());
  card.contentType = "image/jpeg";
  // Sent percent-encoded; the fetcher has to turn %20 back into a space for the name checks below.
  card.headers = {{"X-Pandrel-Sender", "Grace%20H."}};
  card.remaining = 1;
  server->faults().add(std::move(card));

  const auto url = core::URL::parse(server->baseURL() + "/c/Zz09_-Card1");
  ASSERT_TRUE(url);
  const auto link = core::ServerConfiguration::parseSharedCardLink(*url);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->url(), server->baseURL() + "/c/Zz09_-Card1");

  const FetchedSharedCard fetched = SharedCardFetcher(std::make_shared<connect::CurlHTTPClient>()).card(*link);
  const auto thumbnail = SharedCardImageDecoder::decode(fetched.imageData);
  ASSERT_TRUE(thumbnail);
  // The picture is over the decoder's default bound, so the long side comes down to 4096 and the
  // short one to 2500 * 4096 / 5000 = 2048.
  EXPECT_EQ(thumbnail->width, 4096);
  EXPECT_EQ(thumbnail->height, 2048);
  EXPECT_EQ(fetched.senderName, "Grace H.");
  EXPECT_EQ(SharedCardCopy::headline(fetched.senderName), "Grace H. shared a card with you");
  server->stop();
}

}  // namespace
}  // namespace pandrel::sharedcard
