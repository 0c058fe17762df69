#include "core/master_stage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace cv {

namespace {

constexpr uint64_t TOGGLE_BIT = uint64_t(1) << 63;
constexpr int64_t MAX_TRIM_RAMP = (int64_t(1) << 31) - 1;

typedef float v4sf __attribute__((vector_size(16))); // the baseline width of every x86-64
typedef int32_t v4si __attribute__((vector_size(16)));

inline uint64_t clamp_sample(float& sample, float gain, size_t channel) {
    float v = sample * gain;
    uint64_t clipped = 0;
    if (v > 1.0f) {
        v = 1.0f;
        clipped = uint64_t(1) << (channel / 2);
    } else if (v < -1.0f) {
        v = -1.0f;
        clipped = uint64_t(1) << (channel / 2);
    } else if (v != v) {
        // A NaN (a decoder fault, infinity times zero) leaves as silence, never as full-scale
        // DC to the loudspeakers; it still counts as a clip, so it shows in the counters.
        v = 0.0f;
        clipped = uint64_t(1) << (channel / 2);
    }
    sample = v;
    return clipped;
}

// Scales every sample by one gain, clamps and returns the pairs that clipped. Chunks without a
// clip take a vectorised path; a chunk that clips is redone sample by sample.
uint64_t apply_gain(float* block, size_t samples, size_t channels, float gain) {
    constexpr size_t CHUNK = 32;
    const v4sf g = {gain, gain, gain, gain};
    const v4sf hi = {1, 1, 1, 1}, lo = {-1, -1, -1, -1};
    uint64_t mask = 0;
    size_t k = 0;
    for (; k + CHUNK <= samples; k += CHUNK) {
        v4sf x[CHUNK / 4];
        std::memcpy(x, block + k, sizeof x);
        auto inside = (x[0] * g <= hi) & (x[0] * g >= lo);
        for (size_t j = 0; j < CHUNK / 4; ++j) {
            x[j] = x[j] * g;
            inside &= (x[j] <= hi) & (x[j] >= lo);
        }
        bool all_inside = true;
        for (int lane = 0; lane < 4; ++lane)
            all_inside &= inside[lane] != 0;
        if (all_inside) {
            std::memcpy(block + k, x, sizeof x);
            continue;
        }
        for (size_t j = 0; j < CHUNK; ++j)
            mask |= clamp_sample(block[k + j], gain, (k + j) % channels);
    }
    for (; k < samples; ++k)
        mask |= clamp_sample(block[k], gain, k % channels);
    return mask;
}

const v4si NO_SIGN = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};

inline void meter_step(const float* p, v4sf& pk, v4sf& sq) {
    v4sf x;
    std::memcpy(&x, p, sizeof x);
    const v4sf a = (v4sf)((v4si)x & NO_SIGN);
    pk = a > pk ? a : pk;
    sq += x * x;
}

// Peaks and sums of squares of `periods` runs of V vectors, each lane keeping to one channel.
// The count is fixed so that the accumulators stay in registers.
template <size_t V>
void accumulate(const float* block, size_t periods, v4sf* pk_out, v4sf* sq_out) {
    v4sf pk[V], sq[V];
    for (size_t q = 0; q < V; ++q)
        pk[q] = sq[q] = v4sf{0, 0, 0, 0};
    for (size_t p = 0; p < periods; ++p, block += 4 * V)
        for (size_t q = 0; q < V; ++q)
            meter_step(block + 4 * q, pk[q], sq[q]);
    for (size_t q = 0; q < V; ++q) {
        pk_out[q] = pk[q];
        sq_out[q] = sq[q];
    }
}

void accumulate_any(const float* block, size_t periods, size_t vectors, v4sf* pk, v4sf* sq) {
    for (size_t q = 0; q < vectors; ++q)
        pk[q] = sq[q] = v4sf{0, 0, 0, 0};
    for (size_t p = 0; p < periods; ++p, block += 4 * vectors)
        for (size_t q = 0; q < vectors; ++q)
            meter_step(block + 4 * q, pk[q], sq[q]);
}

} // namespace

void request_trim(OutputTrim& trim, float gain, int64_t ramp) {
    const float g = std::isnan(gain) ? 1.0f : std::clamp(gain, 0.0f, MAX_OUTPUT_GAIN);
    const uint64_t frames = uint64_t(std::clamp<int64_t>(ramp, 0, MAX_TRIM_RAMP));
    uint64_t old = trim.request.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = ((old & TOGGLE_BIT) ^ TOGGLE_BIT) | (frames << 32) | std::bit_cast<uint32_t>(g);
    } while (!trim.request.compare_exchange_weak(old, next, std::memory_order_release,
                                                 std::memory_order_relaxed));
    trim.target_seen.store(g, std::memory_order_relaxed);
}

void take_trim_request(OutputTrim& trim) {
    const uint64_t r = trim.request.load(std::memory_order_acquire);
    if (r == trim.taken)
        return;
    trim.taken = r;
    const float g = std::bit_cast<float>(uint32_t(r));
    const int64_t ramp = int64_t((r >> 32) & uint64_t(MAX_TRIM_RAMP));
    if (g == trim.target)
        return; // as with a voice: the same gain again leaves a ramp under way alone
    trim.target = g;
    if (ramp > 0) {
        trim.from = trim.gain;
        trim.ramp_total = trim.ramp_left = ramp;
    } else {
        trim.gain = g;
        trim.ramp_total = trim.ramp_left = 0;
    }
}

