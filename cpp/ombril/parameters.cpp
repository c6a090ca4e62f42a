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
                pyl::Logger(g).text("exception", msg);
            }
            pyl::reraise(info.value);
        }
    });
    cb.build();
}

// The names the constructors write, made once.
struct Names {
    py::object data, internal, maps, init;
    // the base chain's own initialiser, to know a chain class that runs it
    py::object chain_init;
    explicit Names(const pyl::Globals &g)
        : data(py::reinterpret_borrow<py::object>(g.key("data"))),
          internal(py::reinterpret_borrow<py::object>(g.key("internal"))),
          maps(py::reinterpret_borrow<py::object>(g.key("maps"))),
          init(py::reinterpret_borrow<py::object>(g.key("__init__"))),
          chain_init(g["ChainMap"].attr("__dict__")["__init__"]) {}
};
using NamesP = std::shared_ptr<const Names>;

// ParameterDict.__init__(self, *args, **kwargs)
py::object init_parameter_dict(const pyl::Globals &g, const Names &k, const pyl::Signature &sig, PyObject *args,
                               PyObject *kwargs) {
    py::handle self;
    py::object data;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (!kwargs && (n == 1 || n == 2)) {
        // no argument, or one: what every item builds, bound here directly
        self = PyTuple_GET_ITEM(args, 0);
        if (n == 1) {
            data = py::dict();
        } else {
            py::handle only = PyTuple_GET_ITEM(args, 1);
            // a lone mutable mapping is shared, not copied
            if (PyDict_Check(only.ptr()) || pyl::isinstance(only, g["MutableMapping"])) {
                data = py::reinterpret_borrow<py::object>(only);
            } else {
                PyObject *copy = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), only.ptr());
                if (!copy) pyl::throw_current();
                data = py::reinterpret_steal<py::object>(copy);
            }
        }
    } else {
        pyl::Args a(sig, sig.bind(args, kwargs));
        self = a[0];
        data = pyl::call(pyl::builtin("dict"), a.varargs(), a.kwargs());
    }
    py::setattr(self, k.data, data);
    py::setattr(self, k.internal, py::dict());
    return py::none();
}

void define_parameter_dict(const pyl::Globals &g, const NamesP &names) {
    pyl::ClassBuilder cb(g, "ParameterDict", py::make_tuple(g["UserDict"]), {}, kParameterDictDoc);
    auto sig = std::make_shared<pyl::Signature>("__init__", "self, *args, **kwargs", g);
    cb.add("__init__", pyl::make_function(
                           g, cb.member_qualname("__init__"),
                           [g, names, sig](PyObject *args, PyObject *kwargs) {
                               return init_parameter_dict(g, *names, *sig, args, kwargs);
                           },
                           nullptr, sig->inspect_signature()));
    cb.method("update", "self, *args, **kwargs", update_with_internal(g, cb.cell()));
    cb.method("copy", "self", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object copied = pyl::type_of(self)();
        copied.attr("update")(self);
        return copied;
    });
    cb.build();
}

// `cls(*maps)` for the chain class of `internal`.  A class that creates its
// instances as object does and initialises them with the base chain's
// __init__ (`self.maps = list(maps) or [{}]`) gets that done here, without
// the Python call: every item makes one.
py::object new_chain(py::handle cls, const Names &k, const std::vector<py::object> &maps) {
    if (PyType_Check(cls.ptr())) {
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        PyObject *init = _PyType_Lookup(type, k.init.ptr());  // borrowed
        if (type->tp_new == PyBaseObject_Type.tp_new && init == k.chain_init.ptr() && !maps.empty()) {
            py::tuple none;
            PyObject *chain = type->tp_new(type, none.ptr(), nullptr);
            if (!chain) pyl::throw_current();
            py::object result = py::reinterpret_steal<py::object>(chain);
            py::list list(maps.size());
            for (size_t i = 0; i < maps.size(); ++i) list[i] = maps[i];
            py::setattr(result, k.maps, list);
            return result;
        }
    }
    std::vector<PyObject *> argv(maps.size());
    for (size_t i = 0; i < maps.size(); ++i) argv[i] = maps[i].ptr();
    PyObject *chain = PyObject_Vectorcall(cls.ptr(), argv.data(), argv.size(), nullptr);
    if (!chain) pyl::throw_current();
    return py::reinterpret_steal<py::object>(chain);
}

// ParameterMap.__init__(self, *maps)
py::object init_parameter_map(const pyl::Globals &g, const Names &k, const pyl::Signature &sig, PyObject *args,
                              PyObject *kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (kwargs || n < 1) {
        // let the binder raise what the call lacks or has too much
        pyl::Args a(sig, sig.bind(args, kwargs));
        py::object bound = py::make_tuple(a[0]) + a.varargs();
        return init_parameter_map(g, k, sig, bound.ptr(), nullptr);
    }
    py::handle self = PyTuple_GET_ITEM(args, 0);
    py::list maps(n - 1);
    for (Py_ssize_t i = 1; i < n; ++i) {
        PyObject *m = PyTuple_GET_ITEM(args, i);
        Py_INCREF(m);
        PyList_SET_ITEM(maps.ptr(), i - 1, m);
    }
    if (n == 1) maps.append(g["ParameterDict"]());
    py::setattr(self, k.maps, maps);
    Py_ssize_t count = PyList_GET_SIZE(maps.ptr());
    std::vector<py::object> internals(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // the stored list may change while an entry's `internal` is read
        PyObject *entry = PyList_GetItem(maps.ptr(), i);  // borrowed
        if (!entry) pyl::throw_current();
        py::object held = py::reinterpret_borrow<py::object>(entry);
        PyObject *r = PyObject_GetAttr(entry, k.internal.ptr());
        if (!r) pyl::throw_current();
        internals[static_cast<size_t>(i)] = py::reinterpret_steal<py::object>(r);
    }
    py::setattr(self, k.internal, new_chain(g["ChainMap"], k, internals));
    return py::none();
}

void define_parameter_map(const pyl::Globals &g, const NamesP &names) {
    pyl::ClassBuilder cb(g, "ParameterMap", py::make_tuple(g["ChainMap"]), {}, kParameterMapDoc);
    auto sig = std::make_shared<pyl::Signature>("__init__", "self, *maps", g);
    cb.add("__init__", pyl::make_function(
                           g, cb.member_qualname("__init__"),
                           [g, names, sig](PyObject *args, PyObject *kwargs) {
                               return init_parameter_map(g, *names, *sig, args, kwargs);
                           },
                           nullptr, sig->inspect_signature()));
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
    auto names = std::make_shared<const Names>(g);
    define_parameter_dict(g, names);
    define_parameter_map(g, names);
}
