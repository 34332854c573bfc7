#pragma once
// What an identity request is checked by: its path and its "Authorization" token. The agent
// sends them and the platform (in development, zorvane-devserver) recomputes the token.
#include <string>

namespace zorvane::app::token {

inline constexpr const char* kGenIDPath = "/boxmanager/v1/genid";

// The "Authorization" value of an identity request.
std::string PlatformToken(const std::string& supplierID, const std::string& supplierBoxID);

}  // namespace zorvane::app::token