uint64_t master_stage(OutputTrim& trim, float master, float* block, uint32_t frames,
                      int32_t channels) {
    const size_t ch = size_t(channels);
    uint64_t mask = 0;
    size_t f = 0;
    // The frames of a ramp, one gain each, as a voice's gain ramp computes it.
    for (; trim.ramp_left > 0 && f < frames; ++f) {
        const float t = trim.from + float(trim.ramp_total - trim.ramp_left) *
                                        (trim.target - trim.from) / float(trim.ramp_total);
        --trim.ramp_left;
        trim.gain = trim.ramp_left > 0 ? t : trim.target;
        const float g = master * t;
        for (size_t c = 0; c < ch; ++c)
            mask |= clamp_sample(block[f * ch + c], g, c);
    }
    return mask | apply_gain(block + f * ch, (size_t(frames) - f) * ch, ch, master * trim.gain);
}

namespace {

// Whole frames that span a whole number of 4-float vectors, and at least 16 floats so that the
// sums run as several chains at once: the lanes then keep to fixed channels.
size_t meter_period(size_t ch) {
    size_t period = ch % 4 == 0 ? ch : 2 * ch;
    while (period < 16)
        period *= 2;
    return period;
}

// The lanes of the periods' sums folded into each channel's, then samples [k, samples) one by
// one, and the meters published.
void finish_levels(OutputMeter& m, const v4sf* pk, const v4sf* sq, size_t period,
                   const float* block, size_t k, uint32_t frames, size_t ch, double sample_rate,
                   int64_t t0) {
    const size_t samples = size_t(frames) * ch;
    float peak[MAX_OUTPUT_CHANNELS] = {}, sum[MAX_OUTPUT_CHANNELS] = {};
    // Channel by channel, counted rather than divided: a division per lane costs more than
    // the whole block's sums.
    for (size_t j = 0, c = 0; j < period; ++j) {
        peak[c] = std::max(peak[c], pk[j / 4][j % 4]);
        sum[c] += sq[j / 4][j % 4];
        if (++c == ch)
            c = 0;
    }
    for (size_t c = 0; k < samples; ++k) {
        const float x = block[k];
        peak[c] = std::max(peak[c], std::fabs(x));
        sum[c] += x * x;
        if (++c == ch)
            c = 0;
    }

    m.frames_done += frames;
    const int64_t hold_frames = int64_t(LEVEL_HOLD_SECONDS * sample_rate);
    const uint32_t s = m.seq.load(std::memory_order_relaxed);
    m.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t c = 0; c < ch; ++c) {
        if (peak[c] >= m.held[c] || m.frames_done - m.held_at[c] > hold_frames) {
            m.held[c] = peak[c];
            m.held_at[c] = m.frames_done;
        }
        m.peak[c].store(peak[c], std::memory_order_relaxed);
        m.rms[c].store(std::sqrt(sum[c] / float(frames)), std::memory_order_relaxed);
        m.hold[c].store(m.held[c], std::memory_order_relaxed);
    }
    m.round_ns.store(t0, std::memory_order_relaxed);
    m.seq.store(s + 2, std::memory_order_release);
}

inline v4sf load4(const float* p) {
    v4sf x;
    std::memcpy(&x, p, sizeof x);
    return x;
}
inline void store4(float* p, v4sf x) { std::memcpy(p, &x, sizeof x); }

