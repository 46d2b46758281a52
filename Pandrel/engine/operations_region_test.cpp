// The default phone region is process-wide and the first valid setting wins; this binary sets it
// before anything else in its process does.
#include <gtest/gtest.h>

#include "engine/operations.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::engine {
namespace {

TEST(OperationsRegion, FirstRegionSetWinsForTheProcess) {
  setDefaultPhoneRegion(std::string("gb"));
  setDefaultPhoneRegion(std::string("US"));

  // A British number written the national way becomes a +44 key only under GB.
  pandrel::fixtures::MessagesDb db;
  auto friend_handle = db.add_handle("07400 123456");
  auto chat = db.add_direct_chat(friend_handle);
  db.add_sent(chat, "see you at the pub");
  pandrel::fixtures::TempDir dir("pandrel-region");
  db.write(dir / "chat.db");
  auto stats = getLightweightMessageStats((dir / "chat.db").string(), "", std::nullopt);
  ASSERT_TRUE(stats.success);
  EXPECT_EQ(stats.topContactHandle, "+447400123456");
}

}  // namespace
}  // namespace pandrel::engine
