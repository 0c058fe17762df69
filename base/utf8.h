// Text from drivers: device names are bytes, and not every driver writes UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace cv {

// Any thread. `bytes` as valid UTF-8: each maximal ill-formed part (what a decoder can tell is
// not the start of a character) becomes U+FFFD, as Python's "replace" decoding does; valid
// text comes back unchanged.
std::string valid_utf8(std::string_view bytes);

} // namespace cv
