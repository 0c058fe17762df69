// The run-based mixer against the frame-by-frame reference, bit for bit, on random shows.
//
// Two engines receive the same random commands, appends and renders; one mixes with the
// engine's own mixer and master stage, the other with the reference ones. Blocks, events, published
// voice state and the voice records must agree exactly. CV_DIFF_SEEDS=<n> runs n seeds (default a
// handful for CI), CV_DIFF_FIRST_SEED=<s> picks the first one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "buffers/buffer.h"
#include "core/core.h"
#include "core/round.h"
#include "sample_bits.h"
#include "tests/cpp/reference_mixer.h"

using namespace cv;

namespace {

// An unset variable gives the fallback. A set one goes through atoi, so text that does not begin
// with a number reads as 0, and a seed count of 0 runs no show.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// One random show played on two engines. Every random value is drawn once and handed to both. A
// draw made separately for each engine would set them apart with no fault in the mixer. The
// sequence of draws is the show: adding, removing or moving one changes everything that follows it
// for the same seed.
struct Show {
    std::mt19937_64 rng;
    Core fast, ref;
    int32_t fast_out[2], ref_out[2];
    int32_t channels[2];
    // Shared by both engines, so an append, a completion or a discard is done once and both see it
    // at the same point between renders.
    std::vector<std::shared_ptr<Buffer>> buffers;
    std::vector<int64_t> planned; // final length of each buffer
    std::vector<int32_t> voices;  // same indices in both engines
    std::vector<float> noise;

    explicit Show(uint64_t seed) : rng(seed) {
        // Only `ref` gets the reference mixer and master stage. `fast` keeps the engine's own, and
        // that is the whole difference between the two.
        ref.set_mix_hook(&reference_mix_voice);
        ref.set_master_hook(&reference_master_stage);
        for (int k = 0; k < 2; ++k) {
            // Two or four channels, that is one or two stereo pairs. Each engine's handle is kept
            // apart, and index k names the matching outputs.
            channels[k] = pick(0, 1) ? 4 : 2;
            fast_out[k] = fast.open_offline_output(48000.0, channels[k]);
            ref_out[k] = ref.open_offline_output(48000.0, channels[k]);
        }
        const int nbuf = int(pick(2, 6));
        for (int b = 0; b < nbuf; ++b) {
            buffers.push_back(std::make_shared<Buffer>(0));
            // Short ones, and some that cross a storage block boundary.
            planned.push_back(pick(0, 3) == 0 ? pick(BLOCK_FRAMES - 400, BLOCK_FRAMES + 900)
                                              : pick(0, 2000));
            // Half the buffers start full and the others at a random part of their length, so
            // voices can catch up with the end of what has been written.
            append(b, pick(0, 1) ? planned[b] : pick(0, planned[b]));
            // Only a full buffer may be marked here, and one in four of those is left unmarked, so
            // a voice can also reach the last frame of a buffer that is not declared finished.
            if (buffers[b]->frames() == uint64_t(planned[b]) && pick(0, 3) != 0)
                buffers[b]->mark_complete();
        }
        // The limit is drawn again at each test of the loop. At least 2 voices and at most 12
        // result, with small numbers more likely than an even draw would give.
        for (int n = 0; n < int(pick(2, 12)); ++n)
            new_voice();
    }

