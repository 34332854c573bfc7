// The JSON and YAML forms and the difference text of the configuration records, compiled
// once here for the callers that see only common/codec_decl.h.
#include "common/codec.h"
#include "common/codec_decl.h"
#include "config/config.h"

namespace zorvane {

template std::string EncodeJSON(const config::ConfigResult&);
template Result<config::DeviceConfig> DecodeJSON(std::string_view);
template std::string EncodeYAML(const config::DeviceConfig&);
template Result<config::DeviceConfig> DecodeYAML(std::string_view);
template std::string Difference(const config::Config&, const config::Config&);

}  // namespace zorvane
