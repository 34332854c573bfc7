#pragma once
// UTF-8 as the platform's peers read it: a byte that does not begin a well-formed sequence
// (shortest form, no surrogate, at most U+10FFFF, complete) stands for one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane {

// Length of the well-formed sequence that starts at s[i] (1 for ASCII), or 0.
size_t Utf8SeqLen(std::string_view s, size_t i);
bool IsValidUtf8(std::string_view s);
// s with every byte outside a well-formed sequence replaced by U+FFFD, one per byte.
std::string ToValidUtf8(std::string_view s);

}  // namespace zorvane
