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

// What the hot paths use, made once per module: the names they read and
// write, and the exact class of a plain `internal` chain.
struct Hot {
    pyl::Globals g;
    py::object parameters, uid, description, function, steps, section, internal, maps, update, init, name, doc,
        apply_parameters, TestItem, Steps, parent_kw, internal_kw, ChainMap;
    explicit Hot(const pyl::Globals &globals) : g(globals) {
        auto key = [&](const char *n) { return py::reinterpret_borrow<py::object>(g.key(n)); };
        parameters = key("parameters");
        uid = key("uid");
        description = key("description");
        function = key("function");
        steps = key("steps");
        section = key("section");
        internal = key("internal");
        maps = key("maps");
        update = key("update");
        init = key("__init__");
        name = key("__name__");
        doc = key("__doc__");
        apply_parameters = key("apply_parameters");
        TestItem = key("TestItem");
        Steps = key("Steps");
        parent_kw = py::make_tuple(key("parent"));
        internal_kw = py::make_tuple(section, steps);
        ChainMap = py::module_::import("collections").attr("ChainMap");
    }
};
using HotP = std::shared_ptr<const Hot>;

// internal.update(section=..., steps=...): on the plain chain the base
// class builds, its update stores each keyword into the first map, written
// here straight into that dict; anything else gets its own update called.
void update_internal(const Hot &h, py::handle internal, py::handle section, py::handle steps) {
    if (Py_TYPE(internal.ptr()) == reinterpret_cast<PyTypeObject *>(h.ChainMap.ptr())) {
        PyObject *maps = PyObject_GetAttr(internal.ptr(), h.maps.ptr());
        if (!maps) pyl::throw_current();
        py::object hold = py::reinterpret_steal<py::object>(maps);
        if (PyList_CheckExact(maps) && PyList_GET_SIZE(maps) > 0 && PyDict_CheckExact(PyList_GET_ITEM(maps, 0))) {
            // held: replacing an entry may run code that changes the list
            py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(maps, 0));
            if (PyDict_SetItem(first.ptr(), h.section.ptr(), section.ptr()) < 0 ||
                PyDict_SetItem(first.ptr(), h.steps.ptr(), steps.ptr()) < 0)
                pyl::throw_current();
            return;
        }
    }
    pyl::vcall_kw(py::getattr(internal, h.update), h.internal_kw, section, steps);
}

// Steps 1-8 of the constructor, once the arguments are bound: `kwargs` is
// the caller's keywords other than `function` and `uid`, left unchanged.
void construct(const Hot &h, py::handle self, py::handle function, py::handle uid_given, py::handle rest,
               py::handle kwargs) {
    // 1-2: the function's own parameters merged into the caller's mapping,
    // or into a new one; only a missing attribute falls back
    py::object own = pyl::attr_or(function, h.parameters, py::handle());
    PyObject *given = kwargs ? PyDict_GetItemWithError(kwargs.ptr(), h.parameters.ptr()) : nullptr;  // borrowed
    if (!given && PyErr_Occurred()) pyl::throw_current();
    py::object target = given ? py::reinterpret_borrow<py::object>(given) : py::object(py::dict());
    if (!own) {
        // updating a plain dict with a new empty one changes nothing
        if (!PyDict_CheckExact(target.ptr())) pyl::vcall_method(target, h.update, py::dict());
    } else if (PyDict_CheckExact(target.ptr()) && PyDict_CheckExact(own.ptr())) {
        if (PyDict_Update(target.ptr(), own.ptr()) < 0) pyl::throw_current();
    } else {
        pyl::vcall_method(target, h.update, own);
    }

    // 3-4
    py::object uid = py::reinterpret_borrow<py::object>(uid_given);
    if (!pyl::truth(uid)) uid = pyl::attr_or(function, h.uid, py::getattr(function, h.name));
    py::object description = pyl::attr_or(function, h.description, py::getattr(function, h.doc));

    // 5: uid and description, then the caller's keywords in their order,
    // `parameters` last when the caller gave none
    py::dict merged;
    merged[h.uid] = uid;
    merged[h.description] = description;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            int r = PyDict_Contains(merged.ptr(), key);
            if (r < 0) pyl::throw_current();
            if (r)
                pyl::raise(PyExc_TypeError,
                           "__init__() got multiple values for keyword argument '" + pyl::text(key) + "'");
            if (PyDict_SetItem(merged.ptr(), key, value) < 0) pyl::throw_current();
        }
    }
    if (!given && PyDict_SetItem(merged.ptr(), h.parameters.ptr(), target.ptr()) < 0) pyl::throw_current();
    Py_ssize_t nrest = rest ? PyTuple_GET_SIZE(rest.ptr()) : 0;
    std::vector<PyObject *> argv(static_cast<size_t>(nrest) + 1);
    argv[0] = self.ptr();
    for (Py_ssize_t i = 0; i < nrest; ++i) argv[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(rest.ptr(), i);
    py::object base_init = py::getattr(h.g[h.TestItem], h.init);
    PyObject *r = PyObject_VectorcallDict(base_init.ptr(), argv.data(), argv.size(), merged.ptr());
    if (!r) pyl::throw_current();
    Py_DECREF(r);

    // 6-8
    py::setattr(self, h.function, function);
    py::setattr(self, h.steps, pyl::vcall_kw(h.g[h.Steps], h.parent_kw, self));
    py::object internal = py::getattr(py::getattr(self, h.parameters), h.internal);
    py::object section = pyl::weakproxy(self);
    update_internal(h, internal, section, pyl::weakproxy(py::getattr(self, h.steps)));
}

