// The last stage of a round: the master gain with each output's own gain (its trim), the clamp
// to -1..1, and the level meters of what leaves for the device.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace cv {

inline constexpr int MAX_OUTPUT_CHANNELS = 64;

// The highest trim an output takes (+12 dB): enough to lift a quiet feed, never a way round the
// clamp, which follows it.
inline constexpr float MAX_OUTPUT_GAIN = 4.0f;

// How long a held peak stays on its meter, in seconds of the output's own frames; how long
// after its last round a card or mute output's meters read as silence.
inline constexpr double LEVEL_HOLD_SECONDS = 1.5;
inline constexpr int64_t LEVEL_STALE_NS = 250'000'000;

// An output's gain. Python asks for a (gain, ramp) pair in one word, so the round never sees half
// of a request; the round alone moves the gain along its ramp.
struct OutputTrim {
    // Gain bits, ramp frames (31 bits) and a toggle bit that tells two equal requests apart.
    std::atomic<uint64_t> request{0};
    std::atomic<float> target_seen{1.0f}; // what output_gain reports: the last gain asked for

    // The round's state.
    uint64_t taken = 0;
    float gain = 1.0f;
    float from = 1.0f;
    float target = 1.0f;
    int64_t ramp_left = 0;
    int64_t ramp_total = 0;
};

// Python threads. Gains outside 0..MAX_OUTPUT_GAIN are limited to it, NaN gives 1.0; a ramp of
// at most 0 frames sets the gain at once, a longer one is cut to 2^31 - 1 frames.
void request_trim(OutputTrim& trim, float gain, int64_t ramp);

// The output's audio thread, once per round before the stage: a new request starts its ramp.
void take_trim_request(OutputTrim& trim);

// The output's audio thread. Every sample times (master gain x trim of its frame), clamped to
// -1..1 (NaN leaves as 0); returns the channel pairs that clipped as a mask.
uint64_t master_stage(OutputTrim& trim, float master, float* block, uint32_t frames,
                      int32_t channels);

// An output's meters: written by its round, read lock-free by Python. The sequence number is odd
// while a round writes them; a reader retries until it sees the same even number on both sides.
struct OutputMeter {
    std::atomic<uint32_t> seq{0};
    std::atomic<int64_t> round_ns{0}; // start of the last metered round; 0 = none yet
    std::atomic<float> peak[MAX_OUTPUT_CHANNELS] = {};
    std::atomic<float> rms[MAX_OUTPUT_CHANNELS] = {};
    std::atomic<float> hold[MAX_OUTPUT_CHANNELS] = {};

    // The round's state: the held peak of each channel and the output frame it was reached at.
    int64_t frames_done = 0;
    float held[MAX_OUTPUT_CHANNELS] = {};
    int64_t held_at[MAX_OUTPUT_CHANNELS] = {};
};

// The output's audio thread, after the master stage, for a round of at least one frame.
void measure_levels(OutputMeter& meter, const float* block, uint32_t frames, int32_t channels,
                    double sample_rate, int64_t t0);

// The output's audio thread. master_stage, then measure_levels when frames > 0, with the same
// results to the bit; in one pass over the block where it can (no trim ramp under way; 2, 4, 8
// or 16 channels).
uint64_t master_stage_metered(OutputTrim& trim, float master, float* block, uint32_t frames,
                              int32_t channels, OutputMeter& meter, double sample_rate, int64_t t0);

// What Python reads, per channel, linear: the peak and RMS of the last round, and the held peak.
struct OutputLevels {
    std::vector<float> peak, rms, hold;
};

// Any thread but the round's. `stale`: the output's rounds have stopped, it reads as silence.
OutputLevels read_levels(const OutputMeter& meter, int32_t channels, bool stale);

} // namespace cv
