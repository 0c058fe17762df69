// The open-stream registry: the streams the last Pa_Terminate closes. One reader/writer lock
// guards the list and only list operations run under it, so a driver call that hangs holds
// up no other opening or closing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pahost/stream.h"

namespace pahost::detail {

// Any thread. Exclusive lock: the stream goes to the head of the list.
void registry_add(std::shared_ptr<Stream> stream);
// Any thread. Shared lock: the listed stream with this address, or null.
std::shared_ptr<Stream> registry_find(const void* stream);
// Any thread. Exclusive lock: unlinks and returns the listed stream, or null.
std::shared_ptr<Stream> registry_unlink(const void* stream);
// Any thread. Finds the stream nearest the head opened in `life` or before it under the shared
// lock, then unlinks it under the exclusive lock (null when there is none).
std::shared_ptr<Stream> registry_unlink_head(uint64_t life);
// Any thread. Keeps a stream that a terminate closed for good: a driver thread left behind may
// still hold its address (or its stream info), which must never come to mean another stream.
void registry_keep(std::shared_ptr<Stream> stream);
// Any thread. Shared lock.
std::size_t registry_size();
bool registry_has_role(Role role);

} // namespace pahost::detail
