// tarnis.ombril.commons: the common setup and common cleanup containers.
// Each has a fixed uid no caller can change, and finds its sections through
// a discoverer: its own `discoverer` attribute, else the run-time module's
// common-container discoverer, read afresh at every iteration.
#include "pyl.hpp"

namespace {

constexpr const char *kModuleDoc = "The common setup and common cleanup containers.";
constexpr const char *kCommonDoc =
    "Base of the common containers: its sections come from a discoverer,\n"
    "the container's own `discoverer` or the run-time common discoverer.";
constexpr const char *kIterDoc = "The container's sections, as its discoverer gives them, asked anew each time.";
constexpr const char *kCommonInitDoc = "Build the container with the given uid and keywords.";

struct Fixed {
    const char *cls;
    const char *uid;
    const char *context_type;
    const char *text;
    const char *doc;
};

const Fixed kFixed[] = {
    {"CommonSetup", "common_setup", "CommonSetup", "common setup",
     "The common setup of a script: configures what its testcases need.\n"
     "Its uid is always \"common_setup\"; build it with keywords only."},
    {"CommonCleanup", "common_cleanup", "CommonCleanup", "common cleanup",
     "The common cleanup of a script: removes what the script configured.\n"
     "Its uid is always \"common_cleanup\"; build it with keywords only."},
};

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key uid{*this, "uid"}, init{*this, "__init__"}, discoverer{*this, "discoverer"}, common{*this, "common"},
        runtime{*this, "runtime"}, Common{*this, "Common"};
};

void define_common(State &st) {
    pyl::ClassBuilder<State> cb(st, "Common", py::make_tuple(st.global("TestContainer")), {}, kCommonDoc);
    cb.method(
        "__iter__", "self",
        [](State &st, const pyl::Args &a) -> py::object {
            py::handle self = a[0];
            // read first, so that the run-time module must offer it in any case
            py::object fallback = py::getattr(py::getattr(st.global(st.runtime), st.discoverer), st.common);
            py::object discoverer = pyl::attr_or(self, st.discoverer, fallback);
            return pyl::steal(PyObject_GetIter(pyl::vcall(discoverer, self).ptr()));
        },
        kIterDoc);
    cb.method(
        "__init__", "self, uid=None, *args, **kwargs",
        [](State &st, const pyl::Args &a) -> py::object {
            py::handle self = a[0];
            py::dict kwargs;
            kwargs[st.uid] = a[1];
            for (auto kv : a.kwargs()) kwargs[kv.first] = kv.second;
            pyl::call(py::getattr(pyl::super_of(a, self), st.init), a.varargs(), kwargs);
            return py::none();
        },
        kCommonInitDoc);
    cb.build();
}

// What the functions of a fixed container hold: its uid text (one object,
// handed out by the getter every time) and its text form.
void define_fixed(State &st, const Fixed &f) {
    py::object uid = pyl::intern(f.uid);
    pyl::ClassBuilder<State> cb(st, f.cls, py::make_tuple(st.global(st.Common)), {}, f.doc);
    cb.attr("__uid__", uid);
    cb.attr("__context_type__", py::str(f.context_type));
    cb.method(
        "__init__", "self, *args, **kwargs",
        [](State &st, const pyl::Args &a) -> py::object {
            py::dict fixed;
            fixed[st.uid] = a.held();
            py::dict kwargs = pyl::merge_kwargs("__init__", {fixed, a.kwargs()});
            py::list args;
            args.append(a[0]);
            for (auto arg : a.varargs()) args.append(arg);
            pyl::call(py::getattr(st.global(st.Common), st.init), py::tuple(args), kwargs);
            return py::none();
        },
        nullptr, uid);
    // the fixed uid: assigning one is accepted and changes nothing
    py::object getter = pyl::function(
        st, cb.member_qualname("uid"), "self",
        [](State &, const pyl::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a.held()); }, nullptr,
        uid);
    py::object setter = pyl::function(st, cb.member_qualname("uid"), "self, value",
                                      [](State &, const pyl::Args &) -> py::object { return py::none(); });
    cb.add("uid", pyl::builtin("property")(getter, setter));
    cb.method(
        "__str__", "self",
        [](State &, const pyl::Args &a) -> py::object { return py::reinterpret_borrow<py::object>(a.held()); },
        nullptr, py::str(f.text));
    cb.build();
}

}  // namespace

PYL_MODULE(commons, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    st.set_global("runtime", py::module_::import("tarnis.ombril.runtime"));
    pyl::import_into(st, "tarnis.ombril.container", "TestContainer");
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);

    define_common(st);
    for (const Fixed &f : kFixed) define_fixed(st, f);
}
