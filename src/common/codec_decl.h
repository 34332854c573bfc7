#pragma once
// The record codecs of codec.h, declared only: a caller that encodes records of another
// library includes this, and that library instantiates the codecs for its records once
// (config/codec.cpp for the configuration records), so the JSON library's headers stay out
// of the caller. Behaviour and texts are codec.h's.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fields.h"

namespace zorvane {

template <Record R>
std::string EncodeJSON(const R& rec);
template <Record R>
Result<R> DecodeJSON(std::string_view text);
template <Record R>
std::string EncodeYAML(const R& rec);
template <Record R>
Result<R> DecodeYAML(std::string_view text);
template <Record R>
std::string Difference(const R& a, const R& b);

}  // namespace zorvane
