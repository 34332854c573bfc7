#pragma once
// The body of an upgrade request, as the agent posts it and the supervisor's endpoint reads it.
#include <string>
#include <tuple>

#include "common/fields.h"

namespace zorvane::overseer {

struct OverseerReq {
  std::string Version;
  std::string URI;  // where the program file of that version is fetched with GET
  static constexpr auto Fields() {
    return std::make_tuple(Field("Version", "version", &OverseerReq::Version),
                           Field("URI", "downloadurl", &OverseerReq::URI));
  }
};

}  // namespace zorvane::overseer
