/*
 * Instantiates the JSON encoder and decoder for OverseerReq in one place.
 */
#include "overseer/request.h"

#include "common/codec.h"

namespace zorvane {

template std::string EncodeJSON(const overseer::OverseerReq&);
template Result<overseer::OverseerReq> DecodeJSON(std::string_view);

}  // namespace zorvane
