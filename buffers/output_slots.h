// The process-wide table of open outputs as reclamation sees it: each record's identity and
// its count of completed rounds, nothing more. The core's output records begin with this part.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/limits.h"

namespace cv {

struct RoundCounter {
    uint64_t id = 0; // fixed before the record is published; never 0 for an open output
    std::atomic<int64_t> rounds{0}; // written by the output's rounds only
};

// Slots are read without locks by rounds, the fast lane, reclamation and the crash report.
extern std::atomic<RoundCounter*> g_output_slots[MAX_OUTPUTS];
// A slot whose record was given up inside a round: never handed out again.
extern std::atomic<bool> g_slot_retired[MAX_OUTPUTS];
// The identity of the record given up in each such slot: its retired items are kept.
extern std::atomic<uint64_t> g_retired_output_id[MAX_OUTPUTS];

} // namespace cv
