// tarnis.ombril.parameters: the parameter maps every item keeps its
// parameters in, and callable parameters evaluated per section.
//
// ParameterDict is a UserDict that can wrap a mutable mapping by reference
// and carries a side dict `internal` of infrastructure parameters;
// ParameterMap is a ChainMap of ParameterDicts whose own `internal` chains
// their `internal` dicts, the item's own first.
#include "pyl.hpp"

#include <vector>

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

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key data{*this, "data"}, internal{*this, "internal"}, maps{*this, "maps"}, update{*this, "update"},
        parameters{*this, "parameters"}, parameter{*this, "__parameter__"}, Parameter{*this, "Parameter"},
        ParameterDict{*this, "ParameterDict"}, ChainMap{*this, "ChainMap"}, MutableMapping{*this, "MutableMapping"},
        parametrized{*this, "parametrized"}, functools{*this, "functools"}, partial{*this, "partial"},
        section{*this, "section"}, hasarg{*this, "hasarg"}, function{*this, "function"}, kwargs{*this, "kwargs"},
        new_child{*this, "new_child"};
    pyl::Ref chain_map{*this};  // collections.ChainMap itself
};

// `update` of both classes: the base update, then the `internal` entries of
// a positional ParameterDict (not of any other mapping) join this `internal`.
py::object update_with_internal(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    py::tuple args = a.varargs();
    pyl::call(py::getattr(pyl::super_of(a, self), st.update), args, a.kwargs());
    if (!args.empty() && pyl::isinstance(args[0], st.global(st.ParameterDict)))
        pyl::vcall_method(py::getattr(self, st.internal), st.update, py::getattr(args[0], st.internal));
    return py::none();
}

void define_parametrize(State &st) {
    pyl::def(
        st, "parametrize", "target=None, **kwargs",
        [](State &st, const pyl::Args &a) -> py::object {
            py::object target = a[0];
            py::dict kwargs = a.kwargs();
            if (target.is_none())
                return pyl::call(py::getattr(st.global(st.functools), st.partial),
                                 py::make_tuple(st.global("parametrize")), kwargs);
            py::object parameter = pyl::call(st.global(st.Parameter), py::make_tuple(target), kwargs);
            py::setattr(target, st.parameter, parameter);
            return target;
        },
        kParametrizeDoc);

    pyl::def(st, "parametrized", "obj", [](State &st, const pyl::Args &a) -> py::object {
        py::object value = pyl::attr_or(a[0], st.parameter, py::none());
        return py::bool_(pyl::isinstance(value, st.global(st.Parameter)));
    });

    pyl::def(st, "discover_parameters", "obj", [](State &st, const pyl::Args &a) -> py::object {
        py::handle obj = a[0];
        py::object found;
        // any error while reading `parameters` counts as having none
        PyObject *own = PyObject_GetAttr(obj.ptr(), st.parameters.ptr());
        if (own) {
            if (PyDict_Check(own)) found = py::reinterpret_steal<py::object>(own);
            else Py_DECREF(own);
        } else {
            PyErr_Clear();
        }
        if (!found) found = py::dict();
        py::object parametrized = st.global(st.parametrized);
        for (py::handle name : py::reinterpret_steal<py::list>(pyl::steal(PyObject_Dir(obj.ptr())).release())) {
            py::object value = py::getattr(obj, name);
            if (pyl::truth(pyl::vcall(parametrized, value))) found[name] = py::getattr(value, st.parameter);
        }
        return found;
    });
}

void define_parameter(State &st) {
    pyl::ClassBuilder<State> cb(st, "Parameter", py::make_tuple(pyl::builtin("object")), {}, kParameterDoc);
    cb.method("__init__", "self, function, **kwargs", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0], function = a[1];
        if (!PyCallable_Check(function.ptr()))
            pyl::raise(PyExc_TypeError, "variable parameters must be callable. Got: '" + pyl::text(function) + "'");
        py::setattr(self, st.function, pyl::weakproxy(function));
        py::setattr(self, st.kwargs, a.kwargs());
        return py::none();
    });
    cb.method("__call__", "self, *, section", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0], section = a[1];
        py::object function = py::getattr(self, st.function);
        py::object kwargs = py::getattr(self, st.kwargs);
        py::dict bound;
        if (pyl::truth(pyl::vcall(st.global(st.hasarg), function, st.section))) {
            py::dict with_section;
            with_section[st.section] = section;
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
                pyl::log(st).text("exception", msg);
            }
            pyl::reraise(info.value);
        }
    });
    cb.build();
}

