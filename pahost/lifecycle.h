// The life cycle of the door, for the parts of the layer outside pahost.cpp.
#pragma once
#include <memory>

namespace pahost::detail {

// Any thread, never blocks.
bool is_initialized();

// Called by the last Pa_Terminate while it ends the state: forgets the loaded ASIO-role
// driver at once and hands back its connection, which closes when the last holder drops it
// (no lock of the layer may be held then). Takes the driver bookkeeping lock briefly.
std::shared_ptr<void> asio_forget_driver();

// A forked child's only thread, from the layer's fork handler (the parent's threads are gone):
// the device table and the loaded ASIO-role driver start empty, their locks made anew; the
// parent's records are forgotten, not freed.
void table_forget_in_child();
void asio_forget_in_child();

// Back-ends, on an audio thread before its first callback: runs the engine's thread start.
void audio_thread_started();

// A back-end's own audio thread, for a stream that asks for pro-audio priority: the lowest
// real-time priority where the process may take it; silently nothing otherwise.
void take_time_critical_priority();

} // namespace pahost::detail