    // Both ends are included. `lo` must not exceed `hi`, so callers that index a list have to make
    // sure it is not empty.
    int64_t pick(int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    }
    float pickf(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

    void append(int b, int64_t frames) {
        const int64_t have = int64_t(buffers[b]->frames());
        // Never goes past the planned length: with 500 planned and 450 present, a request for 700
        // adds 50. A full buffer gives 0 and returns before any noise is drawn.
        frames = std::min(frames, planned[b] - have);
        if (frames <= 0)
            return;
        noise.resize(size_t(frames) * 2);
        for (auto& x : noise) {
            // Of 3001 equally likely values, 0 gives a NaN, 1 gives minus infinity, 2 to 79 give
            // samples up to 3 in size, which can clip, and the rest stay within 1.
            const int64_t kind = pick(0, 3000);
            if (kind == 0)
                x = std::numeric_limits<float>::quiet_NaN(); // decoded garbage happens
            else if (kind == 1)
                x = -std::numeric_limits<float>::infinity();
            else
                x = kind < 80 ? pickf(-3.0f, 3.0f) : pickf(-1.0f, 1.0f);
        }
        buffers[b]->append(noise.data(), uint64_t(frames));
    }

    void new_voice() {
        const int k = int(pick(0, 1));
        // The pair is 0 on a stereo output, and 0 or 1 on one with four channels.
        const int32_t pair = int32_t(pick(0, channels[k] / 2 - 1));
        const int32_t a = fast.new_voice(fast_out[k], pair);
        const int32_t b = ref.new_voice(ref_out[k], pair);
        // One list of voice indices serves both engines, so they must hand out the same slot, also
        // when reusing freed ones. On a mismatch the assertion returns from this method only, and
        // the caller has to check for the failure.
        ASSERT_EQ(a, b);
        voices.push_back(a);
    }

    // Reaches from just below zero to past the end of the short buffers, whose length is at most
    // 2000.
    int64_t frame_hint() { return pick(-5, 2200); }
    // A third of the draws stay between -1 and 3, so that fades of no length or a few frames come
    // up often.
    int64_t fade_hint() { return pick(0, 2) == 0 ? pick(-1, 3) : pick(-1, 700); }

    // One random control action, done identically on both engines.
    void act() {
        // Freeing can empty the list, and the choice of a voice below needs at least one entry.
        if (voices.empty()) {
            new_voice();
            return;
        }
        const int32_t v = voices[size_t(pick(0, int64_t(voices.size()) - 1))];
        // Runs `f` on each engine in turn. Whatever `f` uses must be drawn beforehand and
        // captured, since a draw inside it would happen twice with different results.
        auto both = [&](auto&& f) {
            f(fast);
            f(ref);
        };
        // Of 21 equally likely values, play holds three and stop two, so the show keeps making
        // sound. The value 20 falls to the default and does nothing.
        switch (pick(0, 20)) {
        case 0: {
            const int64_t b = pick(-1, int64_t(buffers.size()) - 1);
            const bool keep = pick(0, 3) == 0;
            both([&](Core& e) { e.set_buffer(v, b < 0 ? nullptr : buffers[size_t(b)], keep); });
            break;
        }
        case 1: {
            const bool on = pick(0, 2) != 0;
            // The end can fall before the start, and either can be negative. Both mixers must
            // treat such loops alike.
            const int64_t s = pick(-3, 1500), en = pick(0, 2) == 0 ? -1 : pick(-3, 2200);
            both([&](Core& e) { e.set_loop(v, on, s, en); });
            break;
        }
        case 2: {
            const int64_t f = frame_hint();
            both([&](Core& e) { e.set_position(v, f); });
            break;
        }
        case 3: {
            const int64_t f = frame_hint();
            both([&](Core& e) { e.hold_until(v, f); });
            break;
        }
        case 4: {
            const int64_t a = fade_hint(), b = fade_hint();
            both([&](Core& e) { e.set_fades(v, a, b); });
            break;
        }
        case 5:
        case 6:
        case 7: {
            const int64_t seq = pick(0, 3);
            const bool resume = pick(0, 4) == 0;
            const int64_t rem = resume ? pick(-1, 600) : -1, total = pick(-1, 600);
            // One play in six names the current stop_all count or the one before it. The count is
            // read from `fast` alone and given to both, which holds because both receive the same
            // stop_all calls.
            const int64_t basis = pick(0, 5) == 0 ? fast.stop_all_total() - pick(0, 1) : -1;
            both([&](Core& e) { e.play(v, seq, rem, total, basis); });
            break;
        }
        case 8:
        case 9: {
            const int64_t f = fade_hint();
            const bool urgent = pick(0, 1);
            both([&](Core& e) { e.stop(v, f, urgent); });
            break;
        }
        case 10: {
            const int64_t f = fade_hint();
            both([&](Core& e) { e.pause(v, f); });
            break;
        }
        case 11:
            both([&](Core& e) { e.cancel_fade(v); });
            break;
        case 12: {
            // One gain in nine is negative, so the engines must agree on what they do with it.
            const float g = pick(0, 8) == 0 ? -0.5f : pickf(0.0f, 2.0f);
            const int64_t ramp = pick(0, 1) ? 0 : pick(1, 900);
            both([&](Core& e) { e.set_gain(v, g, ramp); });
            break;
        }
        case 13: {
            const bool on = pick(0, 1);
            both([&](Core& e) { e.set_mono(v, on); });
            break;
        }
        case 14: {
            // One target in six is any number from -2 to 20, which may be negative or name a slot
            // that is not in use.
            const int32_t target = pick(0, 5) == 0
                                       ? int32_t(pick(-2, 20))
                                       : voices[size_t(pick(0, int64_t(voices.size()) - 1))];
            const bool armed = pick(0, 4) != 0;
            const int64_t marker = pick(0, 2) == 0 ? -1 : pick(0, 2000);
            const int64_t fade = pick(0, 1) ? 0 : pick(0, 500);
            // Zero, or the target's present generation, raised by one in a third of those cases.
            // With a generation of 5, the command carries 5 or 6, and 6 names a voice that does
            // not exist yet.
            uint32_t gen = 0;
            if (target >= 0 && pick(0, 1))
                gen = fast.voice_generation(target) + uint32_t(pick(0, 2) == 0);
            both([&](Core& e) { e.set_go_to(v, armed, marker, target, fade, gen); });
            break;
        }
        case 15: {
            // Does not go through `both`, because the output handle differs between the engines. A
            // k of -1 passes -1 in place of a handle.
            const int k = int(pick(-1, 1));
            const int64_t fade = fade_hint();
            fast.stop_all(k < 0 ? -1 : fast_out[k], fade);
            ref.stop_all(k < 0 ? -1 : ref_out[k], fade);
            break;
        }
        case 16: {
            const int b = int(pick(0, int64_t(buffers.size()) - 1));
            // Of 41 values, 7 mark the buffer complete, even short of its planned length, one
            // empties and refills it, and the rest append. This is done once and not through
            // `both`, since the engines share the buffers.
            const int64_t what = pick(0, 40);
            if (what < 7) {
                buffers[size_t(b)]->mark_complete();
            } else if (what == 7) {
                // Emptied under the voices playing it (complete or not), and filled again.
                buffers[size_t(b)]->discard();
                append(b, pick(0, planned[b]));
            } else {
                append(b, pick(0, 700));
            }
            break;
        }
        case 17:
            if (pick(0, 2) == 0) {
                both([&](Core& e) { e.free_voice(v); });
                // The freed index leaves the list so that later actions do not name it as their
                // own voice. It returns when a new voice is given the same slot.
                voices.erase(std::find(voices.begin(), voices.end(), v));
            } else {
                new_voice();
            }
            break;
        case 18: {
            const float g = pickf(0.0f, 1.2f);
            both([&](Core& e) { e.set_master_gain(g); });
            break;
        }
        case 19: {
            const int k = int(pick(0, 1));
            const float g = pick(0, 6) == 0 ? -1.0f : pickf(0.0f, 1.6f);
            const int64_t ramp = pick(0, 2) == 0 ? 0 : pick(1, 1500);
            fast.set_output_gain(fast_out[k], g, ramp);
            ref.set_output_gain(ref_out[k], g, ramp);
            break;
        }
        default:
            break;
        }
    }

    // Renders both engines' output k and compares everything a listener or Python could see.
    void render_and_compare(int k, uint32_t frames, const std::string& where) {
        const size_t n = size_t(frames) * size_t(channels[k]);
        // One extra sample, 7.0 in both blocks, is compared with the rest, so a write just past
        // the end by one mixer shows up. The same fill reveals samples that only one of them left
        // unwritten.
        std::vector<float> a(n + 1, 7.0f), b(n + 1, 7.0f);
        fast.render_into(fast_out[k], a.data(), frames);
        ref.render_into(ref_out[k], b.data(), frames);
        // Compared as bits because the buffers contain NaNs, and a NaN never equals itself as a
        // float.
        ASSERT_EQ(cvtest::sample_bits(a.data(), n + 1), cvtest::sample_bits(b.data(), n + 1))
            << where << ": blocks differ";
        const OutputTrim &ta = fast.lookup_output(fast_out[k])->trim,
                         &tb = ref.lookup_output(ref_out[k])->trim;
        ASSERT_EQ(cvtest::sample_bits(ta.gain), cvtest::sample_bits(tb.gain)) << where;
        ASSERT_EQ(ta.ramp_left, tb.ramp_left) << where;
        // Both queues are emptied after every render, so a difference is reported at the step that
        // caused it. The sizes are checked first because the loop indexes both lists.
        const auto ea = fast.poll_events(), eb = ref.poll_events();
        ASSERT_EQ(ea.size(), eb.size()) << where;
        for (size_t i = 0; i < ea.size(); ++i) {
            ASSERT_EQ(ea[i].event.voice, eb[i].event.voice) << where;
            ASSERT_EQ(ea[i].event.kind, eb[i].event.kind) << where;
            ASSERT_EQ(ea[i].event.value, eb[i].event.value) << where << " event " << i;
            ASSERT_EQ(ea[i].event.seq, eb[i].event.seq) << where;
            ASSERT_EQ(ea[i].event.generation, eb[i].event.generation) << where;
        }
        // Goes through all the slots, not just the voices in use, so a change to a freed or
        // foreign slot is caught too.
        for (int32_t v = 0; v < MAX_VOICES; ++v) {
            const Voice &x = fast.voices()[v], &y = ref.voices()[v];
            ASSERT_EQ(x.position, y.position) << where << " voice " << v;
            ASSERT_EQ(x.active, y.active) << where << " voice " << v;
            ASSERT_EQ(x.fade_in_left, y.fade_in_left) << where << " voice " << v;
            ASSERT_EQ(x.fade_out_left, y.fade_out_left) << where << " voice " << v;
            ASSERT_EQ(x.fade_out_total, y.fade_out_total) << where << " voice " << v;
            ASSERT_EQ(x.ramp_left, y.ramp_left) << where << " voice " << v;
            ASSERT_EQ(cvtest::sample_bits(x.gain), cvtest::sample_bits(y.gain))
                << where << " voice " << v;
            ASSERT_EQ(x.goto_fired, y.goto_fired) << where << " voice " << v;
            ASSERT_EQ(x.starved, y.starved) << where << " voice " << v;
            ASSERT_EQ(x.hold_frame, y.hold_frame) << where << " voice " << v;
            ASSERT_EQ(fast.voices().pub_flags[v].load(), ref.voices().pub_flags[v].load())
                << where << " voice " << v;
            const float la = fast.voices().pub_level[v].load(),
                        lb = ref.voices().pub_level[v].load();
            ASSERT_EQ(cvtest::sample_bits(la), cvtest::sample_bits(lb)) << where << " voice " << v;
        }
    }

    // One render in six has no frames, one in six has a single frame and one in six has 2 to 16.
    // The other half have 17 to 700.
    uint32_t block_size() {
        switch (pick(0, 5)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return uint32_t(pick(2, 16));
        default:
            return uint32_t(pick(17, 700));
        }
    }

    void run(int steps, uint64_t seed) {
        for (int step = 0; step < steps; ++step) {
            // Up to four actions can pile up before a render, and with none the voices simply play
            // on.
            const int actions = int(pick(0, 4));
            for (int a = 0; a < actions; ++a) {
                act();
                // An ASSERT in a helper ends only that helper. Without this check the show would
                // go on with engines that already differ and bury the first failure under others.
                if (testing::Test::HasFatalFailure())
                    return;
            }
            // Sometimes render only one output, so commands relayed between them interleave.
            const int which = int(pick(0, 2));
            for (int k = 0; k < 2; ++k) {
                if (which != 2 && which != k)
                    continue;
                // The seed in the message is enough to repeat the show: give it as
                // CV_DIFF_FIRST_SEED and set CV_DIFF_SEEDS to 1.
                render_and_compare(k, block_size(),
                                   "seed " + std::to_string(seed) + " step " +
                                       std::to_string(step));
                if (testing::Test::HasFatalFailure())
                    return;
            }
        }
    }
};

} // namespace

TEST(MixDifferential, RunMixerMatchesReferenceBitForBit) {
    const int seeds = env_int("CV_DIFF_SEEDS", 12);
    const int first = env_int("CV_DIFF_FIRST_SEED", 1);
    for (int s = first; s < first + seeds; ++s) {
        // Fresh engines for every seed, so a failing seed fails in the same way when run alone.
        Show show{uint64_t(s)};
        show.run(300, uint64_t(s));
        if (HasFatalFailure())
            return;
    }
}

// Fades and ramps around the length where the mixer leaves its 32-bit counters for the
// frame-by-frame path, in short renders through both mixers.
TEST(MixDifferential, LongFadesAndRampsAroundThe32BitLimit) {
    const int64_t limit = int64_t(1) << 31;
    for (int64_t total :
         {limit - 40, limit - 17, limit - 16, limit - 15, limit - 1, limit, limit + 5}) {
        Core fast, ref;
        // Only the voice mixer is replaced here. Both engines keep their own master stage.
        ref.set_mix_hook(&reference_mix_voice);
        const int32_t fo = fast.open_offline_output(48000.0, 2);
        const int32_t ro = ref.open_offline_output(48000.0, 2);
        auto buf = std::make_shared<Buffer>(0);
        std::vector<float> samples(2 * 4096);
        // Values from -488/512 to 488/512, which a float holds exactly. The period of 977 is odd,
        // so the two channels do not repeat in step with the frames.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(int(i % 977) - 488) / 512.0f;
        buf->append(samples.data(), 4096);
        buf->mark_complete();
        for (Core* e : {&fast, &ref}) {
            // The first voice of a fresh engine, which the checks below read as slot 0.
            const int32_t v = e->new_voice(e == &fast ? fo : ro, 0);
            e->set_buffer(v, buf, false);
            e->set_loop(v, true, 0, -1);
            e->set_fades(v, total, total);
            e->set_gain(v, 0.5f, total);
            e->play(v, 1, -1, 0, -1);
            // The stop's fade is three frames shorter than the other lengths, so one case can put
            // counters on both sides of the limit: with a total of 2^31, the fade-in has that
            // length and the fade-out has 2^31 - 3.
            e->stop(v, total - 3, false);
        }
        // 905 frames in all, too few to finish any of these fades but enough to cross the limit: a
        // counter that starts at 2^31 + 5 and drops by one a frame passes it within the first
        // block of 7.
        for (uint32_t frames : {7u, 64u, 333u, 1u, 500u}) {
            std::vector<float> a(2 * frames), b(2 * frames);
            fast.render_into(fo, a.data(), frames);
            ref.render_into(ro, b.data(), frames);
            ASSERT_EQ(cvtest::sample_bits(a.data(), a.size()),
                      cvtest::sample_bits(b.data(), b.size()))
                << "total " << total << " block of " << frames;
            // The samples alone could hide a slip, since one frame more or less in 2^31 hardly
            // changes the level. The counter and the gain show it directly.
            ASSERT_EQ(fast.voices()[0].fade_out_left, ref.voices()[0].fade_out_left);
            ASSERT_EQ(cvtest::sample_bits(fast.voices()[0].gain),
                      cvtest::sample_bits(ref.voices()[0].gain));
        }
    }
}

namespace {

// Plays and stops named for output frames, against the same commands given untimed at the start
// of a round cut at their frame, mixed and scaled by the reference. Pushes come in batches as
// the show runs; some name a frame that has passed and take effect at the batch's round. In
// half the shows the timed output's rounds are given a device's frame clock that now and then
// skips frames, as a server that skipped cycles: what was named for a skipped frame takes effect
// at the first frame after the gap.
struct TimedShow {
    // `timed` gets commands that name a frame, and `cut` gets them untimed in rounds that begin at
    // that frame. The timed show must run to its end first: only then is it known where each
    // command landed, and from that the second engine's rounds are cut.
    std::mt19937_64 rng;
    std::mt19937_64 skip_rng; // apart, so a show without skips is the same show either way
    // Its initial value is drawn from `skip_rng`, so it has to stay declared after it: members are
    // initialised in the order of declaration.
    bool skips;
    Core timed, cut;
    int32_t t_out, c_out, channels;
    std::vector<std::shared_ptr<Buffer>> buffers;
    std::vector<int32_t> voices;

