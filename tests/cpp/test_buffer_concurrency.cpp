// Appends, growth and discards racing with readers that follow the reader contract, while
// retired tables are collected: a reader must never see an unwritten frame or freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "buffers/buffer.h"
#include "buffers/reclaim.h"
#include "core/output.h"

using namespace cv;

namespace {

// Frame p holds (p, -p - 0.5) plus a generation tag in the fraction-free range, so a frame of
// a discarded fill cannot pass for one of the current fill. Exact in float32 below 2^22.
float left_of(uint64_t p, int fill) { return float(p) + float(fill) * 4194304.0f; }
float right_of(uint64_t p, int fill) { return -left_of(p, fill) - 0.5f; }

struct RaceCase {
    const char* name;
    uint64_t total_frames; // per fill
    int fills;             // > 1: discard between fills
    int readers;
};

class AppendRace : public ::testing::TestWithParam<RaceCase> {};

// A reader stands for one output: each pass of its loop is a round, published through the
// output's round counter, so the reclamation knows which tables it may still hold.
struct ReaderResult {
    std::string fault;
    int64_t rounds = 0;
    int64_t max_frames_seen = 0;
    bool saw_complete = false;
};

void read_rounds(const Buffer& buf, Output* out, const std::atomic<bool>& writer_done,
                 uint64_t total, int fills, ReaderResult& r) {
    uint64_t probe = 0x9e3779b97f4a7c15ull;
    for (;;) {
        const bool done = writer_done.load(std::memory_order_acquire);
        const Buffer::View v = buf.read();
        const int64_t f = v.frames;
        if (f > int64_t(total) || (v.complete && f != int64_t(total))) {
            r.fault = "frame count " + std::to_string(f) + (v.complete ? " complete" : "");
            return;
        }
        if (f > 0) {
            // Which fill this table belongs to: frame 0 says; all of it must agree.
            const float* first = v.frame(0);
            const int fill = int((first[0]) / 4194304.0f);
            std::vector<int64_t> checks = {0, f - 1, f / 2};
            for (int64_t b = BLOCK_FRAMES; b < f; b += BLOCK_FRAMES) {
                checks.push_back(b - 1);
                checks.push_back(b);
            }
            for (int i = 0; i < 8; ++i) {
                probe = probe * 6364136223846793005ull + 1442695040888963407ull;
                checks.push_back(int64_t((probe >> 17) % uint64_t(f)));
            }
            for (int64_t p : checks) {
                const float* s = v.frame(p);
                if (fill < 0 || fill >= fills || s[0] != left_of(p, fill) ||
                    s[1] != right_of(p, fill)) {
                    r.fault = "frame " + std::to_string(p) + " of " + std::to_string(f) +
                              " holds " + std::to_string(s[0]) + ", " + std::to_string(s[1]);
                    return;
                }
            }
            if (f > r.max_frames_seen)
                r.max_frames_seen = f;
        }
        r.saw_complete |= v.complete;
        out->rounds.fetch_add(1, std::memory_order_release);
        ++r.rounds;
        if (done)
            return;
    }
}

} // namespace

