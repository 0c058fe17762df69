// The loopback UDP receiver: another process on this machine plays, stops and stops all voices
// without going through the interpreter, with one-line text commands or OSC 1.0 packets.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace cv {

class Core;
class Unlock;

// What the scan of one datagram found, as "%15s %d %lld" would, except that a number outside
// its type's range counts as not converted instead of wrapping.
struct FastLaneText {
    char word[16] = {};  // zero-filled; at most 15 non-blank characters
    int32_t voice = 0;   // 0 when not read
    int64_t sent_ns = 0; // 0 when not read
    int fields = 0;      // fields converted; 0 for empty or blank text
};

// Any thread; pure. `text` ends with a zero byte; the scan stops there.
FastLaneText scan_fast_lane(const char* text);

// Any thread; pure. Only senders on this machine's loopback net (127.0.0.0/8) may act;
// `address` is IPv4 in host byte order.
bool fast_lane_sender_allowed(uint32_t address);

// Any thread; pure. A 10 ms fade at `sample_rate`, halves rounded away from zero.
int64_t fast_lane_stop_all_fade(double sample_rate);

// One per core. Start and stop run on control threads and take the lane's control lock,
// which serialises them even while one waits for the receive thread with the interpreter lock
// released; the receive thread is the lane's only other user and takes no lock.
class FastLane {
  public:
    FastLane() = default;
    ~FastLane(); // stops a running lane without releasing any lock
    FastLane(const FastLane&) = delete;
    FastLane& operator=(const FastLane&) = delete;

    // Control thread. Stops a running lane (lock released through `unlock` while joining),
    // binds 127.0.0.1 at the low 16 bits of `port` and starts the receive thread.
    // Throws std::runtime_error "socket UDP" or "porta UDP occupata"; a failed start leaves it off.
    void start(Core& core, int32_t port, Unlock* unlock);

    // Control thread. Nothing when off; otherwise blocks up to about one receive time-out
    // (100 ms) for the thread, with the lock released through `unlock` only while it waits.
    void stop(Unlock* unlock);

    // Any thread, lock-free: datagrams of 1 to 255 bytes received since the engine was built.
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

    // Control thread: whether a receive thread runs.
    bool running() const { return thread_.joinable(); }

    // Receive thread (tests call it directly): handles one datagram of 1 to 255 bytes that came
    // from `source` (IPv4, host byte order): an OSC packet when it starts with '/' or '#'
    // (fastlane/osc.h), else a text command. No allocation, no lock, never blocks.
    void handle(Core& core, const char* data, size_t len, uint32_t source);

  private:
    std::unique_lock<std::mutex> lock_control(Unlock* unlock);
    void stop_locked(Unlock* unlock);
    void receive_loop(Core& core, int fd, uint64_t run);

    std::mutex control_;

    int socket_ = -1;
    std::thread thread_;
    // The receive thread runs while this equals the number it was started with. A stop moves
    // it on, so a start racing a stop that is still joining can never revive the old thread.
    std::atomic<uint64_t> run_{0};
    std::atomic<uint64_t> received_{0};
};

} // namespace cv