    struct Planned {
        Command cmd;    // voice, kind and arguments; at_frame as named
        int64_t effect; // the frame at which it must take effect, then where that was rendered
        int64_t order;  // push order
        int64_t device_effect = 0; // the timed output's frame at which it took effect
    };
    std::vector<Planned> plan;
    // The timed output's rounds: the device frame each began at and where it was rendered.
    struct Round {
        int64_t frame, rendered, frames;
    };
    std::vector<Round> rounds;
    // Counts the frames actually rendered, while the device's frame also counts the skipped ones.
    // After 1000 frames and a skip of 200, the device is at 1200 and this is still 1000.
    int64_t rendered = 0;

    int64_t pick(int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    }

    explicit TimedShow(uint64_t seed)
        : rng(seed), skip_rng(seed ^ 0x5eedf00dULL), skips(skip_rng() % 2 == 0) {
        cut.set_mix_hook(&reference_mix_voice);
        cut.set_master_hook(&reference_master_stage);
        channels = pick(0, 1) ? 4 : 2;
        t_out = timed.open_offline_output(48000.0, channels);
        c_out = cut.open_offline_output(48000.0, channels);
        std::vector<float> s;
        // The limit is drawn again at each test, here and in the loop over the voices, so there is
        // always at least one buffer and one voice.
        for (int b = 0; b < int(pick(1, 4)); ++b) {
            const int64_t n = pick(1, 3000);
            s.resize(size_t(n) * 2);
            for (auto& x : s)
                x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            buffers.push_back(std::make_shared<Buffer>(0));
            buffers.back()->append(s.data(), uint64_t(n));
            buffers.back()->mark_complete();
        }
        for (int k = 0; k < int(pick(1, 8)); ++k) {
            const int32_t pair = int32_t(pick(0, channels / 2 - 1));
            const int32_t v = timed.new_voice(t_out, pair);
            // EXPECT and not ASSERT, which cannot be used in a constructor. The index must match
            // because each planned command carries one voice number for both engines.
            EXPECT_EQ(cut.new_voice(c_out, pair), v);
            const auto& buf = buffers[size_t(pick(0, int64_t(buffers.size()) - 1))];
            const int64_t fi = pick(0, 400), fo = pick(0, 400), loop_end = pick(-1, 2000);
            const bool loop = pick(0, 2) == 0;
            const float gain = std::uniform_real_distribution<float>(0.2f, 1.5f)(rng);
            const int64_t ramp = pick(0, 1) ? 0 : pick(1, 2000);
            for (Core* e : {&timed, &cut}) {
                e->set_buffer(v, buf, false);
                e->set_fades(v, fi, fo);
                e->set_loop(v, loop, 0, loop_end);
                e->set_gain(v, gain, ramp);
            }
            voices.push_back(v);
        }
        if (pick(0, 1))
            for (Core* e : {&timed, &cut})
                e->set_output_gain(e == &timed ? t_out : c_out, 0.5f, 700);
    }

