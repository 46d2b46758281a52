/*
 * Pins the naming rules with literal inputs and expected outputs, calling each naming function
 * directly with no fixture or setup. Larger sets of examples sit in local tables that a loop
 * checks row by row.
 */
#include "names.h"

#include <gtest/gtest.h>

namespace pandrel::codegen {
namespace {

TEST(CodegenNames, TypePrefixCapitalisesEachWordAndKeepsTheRest) {
  struct Case {
    const char* package;
    const char* prefix;
  };
  const Case cases[] = {
      {"pandrel.auth.v1", "Pandrel_Auth_V1_"},
      {"pandrel.anonymousmetrics.v1", "Pandrel_Anonymousmetrics_V1_"},
      {"pandrel.agentaccess.enclave.v1", "Pandrel_Agentaccess_Enclave_V1_"},
      {"pandrel.sharedcards.v1", "Pandrel_Sharedcards_V1_"},
  };
  // The streamed package name identifies the failing row, and EXPECT_EQ lets the remaining rows
  // still run.
  for (const Case& c : cases) EXPECT_EQ(typePrefix(c.package), c.prefix) << c.package;
}

TEST(CodegenNames, CppNamespaceJoinsPackageWords) {
  EXPECT_EQ(cppNamespace("pandrel.auth.v1"), "::pandrel::auth::v1");
  EXPECT_EQ(cppNamespace("pandrel.agentaccess.enclave.v1"), "::pandrel::agentaccess::enclave::v1");
}

// The last two names have no adjacent capitals, so they must come back unchanged.
TEST(CodegenNames, ClientServiceNameLowersCapitalRuns) {
  EXPECT_EQ(clientServiceName("AIConfigService"), "AiconfigService");
  EXPECT_EQ(clientServiceName("HomeDailyService"), "HomeDailyService");
  EXPECT_EQ(clientServiceName("AuthService"), "AuthService");
}

TEST(CodegenNames, MethodNamesAreLowerCamelCaseAndAvoidKeywords) {
  struct Case {
    const char* rpc;
    const char* method;
  };
  // The rows cover single capitals, a run that ends before a new word, a name that is all
  // capitals, and two reserved results.
  const Case cases[] = {
      {"SignInWithApple", "signInWithApple"},
      {"GetConfig", "getConfig"},
      {"AIConfig", "aiConfig"},
      {"URL", "url"},
      {"Delete", "delete_"},
      {"Client", "client_"},
      {"ListDevices", "listDevices"},
  };
  for (const Case& c : cases) EXPECT_EQ(methodName(c.rpc), c.method) << c.rpc;
}

}  // namespace
}  // namespace pandrel::codegen
