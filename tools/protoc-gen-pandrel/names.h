#pragma once

// How schema names become C++ names and generated type names. Pure functions, shared by the
// generator and its tests.

#include <string>
#include <string_view>

namespace pandrel::codegen {

// "pandrel.agentaccess.enclave.v1" gives "Pandrel_Agentaccess_Enclave_V1_": each word's first letter
// upper-cased, the rest kept, every word followed by "_".
std::string typePrefix(std::string_view package);

// "pandrel.auth.v1" gives "::pandrel::auth::v1".
std::string cppNamespace(std::string_view package);

// The service part of a client name: an upper-case letter that follows another upper-case letter
// is lower-cased ("AIConfigService" gives "AiconfigService"; "HomeDailyService" is unchanged).
std::string clientServiceName(std::string_view service);

// The client method for an RPC: "SignInWithApple" gives "signInWithApple", "AIConfig" gives
// "aiConfig"; a C++ keyword gets a trailing "_" ("Delete" gives "delete_").
std::string methodName(std::string_view rpc);

// A C++ keyword, or a name the generated clients use for their own members ("client").
bool isReservedWord(std::string_view word);

}  // namespace pandrel::codegen
