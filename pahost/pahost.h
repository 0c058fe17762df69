// The host layer: the only door to the audio drivers. Calls are named and shaped like
// PortAudio's, with PortAudio's types; the engine never includes PortAudio itself.
#pragma once
#include <portaudio.h>

namespace pahost {

// Control threads. Initialises the installed PortAudio, with the driver libraries' own
// messages on stderr silenced.
PaError Pa_Initialize();
PaError Pa_Terminate();
const char* Pa_GetErrorText(PaError code);
const char* Pa_GetVersionText();

// Patch queries: 1 when the layer's open-stream registry and WASAPI list handling are in.
int PaUtil_PortAudioPatched();
int PaUtil_WasapiDefaultPatched();

} // namespace pahost
