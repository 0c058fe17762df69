// What help() shows for every entry of the module, kept in one place. Each text ends with a
// line "Interpreter lock: ..." saying whether other Python threads run during the call;
// docs/api.md is built from these texts (scripts/api_table.py), and the tests compare it.
#pragma once

namespace cvpy::doc {

// clang-format off

// Buffer

inline constexpr const char* buffer_init =
    "Creates an empty buffer of stereo float32 frames, filled later with append().\n"
    "expected_frames (frames, >= 0) only sizes the first block table; a buffer may grow past it.\n"
    "A buffer has no sample rate: it plays at the rate of the output its voice is on.\n"
    "Interpreter lock: held; returns at once.";

// Dividing matters because a cast keeps the number: the int16 value 16384 becomes 16384.0 and
// clips, while 16384 / 32768 gives 0.5. The flat form pairs neighbours, so 6 values make 3 frames,
// and a mono signal of 48000 samples passed as it is would become 24000 frames, half as long.
inline constexpr const char* buffer_append =
    "Appends frames to the end of the buffer, while voices may already be playing it.\n"
    "samples: float32 frames x 2 channels, shape (n, 2), values in [-1, 1]; a flat array is\n"
    "taken as interleaved left, right values. Other dtypes are cast, never scaled: divide int16\n"
    "samples by 32768 first (or they clip hard). A mono signal must be duplicated into two\n"
    "columns first (np.column_stack([x, x])): a 1-D array is read as interleaved stereo, not as\n"
    "mono. The samples must be at the output's sample rate; resample them before appending.\n"
    "Samples are stored as given: values beyond [-1, 1] clip at the output, and a NaN plays as\n"
    "silence (0.0) and counts as a clip.\n"
    "Raises RuntimeError \"an array (frames, 2) is required\" for a second dimension other than\n"
    "2, \"interleaved stereo samples: even number\" for an odd count or more than 2 dimensions,\n"
    "MemoryError when the blocks cannot be allocated. An empty array appends nothing.\n"
    "Interpreter lock: released during the copy of the samples (other Python threads run).";

// Without the mark, a voice at the last frame cannot tell a slow loader from the end of the sound,
// so it goes on waiting. The wait named in the last line exists because append() copies with the
// interpreter lock released, so another thread can be in the middle of one when this is called.
inline constexpr const char* buffer_mark_complete =
    "Marks the buffer as complete: a voice reaching its last frame then ends (EV_ENDED) instead\n"
    "of waiting for more frames (starved).\n"
    "Interpreter lock: held, except while it waits for an append under way on another thread.";

// Emptying and freeing are two steps: an audio round may still be reading the old samples when the
// call returns, so the memory of the process can fall later than the call.
inline constexpr const char* buffer_discard =
    "Drops every frame; voices playing the buffer see it empty from their next round. The\n"
    "memory is freed once no audio round can still read it (see Engine.collect).\n"
    "Interpreter lock: held, except while it waits for an append under way on another thread.";

// A frame is one left and right pair: appending an array of shape (480, 2) adds 480 here, not 960.
inline constexpr const char* buffer_frames =
    "Number of frames appended so far.\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* buffer_complete =
    "True once mark_complete() was called.\n"
    "Interpreter lock: held; returns at once.";

// The factor is 2 channels x 4 bytes of float32, so 48000 frames give 384000.
inline constexpr const char* buffer_nbytes =
    "Size of the stored samples in bytes: frames x 8.\n"
    "Interpreter lock: held; returns at once.";

// This is the unit that slices use, so buffer[0:len(buffer)] covers the whole sound. Code that
// wants a duration must start from frames instead.
inline constexpr const char* buffer_len =
    "Same as nbytes: len(buffer) counts bytes, not frames.\n"
    "Interpreter lock: held; returns at once.";

// Frame k lies at bytes 8k to 8k + 7, left sample first: frames 100 to 199 are buffer[800:1600],
// and the right sample of frame 100 is at 804 to 807. Offsets that are multiples of 8 keep frames
// whole.
inline constexpr const char* buffer_getitem =
    "A copy of the stored bytes in the slice (byte offsets; each frame is 8 bytes: left and\n"
    "right float32). Only slices with step 1; an integer index raises TypeError.\n"
    "Raises RuntimeError \"contiguous slices only (step 1)\".\n"
    "Interpreter lock: held, except while it waits for an append under way on another thread.";

inline constexpr const char* buffer_repr =
    "Frames, completeness and size of the buffer.\n"
    "Interpreter lock: held; returns at once.";

// Engine

inline constexpr const char* engine_init =
    "Builds an engine: initialises PortAudio, reads the device list and starts the memory\n"
    "cleanup thread. An application normally makes one; close it with close(), a with block\n"
    "or del. A JACK server that does not answer within 3.0 s (the default driver_time_limit)\n"
    "is not listed this time.\n"
    "Raises RuntimeError \"Pa_Initialize: ...\" when PortAudio cannot start.\n"
    "Interpreter lock: released while PortAudio initialises (blocks up to driver_time_limit\n"
    "seconds).";

// This is the condition to look at before restart_portaudio_async(), which raises while a callback
// has not come back. PortAudio cannot be shut down under code that is still running inside one of
// its callbacks.
inline constexpr const char* engine_rounds_stuck =
    "True while an audio callback of a given-up output has not come back (PortAudio restarts\n"
    "are then refused); false again once every such callback has left.\n"
    "Interpreter lock: held; returns at once.";

// The lost callback may still read these voices, so their slots cannot go to new ones yet. Until
// it leaves, each is one slot fewer of the 4096 that new_voice() draws from.
inline constexpr const char* engine_kept_voices =
    "Number of voices taken out of use with a stuck output, until its callback has left.\n"
    "Interpreter lock: held; returns at once.";

// Callers must take the "index" entry and not the place in the list, because places left empty are
// not listed: when device 1 of 0, 1 and 2 has gone, the second dict has index 2.
inline constexpr const char* engine_devices =
    "The devices of one driver from the last device list read: a list of dicts with the keys\n"
    "\"index\" (the device argument of open_output), \"name\", \"channels\", \"sample_rate\" (Hz),\n"
    "\"low_latency\", \"high_latency\" (seconds) and \"is_default\". api: \"jack\" (the\n"
    "professional role, also called \"asio\") or \"alsa\" (the shared role, also \"wasapi\").\n"
    "A name that is not UTF-8 is shown with replacement characters; open_output finds the\n"
    "device by that form too.\n"
    "Raises RuntimeError \"driver not available in this version: \" + api for any other text.\n"
    "Interpreter lock: held; returns at once (it never asks a driver).";

// It separates two cases that look alike in devices(): an empty list with "" here means that the
// role has no device, an empty list with a text here means that the reading failed.
inline constexpr const char* engine_device_list_error =
    "Why the last reading of a role's devices (at Engine(), a restart or update_devices) read\n"
    "none, in the driver's own words naming the file it could not read (\"ALSA configuration:\n"
    "...\" for a ~/.asoundrc with an error); devices(api) then lists what it listed before\n"
    "(nothing after Engine() or a restart) and the other role plays on. \"\" when it read.\n"
    "api: as for devices().\n"
    "Interpreter lock: held; returns at once (it never asks a driver).";

// Indices stay put because callers keep them for open_output(). With devices 0, 1 and 2, if 1 is
// unplugged and another card appears, the new one gets 3; when the first returns it is 1 again.
inline constexpr const char* engine_update_devices =
    "Reads the device list again on the main driver thread and waits for it; returns the\n"
    "driver's result code (0 = success). Both roles: a device that appeared gets a new index\n"
    "after the others, one that left keeps its index as an empty place (not listed) and takes\n"
    "it again when it returns; no index moves and no playing stream is touched.\n"
    "Raises RuntimeError when the driver does not answer within driver_time_limit seconds\n"
    "(\"audio driver stuck (...): device list not read again\") or an opening holds the list.\n"
    "Interpreter lock: released while it waits for the driver thread (blocks up to\n"
    "driver_time_limit seconds).";

// Two calls close together can share one reading, so count serials and not calls. Read
// device_list_serial() before queueing and pass that value to wait_device_list(): read afterwards,
// it may already include the new list, and the wait would then be for yet another one.
inline constexpr const char* engine_update_devices_async =
    "Queues a new reading of the device list on the main driver thread; True when queued or\n"
    "already pending, False when the driver thread is refused (stuck, restart, closed). Watch\n"
    "device_list_serial() or wait_device_list() for the result.\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* engine_device_list_serial =
    "Serial number of the device list, one more after every reading.\n"
    "Interpreter lock: held; returns at once.";

// The comparison is strict: given serial 7 it is satisfied by 8, and at once if 8 is already
// there. A timeout of 0 turns the wait into a plain poll.
inline constexpr const char* engine_wait_device_list =
    "Waits until the device list's serial exceeds serial, at most timeout seconds (0 or less:\n"
    "answers at once). True when a newer list is there.\n"
    "Interpreter lock: released while it waits (blocks up to timeout seconds).";

// Results can differ from what was asked, so callers should read the dict: asking for 64 frames
// from a JACK server that runs a period of 256 gives "host_frames" 256, and api "jack" comes back
// as "driver" "asio". A name that is not empty wins over the device index. For channels, 2 and 64
// pass, 3 and 66 are refused, and 0 leaves the count to the device.
inline constexpr const char* engine_open_output =
    "Opens a card output and starts its stream; returns a dict with \"id\" (the output index),\n"
    "\"driver\", \"output_latency\" (seconds), \"sample_rate\" (Hz), \"host_frames\", \"channels\",\n"
    "\"exclusive\" and \"device\" (the device's name). device: the \"index\" of devices(api); a\n"
    "non-empty name looks the device up by name instead. suggested_latency in seconds,\n"
    "frames_per_buffer in frames (0: the driver chooses), sample_rate in Hz, api \"jack\" or\n"
    "\"alsa\" (also \"asio\" and \"wasapi\", as for devices()), channels even, 2 to 64 (0: the\n"
    "device's own count). \"driver\" is the role's word, \"asio\" or \"wasapi\", whichever\n"
    "name api gave (every result of a reopening says the same). \"host_frames\" is what the\n"
    "driver runs (a JACK server's period, whatever frames_per_buffer asks).\n"
    "Raises RuntimeError \"opening: \" + reason (device not found, driver refused, driver stuck\n"
    "after driver_time_limit seconds, \"invalid suggested latency\" for one that is not a finite\n"
    "number >= 0, \"Invalid sample rate (the JACK server runs at 48000 Hz)\" for a rate the\n"
    "server does not run), \"output channels: an even number from 2 to 64\",\n"
    "\"too many open outputs\". The index is open to other calls only once this returns.\n"
    "Interpreter lock: released while the driver thread opens and starts the stream (blocks up\n"
    "to driver_time_limit seconds).";

// Errors come by two routes: those known before queueing are raised here, while what the driver
// answers arrives later as the (False, message) of reopen_result(). The returned index therefore
// does not mean that a stream is running.
inline constexpr const char* engine_open_output_async =
    "Claims an output and queues the opening of the WASAPI device called name on a driver\n"
    "thread (stereo); returns the output index at once. Read the outcome with reopen_result();\n"
    "opening() is True until it is known. Other parameters as for open_output.\n"
    "Raises RuntimeError \"too many open outputs\", \"opening: invalid suggested latency\".\n"
    "Interpreter lock: held; returns at once.";

// A reopen_output() that gave up waiting does not end the driver call behind it. After such an
// error this stays True until that call returns, and a new reopening before then is refused as
// already in progress.
inline constexpr const char* engine_opening =
    "True while an opening of the output is queued or running: an asynchronous one, or the\n"
    "driver call of a reopen_output, also after that call gave up waiting for it.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// The narrower half of opening(): opening() True with this False means that a driver thread has
// started on the work, or that the opening is not an asynchronous one.
inline constexpr const char* engine_opening_queued =
    "True while an asynchronous opening of the output is queued and not yet started.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// A move to another thread shows up in reopen_result() as None, the same answer as plain waiting,
// so this count is what tells the two apart.
inline constexpr const char* engine_requeued_opens =
    "Number of asynchronous openings queued again on another driver thread after the first one\n"
    "did not start within driver_time_limit seconds.\n"
    "Interpreter lock: held; returns at once.";

// With the main one that makes at most 4 driver threads. A spare lets an opening go on while
// another device's driver holds the main thread.
inline constexpr const char* engine_spare_driver_threads =
    "Number of spare driver threads (0 to 3), made when the main one is busy or stuck.\n"
    "Interpreter lock: held; returns at once.";

// At 48000 Hz a round of 10 ms is about 480 frames. Unlike open_output() this returns a bare index
// and not a dict, since there is no device to describe.
inline constexpr const char* engine_open_silent_output =
    "Opens a mute output: a thread of its own runs its rounds in real time (about every\n"
    "10 ms) and throws the samples away; voices play, fade and post events as on a card.\n"
    "Returns the output index. sample_rate in Hz.\n"
    "Raises RuntimeError \"too many open outputs\".\n"
    "Interpreter lock: held; returns at once.";

// Time stands still between renders: a play or a stop queued here has no effect, and no voice
// moves, until render() runs the next round.
inline constexpr const char* engine_open_offline_output =
    "Opens an offline output, whose rounds run only when render() asks. Returns the output\n"
    "index. sample_rate in Hz (> 0), channels even, 2 to 64.\n"
    "Raises RuntimeError \"invalid sample rate\", \"output channels: an even number from 2 to\n"
    "64\", \"too many open outputs\".\n"
    "Interpreter lock: held; returns at once.";

// Voice indices of a closed output must be dropped by the caller: their slots can be handed out
// again by new_voice(), and an old index would then name somebody else's voice. voice_generation()
// tells the two apart.
inline constexpr const char* engine_close_output =
    "Closes the output: stops its stream or thread and frees its voices and its slot. An output\n"
    "whose driver does not answer within driver_time_limit seconds, or that a driver call still\n"
    "works on, is given up: silenced at once, its stream closed as soon as a driver answers,\n"
    "its memory freed once nothing can reach it.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: released while it waits for the output's round and the driver calls\n"
    "that stop and close the stream (blocks up to driver_time_limit seconds).";

// Zero means something else here than in open_output(): an output opened with 256 frames and
// reopened with 0 asks for 256 again, where a first opening would leave the choice to the driver.
// After a failure the slot is still taken, so the caller has to reopen the output or close it.
inline constexpr const char* engine_reopen_output =
    "Gives a card output a new stream, on another device or the same one, keeping its slot,\n"
    "voices and statistics; returns the dict of open_output. Parameters as for open_output\n"
    "(frames_per_buffer 0 keeps the output's value).\n"
    "Raises RuntimeError \"reopening: \" + reason (\"only for a card output\", \"an opening is\n"
    "already in progress\", \"invalid suggested latency\", device not found, driver refused or\n"
    "stuck; also the stuck text while\n"
    "the stop of the output's stream has not come back, and \"output not open\" when another\n"
    "thread closed it meanwhile). On failure the output stays open, possibly without a stream.\n"
    "Interpreter lock: released while the driver thread reopens the stream (blocks up to\n"
    "driver_time_limit seconds).";

// False and the exceptions mean different things: False says that another opening is still going
// on and the call can be repeated later, an exception says that this request cannot be queued as
// it stands. Without unique, a name shared by two cards does not settle which of them is meant.
inline constexpr const char* engine_reopen_output_async =
    "Queues a reopening of a card output on a driver thread; True when queued, False when an\n"
    "opening is already in progress. reread reads the device list again first; unique requires\n"
    "the name to match exactly one device. Read the outcome with reopen_result().\n"
    "Raises RuntimeError \"reopening: only for a card output\", \"reopening: invalid suggested\n"
    "latency\", or \"reopening: audio driver stuck ...\" while the stream's stop has not come back.\n"
    "Interpreter lock: held; returns at once.";

// The caller must keep the outcome: the first call after the end gives the tuple, the next one
// gives None, which looks the same as pending. opening() tells whether something is still on its
// way.
inline constexpr const char* engine_reopen_result =
    "The outcome of the output's last asynchronous (re)opening, delivered once: None while it\n"
    "is pending (or when there is none), (True, dict as open_output returns) or (False,\n"
    "message). After driver_time_limit seconds without an answer: (False, \"the device did not\n"
    "respond in ...\"), or None when it was queued again on a spare driver thread.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// True alone proves that the device has been let go; the three reasons for False are not told
// apart. The exception concerns the kind of output, which no retry changes.
inline constexpr const char* engine_suspend_output =
    "Stops and closes a card output's stream but keeps the output (voices, statistics) until\n"
    "it is reopened. True when the stream is closed; False when the driver does not answer\n"
    "within driver_time_limit seconds, an opening is in progress or the stream is already being\n"
    "closed.\n"
    "Raises RuntimeError \"only for a card output\".\n"
    "Interpreter lock: released during the driver call (blocks up to driver_time_limit\n"
    "seconds).";

// For a mute or offline output the answer carries no information. To learn whether rounds really
// run, compare two readings of output_ticks().
inline constexpr const char* engine_output_alive =
    "True when the output's stream is running (always True for a mute or offline output).\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// These are values stored with the device list, which is why the lock can stay held;
// engine_asio_current_rate is the entry that talks to the driver and has to release it.
inline constexpr const char* engine_asio_details =
    "Buffer sizes and channel names that the device list recorded for an ASIO device: a dict\n"
    "with \"buffer_min\", \"buffer_max\", \"buffer_preferred\", \"buffer_granularity\" (frames)\n"
    "and \"channel_names\".\n"
    "Raises RuntimeError \"not an ASIO device\".\n"
    "Interpreter lock: held; returns at once (it never asks the driver).";

// While an ASIO output is open the rate is to be had elsewhere: the dict of open_output() and
// output_stats() both carry "sample_rate".
inline constexpr const char* engine_asio_current_rate =
    "Asks the ASIO driver of the device for its current sample rate, in Hz.\n"
    "Raises RuntimeError \"not an ASIO device\", \"sample rate: an ASIO device is open\" (while\n"
    "this engine has an ASIO output), \"sample rate: \" + the driver's failure or the stuck text.\n"
    "Interpreter lock: released during the driver call (blocks up to driver_time_limit\n"
    "seconds).";

// False is not a failure to show the panel. If the driver's call returns only when the user closes
// the window, a panel left open for 10 seconds gives False after the default limit of 3.0.
inline constexpr const char* engine_show_asio_panel =
    "Opens the ASIO driver's own control panel. hwnd: a native window handle, 0 for none.\n"
    "True when shown; False when the panel did not return within driver_time_limit seconds.\n"
    "Raises RuntimeError \"control panel: \" + the driver's reason.\n"
    "Interpreter lock: released during the driver call (blocks up to driver_time_limit\n"
    "seconds).";

// With the limit at 3.0, a call that has run for 2.9 seconds reads False and one at 3.1 reads
// True. Spare driver threads are not covered by this answer.
inline constexpr const char* engine_driver_stuck =
    "True while a call on the main driver thread has run longer than driver_time_limit.\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* engine_init_seconds =
    "Seconds that PortAudio took to initialise (the last time it did).\n"
    "Interpreter lock: held; returns at once.";

// The order is what makes the restart possible: streams and driver threads both use PortAudio, so
// they must be gone before it is shut down. The limit holds per wait, so two waits that both run
// out take about 6 seconds at the default 3.0.
inline constexpr const char* engine_restart_portaudio_async =
    "Closes every card stream of the engine, stops the driver threads, shuts PortAudio down\n"
    "and starts it again on a thread of its own; card outputs then need reopen_output. False\n"
    "when a restart is already running. Read the outcome with restart_result().\n"
    "Raises RuntimeError \"... : PortAudio not restarted\" when a driver is stuck or an audio\n"
    "callback never came back.\n"
    "Interpreter lock: released while it waits for idle driver threads and closes the streams\n"
    "(blocks up to driver_time_limit seconds per wait).";

// As with reopen_result(), the tuple is handed over once and None afterwards also stands for a
// restart still running; portaudio_state() tells these apart.
inline constexpr const char* engine_restart_result =
    "The outcome of the last finished PortAudio restart, once: (ok, message, seconds), or\n"
    "None.\n"
    "Interpreter lock: held; returns at once.";

// repr() prints the same word after "portaudio=". There "closed" speaks of PortAudio alone; a
// closed engine is shown as "<cvengine.Engine closed>" instead.
inline constexpr const char* engine_portaudio_state =
    "\"ready\", \"reopening\" (a restart is running), \"stuck\" (a restart has run longer than\n"
    "driver_time_limit) or \"closed\" (the last restart failed to start PortAudio).\n"
    "Interpreter lock: held; returns at once.";

// Of the four words of portaudio_state() this is True for "ready" alone: "reopening" and "stuck"
// both mean a restart under way, and "closed" means not initialised.
inline constexpr const char* engine_portaudio_ready =
    "True when PortAudio is initialised and no restart is running.\n"
    "Interpreter lock: held; returns at once.";

// The default is written out here and in engine_init, so a change of the value has to reach both
// texts.
inline constexpr const char* engine_driver_time_limit =
    "Seconds that any driver call, gate wait or restart wait may take before it is given up\n"
    "(3.0 by default).\n"
    "Interpreter lock: held; returns at once.";

// A negative value such as -1 becomes 0. The engine must exist before this can be called, so its
// first PortAudio start has already run under the default.
inline constexpr const char* engine_set_driver_time_limit =
    "Sets driver_time_limit (seconds, clamped to >= 0) for this engine and its driver threads.\n"
    "Meant for tests.\n"
    "Interpreter lock: held; returns at once.";

// Rounds are counted, not frames: two equal readings mean that no round ended in between, whatever
// the size of a round.
inline constexpr const char* engine_output_ticks =
    "Number of rounds the output has completed.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// To start two voices together 100 ms from now at 48000 Hz, read this once, add 4800 and give both
// plays the same at_frame. Across outputs one number names the same moment only when both follow
// the clock of the same device.
inline constexpr const char* engine_output_frame =
    "The output frame at which its next round begins: the clock that play's and stop's at_frame\n"
    "name. A card output whose device keeps a frame clock (a JACK server) takes it from the\n"
    "device: every output of that device counts the same frames, and frames the device skipped\n"
    "are skipped here too; it is the device's from the output's first round on. Other outputs\n"
    "count the frames of their rounds so far.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// Since the lock stays held, a long render stops the other Python threads for its whole length;
// smaller pieces leave them room. One call for 48000 stereo frames returns shape (48000, 2), which
// is 384000 bytes.
inline constexpr const char* engine_render =
    "Runs the offline output's rounds for frames frames on this thread and returns them as a\n"
    "new float32 array of shape (frames, channels). Events are polled as for any output.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\", \"render: only\n"
    "for an output without a card\".\n"
    "Interpreter lock: held for the whole render.";

// A worked case for the late count: a host buffer of 256 frames at 48000 Hz gives a threshold of
// 5.33 ms, so callbacks alternately 5.2 and 5.4 ms apart count as late half the time although no
// sound is lost.
inline constexpr const char* engine_output_stats =
    "The output's counters: a dict with \"callbacks\", \"underflows\", \"max_callback_ms\",\n"
    "\"slow_callbacks\", \"max_interval_ms\", \"last_frames\", \"clipped_buffers\", \"last_clip\"\n"
    "(seconds, Engine.now() clock), \"active_voices\", \"late_callbacks\", \"callback_total_ms\",\n"
    "\"late_threshold_ms\", \"events_lost\", \"starved_frames\", \"queue_full\", \"sample_rate\",\n"
    "\"channels\", \"pair_last_clip\", \"kind\" (0 card, 1 mute, 2 offline), \"name\",\n"
    "\"output_latency\" (seconds) and \"interval_hist_ms\" (32 bins). A callback counts as late\n"
    "when it began more than late_threshold_ms (exactly one host buffer) after the one before:\n"
    "a driver whose intervals jitter around its period counts about half its callbacks late\n"
    "while playing perfectly well; read max_interval_ms and interval_hist_ms for how late.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* engine_reset_output_stats =
    "Sets the output's counters back to zero.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// Reading empties the record, so one reader per output should collect it; a second one would find
// just what came after the first.
inline constexpr const char* engine_late_events =
    "Takes the output's late rounds recorded since the last call: a list of (time in seconds\n"
    "on the Engine.now() clock, interval since the previous round in milliseconds).\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// The difference of the last two items is how late a timed play was: named for frame 48000 and in
// effect at 48256, it came 256 frames late, about 5.3 ms at 48000 Hz. Code that unpacks records
// must allow for 6 or 8 items, depending on frames.
inline constexpr const char* engine_latency_records =
    "Takes the output's play latency records since the last call: a list of (queued s, round\n"
    "start s, output delay s, voice, origin (0 Python, 1 fast lane, 2 go-to), sent s). With\n"
    "frames=True each record has two more items: the output frame the play was named for (-1\n"
    "for none) and the frame at which it took effect (later than the one named when that had\n"
    "passed).\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// The clip comes after the multiplication: a mixed sample of 0.8 with gain 2.0 becomes 1.6 and
// leaves as 1.0.
inline constexpr const char* engine_set_master_gain =
    "Sets the gain applied to every output after the mix (1.0 = unchanged); the result is\n"
    "clipped to [-1, 1].\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* engine_master_gain =
    "The master gain set by set_master_gain (linear; 1.0 when the engine starts).\n"
    "Interpreter lock: held; returns at once.";

// The clip sees the product of both gains, so a trim of 4.0 with a master gain of 0.25 leaves the
// level unchanged. Halfway through a ramp from 1.0 to 0.5 the gain is 0.75. NaN needs a
// replacement because multiplying by it would turn every sample into NaN.
inline constexpr const char* engine_set_output_gain =
    "Sets the output's own gain (its trim, linear, 0.0 to 4.0; NaN gives 1.0), applied with\n"
    "the master gain before the clip to [-1, 1]; over ramp frames it moves there linearly (0:\n"
    "at once). Works for every kind of output.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// During a ramp this is the value being moved to, not the gain that the current round applies.
inline constexpr const char* engine_output_gain =
    "The output's gain last set by set_output_gain (1.0 when it opens).\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// At 48000 Hz the hold of 1.5 s is 72000 frames. The silence limit follows the buffer when that is
// large: with 4096 frames, four buffers last about 341 ms, more than 0.25 s, so 341 ms counts. An
// offline output is exempt because pauses between renders are normal there.
inline constexpr const char* engine_output_levels =
    "The meters of what the output sent to its device (after the master gain, the output's\n"
    "gain and the clip): a tuple (peak, rms, hold) of float32 arrays, one value per channel,\n"
    "linear (1.0 = full scale). peak and rms are those of the last round; hold is the highest\n"
    "round peak, kept for 1.5 s of the output's frames unless a higher one comes. A card or\n"
    "mute output without a round for 0.25 s (or four host buffers, if longer) reads as zeros;\n"
    "an offline output keeps the\n"
    "meters of its last render. Read without stopping the rounds.\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

// An output with 8 channels has pairs 0 to 3: pair 1 plays into channels 2 and 3, and pair 4
// raises IndexError. Since slots are reused, keep voice_generation() along with the index when it
// is stored for later.
inline constexpr const char* engine_new_voice =
    "Creates a voice bound for its whole life to the output and its channel pair (pair p plays\n"
    "into channels 2p and 2p+1); returns the voice index (0 to 4095).\n"
    "Raises IndexError \"output out of range\", \"channel pair the output does not have\",\n"
    "RuntimeError \"output not open\", \"too many voices\".\n"
    "Interpreter lock: held; returns at once.";

// A full command queue is an exception here and in set_buffer(), while set_loop(), play() and the
// other voice commands answer it with False; callers need both checks.
inline constexpr const char* engine_free_voice =
    "Stops the voice at once and gives its slot back; its buffer is released once no round\n"
    "can still read it.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\", \"coda piena\"\n"
    "(the output's command queue is full).\n"
    "Interpreter lock: held; returns at once.";

// With keep, a voice at frame 48000 goes on from 48000 in the new buffer; without it, the voice
// starts over at its loop start. Keep suits a replacement that holds the same sound.
inline constexpr const char* engine_set_buffer =
    "Gives the voice the buffer it plays (None: no buffer; the voice goes quiet). keep: keep\n"
    "the play position instead of rewinding to the loop start.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\", \"coda piena\".\n"
    "Interpreter lock: held; returns at once.";

// The rule on what voice commands return stands in this text, and several texts further down rely
// on it without repeating it. If this entry is moved or dropped, the rule has to go to another
// one.
inline constexpr const char* engine_set_loop =
    "Turns looping on or off between start and end (frames; end -1: the end of the buffer).\n"
    "Voice commands return False when the output's command queue is full (counted in\n"
    "queue_full) or the voice has no output.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// With 48000 frames loaded, asking for 96000 lands at 48000 and not further. For a place that is
// still to be loaded use hold_until(), which waits for it.
inline constexpr const char* engine_set_position =
    "Moves the voice to frame (limited to the frames loaded so far).\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// The condition is more frames than the number given: to begin at frame 48000 the buffer must hold
// at least 48001, so that there is a sample to play.
inline constexpr const char* engine_hold_until =
    "Keeps the voice silent until the buffer has frames loaded past frame, then plays from\n"
    "frame (for playing a file while it still loads).\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// Linear means equal steps per frame: in a fade-out of 480 frames, 10 ms at 48000 Hz, the level is
// 0.75 after 120 frames and 0.5 after 240.
inline constexpr const char* engine_set_fades =
    "Sets the voice's fade-in length at play and its fade-out length, in frames; the fade-out\n"
    "is used by stop() and pause() without a fade and at the end of the buffer. Fades are\n"
    "linear in amplitude.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// goto_rem 120 with goto_total 480 enters a fade three quarters through, at a level of 0.25. For
// stop_all_total, a play decided when the count was 5 is dropped if the count has reached 6 since;
// -1 takes the count at the call, so a stop-all made between decision and call goes unnoticed.
inline constexpr const char* engine_play =
    "Starts the voice at the next round of its output. seq: an identifier carried by the\n"
    "voice's later events (0 keeps the previous one). goto_rem, goto_total (frames): play it\n"
    "as a voice whose go-to already fired, fading out over the remaining goto_rem frames of a\n"
    "goto_total-frame fade (-1: not used). stop_all_total: the stop_all_total() seen when the\n"
    "play was decided; a stop-all requested since then cancels it (-1: now). at_frame: the\n"
    "output frame (output_frame's clock) at which it starts, to the sample, even inside a\n"
    "round; -1 (or a frame that has passed, which latency_records(frames=True) then shows):\n"
    "the next round. At most 1024 such commands wait per output; more take effect at once.\n"
    "Returns False when the output's command queue is full or the voice has no output.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// Read it when the decision to play is taken, not beside the play() call: read after a stop-all,
// the number already includes it, and the play would no longer be cancelled.
inline constexpr const char* engine_stop_all_total =
    "Number of stop-alls requested on this engine so far (for play's stop_all_total).\n"
    "Interpreter lock: held; returns at once.";

// The first two values have the form that play() takes as goto_rem and goto_total, such as 120
// left of 480.
inline constexpr const char* engine_voice_fade =
    "The voice's fade-out after its last round: (frames left, total frames, reason R_*).\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// The values -1 and 0 are easily mixed up: -1 still fades, 0 cuts. A second stop with a short fade
// needs urgent to cut a long one short, for example 480 frames asked for while a fade of 48000 is
// running.
inline constexpr const char* engine_stop =
    "Stops the voice, fading out over fade frames (-1: the voice's own fade-out from\n"
    "set_fades; 0: at once); it then rewinds and posts EV_FADE_DONE. urgent also shortens a\n"
    "fade-out already under way. at_frame: the output frame at which the stop takes effect,\n"
    "as for play (-1: the next round).\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// The difference from stop() is the position: a voice paused at frame 48000 resumes there, a
// stopped one has been rewound.
inline constexpr const char* engine_pause =
    "Pauses the voice, fading out over fade frames (-1: its own fade-out; 0: at once); it\n"
    "keeps its position, and play() resumes it.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* engine_cancel_fade =
    "Cancels the voice's fade-out under way; it plays on at full level.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// A ramp of 480 frames from 0.2 to 1.0 stands at 0.6 after 240. Negative values are raised to 0
// because they would turn the signal upside down instead of making it quieter.
inline constexpr const char* engine_set_gain =
    "Moves the voice's gain to gain (linear; below 0 becomes 0) over ramp frames (0: at once).\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// Left 0.8 and right 0.2 give 0.5 on both sides. Halving keeps the sum of two samples within [-1,
// 1]; a sound whose right channel is the exact opposite of the left comes out silent.
inline constexpr const char* engine_set_mono =
    "Plays the voice in mono (both channels (L + R) / 2) or back in stereo.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// target_gen protects against reused slots: armed for voice 12 at generation 3, the go-to does not
// start the unrelated voice that later gets slot 12 at generation 4. Passing 0 gives up that
// check.
inline constexpr const char* engine_set_go_to =
    "Arms or disarms the voice's go-to: when its position reaches marker (frame; -1: only at\n"
    "its end), or when it ends, it starts voice target (on any output of the engine; only if\n"
    "target's generation equals target_gen, unless that is 0) and fades itself out over fade\n"
    "frames (0: keeps playing). Posts EV_GOTO on this voice and EV_STARTED_BY_GOTO on target.\n"
    "Raises IndexError \"voice out of range\", \"target voice out of range\", RuntimeError\n"
    "\"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// Queued plays are cancelled because they would otherwise start right after the silence. The
// return value tells nothing, and neither does a closed output; progress is read from
// stop_all_state().
inline constexpr const char* engine_stop_all =
    "Stops every playing voice of one output (-1: of every output of the engine), fading out\n"
    "over fade frames (-1: each voice's own fade-out); plays queued before it are cancelled. An\n"
    "output that is not open changes nothing. Always True.\n"
    "Interpreter lock: held; returns at once.";

// The output has caught up when both numbers are equal: (3, 2) means one request still waits for a
// round. On an offline output that takes a render().
inline constexpr const char* engine_stop_all_state =
    "Stop-alls of the output: (requested, carried out by its rounds).\n"
    "Raises IndexError \"output out of range\", RuntimeError \"output not open\".\n"
    "Interpreter lock: held; returns at once.";

inline constexpr const char* engine_voice_state =
    "The voice after its last round: (position in frames, peak level, VF_* flags). The peak level\n"
    "is the largest absolute sample the voice sent in that round; a NaN sample counts for nothing.\n"
    "Raises IndexError \"voice out of range\", RuntimeError \"voice not created\".\n"
    "Interpreter lock: held; returns at once.";

// Check for voice -1 before using the number as an index. Events may arrive after their voice was
// freed and its slot given away, so compare the generation with the one kept from new_voice(). A
// call empties the queues of all outputs at once, so one reader should take the events and pass
// them on.
inline constexpr const char* engine_poll_events =
    "Takes the events posted by every output's rounds since the last call: a list of tuples\n"
    "(output, voice, kind, value, seq, generation). kind EV_ENDED: value = the frame where it\n"
    "ended; EV_FADE_DONE: value = the R_* reason; EV_GOTO: value = the target started, or -1;\n"
    "EV_STARTED_BY_GOTO: value = the voice whose go-to started it. seq is the play's seq,\n"
    "generation the voice slot's generation. A card output that stops playing posts\n"
    "EV_OUTPUT_LOST (voice -1, value LOST_STOPPED when the driver ended its stream, LOST_STALLED\n"
    "when its rounds stopped for 0.25 s, LOST_NO_STREAM when it has no stream), and\n"
    "EV_OUTPUT_RESTORED (voice -1, value 0) once it plays again; each once per change, found\n"
    "within about 20 ms (a stalled output whose stream then ends is reported lost again). Poll often: a full event queue loses events (counted in events_lost).\n"
    "Interpreter lock: held; returns at once.";

// With two engines in one process the count covers both, so a figure above zero need not come from
// the engine that was asked.
inline constexpr const char* engine_pending_reclaims =
    "Number of retired items (replaced block tables, closed outputs) of the whole process\n"
    "still waiting until no round can read them.\n"
    "Interpreter lock: held; returns at once.";

// It does not wait for a round: an item still being read stays retired and is left to a later
// pass, so pending_reclaims() can be above zero right afterwards.
inline constexpr const char* engine_collect =
    "Frees now what no round can read any more (the cleanup thread does it every 20 ms).\n"
    "Interpreter lock: held; returns at once.";

// The seq of -1 lets the reader of poll_events() tell these plays from its own. At 48000 Hz the 10
// ms fade is 480 frames. UDP gives the sender no receipt, so fast_lane_received() is the way to
// see that datagrams arrive.
inline constexpr const char* engine_start_fast_lane =
    "Listens on UDP 127.0.0.1:port for datagrams \"play V [t]\", \"stop V [t]\" and \"stopall\"\n"
    "from another process (t: sender's time in ns, reported in latency records), or the same as\n"
    "OSC 1.0 messages /cvengine/play ,i[h], /cvengine/stop ,i[h] and /cvengine/stopall, alone or\n"
    "in bundles (their time tags ignored). A play's events carry seq -1; stopall fades every\n"
    "output of the engine out over 10 ms. A running fast lane moves to the new port.\n"
    "Raises RuntimeError \"porta UDP occupata\" when the port is taken, \"socket UDP\".\n"
    "Interpreter lock: held, except while it stops a running fast lane (up to about 0.1 s).";

inline constexpr const char* engine_stop_fast_lane =
    "Stops the fast lane, if running.\n"
    "Interpreter lock: released while it waits for the receive thread (up to about 0.1 s).";

// Because invalid ones count too, a rising number with no voice starting points to the content of
// the datagrams and not to the connection.
inline constexpr const char* engine_fast_lane_received =
    "Number of datagrams the fast lane has received, valid or not.\n"
    "Interpreter lock: held; returns at once.";

// The same count appears in repr() after "voices=".
inline constexpr const char* engine_voices_in_use =
    "Number of voices created and not freed.\n"
    "Interpreter lock: held; returns at once.";

// A free slot may be asked about too, as the index range is the one thing refused. Read it right
// after new_voice() and keep it, for set_go_to() and for matching events.
inline constexpr const char* engine_voice_generation =
    "Generation of the voice slot (one more every time new_voice hands it out).\n"
    "Raises IndexError \"voice out of range\".\n"
    "Interpreter lock: held; returns at once.";

// A limit of 2 allows voices 0 and 1, and a third new_voice() raises "too many voices"; 0 becomes
// 1 and 5000 becomes 4096. This lets a test reach the full state without creating thousands of
// voices.
inline constexpr const char* engine_set_voice_limit =
    "Only voice indices below limit (clamped to 1..4096) are handed out. Meant for tests.\n"
    "Interpreter lock: held; returns at once.";

// Use this clock to date "last_clip", late_events() and latency_records(): its difference from
// such a time is the age in seconds. It is not the time of day.
inline constexpr const char* engine_now =
    "The engine's monotonic clock in seconds; every time the engine reports is on it.\n"
    "Interpreter lock: held; returns at once.";

// The binding's close() tests in this order: already closed returns quietly, a call under way
// raises, and then the lock is released and the engine torn down. The refusal thus comes before
// anything is touched, and the caller can try again once the other thread is back. The quoted
// message repeats the literal in close(), so the two change together.
inline constexpr const char* engine_close =
    "Closes the engine as its release does: stops the fast lane, closes every output, stops\n"
    "the threads and PortAudio. Later calls raise RuntimeError \"engine closed\"; closing again\n"
    "does nothing. Raises RuntimeError \"engine in use: another thread is inside one of its\n"
    "calls\" while another thread waits in a call of this engine.\n"
    "Interpreter lock: released while it waits for the engine's threads to stop.";

// The error comes from the argument conversion: the binding takes a cv::Engine&, whose caster
// calls check_open() before the function runs. The engine is returned by reference, so Python gets
// no second owner.
inline constexpr const char* engine_enter =
    "Returns the engine itself, for with cvengine.Engine() as engine: ...\n"
    "Raises RuntimeError \"engine closed\".\n"
    "Interpreter lock: held; returns at once.";

// A body that has already called close() leaves the block without an error, because the binding
// takes an AnyEngine, which accepts a closed engine, and close() then returns early. Nothing is
// returned, so an exception raised in the body goes on to the caller. The refusal of close() while
// another thread is in a call can surface here too.
inline constexpr const char* engine_exit =
    "Closes the engine (see close()) at the end of a with block.\n"
    "Interpreter lock: released while it waits for the engine's threads to stop.";

// An open engine with two outputs and five voices reads "<cvengine.Engine outputs=2 voices=5
// portaudio=ready>". The closed test comes first in repr(), so the parts of a closed engine are
// not asked.
inline constexpr const char* engine_repr =
    "Open outputs, voices in use and PortAudio's state, or that the engine is closed.\n"
    "Interpreter lock: held; returns at once.";

// Module functions

inline constexpr const char* set_crash_log =
    "Sets the crash log of the native code (usually \"crash_nativi.log\"); an empty string "
    "turns the log off.";

inline constexpr const char* portaudio_version =
    "PortAudio's version text.\n"
    "Interpreter lock: held; returns at once.";

// Adjacent literals are joined with nothing between them, so the pieces of the first sentence end
// in a space to keep words apart, and the one line break stands before the lock line. The answer
// dates from the import: a library installed later shows up in a new process.
inline constexpr const char* jack_library =
    "The file libjack.so.0 was loaded from when the module was imported (JACK's own, or a sound "
    "server's such as PipeWire's), or None when none was found: the JACK role then lists no "
    "device.\n"
    "Interpreter lock: held; returns at once.";

// clang-format on

} // namespace cvpy::doc