    void render_timed(int64_t until, std::vector<float>& into) {
        // Renders until the timed output stands exactly at device frame `until`, and does nothing
        // if it is already there. `now` is read from the engine once and then tracked here along
        // with the skips.
        for (int64_t now = timed.output_frame(t_out); now < until;) {
            const int64_t length = pick(1, 900);
            // One round in five jumps 1 to 700 frames ahead. The cap at `until` - 1 leaves at
            // least one frame to render: at 100 with `until` 300, a jump of 700 stops at 299 and
            // the round has one frame.
            if (skips && skip_rng() % 5 == 0) // the device skips frames, never past `until`
                now = std::min(now + int64_t(skip_rng() % 700) + 1, until - 1);
            const uint32_t n = uint32_t(std::min<int64_t>(until - now, length));
            std::vector<float> b(size_t(n) * size_t(channels));
            if (skips) {
                // The third field carries the device frame the round starts at, which is how the
                // engine learns of a gap. render_into takes no such time, so a show with skips
                // calls run_round directly.
                const RoundTime time{0.0, 0.0, now};
                run_round(timed, *timed.lookup_output(t_out), b.data(), n, &time, 0);
            } else {
                timed.render_into(t_out, b.data(), n);
            }
            rounds.push_back({now, rendered, n});
            into.insert(into.end(), b.begin(), b.end());
            now += n;
            rendered += n;
        }
    }

