// libjack, loaded at run time rather than linked, so that a machine without it still imports
// the module and lists its ALSA devices. Every libjack call of the layer is named here, as
// libjack names it, so the back-end's code reads as plain libjack code.
//
// The library is "libjack.so.0" as the dynamic loader finds it: JACK's own, or a sound server's
// (PipeWire's, through LD_LIBRARY_PATH or its ld.so.conf.d entry). It is loaded once, when the
// module is loaded, and never unloaded. Without it (or without one of the calls below),
// jack_client_open finds no server and the set-up calls do nothing, so the professional role
// lists no device; no other call is ever reached, since each takes a client or a port.
#pragma once
#include <jack/types.h>

namespace pahost::detail {

// Resolved before any code of the layer runs (jack_library_file() in pahost.h says whether
// they were), never changed afterwards.
extern void (*jack_set_error_function)(void (*)(const char*));
extern void (*jack_set_info_function)(void (*)(const char*));
extern jack_client_t* (*jack_client_open)(const char* name, jack_options_t options,
                                          jack_status_t* status, ...);
extern int (*jack_client_close)(jack_client_t*);
extern int (*jack_activate)(jack_client_t*);
extern int (*jack_deactivate)(jack_client_t*);
extern jack_nframes_t (*jack_get_sample_rate)(jack_client_t*);
extern jack_nframes_t (*jack_get_buffer_size)(jack_client_t*);
extern int (*jack_set_process_thread)(jack_client_t*, JackThreadCallback, void*);
extern int (*jack_set_buffer_size_callback)(jack_client_t*, JackBufferSizeCallback, void*);
extern int (*jack_set_client_registration_callback)(jack_client_t*, JackClientRegistrationCallback,
                                                    void*);
extern int (*jack_set_port_registration_callback)(jack_client_t*, JackPortRegistrationCallback,
                                                  void*);
extern void (*jack_on_info_shutdown)(jack_client_t*, JackInfoShutdownCallback, void*);
extern void (*jack_on_shutdown)(jack_client_t*, JackShutdownCallback, void*);
extern jack_nframes_t (*jack_cycle_wait)(jack_client_t*);
extern void (*jack_cycle_signal)(jack_client_t*, int status);
extern jack_nframes_t (*jack_last_frame_time)(const jack_client_t*);
extern jack_time_t (*jack_get_time)();
extern jack_port_t* (*jack_port_register)(jack_client_t*, const char* name, const char* type,
                                          unsigned long flags, unsigned long buffer_size);
extern jack_port_t* (*jack_port_by_name)(jack_client_t*, const char* name);
extern const char* (*jack_port_name)(const jack_port_t*);
extern void* (*jack_port_get_buffer)(jack_port_t*, jack_nframes_t);
extern void (*jack_port_get_latency_range)(jack_port_t*, jack_latency_callback_mode_t,
                                           jack_latency_range_t*);
extern const char** (*jack_get_ports)(jack_client_t*, const char* name_pattern,
                                      const char* type_pattern, unsigned long flags);
extern void (*jack_free)(void*);
// A function rather than a pointer: the back-end has a jack_connect of its own (a client for
// the driver queries), which a pointer of that name could not overload.
int jack_connect(jack_client_t* client, const char* source_port, const char* destination_port);

} // namespace pahost::detail
