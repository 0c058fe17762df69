#include "fastlane/osc.h"

#include <cstring>

namespace cv {

namespace {

constexpr char BUNDLE_HEAD[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
constexpr size_t BUNDLE_HEAD_BYTES = 16; // "#bundle", its zero, the time tag

uint32_t read_u32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

int64_t read_i64(const unsigned char* p) {
    return int64_t(uint64_t(read_u32(p)) << 32 | read_u32(p + 4)); // two's complement in C++20
}

// Every offset below is a multiple of 4 from the packet's start, as OSC aligns everything.
class Reader {
  public:
    Reader(const unsigned char* data, OscPacket& out) : d_(data), out_(out) {}

    // A message or a bundle filling [pos, end) exactly. Nesting is bounded by the packet's
    // size: each bundle takes 20 bytes, so a 255-byte packet holds at most 12 levels.
    bool element(size_t pos, size_t end) {
        if (d_[pos] == '/')
            return message(pos, end);
        if (d_[pos] == '#')
            return bundle(pos, end);
        return false;
    }

  private:
    // The end of the OSC-string at `pos`: its characters, a zero, then zeros up to the next
    // multiple of 4, all before `end`. 0 when it is not one.
    size_t skip_string(size_t pos, size_t end) const {
        size_t zero = pos;
        while (zero < end && d_[zero] != 0)
            ++zero;
        if (zero == end)
            return 0;
        const size_t after = (zero | 3) + 1;
        if (after > end)
            return 0;
        for (size_t i = zero + 1; i < after; ++i)
            if (d_[i] != 0)
                return 0;
        return after;
    }

    bool message(size_t pos, size_t end) {
        const char* address = reinterpret_cast<const char*>(d_ + pos);
        size_t p = skip_string(pos, end);
        if (p == 0)
            return false;
        // Senders older than OSC 1.0 may leave the type tag string out when there are no
        // arguments: the message then ends after its address.
        const char* tags = "";
        if (p < end) {
            if (d_[p] != ',')
                return false;
            tags = reinterpret_cast<const char*>(d_ + p + 1);
            p = skip_string(p, end);
            if (p == 0)
                return false;
        }
        const size_t args = p;
        int arrays = 0;
        for (const char* t = tags; *t != '\0'; ++t) {
            switch (*t) {
            case 'i':
            case 'f':
            case 'c':
            case 'r':
            case 'm':
                if (end - p < 4)
                    return false;
                p += 4;
                break;
            case 'h':
            case 'd':
            case 't':
                if (end - p < 8)
                    return false;
                p += 8;
                break;
            case 's':
            case 'S':
                if ((p = skip_string(p, end)) == 0)
                    return false;
                break;
            case 'b': {
                if (end - p < 4)
                    return false;
                const uint32_t size = read_u32(d_ + p); // a negative size reads as a huge one
                p += 4;
                if (size > end - p)
                    return false;
                const size_t after = p + ((size + 3) & ~size_t(3));
                if (after > end)
                    return false;
                for (size_t i = p + size; i < after; ++i)
                    if (d_[i] != 0)
                        return false;
                p = after;
                break;
            }
            case 'T':
            case 'F':
            case 'N':
            case 'I':
                break;
            case '[':
                ++arrays;
                break;
            case ']':
                if (--arrays < 0)
                    return false;
                break;
            default: // a type whose size we cannot know: nothing after it can be read
                return false;
            }
        }
        if (arrays != 0 || p != end)
            return false;
        return command(address, tags, args);
    }

    bool command(const char* address, const char* tags, size_t args) {
        OscCommand cmd;
        if (std::strcmp(address, "/cvengine/stopall") == 0) {
            cmd.action = OscAction::stop_all;
        } else {
            const bool play = std::strcmp(address, "/cvengine/play") == 0;
            if (!play && std::strcmp(address, "/cvengine/stop") != 0) {
                ++out_.ignored;
                return true;
            }
            const bool timed = std::strcmp(tags, "ih") == 0;
            if (!timed && std::strcmp(tags, "i") != 0) {
                ++out_.ignored;
                return true;
            }
            cmd.action = play ? OscAction::play : OscAction::stop;
            cmd.voice = int32_t(read_u32(d_ + args));
            cmd.sent_ns = timed ? read_i64(d_ + args + 4) : 0;
        }
        if (out_.count == OSC_MAX_COMMANDS) // cannot happen within OSC_MAX_PACKET bytes
            return false;
        out_.commands[out_.count++] = cmd;
        return true;
    }

    bool bundle(size_t pos, size_t end) {
        if (end - pos < BUNDLE_HEAD_BYTES || std::memcmp(d_ + pos, BUNDLE_HEAD, 8) != 0)
            return false;
        // The time tag is not read: every message acts when the datagram arrives.
        for (size_t p = pos + BUNDLE_HEAD_BYTES; p < end;) {
            if (end - p < 4)
                return false;
            const uint32_t size = read_u32(d_ + p);
            p += 4;
            if (size == 0 || size % 4 != 0 || size > end - p)
                return false;
            if (!element(p, p + size))
                return false;
            p += size;
        }
        return true;
    }

    const unsigned char* d_;
    OscPacket& out_;
};

} // namespace

bool is_osc_packet(const char* data, size_t len) {
    return len > 0 && (data[0] == '/' || data[0] == '#');
}

OscPacket parse_osc_packet(const char* data, size_t len) {
    OscPacket packet;
    if (len == 0 || len > OSC_MAX_PACKET || len % 4 != 0)
        return packet;
    Reader reader(reinterpret_cast<const unsigned char*>(data), packet);
    if (!reader.element(0, len)) {
        packet.count = 0;
        packet.ignored = 0;
        return packet;
    }
    packet.well_formed = true;
    return packet;
}

} // namespace cv