    // Where a command due at device frame `due` took effect: that frame, or the first after the
    // gap that held it.
    void place(Planned& p) const {
        // Takes the first round that ends after the due frame. With rounds at 0 to 99 and 250 to
        // 349, the second rendered from 100 on, a command due at 180 takes effect at device frame
        // 250, rendered frame 100, and one due at 260 at rendered frame 110. `effect` changes its
        // meaning here from device to rendered frame, so each command can be placed only once.
        for (const Round& r : rounds)
            if (p.effect < r.frame + r.frames) {
                p.device_effect = std::max(p.effect, r.frame);
                p.effect = r.rendered + (p.device_effect - r.frame);
                return;
            }
        ADD_FAILURE() << "a command due at " << p.effect << " after the show";
    }

    void run() {
        std::vector<float> a, b;
        int64_t order = 0;
        // The timed engine: batches pushed as its show runs.
        for (int batch = 0; batch < 6; ++batch) {
            // The first batch is pushed before anything is rendered. Each later one follows up to
            // 1500 further frames, and with 0 it lands at the same frame as the batch before.
            const int64_t now = batch == 0 ? 0 : timed.output_frame(t_out) + pick(0, 1500);
            render_timed(now, a);
            for (int k = 0; k < int(pick(1, 6)); ++k) {
                const int32_t v = voices[size_t(pick(0, int64_t(voices.size()) - 1))];
                // One command in six names a frame from -3 up to the present one. The others look
                // up to 3000 frames ahead, often past the next batches, so commands are not pushed
                // in the order they fall due.
                const int64_t at = pick(0, 5) == 0 ? pick(-3, now) : now + pick(0, 3000);
                Command cmd = pick(0, 2) ? Command::play(v, pick(0, 3), -1, 0)
                                         : Command::stop(v, pick(-1, 300), pick(0, 1));
                cmd.at_frame = at;
                if (cmd.kind == CommandKind::play)
                    ASSERT_TRUE(timed.play(v, cmd.a, -1, 0, -1, at));
                else
                    ASSERT_TRUE(timed.stop(v, cmd.a, cmd.flag != 0, at));
                // The batch is pushed before the round at `now`, so nothing can act earlier: with
                // `now` at 1000, a command for 400 counts as due at 1000 and one for 2500 stays at
                // 2500.
                plan.push_back({cmd, std::max(at, now), order++});
            }
        }
        // 3200 is more than the greatest lead of 3000, so even the last batch's commands fall
        // inside the show and can be heard for a while.
        render_timed(timed.output_frame(t_out) + 3200, a);
        const int64_t end = rendered;
        // Has to wait until all the rounds are known and come before the sort, which orders by the
        // rendered frame set here.
        for (Planned& p : plan)
            place(p);

        // The cut engine: rounds that begin at each command's frame, the commands untimed.
        std::stable_sort(plan.begin(), plan.end(),
                         [](const Planned& x, const Planned& y) { return x.effect < y.effect; });
        int64_t now = 0;
        size_t next = 0;
        while (now < end) {
            // Commands for one frame are given in push order, which the stable sort keeps. This
            // includes commands named for different frames of the same gap: they all took effect
            // at its end.
            while (next < plan.size() && plan[next].effect == now) {
                const Command& c = plan[next++].cmd;
                if (c.kind == CommandKind::play)
                    cut.play(c.voice, c.a, -1, 0, -1);
                else
                    cut.stop(c.voice, c.a, c.flag != 0);
            }
            // No round runs past the next command, so the equality test above cannot miss one. The
            // commands due now are already used up, so the next lies further on and the round has
            // at least one frame.
            const int64_t stop_at = next < plan.size() ? plan[next].effect : end;
            const uint32_t n = uint32_t(std::min<int64_t>(stop_at - now, pick(1, 900)));
            std::vector<float> block(size_t(n) * size_t(channels));
            cut.render_into(c_out, block.data(), n);
            b.insert(b.end(), block.begin(), block.end());
            now += n;
        }
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(cvtest::sample_bits(a[i]), cvtest::sample_bits(b[i]))
                << "sample " << i << " (frame " << i / size_t(channels) << ")";
        // Within a round, voices post in voice order, so the events of different voices
        // interleave by where the blocks were cut; each voice's own come in order.
        auto ea = timed.poll_events(), eb = cut.poll_events();
        auto by_voice = [](const PolledEvent& x, const PolledEvent& y) {
            return x.event.voice < y.event.voice;
        };
        // The sort must be stable, because the order of events within one voice is part of what is
        // compared.
        std::stable_sort(ea.begin(), ea.end(), by_voice);
        std::stable_sort(eb.begin(), eb.end(), by_voice);
        ASSERT_EQ(ea.size(), eb.size());
        for (size_t i = 0; i < ea.size(); ++i) {
            ASSERT_EQ(ea[i].event.voice, eb[i].event.voice) << "event " << i;
            ASSERT_EQ(ea[i].event.kind, eb[i].event.kind) << "event " << i;
            ASSERT_EQ(ea[i].event.value, eb[i].event.value) << "event " << i;
            ASSERT_EQ(ea[i].event.seq, eb[i].event.seq) << "event " << i;
        }
        // Each play's record names its frame and the frame it took effect at.
        std::vector<std::pair<int64_t, int64_t>> want, got;
        // Only plays are expected among the latency records, stops leave none. The frame compared
        // is the device's, not the rendered one, so a play named for a skipped frame must report
        // the first frame after the gap.
        for (const Planned& p : plan)
            if (p.cmd.kind == CommandKind::play)
                want.emplace_back(p.cmd.at_frame, p.device_effect);
        for (const LatencyRecord& r : timed.latency_records(t_out))
            got.emplace_back(r.at_frame, r.frame);
        // The plan is ordered by effect and the records in whatever order the engine kept them, so
        // both are sorted and compared as sets of pairs, repeats included.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want);
    }
};

} // namespace

TEST(MixDifferential, TimedCommandsMatchRoundsCutAtTheirFrames) {
    const int seeds = env_int("CV_DIFF_SEEDS", 12);
    const int first = env_int("CV_DIFF_FIRST_SEED", 1);
    for (int s = first; s < first + seeds; ++s) {
        // The assertions inside the show name samples and events but not the seed, so the trace
        // supplies it.
        SCOPED_TRACE("seed " + std::to_string(s));
        TimedShow show{uint64_t(s)};
        show.run();
        if (HasFatalFailure())
            return;
    }
}
