// Forks: an engine's threads, sockets and devices exist only in the process that made it. A
// forked child keeps a copy of the engine's memory, which it must neither use nor tear down.
#pragma once
#include <cstdint>

namespace cv {

// What a forked child of a process with engines is told when it tries to use one.
inline constexpr const char* FORKED_ENGINE_TEXT =
    "engine unusable after fork: its threads and devices belong to the parent process";

// Any thread, lock-free. How many forks separate this process from the first one that loaded
// the engine: 0 there, one more in each forked child.
uint64_t fork_generation();

// Any thread, lock-free. True in a forked child of a process that had engines alive when it
// forked (their drivers and locks may have been in use at that instant).
bool forked_with_engines();

// Control threads. Counts the engines that are alive (built and not yet closed).
void engine_born();
void engine_closed();

} // namespace cv
