/*
 * Adds a run of interleaved stereo frames into an output block, shaped by gain, fades and an
 * optional mono fold. mix_run packs its flags and a stride test into an index that picks one of 32
 * run_kernel instantiations, so the frame loop tests no options. Only the peak is written back to
 * RunParams; fade and ramp counters stay unchanged.
 */
#include "engine/mix_kernel.h"

#include <array>
#include <utility>

namespace cv {

namespace {

template <bool FI, bool FO, bool RA, bool MONO, bool STEREO>
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void run_kernel(RunParams& p) {
    const float* __restrict src = p.src;
    float* __restrict dst = p.dst;
    const int32_t stride = STEREO ? 2 : p.stride;
    const int32_t n = p.frames;
    const float fit = float(p.fade_in_total), fot = float(p.fade_out_total);
    const float rt = float(p.ramp_total), dg = p.gain_target - p.gain_from, gf = p.gain_from;
    const int32_t fil0 = p.fade_in_left, fol0 = p.fade_out_left;
    const int32_t ramp_done0 = p.ramp_total - p.ramp_left;
    const float gain = p.gain;
    float peak = p.peak;
    for (int32_t k = 0; k < n; ++k) {
        float w = 1.0f;
        // With 4 of 4 frames left the weights are 0, 0.25, 0.5, 0.75; a run longer than the frames
        // left would pass 1.
        if constexpr (FI)
            w = 1.0f - float(fil0 - k) / fit;
        if constexpr (FO)
            w = w * float(fol0 - k) / fot;
        float g = gain;
        if constexpr (RA)
            g = gf + float(ramp_done0 + k) * dg / rt;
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
        // Added to what dst already holds, while the peak below measures this run's contribution
        // alone.
        dst[k * stride] += l;
        dst[k * stride + 1] += r;
        const float al = std::fabs(l), ar = std::fabs(r);
        const float m = (al < ar) ? ar : al;
        peak = (peak < m) ? m : peak;
    }
    p.peak = peak;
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
    // Bit order must match pick: fade-out and mono at stride 2 give 2 + 8 + 16 = 26.
    const int i = int(fade_in) | int(fade_out) << 1 | int(ramp) << 2 | int(mono) << 3 |
                  int(p.stride == 2) << 4;
    kernels[i](p);
}

} // namespace cv
