// tarnis.ombril.function: TestFunction, the item of one section.  It wraps
// one method of a container; calling the item runs the method with its
// arguments taken by name from the item's parameters.
#include "pylayer.hpp"

namespace {

constexpr const char *kModuleDoc = "The test function: the item that runs one section of a container.";
constexpr const char *kClassDoc =
    "One section: wraps one method of a container as a test item with a uid,\n"
    "a description, parameters and steps.  Calling it runs the method, its\n"
    "arguments taken by name from the item's parameters.";
constexpr const char *kInitDoc =
    "Build the section for `function`.  The function's own `parameters` are\n"
    "merged into the `parameters` keyword (the caller's mapping, changed in\n"
    "place); the uid defaults to the function's `uid`, else its name; the\n"
    "description is its `description`, else its docstring.";
constexpr const char *kSourceDoc = "Where the wrapped method is defined: the function's own `source`.";
constexpr const char *kDefiningClassDoc =
    "The class defining the wrapped method, for a function bound to a class;\n"
    "None for a function that is not bound.";
constexpr const char *kEqDoc = "Same class, equal functions and equal as items (by uid).";
constexpr const char *kCallDoc =
    "Run the section: the keywords join the item's own parameters, then the\n"
    "method is called with its arguments bound from them.";
constexpr const char *kHashDoc = "The item's hash, kept although __eq__ is defined here.";

// getattr(obj, name) where any error counts as a missing attribute
py::object attr_or_none(py::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    PyErr_Clear();
    return py::object();
}

py::object init(const pyl::Globals &g, const pyl::Args &a) {
    py::handle self = a[0];
    py::object function = a["function"], uid = a["uid"];
    py::dict kwargs = a.kwargs();

    // only a missing attribute falls back to a new mapping
    py::object own = pyl::attr_or(function, "parameters", py::handle());
    if (!own) own = py::dict();
    py::str key("parameters");
    if (!kwargs.contains(key)) kwargs[key] = py::dict();
    kwargs[key].attr("update")(own);

    if (!pyl::truth(uid)) {
        py::object name = function.attr("__name__");
        uid = pyl::attr_or(function, "uid", name);
    }
    py::object doc = function.attr("__doc__");
    py::object description = pyl::attr_or(function, "description", doc);

    py::dict ours;
    ours["uid"] = uid;
    ours["description"] = description;
    py::list args;
    args.append(self);
    for (auto arg : a.varargs()) args.append(arg);
    pyl::call(g["TestItem"].attr("__init__"), py::tuple(args), pyl::merge_kwargs("__init__", {ours, kwargs}));

    self.attr("function") = function;
    self.attr("steps") = g["Steps"](py::arg("parent") = self);
    self.attr("parameters").attr("internal").attr("update")(py::arg("section") = pyl::weakproxy(self),
                                                            py::arg("steps") = pyl::weakproxy(self.attr("steps")));
    return py::none();
}

py::object defining_class(const pyl::Globals &g, py::handle self) {
    py::object function = self.attr("function");
    py::object bound_to = attr_or_none(function, "__self__");
    if (!bound_to) return py::none();
    py::object name = function.attr("__name__");
    for (auto cls : g["inspect"].attr("getmro")(bound_to)) {
        if (pyl::contains(cls.attr("__dict__"), name)) return py::reinterpret_borrow<py::object>(cls);
    }
    return py::none();
}

py::object equals(const pyl::Globals &g, py::handle self, py::handle other) {
    if (!pyl::type_of(other).is(pyl::type_of(self))) return py::bool_(false);
    PyObject *r = PyObject_RichCompare(self.attr("function").ptr(), other.attr("function").ptr(), Py_EQ);
    if (!r) pyl::throw_current();
    py::object same = py::reinterpret_steal<py::object>(r);
    if (!pyl::truth(same)) return same;
    return g["TestItem"].attr("__eq__")(self, other);
}

py::object call(py::handle self, const py::dict &parameters) {
    py::object params = self.attr("parameters");
    // nothing to add when called bare, as the executer calls it
    if (!parameters.empty()) params.attr("update")(parameters);
    py::object bound = self.attr("apply_parameters")(self.attr("function"), params);
    return bound();
}

}  // namespace

PYBIND11_MODULE(function, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("inspect", py::module_::import("inspect"));
    g.set("weakref", py::module_::import("weakref"));
    pyl::import_into(g, "tarnis.ombril.base", "TestItem");
    pyl::import_into(g, "tarnis.ombril.steps", "Steps");
    g.set("__ombril_infra__", py::bool_(true));

    pyl::ClassBuilder cb(g, "TestFunction", py::make_tuple(g["TestItem"]), {}, kClassDoc);
    cb.method(
        "__init__", "self, function, uid=None, *args, **kwargs", [g](const pyl::Args &a) { return init(g, a); },
        kInitDoc);
    cb.property(
        "source", [](const pyl::Args &a) -> py::object { return a[0].attr("function").attr("source"); }, pyl::Impl(),
        kSourceDoc);
    cb.property(
        "defining_class", [g](const pyl::Args &a) { return defining_class(g, a[0]); }, pyl::Impl(),
        kDefiningClassDoc);
    cb.method(
        "__eq__", "self, other", [g](const pyl::Args &a) { return equals(g, a[0], a["other"]); }, kEqDoc);
    cb.method(
        "__call__", "self, **parameters", [](const pyl::Args &a) { return call(a[0], a.kwargs()); }, kCallDoc);
    cb.method(
        "__hash__", "self", [g](const pyl::Args &a) { return g["TestItem"].attr("__hash__")(a[0]); }, kHashDoc);
    cb.build();
}
