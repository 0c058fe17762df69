// OSC packets for the tests, encoded here so the lane's parser is not checked against itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace osc {

inline std::string pad(std::string s) {
    s.push_back('\0');
    while (s.size() % 4 != 0)
        s.push_back('\0');
    return s;
}
inline std::string i32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string i64(uint64_t v) { return i32(uint32_t(v >> 32)) + i32(uint32_t(v)); }
inline std::string msg(const std::string& address, const std::string& tags,
                       const std::string& args = "") {
    return pad(address) + pad("," + tags) + args;
}
inline std::string bundle(const std::vector<std::string>& elements) {
    std::string b = pad("#bundle") + i64(1); // a time tag of "at once"; it is not read
    for (const std::string& e : elements)
        b += i32(uint32_t(e.size())) + e;
    return b;
}

} // namespace osc
