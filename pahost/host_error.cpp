/*
 * Copies each reported error into per-thread storage, which the same thread's next report
 * overwrites.
 */
#include "pahost/host_error.h"

#include <cstdio>

namespace pahost::detail {

namespace {
thread_local PaHostErrorInfo last_error{paInDevelopment, 0, ""};
thread_local char last_text[256];
} // namespace

void set_host_error(PaHostApiTypeId type, long code, const char* text) {
    // Keeps at most 255 bytes of the text; null becomes an empty string.
    std::snprintf(last_text, sizeof last_text, "%s", text ? text : "");
    last_error.hostApiType = type;
    last_error.errorCode = code;
    last_error.errorText = last_text;
}

// Never null: before a thread's first report it gives code 0 and empty text.
const PaHostErrorInfo* host_error() { return &last_error; }

} // namespace pahost::detail
