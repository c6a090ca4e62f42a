// tarnis.ombril.parameters: the parameter maps every item keeps its
// parameters in, and callable parameters evaluated per section.
//
// ParameterDict is a UserDict that can wrap a mutable mapping by reference
// and carries a side dict `internal` of infrastructure parameters;
// ParameterMap is a ChainMap of ParameterDicts whose own `internal` chains
// their `internal` dicts, the item's own first.
#include "pylayer.hpp"

namespace {

constexpr const char *kModuleDoc = "Parameter maps and callable parameters of test items.";
constexpr const char *kParametrizeDoc =
    "Mark a function or class as a parameter whose value is computed for each\n"
    "section that needs it.  Applied bare, or called with keywords first.";
constexpr const char *kParameterDoc =
    "A callable parameter: evaluated anew at every use, with `section=` the\n"
    "running item when the callable takes it.  Holds its callable weakly.";
constexpr const char *kParameterDictDoc =
    "Parameters of one item, with a side dict `internal` of infrastructure\n"
    "parameters.  A lone mutable mapping given to it is used by reference.";
constexpr const char *kParameterMapDoc =
    "Chained parameters of an item: its own ParameterDict first, then those of\n"
    "the enclosing items.  `internal` chains their `internal` dicts alike.";

// `update` of both classes: the base update, then the `internal` entries of
// a positional ParameterDict (not of any other mapping) join this `internal`.
pyl::Impl update_with_internal(const pyl::Globals &g, const pyl::ClassCell &cls) {
    return [g, cls](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::tuple args = a.varargs();
        pyl::call(pyl::super_attr(cls, self, "update"), args, a.kwargs());
        if (!args.empty() && pyl::isinstance(args[0], g["ParameterDict"]))
            self.attr("internal").attr("update")(args[0].attr("internal"));
        return py::none();
    };
}

void define_parametrize(const pyl::Globals &g) {
    pyl::def(
        g, "parametrize", "target=None, **kwargs",
        [g](const pyl::Args &a) -> py::object {
            py::object target = a["target"];
            py::dict kwargs = a.kwargs();
            if (target.is_none())
                return pyl::call(g["functools"].attr("partial"), py::make_tuple(g["parametrize"]), kwargs);
            py::object parameter = pyl::call(g["Parameter"], py::make_tuple(target), kwargs);
            target.attr("__parameter__") = parameter;
            return target;
        },
        kParametrizeDoc);

    pyl::def(g, "parametrized", "obj", [g](const pyl::Args &a) -> py::object {
        py::object value = pyl::attr_or(a["obj"], "__parameter__", py::none());
        return py::bool_(pyl::isinstance(value, g["Parameter"]));
    });

    pyl::def(g, "discover_parameters", "obj", [g](const pyl::Args &a) -> py::object {
        py::handle obj = a["obj"];
        py::object found;
        // any error while reading `parameters` counts as having none
        PyObject *own = PyObject_GetAttrString(obj.ptr(), "parameters");
        if (own) {
            if (PyDict_Check(own)) found = py::reinterpret_steal<py::object>(own);
            else Py_DECREF(own);
        } else {
            PyErr_Clear();
        }
        if (!found) found = py::dict();
        py::object parametrized = g["parametrized"];
        PyObject *names = PyObject_Dir(obj.ptr());
        if (!names) pyl::throw_current();
        for (py::handle name : py::reinterpret_steal<py::list>(names)) {
            py::object value = obj.attr(name);
            if (pyl::truth(parametrized(value))) found[name] = value.attr("__parameter__");
        }
        return found;
    });
}

void define_parameter(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "Parameter", py::make_tuple(pyl::builtin("object")), {}, kParameterDoc);
    cb.method("__init__", "self, function, **kwargs", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0], function = a["function"];
        if (!PyCallable_Check(function.ptr()))
            pyl::raise(PyExc_TypeError, "variable parameters must be callable. Got: '" + pyl::text(function) + "'");
        self.attr("function") = pyl::weakproxy(function);
        self.attr("kwargs") = a.kwargs();
        return py::none();
    });
    cb.method("__call__", "self, *, section", [g](const pyl::Args &a) -> py::object {
        py::handle self = a[0], section = a["section"];
        py::object function = self.attr("function");
        py::object kwargs = self.attr("kwargs");
        py::dict bound;
        if (pyl::truth(g["hasarg"](function, "section"))) {
            py::dict with_section;
            with_section["section"] = section;
            bound = pyl::merge_kwargs("functools.partial", {with_section, kwargs});
        } else {
            bound = pyl::merge_kwargs("functools.partial", {kwargs});
        }
        try {
            return pyl::call(function, py::tuple(), bound);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            pyl::ExcInfo info(e);
            {
                pyl::Handling handling(info);
                py::str msg = py::str("Caught error while evaluating parameter '{}'").format(function.attr("__name__"));
                pyl::Logger(g).get().attr("exception")(msg);
            }
            pyl::reraise(info.value);
        }
    });
    cb.build();
}

