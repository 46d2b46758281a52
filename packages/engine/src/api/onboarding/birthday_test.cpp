#include "api/onboarding/birthday.h"

#include <gtest/gtest.h>

namespace engine::api::onboarding {
namespace {

onboarding_tunnel_curation::TunnelMessageCandidate message(const char* text, bool from_me, bool direct) {
  onboarding_tunnel_curation::TunnelMessageCandidate c;
  c.id = "g";
  c.chat_guid = "chat";
  c.text = text;
  c.is_from_me = from_me;
  c.is_direct_conversation = direct;
  return c;
}

TEST(BirthdayFilter, Cases) {
  const OwnNameWords alex = {"alex"};
  const OwnNameWords sam = {"sam"};
  const OwnNameWords none;
  const OwnNameWords elodie = {"\u00E9lodie"};
  struct Case {
    const char* text;
    bool from_me, direct;
    const OwnNameWords* names;
    bool passes;
  } cases[] = {
      {"Happy birthday to you!", true, false, &none, true},   // the user's own message
      {"Happy birthday to you!", false, true, &none, true},   // a direct conversation
      {"Happy birthday to you!", false, false, &sam, false},  // nothing left after skipping
      {"Happy birthday Sam!", false, false, &sam, true},
      {"Happy birthday Sam!", false, false, &alex, false},
      {"Happy belated bday Alex", false, false, &alex, true},  // forward
      {"alex happy bday", false, false, &alex, true},          // backward over "happy"
      {"ALEX, Happy Belated Birthday!!", false, false, &alex, true},
      {"Happy birthday Sam and Alex", false, false, &alex, false},  // only the first word after skipping
      {"birthdays are fun", false, false, &none, true},            // not a birthday word
      {"b-day party tonight", false, false, &none, true},
      {"happy bday to you you to alex", false, false, &alex, true},
      {"hbd!! hbd alex", false, false, &alex, true},  // the second occurrence matches
      {"hbd!! hbd sam", false, false, &alex, false},
      {"Happy birthday Sam", false, false, &none, false},  // an empty name set drops every wish
      {"see you at the party", false, false, &none, true},
      {"\u00C9LODIE happy birthday", false, false, &elodie, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(passes_birthday_filter(*c.names, message(c.text, c.from_me, c.direct)), c.passes) << c.text;
}

}  // namespace
}  // namespace engine::api::onboarding
