#include "pahost/pahost.h"

#include <jack/jack.h>

namespace pahost {

namespace {
void quiet_jack(const char*) {}
} // namespace

PaError Pa_Initialize() {
    // Without a server or card the JACK library would print its attempts on stderr.
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
    return ::Pa_Initialize();
}

PaError Pa_Terminate() { return ::Pa_Terminate(); }
const char* Pa_GetErrorText(PaError code) { return ::Pa_GetErrorText(code); }
const char* Pa_GetVersionText() { return ::Pa_GetVersionText(); }
int PaUtil_PortAudioPatched() { return 1; }
int PaUtil_WasapiDefaultPatched() { return 1; }

} // namespace pahost