// apply_gain with the meters' sums taken from the scaled vectors while they are in registers:
// the same chains in the same order as accumulate<4> over the result, for a period of 4 vectors
// (16 floats; a chunk is two periods). Named variables rather than arrays, so that the
// compiler keeps them all in registers. Returns the clip mask; `metered` gets the samples
// summed.
uint64_t apply_gain_metered(float* block, size_t samples, size_t channels, float gain, v4sf* pk,
                            v4sf* sq, size_t* metered) {
    constexpr size_t CHUNK = 32;
    const v4sf g = {gain, gain, gain, gain};
    const v4sf hi = {1, 1, 1, 1}, lo = {-1, -1, -1, -1};
    v4sf p0 = {0, 0, 0, 0}, p1 = p0, p2 = p0, p3 = p0, s0 = p0, s1 = p0, s2 = p0, s3 = p0;
    auto meter = [](v4sf x, v4sf& p, v4sf& q) {
        const v4sf a = (v4sf)((v4si)x & NO_SIGN);
        p = a > p ? a : p;
        q += x * x;
    };
    uint64_t mask = 0;
    size_t k = 0;
    for (; k + CHUNK <= samples; k += CHUNK) {
        float* const b = block + k;
        v4sf x0 = load4(b) * g, x1 = load4(b + 4) * g, x2 = load4(b + 8) * g,
             x3 = load4(b + 12) * g, x4 = load4(b + 16) * g, x5 = load4(b + 20) * g,
             x6 = load4(b + 24) * g, x7 = load4(b + 28) * g;
        const auto inside = (x0 <= hi) & (x0 >= lo) & (x1 <= hi) & (x1 >= lo) & (x2 <= hi) &
                            (x2 >= lo) & (x3 <= hi) & (x3 >= lo) & (x4 <= hi) & (x4 >= lo) &
                            (x5 <= hi) & (x5 >= lo) & (x6 <= hi) & (x6 >= lo) & (x7 <= hi) &
                            (x7 >= lo);
        if (inside[0] && inside[1] && inside[2] && inside[3]) {
            store4(b, x0), store4(b + 4, x1), store4(b + 8, x2), store4(b + 12, x3);
            store4(b + 16, x4), store4(b + 20, x5), store4(b + 24, x6), store4(b + 28, x7);
        } else {
            for (size_t j = 0; j < CHUNK; ++j)
                mask |= clamp_sample(b[j], gain, (k + j) % channels);
            x0 = load4(b), x1 = load4(b + 4), x2 = load4(b + 8), x3 = load4(b + 12);
            x4 = load4(b + 16), x5 = load4(b + 20), x6 = load4(b + 24), x7 = load4(b + 28);
        }
        meter(x0, p0, s0), meter(x1, p1, s1), meter(x2, p2, s2), meter(x3, p3, s3);
        meter(x4, p0, s0), meter(x5, p1, s1), meter(x6, p2, s2), meter(x7, p3, s3);
    }
    for (size_t j = k; j < samples; ++j)
        mask |= clamp_sample(block[j], gain, j % channels);
    // A whole period left after the last chunk, summed from the block as accumulate<4> would.
    if (k + 16 <= samples) {
        const float* const b = block + k;
        meter(load4(b), p0, s0), meter(load4(b + 4), p1, s1), meter(load4(b + 8), p2, s2);
        meter(load4(b + 12), p3, s3);
        k += 16;
    }
    pk[0] = p0, pk[1] = p1, pk[2] = p2, pk[3] = p3;
    sq[0] = s0, sq[1] = s1, sq[2] = s2, sq[3] = s3;
    *metered = k;
    return mask;
}

} // namespace

void measure_levels(OutputMeter& m, const float* block, uint32_t frames, int32_t channels,
                    double sample_rate, int64_t t0) {
    const size_t ch = size_t(channels);
    const size_t period = meter_period(ch);
    const size_t vectors = period / 4;
    v4sf pk[2 * MAX_OUTPUT_CHANNELS / 4], sq[2 * MAX_OUTPUT_CHANNELS / 4];
    const size_t samples = size_t(frames) * ch;
    const size_t periods = samples / period;
    switch (vectors) {
    case 4: // 2, 4, 8 and 16 channels
        accumulate<4>(block, periods, pk, sq);
        break;
    case 6: // 6 and 12 channels
        accumulate<6>(block, periods, pk, sq);
        break;
    case 8: // 32 channels
        accumulate<8>(block, periods, pk, sq);
        break;
    default:
        accumulate_any(block, periods, vectors, pk, sq);
    }
    finish_levels(m, pk, sq, period, block, periods * period, frames, ch, sample_rate, t0);
}

uint64_t master_stage_metered(OutputTrim& trim, float master, float* block, uint32_t frames,
                              int32_t channels, OutputMeter& meter, double sample_rate,
                              int64_t t0) {
    const size_t ch = size_t(channels);
    const size_t period = meter_period(ch);
    // A ramp's frames, and wider periods, take the two passes.
    if (frames == 0 || trim.ramp_left > 0 || period != 16) {
        const uint64_t mask = master_stage(trim, master, block, frames, channels);
        if (frames)
            measure_levels(meter, block, frames, channels, sample_rate, t0);
        return mask;
    }
    v4sf pk[4], sq[4];
    size_t metered = 0;
    const uint64_t mask =
        apply_gain_metered(block, size_t(frames) * ch, ch, master * trim.gain, pk, sq, &metered);
    finish_levels(meter, pk, sq, period, block, metered, frames, ch, sample_rate, t0);
    return mask;
}

OutputLevels read_levels(const OutputMeter& m, int32_t channels, bool stale) {
    const size_t ch = size_t(std::clamp(channels, 0, MAX_OUTPUT_CHANNELS));
    OutputLevels lv{std::vector<float>(ch), std::vector<float>(ch), std::vector<float>(ch)};
    if (stale)
        return lv;
    // A round writes its meters in well under a microsecond; after this many tries the reading
    // is kept as it is (each value whole, the channels perhaps from two rounds).
    for (int tries = 0; tries < 1000; ++tries) {
        const uint32_t before = m.seq.load(std::memory_order_acquire);
        if (before & 1)
            continue;
        for (size_t c = 0; c < ch; ++c) {
            lv.peak[c] = m.peak[c].load(std::memory_order_relaxed);
            lv.rms[c] = m.rms[c].load(std::memory_order_relaxed);
            lv.hold[c] = m.hold[c].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m.seq.load(std::memory_order_relaxed) == before)
            break;
    }
    return lv;
}

} // namespace cv