// __init__(self, function, uid=None, *args, **kwargs).  The calls the
// container makes (the function, maybe a uid, keywords) bind here without
// the generic binder; any other shape goes through it, errors included.
py::object init(const HotP &hp, const pyl::Signature &sig, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
    const Hot &h = *hp;
    bool plain = n == 2 || n == 3;
    PyObject *uid = n == 3 ? args[2] : Py_None;
    py::object rest_kwargs;
    if (plain && kwnames) {
        // keywords other than `uid` go on unchanged, in their order
        py::dict copy;
        for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, i), *value = args[n + i];
            if (!PyUnicode_Check(key)) {
                plain = false;
            } else if (PyUnicode_Compare(key, h.uid.ptr()) == 0) {
                if (n == 3) plain = false;
                else uid = value;
            } else if (PyUnicode_CompareWithASCIIString(key, "self") == 0 ||
                       PyUnicode_CompareWithASCIIString(key, "function") == 0) {
                plain = false;
            } else if (PyDict_SetItem(copy.ptr(), key, value) < 0) {
                pyl::throw_current();
            }
        }
        rest_kwargs = std::move(copy);
    }
    if (plain) {
        construct(h, args[0], args[1], uid, py::handle(), rest_kwargs);
        return py::none();
    }
    pyl::Args a(sig, sig.bind(args, n, kwnames));
    construct(h, a[0], a["function"], a["uid"], a.varargs(), a.kwargs());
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

// __call__(self, **parameters)
py::object call(const Hot &h, py::handle self, py::handle parameters) {
    py::object params = py::getattr(self, h.parameters);
    // nothing to add when called bare, as the executer calls it
    if (parameters && PyDict_GET_SIZE(parameters.ptr())) pyl::vcall_method(params, h.update, parameters);
    py::object bound = pyl::vcall_method(self, h.apply_parameters, py::getattr(self, h.function), params);
    return pyl::vcall(bound);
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
    auto hot = std::make_shared<const Hot>(g);
    cb.add("__init__", pyl::make_binding_function(
                           g, cb.member_qualname("__init__"), "self, function, uid=None, *args, **kwargs",
                           [hot](const pyl::Signature &sig, PyObject *const *args, Py_ssize_t n, PyObject *kw) {
                               return init(hot, sig, args, n, kw);
                           },
                           kInitDoc));
    cb.property(
        "source", [](const pyl::Args &a) -> py::object { return a[0].attr("function").attr("source"); }, pyl::Impl(),
        kSourceDoc);
    cb.property(
        "defining_class", [g](const pyl::Args &a) { return defining_class(g, a[0]); }, pyl::Impl(),
        kDefiningClassDoc);
    cb.method(
        "__eq__", "self, other", [g](const pyl::Args &a) { return equals(g, a[0], a["other"]); }, kEqDoc);
    cb.add("__call__", pyl::make_binding_function(
                           g, cb.member_qualname("__call__"), "self, **parameters",
                           [hot](const pyl::Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) -> py::object {
                               // called bare, as the executer calls it: nothing to bind
                               if (!kwnames && nargs == 1) return call(*hot, args[0], py::handle());
                               pyl::Args a(sig, sig.bind(args, nargs, kwnames));
                               return call(*hot, a[0], a.kwargs());
                           },
                           kCallDoc));
    cb.method(
        "__hash__", "self", [g](const pyl::Args &a) { return g["TestItem"].attr("__hash__")(a[0]); }, kHashDoc);
    cb.build();
}
