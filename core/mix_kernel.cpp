#include "core/mix_kernel.h"

#include <array>
#include <cstring>
#include <utility>

namespace cv {

namespace {

// Eight frames per step. Vector division and int-to-float conversion round exactly like their
// scalar forms, so each lane computes bit for bit what the frame-by-frame formula gives.
typedef float v8sf __attribute__((vector_size(32)));
typedef int32_t v8si __attribute__((vector_size(32)));

// The eight frames in hand sit in the lanes in the order {0, 1, 4, 5, 2, 3, 6, 7}, so that each
// spread of a per-frame value over its frame's two channels stays within a 128-bit lane: one
// unpack instead of a permute across lanes.
inline v8sf lower_per_channel(v8sf x) { // frames 0 to 3, each twice
    return __builtin_shufflevector(x, x, 0, 0, 1, 1, 4, 4, 5, 5);
}
inline v8sf upper_per_channel(v8sf x) { // frames 4 to 7, each twice
    return __builtin_shufflevector(x, x, 2, 2, 3, 3, 6, 6, 7, 7);
}
// By a shuffle of one lane: written as eight equal lanes, the AVX2 build inserts them one by one.
inline v8sf splat8(float x) {
    const v8sf one = {x};
    return __builtin_shufflevector(one, one, 0, 0, 0, 0, 0, 0, 0, 0);
}
inline v8si splat8i(int32_t x) {
    const v8si one = {x};
    return __builtin_shufflevector(one, one, 0, 0, 0, 0, 0, 0, 0, 0);
}

inline v8sf vabs(v8sf x) {
    v8si bits;
    std::memcpy(&bits, &x, sizeof x);
    bits &= 0x7fffffff;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The level is the largest absolute sample, NaN ignored: a maximum that can be kept per lane,
// over both channels at once, and folded at the end in any order.
inline v8sf raise_level(v8sf level, v8sf x) {
    const v8sf a = vabs(x);
    return (a > level) ? a : level;
}

// The lanes of a level, folded into the level so far. They hold no NaN and no negative zero, so
// halving them in three steps gives what a fold lane by lane gives.
inline float fold_level(float peak, v8sf level) {
    const v8sf a = __builtin_shufflevector(level, level, 4, 5, 6, 7, 0, 1, 2, 3);
    level = (a > level) ? a : level;
    const v8sf b = __builtin_shufflevector(level, level, 2, 3, 0, 1, 6, 7, 4, 5);
    level = (b > level) ? b : level;
    const v8sf c = __builtin_shufflevector(level, level, 1, 0, 3, 2, 5, 4, 7, 6);
    level = (c > level) ? c : level;
    return (peak < level[0]) ? level[0] : peak;
}

// The same for one sample of the frame-by-frame tails.
inline float raise_level(float peak, float x) {
    const float a = __builtin_fabsf(x);
    return (peak < a) ? a : peak;
}

template <bool FI, bool FO, bool RA, bool MONO, bool STEREO>
CV_MIX_TARGETS void run_kernel(RunParams& p) {
    const float* __restrict src = p.src;
    float* __restrict dst = p.dst;
    const int32_t stride = STEREO ? 2 : p.stride;
    const int32_t n = p.frames;
    const float fit = float(p.fade_in_total), fot = float(p.fade_out_total);
    const float rt = float(p.ramp_total), dg = p.gain_target - p.gain_from, gf = p.gain_from;
    const int32_t fil0 = p.fade_in_left, fol0 = p.fade_out_left;
    const int32_t done0 = p.ramp_total - p.ramp_left;
    const float gain = p.gain;

    int32_t k = 0;
    v8sf peak8 = splat8(0.0f);
    const v8si step = {0, 1, 4, 5, 2, 3, 6, 7}; // see lower_per_channel
    // Loop invariants built once: the compiler would otherwise rebuild them every step.
    const v8sf gain8 = splat8(gain), one8 = splat8(1.0f), fit8 = splat8(fit), fot8 = splat8(fot);
    const v8sf gf8 = splat8(gf), dg8 = splat8(dg), rt8 = splat8(rt), half8 = splat8(0.5f);
    // Per-frame counters of the eight frames in hand: fade-in left, fade-out left, ramp done.
    v8si in_left = splat8i(fil0) - step, out_left = splat8i(fol0) - step;
    v8si ramp_done = splat8i(done0) + step;
    const v8si eight = splat8i(8);
#pragma GCC unroll 2
    for (; k + 8 <= n; k += 8) {
        v8sf w8 = one8;
        if constexpr (FI) {
            w8 = one8 - __builtin_convertvector(in_left, v8sf) / fit8;
            in_left -= eight;
        }
        if constexpr (FO) {
            w8 = w8 * __builtin_convertvector(out_left, v8sf) / fot8;
            out_left -= eight;
        }
        v8sf g8 = gain8;
        if constexpr (RA) {
            g8 = gf8 + __builtin_convertvector(ramp_done, v8sf) * dg8 / rt8;
            ramp_done += eight;
        }
        for (int half = 0; half < 2; ++half) {
            const int32_t f0 = k + 4 * half;
            v8sf x;
            std::memcpy(&x, src + 2 * f0, sizeof x);
            if constexpr (RA)
                x = x * (half ? upper_per_channel(g8) : lower_per_channel(g8));
            else
                x = x * g8;
            if constexpr (FI || FO)
                x = x * (half ? upper_per_channel(w8) : lower_per_channel(w8));
            if constexpr (MONO) {
                const v8sf swapped = __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6);
                // Left lanes hold l + r and right lanes r + l: the same value (for two NaNs
                // perhaps another NaN payload, which the master stage silences anyway).
                x = (x + swapped) * half8;
            }
            if constexpr (STEREO) {
                v8sf d;
                std::memcpy(&d, dst + 2 * f0, sizeof d);
                d = d + x;
                std::memcpy(dst + 2 * f0, &d, sizeof d);
            } else {
                for (int f = 0; f < 4; ++f) {
                    dst[(f0 + f) * stride] += x[2 * f];
                    dst[(f0 + f) * stride + 1] += x[2 * f + 1];
                }
            }
            peak8 = raise_level(peak8, x);
        }
    }
    float peak = fold_level(p.peak, peak8);
    for (; k < n; ++k) {
        float w = 1.0f;
        if constexpr (FI)
            w = 1.0f - float(fil0 - k) / fit;
        if constexpr (FO)
            w = w * float(fol0 - k) / fot;
        float g = gain;
        if constexpr (RA)
            g = gf + float(done0 + k) * dg / rt;
        float l = src[2 * k] * g;
        float r = src[2 * k + 1] * g;
        if constexpr (FI || FO) {
            l = l * w;
            r = r * w;
        }
        if constexpr (MONO) {
            l = (l + r) * 0.5f;
            r = l;
        }
        dst[k * stride] += l;
        dst[k * stride + 1] += r;
        peak = raise_level(raise_level(peak, l), r);
    }
    p.peak = peak;
}

// Four frames of the block from frame f0 on, as interleaved left/right.
template <bool STEREO> inline v8sf load_frames(const float* dst, int32_t f0, int32_t stride) {
    v8sf x;
    if constexpr (STEREO) {
        std::memcpy(&x, dst + 2 * f0, sizeof x);
    } else {
        const float* d = dst + f0 * stride;
        x = v8sf{d[0],          d[1],
                 d[stride],     d[stride + 1],
                 d[2 * stride], d[2 * stride + 1],
                 d[3 * stride], d[3 * stride + 1]};
    }
    return x;
}

// MIX_GROUP steady runs over the same frames; the scaling and the level as in run_kernel.
template <bool MONO, bool STEREO> CV_MIX_TARGETS void run_group_kernel(RunParams* const* ps) {
    float* __restrict dst = ps[0]->dst;
    const int32_t stride = STEREO ? 2 : ps[0]->stride;
    const int32_t n = ps[0]->frames;
    const float* __restrict src[MIX_GROUP];
    v8sf gain8[MIX_GROUP], peak8[MIX_GROUP];
    for (int j = 0; j < MIX_GROUP; ++j) {
        src[j] = ps[j]->src;
        gain8[j] = splat8(ps[j]->gain);
        peak8[j] = splat8(0.0f);
    }
    const v8sf half8 = splat8(0.5f);
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        v8sf sum[2] = {load_frames<STEREO>(dst, k, stride),
                       load_frames<STEREO>(dst, k + 4, stride)};
        // Unrolled so that the sums and levels stay in registers.
#pragma GCC unroll 4
        for (int j = 0; j < MIX_GROUP; ++j) {
            v8sf x[2];
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                std::memcpy(&x[half], src[j] + 2 * (k + 4 * half), sizeof x[half]);
                x[half] = x[half] * gain8[j];
                if constexpr (MONO) {
                    const v8sf swapped =
                        __builtin_shufflevector(x[half], x[half], 1, 0, 3, 2, 5, 4, 7, 6);
                    x[half] = (x[half] + swapped) * half8;
                }
                sum[half] = sum[half] + x[half];
                peak8[j] = raise_level(peak8[j], x[half]);
            }
        }
        for (int half = 0; half < 2; ++half) {
            const int32_t f0 = k + 4 * half;
            if constexpr (STEREO) {
                std::memcpy(dst + 2 * f0, &sum[half], sizeof sum[half]);
            } else {
                for (int f = 0; f < 4; ++f) {
                    dst[(f0 + f) * stride] = sum[half][2 * f];
                    dst[(f0 + f) * stride + 1] = sum[half][2 * f + 1];
                }
            }
        }
    }
    float peak[MIX_GROUP];
    for (int j = 0; j < MIX_GROUP; ++j)
        peak[j] = fold_level(ps[j]->peak, peak8[j]);
    for (; k < n; ++k) {
        for (int j = 0; j < MIX_GROUP; ++j) {
            const float g = ps[j]->gain;
            float l = src[j][2 * k] * g;
            float r = src[j][2 * k + 1] * g;
            if constexpr (MONO) {
                l = (l + r) * 0.5f;
                r = l;
            }
            dst[k * stride] += l;
            dst[k * stride + 1] += r;
            peak[j] = raise_level(raise_level(peak[j], l), r);
        }
    }
    for (int j = 0; j < MIX_GROUP; ++j)
        ps[j]->peak = peak[j];
}

using Kernel = void (*)(RunParams&);

template <int I> constexpr Kernel pick() {
    return &run_kernel<bool(I & 1), bool(I & 2), bool(I & 4), bool(I & 8), bool(I & 16)>;
}

template <int... I> constexpr auto table(std::integer_sequence<int, I...>) {
    return std::array<Kernel, sizeof...(I)>{pick<I>()...};
}

const auto kernels = table(std::make_integer_sequence<int, 32>{});

} // namespace

void mix_run(RunParams& p, bool fade_in, bool fade_out, bool ramp, bool mono) {
    const int i = int(fade_in) | int(fade_out) << 1 | int(ramp) << 2 | int(mono) << 3 |
                  int(p.stride == 2) << 4;
    kernels[i](p);
}

void mix_run_group(RunParams* const* ps, bool mono) {
    static constexpr void (*group_kernels[4])(RunParams* const*) = {
        &run_group_kernel<false, false>, &run_group_kernel<true, false>,
        &run_group_kernel<false, true>, &run_group_kernel<true, true>};
    group_kernels[int(mono) | int(ps[0]->stride == 2) << 1](ps);
}

} // namespace cv