TEST_P(AppendRace, ReadersSeeOnlyWrittenFramesAndNeverFreedTables) {
    const RaceCase c = GetParam();
    collect_queue();
    std::vector<Output*> outs;
    for (int i = 0; i < c.readers; ++i)
        outs.push_back(allocate_output(nullptr, OutputKind::offline, 48000.0, "no card"));

    Buffer buf; // 16 slots: every case outgrows them at least once per fill
    std::atomic<bool> writer_done{false};
    std::atomic<bool> stop_collector{false};
    std::vector<ReaderResult> results(c.readers);

    std::vector<std::thread> readers;
    for (int i = 0; i < c.readers; ++i)
        readers.emplace_back(read_rounds, std::cref(buf), outs[i], std::cref(writer_done),
                             c.total_frames, c.fills, std::ref(results[i]));
    // Collects as eagerly as it can, so a table freed too early is caught at once.
    std::thread collector([&] {
        while (!stop_collector.load(std::memory_order_acquire)) {
            collect_queue();
            std::this_thread::yield();
        }
    });

    // Chunk sizes that start and end on and off block boundaries.
    const uint64_t chunks[] = {1, 7, 1000, 32767, 32768, 50000, 3, 65536};
    std::vector<float> data;
    for (int fill = 0; fill < c.fills; ++fill) {
        if (fill > 0)
            buf.discard();
        uint64_t written = 0;
        for (size_t k = 0; written < c.total_frames; ++k) {
            const uint64_t n = std::min(chunks[k % std::size(chunks)], c.total_frames - written);
            data.resize(2 * n);
            for (uint64_t i = 0; i < n; ++i) {
                data[2 * i] = left_of(written + i, fill);
                data[2 * i + 1] = right_of(written + i, fill);
            }
            buf.append(data.data(), n);
            written += n;
        }
    }
    buf.mark_complete();
    writer_done.store(true, std::memory_order_release);

    for (auto& t : readers)
        t.join();
    stop_collector = true;
    collector.join();

    for (int i = 0; i < c.readers; ++i) {
        EXPECT_EQ(results[i].fault, "") << "reader " << i;
        EXPECT_GT(results[i].rounds, 0);
        // The last round began after the writer finished: it sees everything, complete.
        EXPECT_EQ(results[i].max_frames_seen, int64_t(c.total_frames));
        EXPECT_TRUE(results[i].saw_complete);
    }
    for (Output* o : outs)
        release_slot(o);
    collect_queue();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendRace,
    ::testing::Values(RaceCase{"grow_one_reader", 40 * BLOCK_FRAMES + 123, 1, 1},
                      RaceCase{"grow_three_readers", 36 * BLOCK_FRAMES, 1, 3},
                      RaceCase{"discard_and_refill", 20 * BLOCK_FRAMES + 5, 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Reading across growth: a round that loaded the table before the growth keeps reading it
// while the writer moves on, and its frames stay valid until two later rounds.
TEST(AppendRace, TableLoadedBeforeGrowthStaysValidUntilTwoRoundsLater) {
    collect_queue();
    Output* out = allocate_output(nullptr, OutputKind::offline, 48000.0, "no card");
    Buffer buf;
    std::vector<float> data(2 * 16 * BLOCK_FRAMES, 0.25f);
    buf.append(data.data(), 16 * BLOCK_FRAMES);
    const Buffer::View held = buf.read(); // the round in progress holds this table

    buf.append(data.data(), 1); // grows: `held.table` is retired
    for (int round = 0; round < 2; ++round) {
        collect_queue();
        EXPECT_EQ(pending_reclaims(), 1) << round;
        EXPECT_EQ(held.frame(held.frames - 1)[1], 0.25f);
        out->rounds.fetch_add(1, std::memory_order_release);
    }
    collect_queue();
    EXPECT_EQ(pending_reclaims(), 0);
    release_slot(out);
    collect_queue();
}

// Several writers on one buffer (two appenders, a discarder, a completer) while a reader copies
// it out as Python's slicing does: the writer lock keeps each append whole and lets no
// table be retired under the reader, so every copy is a run of whole, uniform chunks.
TEST(WritersRace, AppendsStayWholeAndCopiesSeeWholeChunks) {
    constexpr uint64_t CHUNK = 20000; // crosses block boundaries; a few dozen grow the table
    constexpr int CHUNKS_PER_APPENDER = 120;
    collect_queue();
    Buffer buf;
    std::atomic<int> appenders_left{2};
    std::atomic<bool> stop_collector{false};
    std::string fault;
    std::atomic<bool> faulted{false};
    auto report = [&](const std::string& what) {
        if (!faulted.exchange(true))
            fault = what;
    };
    // A chunk is CHUNK frames of one tag, distinct per writer and chunk, exact in float32.
    auto check_whole_chunks = [&](const float* data, uint64_t frames, const char* who) {
        if (frames % CHUNK != 0)
            return report(std::string(who) + ": " + std::to_string(frames) + " frames");
        for (uint64_t c = 0; c < frames; c += CHUNK)
            for (uint64_t p = c; p < c + CHUNK; ++p)
                if (data[2 * p] != data[2 * c] || data[2 * p + 1] != -data[2 * c])
                    return report(std::string(who) + ": chunk at " + std::to_string(c) +
                                  " mixed at frame " + std::to_string(p));
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            std::vector<float> data(2 * CHUNK);
            for (int k = 0; k < CHUNKS_PER_APPENDER; ++k) {
                const float tag = float(1 + w * 1000 + k);
                for (uint64_t p = 0; p < CHUNK; ++p) {
                    data[2 * p] = tag;
                    data[2 * p + 1] = -tag;
                }
                buf.append(data.data(), CHUNK);
            }
            appenders_left.fetch_sub(1);
        });
    threads.emplace_back([&] {
        while (appenders_left.load() > 0) {
            buf.discard();
            buf.mark_complete();
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        std::vector<float> copy;
        while (appenders_left.load() > 0) {
            const std::unique_lock<std::mutex> reading = buf.hold_writers(nullptr);
            const uint64_t frames = buf.frames();
            copy.resize(2 * frames);
            buf.copy_bytes(0, frames * 8, reinterpret_cast<char*>(copy.data()));
            check_whole_chunks(copy.data(), frames, "copy");
        }
    });
    // Collects as eagerly as it can: a table retired twice or under a reader is caught.
    std::thread collector([&] {
        while (!stop_collector.load(std::memory_order_acquire))
            collect_queue();
    });
    for (auto& t : threads)
        t.join();
    stop_collector = true;
    collector.join();

    std::vector<float> rest(2 * buf.frames());
    buf.copy_bytes(0, buf.frames() * 8, reinterpret_cast<char*>(rest.data()));
    check_whole_chunks(rest.data(), buf.frames(), "final");
    EXPECT_EQ(fault, "");
    collect_queue();
}
