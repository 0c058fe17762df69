#include "fastlane/fast_lane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/unlock.h"
#include "buffers/reclaim.h"
#include "core/command.h"
#include "core/core.h"
#include "core/output.h"
#include "crash/alt_stack.h"
#include "crash/stage_marker.h"
#include "fastlane/osc.h"

namespace cv {

namespace {

constexpr size_t MAX_DATAGRAM = 255;

// The C locale's blanks, as the scan skips them.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An optionally signed decimal after blanks. False when there is none or it does not fit:
// a voice of 4294967308 must not wrap round to voice 12.
template <typename T> bool scan_integer(const char*& p, T& out) {
    const char* s = p;
    while (is_blank(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (*s < '0' || *s > '9')
        return false;
    const uint64_t limit = uint64_t(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    uint64_t value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const uint64_t digit = uint64_t(*s - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = static_cast<T>(negative ? 0 - value : value); // two's complement, exact in C++20
    p = s;
    return true;
}

// Real-time where the process may, at the lowest such priority: above every ordinary thread,
// below the audio threads. Elsewhere the default priority does.
void raise_priority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The receive thread holds no interpreter lock: the caller holds a SlotReadScope, so an output
// closed meanwhile stays allocated until the command is queued.
void stop_all(Core& core) {
    // Fades first: a round that sees the new total also sees its output's fade.
    for (int k = 0; k < MAX_OUTPUTS; ++k) {
        if (Output* out = core.own_output(k))
            out->stop_all_fade.store(fast_lane_stop_all_fade(out->sample_rate),
                                     std::memory_order_release);
    }
    core.count_stop_all();
}

// A voice out of range or bound to no output does nothing. play: seq -1; stop: the voice's own
// fade-out, not urgent. Caller holds a SlotReadScope.
void push_voice_command(Core& core, bool play, int32_t voice, int64_t sent_ns) {
    if (voice < 0 || voice >= MAX_VOICES)
        return;
    if (core.voices().output[voice].load(std::memory_order_acquire) < 0)
        return;
    Command cmd = play ? Command::play(voice, -1, -1, 0) : Command::stop(voice, -1, false);
    cmd.origin = CommandOrigin::fast_lane;
    cmd.sent_ns = sent_ns;
    (void)core.push(cmd, -1); // a full ring is counted by the push; the command is lost
}

} // namespace

FastLaneText scan_fast_lane(const char* text) {
    FastLaneText t;
    const char* p = text;
    while (is_blank(*p))
        ++p;
    if (*p == '\0')
        return t;
    for (int i = 0; i < 15 && *p != '\0' && !is_blank(*p); ++i)
        t.word[i] = *p++;
    t.fields = 1;
    if (!scan_integer(p, t.voice))
        return t;
    t.fields = 2;
    if (scan_integer(p, t.sent_ns))
        t.fields = 3;
    return t;
}

bool fast_lane_sender_allowed(uint32_t address) { return (address >> 24) == 127; }

int64_t fast_lane_stop_all_fade(double sample_rate) { return std::llround(sample_rate * 0.01); }

FastLane::~FastLane() { stop(nullptr); }

std::unique_lock<std::mutex> FastLane::lock_control(Unlock* unlock) {
    std::unique_lock<std::mutex> lock(control_, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another caller is stopping the lane with the interpreter lock released: wait for it
        // without holding the interpreter lock, or it could never take it back.
        UnlockScope released(unlock);
        lock.lock();
    }
    return lock;
}

void FastLane::start(Core& core, int32_t port, Unlock* unlock) {
    const std::unique_lock<std::mutex> lock = lock_control(unlock);
    stop_locked(unlock);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        throw std::runtime_error("socket UDP");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(uint32_t(port) & 0xFFFFu));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("porta UDP occupata");
    }
    // Bounds how long a stop waits for the thread to notice.
    timeval timeout{0, 100000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const uint64_t run = run_.load(std::memory_order_acquire);
    try {
        thread_ = std::thread([this, &core, fd, run] { receive_loop(core, fd, run); });
    } catch (...) {
        ::close(fd);
        throw;
    }
    socket_ = fd;
}

void FastLane::stop(Unlock* unlock) {
    const std::unique_lock<std::mutex> lock = lock_control(unlock);
    stop_locked(unlock);
}

void FastLane::stop_locked(Unlock* unlock) {
    if (!thread_.joinable())
        return;
    std::thread thread = std::move(thread_);
    const int fd = std::exchange(socket_, -1);
    run_.fetch_add(1, std::memory_order_acq_rel);
    {
        UnlockScope released(unlock);
        thread.join();
    }
    ::close(fd); // the port is free again before any other caller can start
}

void FastLane::receive_loop(Core& core, int fd, uint64_t run) {
    AltSignalStack alt_stack;
    raise_priority();
    char data[MAX_DATAGRAM + 1];
    while (run_.load(std::memory_order_acquire) == run) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC reports a longer datagram's real length, so it can be refused whole.
        const ssize_t n = ::recvfrom(fd, data, MAX_DATAGRAM, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0 || size_t(n) > MAX_DATAGRAM)
            continue;
        const uint32_t source = (from_len >= socklen_t(sizeof from) && from.sin_family == AF_INET)
                                    ? ntohl(from.sin_addr.s_addr)
                                    : 0;
        handle(core, data, size_t(n), source);
    }
}

void FastLane::handle(Core& core, const char* data, size_t len, uint32_t source) {
    if (len == 0 || len > MAX_DATAGRAM)
        return;
    StageScope marker("fast lane (UDP)", -1, "command received", -1);
    received_.fetch_add(1, std::memory_order_relaxed);
    if (!fast_lane_sender_allowed(source))
        return;

    if (is_osc_packet(data, len)) {
        const OscPacket packet = parse_osc_packet(data, len);
        if (packet.count == 0)
            return;
        SlotReadScope reading_slots;
        for (int i = 0; i < packet.count; ++i) {
            const OscCommand& c = packet.commands[i];
            if (c.action == OscAction::stop_all)
                stop_all(core);
            else
                push_voice_command(core, c.action == OscAction::play, c.voice, c.sent_ns);
        }
        return;
    }

    char text[MAX_DATAGRAM + 1];
    std::memcpy(text, data, len);
    text[len] = '\0';
    const FastLaneText t = scan_fast_lane(text);
    if (t.fields < 1)
        return;
    SlotReadScope reading_slots;
    if (std::strcmp(t.word, "stopall") == 0) {
        stop_all(core);
        return;
    }
    const bool play = std::strcmp(t.word, "play") == 0;
    if (t.fields < 2 || !(play || std::strcmp(t.word, "stop") == 0))
        return;
    push_voice_command(core, play, t.voice, t.fields == 3 ? t.sent_ns : 0);
}

} // namespace cv