void define_parameter_dict(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "ParameterDict", py::make_tuple(g["UserDict"]), {}, kParameterDictDoc);
    cb.method("__init__", "self, *args, **kwargs", [g](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::tuple args = a.varargs();
        py::dict kwargs = a.kwargs();
        py::object data;
        if (kwargs.empty() && args.size() == 1) {
            py::object only = args[0];
            // a lone mutable mapping is shared, not copied
            if (PyDict_Check(only.ptr()) || pyl::isinstance(only, g["MutableMapping"])) data = only;
        }
        if (!data) data = pyl::call(pyl::builtin("dict"), args, kwargs);
        self.attr("data") = data;
        self.attr("internal") = py::dict();
        return py::none();
    });
    cb.method("update", "self, *args, **kwargs", update_with_internal(g, cb.cell()));
    cb.method("copy", "self", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object copied = pyl::type_of(self)();
        copied.attr("update")(self);
        return copied;
    });
    cb.build();
}

void define_parameter_map(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "ParameterMap", py::make_tuple(g["ChainMap"]), {}, kParameterMapDoc);
    cb.method("__init__", "self, *maps", [g](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::tuple given = a.varargs();
        py::list maps(given);
        if (maps.empty()) maps.append(g["ParameterDict"]());
        self.attr("maps") = maps;
        py::tuple internals(maps.size());
        for (size_t i = 0; i < maps.size(); ++i) internals[i] = maps[i].attr("internal");
        self.attr("internal") = pyl::call(g["ChainMap"], internals);
        return py::none();
    });
    cb.property(
        "local", [](const pyl::Args &a) -> py::object { return a[0].attr("maps")[py::int_(0)]; },
        [g](const pyl::Args &a) -> py::object {
            py::object value = a["value"];
            py::object cls = g["ParameterDict"];
            if (!pyl::isinstance(value, cls)) value = cls(value);
            a[0].attr("maps")[py::int_(0)] = value;
            return py::none();
        });
    cb.method("update", "self, *args, **kwargs", update_with_internal(g, cb.cell()));
    cb.method("new_child", "self, m=None", [g, cls = cb.cell()](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object m = a["m"];
        if (m.is_none()) m = g["ParameterDict"]();
        return pyl::super_attr(cls, self, "new_child")(m);
    });
    cb.build();
}

}  // namespace

PYBIND11_MODULE(parameters, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("logging", py::module_::import("logging"));
    g.set("weakref", py::module_::import("weakref"));
    g.set("functools", py::module_::import("functools"));
    pyl::import_into(g, "collections", "UserDict");
    pyl::import_into(g, "collections", "ChainMap");
    pyl::import_into(g, "collections.abc", "MutableMapping");
    pyl::import_into(g, "tarnis.ombril.utils", "hasarg");
    g.set("__ombril_infra__", py::bool_(true));
    pyl::make_logger(g);

    define_parametrize(g);
    define_parameter(g);
    define_parameter_dict(g);
    define_parameter_map(g);
}
