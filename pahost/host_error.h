// The last host error, kept per thread: the driver thread that got paUnanticipatedHostError
// reads its own failure even when another thread fails at the same time.
#pragma once
#include "pahost/portaudio_types.h"

namespace pahost::detail {

// Any thread. Records a failure of a driver of that host API type on the calling thread.
void set_host_error(PaHostApiTypeId type, long code, const char* text);
const PaHostErrorInfo* host_error();

} // namespace pahost::detail
