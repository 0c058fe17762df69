#include "pahost/jack_library.h"

#include <dlfcn.h>
#include <link.h>

#include <iterator>
#include <type_traits>

#include "pahost/pahost.h"

// Only for the signatures: each pointer must have the type of the call libjack declares.
#include <jack/jack.h>

namespace pahost::detail {

namespace {

// What the calls reachable without a client do when no library was found: no server answers,
// and there is nothing to silence.
void no_text_handler(void (*)(const char*)) {}
jack_client_t* no_server(const char*, jack_options_t, jack_status_t* status, ...) {
    if (status)
        *status = jack_status_t(JackFailure | JackServerFailed);
    return nullptr;
}

int (*jack_connect_ports)(jack_client_t*, const char*, const char*) = nullptr;

} // namespace

void (*jack_set_error_function)(void (*)(const char*)) = no_text_handler;
void (*jack_set_info_function)(void (*)(const char*)) = no_text_handler;
jack_client_t* (*jack_client_open)(const char*, jack_options_t, jack_status_t*, ...) = no_server;
int (*jack_client_close)(jack_client_t*) = nullptr;
int (*jack_activate)(jack_client_t*) = nullptr;
int (*jack_deactivate)(jack_client_t*) = nullptr;
jack_nframes_t (*jack_get_sample_rate)(jack_client_t*) = nullptr;
jack_nframes_t (*jack_get_buffer_size)(jack_client_t*) = nullptr;
int (*jack_set_process_thread)(jack_client_t*, JackThreadCallback, void*) = nullptr;
int (*jack_set_buffer_size_callback)(jack_client_t*, JackBufferSizeCallback, void*) = nullptr;
int (*jack_set_client_registration_callback)(jack_client_t*, JackClientRegistrationCallback,
                                             void*) = nullptr;
int (*jack_set_port_registration_callback)(jack_client_t*, JackPortRegistrationCallback,
                                           void*) = nullptr;
void (*jack_on_info_shutdown)(jack_client_t*, JackInfoShutdownCallback, void*) = nullptr;
void (*jack_on_shutdown)(jack_client_t*, JackShutdownCallback, void*) = nullptr;
jack_nframes_t (*jack_cycle_wait)(jack_client_t*) = nullptr;
void (*jack_cycle_signal)(jack_client_t*, int) = nullptr;
jack_nframes_t (*jack_last_frame_time)(const jack_client_t*) = nullptr;
jack_time_t (*jack_get_time)() = nullptr;
jack_port_t* (*jack_port_register)(jack_client_t*, const char*, const char*, unsigned long,
                                   unsigned long) = nullptr;
jack_port_t* (*jack_port_by_name)(jack_client_t*, const char*) = nullptr;
const char* (*jack_port_name)(const jack_port_t*) = nullptr;
void* (*jack_port_get_buffer)(jack_port_t*, jack_nframes_t) = nullptr;
void (*jack_port_get_latency_range)(jack_port_t*, jack_latency_callback_mode_t,
                                    jack_latency_range_t*) = nullptr;
const char** (*jack_get_ports)(jack_client_t*, const char*, const char*, unsigned long) = nullptr;
void (*jack_free)(void*) = nullptr;

int jack_connect(jack_client_t* client, const char* source_port, const char* destination_port) {
    return jack_connect_ports(client, source_port, destination_port);
}

namespace {

// One call: its name in the library and the pointer it is resolved into.
struct Call {
    const char* name;
    void** slot;
};

template <typename Pointer, typename Declared>
Call call(const char* name, Pointer* slot, Declared) {
    static_assert(std::is_same_v<Pointer, Declared>, "the pointer's type differs from libjack's");
    return {name, reinterpret_cast<void**>(slot)};
}

#define CV_JACK_CALL(name) call(#name, &name, &::name)

// Loads the library and resolves every call, or changes nothing: a library without one of
// them counts as none. The answer is the file it came from.
const char* load() {
    const Call calls[] = {
        CV_JACK_CALL(jack_set_error_function),
        CV_JACK_CALL(jack_set_info_function),
        CV_JACK_CALL(jack_client_open),
        CV_JACK_CALL(jack_client_close),
        CV_JACK_CALL(jack_activate),
        CV_JACK_CALL(jack_deactivate),
        CV_JACK_CALL(jack_get_sample_rate),
        CV_JACK_CALL(jack_get_buffer_size),
        CV_JACK_CALL(jack_set_process_thread),
        CV_JACK_CALL(jack_set_buffer_size_callback),
        CV_JACK_CALL(jack_set_client_registration_callback),
        CV_JACK_CALL(jack_set_port_registration_callback),
        CV_JACK_CALL(jack_on_info_shutdown),
        CV_JACK_CALL(jack_on_shutdown),
        CV_JACK_CALL(jack_cycle_wait),
        CV_JACK_CALL(jack_cycle_signal),
        CV_JACK_CALL(jack_last_frame_time),
        CV_JACK_CALL(jack_get_time),
        CV_JACK_CALL(jack_port_register),
        CV_JACK_CALL(jack_port_by_name),
        CV_JACK_CALL(jack_port_name),
        CV_JACK_CALL(jack_port_get_buffer),
        CV_JACK_CALL(jack_port_get_latency_range),
        CV_JACK_CALL(jack_get_ports),
        CV_JACK_CALL(jack_free),
        call("jack_connect", &jack_connect_ports, &::jack_connect),
    };
    void* lib = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return nullptr;
    void* found[std::size(calls)];
    for (size_t i = 0; i < std::size(calls); ++i)
        if (!(found[i] = dlsym(lib, calls[i].name))) {
            dlclose(lib);
            return nullptr;
        }
    for (size_t i = 0; i < std::size(calls); ++i)
        *calls[i].slot = found[i];
    link_map* map = nullptr;
    // Kept loaded for the process's life, so the loader's name of the file stays valid.
    return dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "libjack.so.0";
}

#undef CV_JACK_CALL

// When the module is loaded, before any thread of the layer can make a call.
const char* const loaded_file = load();

} // namespace

} // namespace pahost::detail

const char* pahost::jack_library_file() { return detail::loaded_file; }
