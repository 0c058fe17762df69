// Whether the door is initialised, for the parts of the layer outside pahost.cpp.
#pragma once

namespace pahost::detail {

// Any thread, never blocks.
bool is_initialized();

} // namespace pahost::detail
