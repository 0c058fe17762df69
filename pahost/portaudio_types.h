// PortAudio's public types and constants, declared by the host layer itself: the engine speaks
// PortAudio's vocabulary (and the Windows build's layout of it), while on this platform no
// PortAudio library is linked. The values are PortAudio V19's, so codes and flags mean the same
// on both builds. The calls themselves are the layer's (pahost.h), in namespace pahost.
#pragma once

using PaError = int;
enum PaErrorCode {
    paNoError = 0,
    paNotInitialized = -10000,
    paUnanticipatedHostError,
    paInvalidChannelCount,
    paInvalidSampleRate,
    paInvalidDevice,
    paInvalidFlag,
    paSampleFormatNotSupported,
    paBadIODeviceCombination,
    paInsufficientMemory,
    paBufferTooBig,
    paBufferTooSmall,
    paNullCallback,
    paBadStreamPtr,
    paTimedOut,
    paInternalError,
    paDeviceUnavailable,
    paIncompatibleHostApiSpecificStreamInfo,
    paStreamIsStopped,
    paStreamIsNotStopped,
    paInputOverflowed,
    paOutputUnderflowed,
    paHostApiNotFound,
    paInvalidHostApi,
    paCanNotReadFromACallbackStream,
    paCanNotWriteToACallbackStream,
    paCanNotReadFromAnOutputOnlyStream,
    paCanNotWriteToAnInputOnlyStream,
    paIncompatibleStreamHostApi,
    paBadBufferPtr,
    // The layer's own, past PortAudio's codes: a stop or close whose stream's callback did not
    // leave within a short grace. No further callback starts; the one inside may still run, and
    // the stream finishes its close by itself once it has left.
    paCallbackStillInside
};

using PaDeviceIndex = int;
inline constexpr PaDeviceIndex paNoDevice = -1;
inline constexpr PaDeviceIndex paUseHostApiSpecificDeviceSpecification = -2;

using PaHostApiIndex = int;
enum PaHostApiTypeId {
    paInDevelopment = 0,
    paDirectSound = 1,
    paMME = 2,
    paASIO = 3,
    paSoundManager = 4,
    paCoreAudio = 5,
    paOSS = 7,
    paALSA = 8,
    paAL = 9,
    paBeOS = 10,
    paWDMKS = 11,
    paJACK = 12,
    paWASAPI = 13,
    paAudioScienceHPI = 14
};

struct PaHostApiInfo {
    int structVersion; // 1
    PaHostApiTypeId type;
    const char* name;
    int deviceCount;
    PaDeviceIndex defaultInputDevice;
    PaDeviceIndex defaultOutputDevice;
};

struct PaHostErrorInfo {
    PaHostApiTypeId hostApiType; // the role whose driver failed
    long errorCode;
    const char* errorText; // never null; empty when the driver gave none
};

using PaTime = double; // seconds

using PaSampleFormat = unsigned long;
inline constexpr PaSampleFormat paFloat32 = 0x00000001;
inline constexpr PaSampleFormat paInt32 = 0x00000002;
inline constexpr PaSampleFormat paInt24 = 0x00000004;
inline constexpr PaSampleFormat paInt16 = 0x00000008;
inline constexpr PaSampleFormat paInt8 = 0x00000010;
inline constexpr PaSampleFormat paUInt8 = 0x00000020;
inline constexpr PaSampleFormat paCustomFormat = 0x00010000;
inline constexpr PaSampleFormat paNonInterleaved = 0x80000000;

struct PaDeviceInfo {
    int structVersion; // 2
    const char* name;
    PaHostApiIndex hostApi; // an index, not a type id
    int maxInputChannels;
    int maxOutputChannels;
    PaTime defaultLowInputLatency;
    PaTime defaultLowOutputLatency;
    PaTime defaultHighInputLatency;
    PaTime defaultHighOutputLatency;
    double defaultSampleRate;
};

struct PaStreamParameters {
    PaDeviceIndex device;
    int channelCount;
    PaSampleFormat sampleFormat;
    PaTime suggestedLatency;
    void* hostApiSpecificStreamInfo;
};

using PaStream = void;
inline constexpr unsigned long paFramesPerBufferUnspecified = 0;

using PaStreamFlags = unsigned long;
inline constexpr PaStreamFlags paNoFlag = 0;
inline constexpr PaStreamFlags paClipOff = 0x00000001;
inline constexpr PaStreamFlags paDitherOff = 0x00000002;
inline constexpr PaStreamFlags paNeverDropInput = 0x00000004;
inline constexpr PaStreamFlags paPrimeOutputBuffersUsingStreamCallback = 0x00000008;
inline constexpr PaStreamFlags paPlatformSpecificFlags = 0xFFFF0000;

struct PaStreamCallbackTimeInfo {
    PaTime inputBufferAdcTime;
    PaTime currentTime;
    PaTime outputBufferDacTime; // when the buffer's first frame reaches the listener
};

// The layer's own: every back-end hands its callbacks the time info inside this record, so that
// a callback may read the device's frame clock (pahost::callback_device_frame).
struct PaHostCallbackTimeInfo {
    PaStreamCallbackTimeInfo times; // first: the callback is given its address
    // The device's frame at the buffer's first frame, counted by the device for every stream it
    // plays (a JACK server's frame time, unwrapped to 64 bits); -1 when it keeps no such clock.
    long long deviceFrame;
};

using PaStreamCallbackFlags = unsigned long;
inline constexpr PaStreamCallbackFlags paInputUnderflow = 0x00000001;
inline constexpr PaStreamCallbackFlags paInputOverflow = 0x00000002;
inline constexpr PaStreamCallbackFlags paOutputUnderflow = 0x00000004;
inline constexpr PaStreamCallbackFlags paOutputOverflow = 0x00000008;
inline constexpr PaStreamCallbackFlags paPrimingOutput = 0x00000010;

enum PaStreamCallbackResult { paContinue = 0, paComplete = 1, paAbort = 2 };

using PaStreamCallback = int(const void* input, void* output, unsigned long frameCount,
                             const PaStreamCallbackTimeInfo* timeInfo,
                             PaStreamCallbackFlags statusFlags, void* userData);

struct PaStreamInfo {
    int structVersion; // 1
    PaTime inputLatency;
    PaTime outputLatency;
    double sampleRate;
};