// ParameterDict.__init__(self, *args, **kwargs)
py::object init_parameter_dict(State &st, const pyl::Call &c) {
    py::object self, data;
    if (c.plain(1) || c.plain(2)) {
        // no argument, or one: what every item builds
        self = py::reinterpret_borrow<py::object>(c[0]);
        if (c.nargs() == 1) {
            data = py::dict();
        } else {
            py::handle only = c[1];
            // a lone mutable mapping is shared, not copied
            if (PyDict_Check(only.ptr()) || pyl::isinstance(only, st.global(st.MutableMapping)))
                data = py::reinterpret_borrow<py::object>(only);
            else
                data = pyl::vcall(reinterpret_cast<PyObject *>(&PyDict_Type), only);
        }
    } else {
        pyl::Args a = c.bind();
        self = a[0];
        data = pyl::call(pyl::builtin("dict"), a.varargs(), a.kwargs());
    }
    py::setattr(self, st.data, data);
    py::setattr(self, st.internal, py::dict());
    return py::none();
}

void define_parameter_dict(State &st) {
    pyl::ClassBuilder<State> cb(st, "ParameterDict", py::make_tuple(st.global("UserDict")), {}, kParameterDictDoc);
    cb.method("__init__", "self, *args, **kwargs", init_parameter_dict);
    cb.method("update", "self, *args, **kwargs", update_with_internal);
    cb.method("copy", "self", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object copied = pyl::type_of(self)();
        pyl::vcall_method(copied, st.update, self);
        return copied;
    });
    cb.build();
}

// ParameterMap.__init__(self, *maps)
py::object init_parameter_map(State &st, py::handle self, PyObject *const *given, Py_ssize_t n) {
    py::list maps(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(given[i]);
        PyList_SET_ITEM(maps.ptr(), i, given[i]);
    }
    if (n == 0) maps.append(pyl::vcall(st.global(st.ParameterDict)));
    py::setattr(self, st.maps, maps);
    Py_ssize_t count = PyList_GET_SIZE(maps.ptr());
    std::vector<py::object> internals(static_cast<size_t>(count));
    std::vector<PyObject *> argv(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // the stored list may change while an entry's `internal` is read
        PyObject *entry = PyList_GetItem(maps.ptr(), i);  // borrowed
        if (!entry) pyl::throw_current();
        py::object held = py::reinterpret_borrow<py::object>(entry);
        internals[static_cast<size_t>(i)] = py::getattr(held, st.internal);
        argv[static_cast<size_t>(i)] = internals[static_cast<size_t>(i)].ptr();
    }
    py::setattr(self, st.internal,
                pyl::chainmap_new(st.global(st.ChainMap), st.chain_map, st.maps, argv.data(), argv.size()));
    return py::none();
}

void define_parameter_map(State &st) {
    pyl::ClassBuilder<State> cb(st, "ParameterMap", py::make_tuple(st.global(st.ChainMap)), {}, kParameterMapDoc);
    cb.method("__init__", "self, *maps", [](State &st, const pyl::Call &c) -> py::object {
        if (!c.kwnames() && c.nargs() >= 1) return init_parameter_map(st, c[0], c.args() + 1, c.nargs() - 1);
        // self given by keyword, or an error the binder words
        pyl::Args a = c.bind();
        py::tuple maps = a.varargs();
        return init_parameter_map(st, a[0], PySequence_Fast_ITEMS(maps.ptr()), PyTuple_GET_SIZE(maps.ptr()));
    });
    cb.property(
        "local",
        [](State &st, const pyl::Args &a) -> py::object { return py::getattr(a[0], st.maps)[py::int_(0)]; },
        [](State &st, const pyl::Args &a) -> py::object {
            py::object value = a[1];
            py::object cls = st.global(st.ParameterDict);
            if (!pyl::isinstance(value, cls)) value = pyl::vcall(cls, value);
            py::getattr(a[0], st.maps)[py::int_(0)] = value;
            return py::none();
        });
    cb.method("update", "self, *args, **kwargs", update_with_internal);
    cb.method("new_child", "self, m=None", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object m = a[1];
        if (m.is_none()) m = pyl::vcall(st.global(st.ParameterDict));
        return pyl::vcall(py::getattr(pyl::super_of(a, self), st.new_child), m);
    });
    cb.build();
}

}  // namespace

PYL_MODULE(parameters, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_module(st, "weakref");
    pyl::import_module(st, "functools");
    pyl::import_into(st, "collections", "UserDict");
    pyl::import_into(st, "collections", "ChainMap");
    pyl::import_into(st, "collections.abc", "MutableMapping");
    pyl::import_into(st, "tarnis.ombril.utils", "hasarg");
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);
    st.chain_map = st.global(st.ChainMap);

    define_parametrize(st);
    define_parameter(st);
    define_parameter_dict(st);
    define_parameter_map(st);
}
