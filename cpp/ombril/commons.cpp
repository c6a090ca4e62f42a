// tarnis.ombril.commons: the common setup and common cleanup containers.
// Each has a fixed uid no caller can change, and finds its sections through
// a discoverer: its own `discoverer` attribute, else the run-time module's
// common-container discoverer, read afresh at every iteration.
#include "pylayer.hpp"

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

void define_common(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "Common", py::make_tuple(g["TestContainer"]), {}, kCommonDoc);
    cb.method(
        "__iter__", "self",
        [g](const pyl::Args &a) -> py::object {
            py::handle self = a[0];
            // read first, so that the run-time module must offer it in any case
            py::object fallback = g["runtime"].attr("discoverer").attr("common");
            py::object discoverer = pyl::attr_or(self, "discoverer", fallback);
            PyObject *it = PyObject_GetIter(discoverer(self).ptr());
            if (!it) pyl::throw_current();
            return py::reinterpret_steal<py::object>(it);
        },
        kIterDoc);
    cb.method(
        "__init__", "self, uid=None, *args, **kwargs",
        [cls = cb.cell()](const pyl::Args &a) -> py::object {
            py::handle self = a[0];
            py::dict kwargs;
            kwargs["uid"] = a["uid"];
            for (auto kv : a.kwargs()) kwargs[kv.first] = kv.second;
            pyl::call(pyl::super_attr(cls, self, "__init__"), a.varargs(), kwargs);
            return py::none();
        },
        kCommonInitDoc);
    cb.build();
}

void define_fixed(const pyl::Globals &g, const Fixed &f) {
    // one text object, handed out by the getter every time
    py::str uid = py::reinterpret_steal<py::str>(PyUnicode_InternFromString(f.uid));
    pyl::ClassBuilder cb(g, f.cls, py::make_tuple(g["Common"]), {}, f.doc);
    cb.attr("__uid__", uid);
    cb.attr("__context_type__", py::str(f.context_type));
    cb.method("__init__", "self, *args, **kwargs", [g, uid](const pyl::Args &a) -> py::object {
        py::dict fixed;
        fixed["uid"] = uid;
        py::dict kwargs = pyl::merge_kwargs("__init__", {fixed, a.kwargs()});
        py::list args;
        args.append(a[0]);
        for (auto arg : a.varargs()) args.append(arg);
        pyl::call(g["Common"].attr("__init__"), py::tuple(args), kwargs);
        return py::none();
    });
    // the fixed uid: assigning one is accepted and changes nothing
    cb.property(
        "uid", [uid](const pyl::Args &) -> py::object { return uid; },
        [](const pyl::Args &) -> py::object { return py::none(); });
    cb.method("__str__", "self", [f](const pyl::Args &) -> py::object { return py::str(f.text); });
    cb.build();
}

}  // namespace

PYBIND11_MODULE(commons, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("logging", py::module_::import("logging"));
    g.set("runtime", py::module_::import("tarnis.ombril.runtime"));
    pyl::import_into(g, "tarnis.ombril.container", "TestContainer");
    g.set("__ombril_infra__", py::bool_(true));
    pyl::make_logger(g);

    define_common(g);
    for (const Fixed &f : kFixed) define_fixed(g, f);
}
