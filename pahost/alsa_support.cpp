#include "pahost/alsa_support.h"

#include <cstdarg>
#include <cstdio>

#include "pahost/host_error.h"

namespace pahost::detail {

namespace {

// Where ALSA's messages go while the calling thread reads the configuration; null elsewhere (an
// audio thread's are dropped at once).
thread_local std::string* alsa_said = nullptr;
constexpr size_t kMostSaid = 1024;

void quiet_alsa(const char*, int, const char*, int, const char* format, ...) {
    std::string* said = alsa_said;
    if (!said || said->size() >= kMostSaid)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (said->find(text) != std::string::npos)
        return;
    if (!said->empty())
        *said += "; ";
    *said += text;
}

} // namespace

void silence_alsa() { snd_lib_error_set_handler(quiet_alsa); }

Listen::Listen(std::string* said) { alsa_said = said; }
Listen::~Listen() { alsa_said = nullptr; }

ForkGuard& alsa_calls = *new ForkGuard(std::chrono::milliseconds(500));

PaError host_failure(const char* what, int err) {
    const std::string text = std::string(what) + ": " + snd_strerror(err);
    set_host_error(paWASAPI, err, text.c_str());
    return paUnanticipatedHostError;
}

} // namespace pahost::detail
