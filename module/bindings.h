// One binding function per area; module.cpp calls them in registration order.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "base/unlock.h"
#include "buffers/buffer.h"
#include "engine/engine.h"
#include "module/docstrings.h"

namespace cvpy {

namespace py = pybind11;

// Releasing the Python object runs close; the record is freed only when no round is stuck.
struct EngineDeleter {
    void operator()(cv::Engine* e) const;
};
using EngineClass = py::class_<cv::Engine, std::unique_ptr<cv::Engine, EngineDeleter>>;

// The engine's part that a method of the binding forwards to (E: Engine or const Engine).
template <class Part, class E> auto& part_of(E& e) {
    if constexpr (std::is_same_v<Part, cv::Core>)
        return e.core();
    else
        return e.cards();
}

// A method of one of the engine's parts (its core, its card outputs), bound as a method of
// Engine with the same parameters.
template <class Part, class R, class... A> auto part_method(R (Part::*method)(A...)) {
    return [method](cv::Engine& e, A... a) -> R {
        return (part_of<Part>(e).*method)(std::forward<A>(a)...);
    };
}
template <class Part, class R, class... A> auto part_method(R (Part::*method)(A...) const) {
    return [method](const cv::Engine& e, A... a) -> R {
        return (part_of<Part>(e).*method)(std::forward<A>(a)...);
    };
}

void bind_buffer(py::module_& m);
void bind_engine(py::module_& m);
void bind_crash_log(py::module_& m);
void bind_constants(py::module_& m);
// The device entries of Engine, in three runs so that each lands at its place in the class.
void bind_device_list(EngineClass& c);
void bind_spare_threads(EngineClass& c);
void bind_portaudio_state(EngineClass& c);
// Why a role lists no device: beyond the engine's own entries, after them.
void bind_device_list_error(EngineClass& c);
// The card-output entries, in two runs likewise.
void bind_opening(EngineClass& c);
void bind_reopening(EngineClass& c);
void bind_build_identity(py::module_& m);
// close(), the with block and the repr, after every entry of the engine's own.
void bind_engine_close(EngineClass& c);

// The engine whose method this thread is running (set when its `self` converts), or null.
const cv::Engine* calling_engine();

// Releases the interpreter lock for the core while it waits; the caller holds it on entry.
// Every release of the lock in the module goes through here (see reacquire). While the lock is
// released the call counts as under way in its engine, which close() will not tear down under
// it; calls on a Buffer pass no engine.
class GilUnlock final : public cv::Unlock {
  public:
    explicit GilUnlock(const cv::Engine* engine = calling_engine()) : engine_(engine) {}
    void release() override;
    void reacquire() override;

  private:
    const cv::Engine* engine_;
    PyThreadState* state_ = nullptr;
};

// Interpreter thread. Text from a driver (device names): bytes that are not UTF-8 are shown
// replaced (cv::valid_utf8), the form that also finds the device by name; never refused.
py::str driver_text(const std::string& s);

// Interpreter thread. Whether another thread is inside a call of `engine` that released the lock.
bool calls_under_way(const cv::Engine& engine);

// Refuses an instance that is not usable before a bound function sees it: a bare one (made by
// __new__ without __init__), for which pybind11 would otherwise hand over freshly allocated,
// never constructed memory; and an engine copied into a forked child.
void check_usable(py::handle src, const std::type_info& type, const char* name);
void check_usable(const cv::Engine& engine);
void check_open(const cv::Engine& engine); // "engine closed" after close()
void remember_calling_engine(const cv::Engine* engine);

// An engine as `self`, closed or not: close(), __exit__ and __repr__ take it.
struct AnyEngine {
    cv::Engine* engine = nullptr;
};

} // namespace cvpy

namespace pybind11::detail {

template <> class type_caster<cv::Buffer> : public type_caster_base<cv::Buffer> {
  public:
    bool load(handle src, bool convert) {
        cvpy::check_usable(src, typeid(cv::Buffer), "Buffer");
        return type_caster_base<cv::Buffer>::load(src, convert);
    }
};

template <>
class type_caster<std::shared_ptr<cv::Buffer>>
    : public copyable_holder_caster<cv::Buffer, std::shared_ptr<cv::Buffer>> {
  public:
    bool load(handle src, bool convert) {
        cvpy::check_usable(src, typeid(cv::Buffer), "Buffer");
        return copyable_holder_caster::load(src, convert);
    }
};

template <> class type_caster<cv::Engine> : public type_caster_base<cv::Engine> {
  public:
    bool load(handle src, bool convert) {
        cvpy::check_usable(src, typeid(cv::Engine), "Engine");
        if (!type_caster_base<cv::Engine>::load(src, convert))
            return false;
        if (value) {
            const auto* engine = static_cast<const cv::Engine*>(value);
            cvpy::check_usable(*engine);
            cvpy::check_open(*engine);
            cvpy::remember_calling_engine(engine);
        }
        return true;
    }
};

template <> class type_caster<cvpy::AnyEngine> {
  public:
    PYBIND11_TYPE_CASTER(cvpy::AnyEngine, const_name("cvengine.Engine"));
    bool load(handle src, bool convert) {
        cvpy::check_usable(src, typeid(cv::Engine), "Engine");
        type_caster_base<cv::Engine> base;
        if (!base.load(src, convert) || !base.value)
            return false;
        value.engine = static_cast<cv::Engine*>(base.value);
        cvpy::check_usable(*value.engine);
        cvpy::remember_calling_engine(value.engine);
        return true;
    }
};

} // namespace pybind11::detail
