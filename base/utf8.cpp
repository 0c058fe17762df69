#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace cv {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the character a lead byte starts and the range its second byte must fall in;
// 0 for a byte no character starts with.
struct Lead {
    int length;
    uint8_t low, high;
};

Lead lead_of(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F}; // no surrogates
    if (b >= 0xE1 && b <= 0xEF)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F}; // nothing past U+10FFFF
    return {0, 0, 0};
}

} // namespace

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = uint8_t(bytes[i]);
        if (b < 0x80) {
            out.push_back(char(b));
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        // How many bytes of a well-formed character follow one another from i.
        size_t good = lead.length ? 1 : 0;
        while (good > 0 && good < size_t(lead.length) && i + good < bytes.size()) {
            const auto c = uint8_t(bytes[i + good]);
            const uint8_t low = good == 1 ? lead.low : 0x80;
            const uint8_t high = good == 1 ? lead.high : 0xBF;
            if (c < low || c > high)
                break;
            ++good;
        }
        if (lead.length && good == size_t(lead.length)) {
            out.append(bytes.substr(i, good));
            i += good;
        } else {
            out.append(kReplacement);
            i += good ? good : 1;
        }
    }
    return out;
}

} // namespace cv
