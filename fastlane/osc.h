// OSC 1.0 packets on the fast lane: what one datagram asks for, read in place.
//
// The addresses, matched exactly (no pattern matching):
//   /cvengine/play    ,i   voice        ,ih  voice, sender's time in ns
//   /cvengine/stop    ,i   voice        ,ih  voice, sender's time in ns
//   /cvengine/stopall any arguments, or none, or no type tag string at all; all ignored
// A bundle ("#bundle") is taken apart, nested bundles too, and its time tag ignored: every
// message acts when the datagram arrives. A packet that is not well formed acts not at all,
// not even in part; a well-formed message at another address or with other arguments is left out
// and the rest of its bundle acts.
#pragma once
#include <cstddef>
#include <cstdint>

namespace cv {

enum class OscAction : uint8_t { play, stop, stop_all };

struct OscCommand {
    OscAction action = OscAction::stop_all;
    int32_t voice = 0;   // play and stop; the range is the caller's to check
    int64_t sent_ns = 0; // 0 when the message carries none
};

// The largest packet read: the fast lane takes datagrams of at most 255 bytes.
constexpr size_t OSC_MAX_PACKET = 255;
// Each acting message takes at least 24 bytes of a bundle after its 16-byte head, so a packet
// of 255 bytes holds at most 9 commands.
constexpr int OSC_MAX_COMMANDS = 16;

struct OscPacket {
    OscCommand commands[OSC_MAX_COMMANDS];
    int count = 0;            // commands to carry out, in the packet's order
    int ignored = 0;          // well-formed messages that asked for nothing this lane does
    bool well_formed = false; // false: count and ignored are 0
};

// Any thread; pure. Whether a datagram is OSC (a message or a bundle) rather than a text
// command: it starts with '/' or '#'.
bool is_osc_packet(const char* data, size_t len);

// Any thread; pure: no allocation, no lock. Reads the `len` bytes of `data` and no more.
OscPacket parse_osc_packet(const char* data, size_t len);

} // namespace cv
