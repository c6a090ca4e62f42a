// tarnis.ombril.parameters: the parameter maps every item keeps its
// parameters in, and callable parameters evaluated per section.
//
// ParameterDict is a UserDict that can wrap a mutable mapping by reference
// and carries a side dict `internal` of infrastructure parameters;
// ParameterMap is a ChainMap of ParameterDicts whose own `internal` chains
// their `internal` dicts, the item's own first.
#include "pyl.hpp"

#include <algorithm>
#include <string>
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
constexpr const char *kItemParametersDoc =
    "The parameters of a new item below `parent`: a ParameterDict of\n"
    "`parameters` (a mutable mapping by reference), chained to the parent's\n"
    "parameters when they are a ParameterMap (the new map of that map's\n"
    "class), else alone in a new ParameterMap.";
constexpr const char *kApplyParametersDoc =
    "A callable of no arguments that calls `function` with `pargs`, then by\n"
    "name with every further argument found in `parameters` or in their\n"
    "`internal` part.  A `Parameter` found there is evaluated for this item.\n"
    "A required argument found nowhere is a TypeError.";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key data{*this, "data"}, internal{*this, "internal"}, maps{*this, "maps"}, update{*this, "update"},
        parameters{*this, "parameters"}, parameter{*this, "__parameter__"}, Parameter{*this, "Parameter"},
        ParameterDict{*this, "ParameterDict"}, ChainMap{*this, "ChainMap"}, MutableMapping{*this, "MutableMapping"},
        parametrized{*this, "parametrized"}, functools{*this, "functools"}, partial{*this, "partial"},
        section{*this, "section"}, hasarg{*this, "hasarg"}, function{*this, "function"}, kwargs{*this, "kwargs"},
        new_child{*this, "new_child"}, ParameterMap{*this, "ParameterMap"}, init{*this, "__init__"},
        get{*this, "get"}, name{*this, "__name__"}, wrapped{*this, "__wrapped__"},
        signature_attr{*this, "__signature__"}, inspect{*this, "inspect"}, signature{*this, "signature"},
        param_name{*this, "name"}, kind{*this, "kind"}, values{*this, "values"},
        POSITIONAL_ONLY{*this, "POSITIONAL_ONLY"}, POSITIONAL_OR_KEYWORD{*this, "POSITIONAL_OR_KEYWORD"},
        KEYWORD_ONLY{*this, "KEYWORD_ONLY"}, pargs{*this, "pargs"};
    pyl::Ref chain_map{*this};  // collections.ChainMap itself
    // the classes built here and their own __init__, for building an item's
    // parameters without calling the classes while they are unchanged
    pyl::Ref dict_class{*this}, map_class{*this}, own_dict_init{*this}, own_map_init{*this};
    pyl::ClassVersion dict_checked, map_checked;  // the classes as their creation was last found our own
    pyl::InstanceReads part_reads{*this};  // a map's `internal` and `maps` parts
    pyl::Ref section_kw{*this};  // ("section",)
    pyl::Ref missing{*this};     // what `get` returns for a missing name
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

// The `data` of a ParameterDict given one argument: a lone mutable mapping
// is shared, not copied.
py::object dict_data(State &st, py::handle only) {
    if (PyDict_Check(only.ptr()) || pyl::isinstance(only, st.global(st.MutableMapping)))
        return py::reinterpret_borrow<py::object>(only);
    return pyl::vcall(reinterpret_cast<PyObject *>(&PyDict_Type), only);
}

// mapping.internal / mapping.maps (`names` below), straight from the
// instance's dict where that is what the lookup finds
enum { kInternal, kMaps };
py::object read_part(State &st, py::handle mapping, int which) {
    const py::handle names[] = {st.internal, st.maps};
    return st.part_reads.get(mapping, names, which);
}
// Whether assigning that part runs no code and a read gives the value back.
bool plain_part(State &st, py::handle mapping, int which) {
    const py::handle names[] = {st.internal, st.maps};
    return st.part_reads.stores_plainly(mapping, names, which);
}

// The `internal` assigned.
py::object fill_parameter_dict(State &st, py::handle self, py::handle data) {
    py::setattr(self, st.data, data);
    py::dict internal;
    py::setattr(self, st.internal, internal);
    return std::move(internal);
}

// ParameterDict.__init__(self, *args, **kwargs)
py::object init_parameter_dict(State &st, const pyl::Call &c) {
    // no argument, or one: what every item builds
    if (c.plain(1)) {
        fill_parameter_dict(st, c[0], py::dict());
    } else if (c.plain(2)) {
        fill_parameter_dict(st, c[0], dict_data(st, c[1]));
    } else {
        pyl::Args a = c.bind();
        fill_parameter_dict(st, a[0], pyl::call(pyl::builtin("dict"), a.varargs(), a.kwargs()));
    }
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
    st.dict_class = cb.build();
    st.own_dict_init = py::getattr(st.dict_class, st.init);
}

// ParameterDict() or ParameterDict(given) (`given` empty: no argument),
// with the class read as the module global: made here while that is still
// the class and __init__ built above, else by calling it.  `internal` set
// to the new dict's `internal` when it was made here.
py::object new_parameter_dict(State &st, py::handle given, py::object *internal = nullptr) {
    py::object cls = st.global(st.ParameterDict);
    py::object made =
        cls.is(st.dict_class) ? pyl::new_own_instance(cls, st.init, st.own_dict_init, st.dict_checked) : py::object();
    if (!made) return given ? pyl::vcall(cls, given) : pyl::vcall(cls);
    py::object own = fill_parameter_dict(st, made, given ? dict_data(st, given) : py::object(py::dict()));
    if (internal && plain_part(st, made, kInternal)) *internal = std::move(own);
    return made;
}

// ParameterMap.__init__(self, *maps); `first_internal`, when given, is the
// first map's `internal`, known to its maker (and read as it is while no
// code runs in between).
py::object init_parameter_map(State &st, py::handle self, PyObject *const *given, Py_ssize_t n,
                              py::handle first_internal = py::handle()) {
    py::list maps(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(given[i]);
        PyList_SET_ITEM(maps.ptr(), i, given[i]);
    }
    if (n == 0) maps.append(new_parameter_dict(st, py::handle()));
    // no code runs before the first entry's `internal` is read unless the
    // assignment runs some
    if (!plain_part(st, self, kMaps)) first_internal = py::handle();
    py::setattr(self, st.maps, maps);
    Py_ssize_t count = PyList_GET_SIZE(maps.ptr());
    // the `internal` parts, held here (on the stack for the usual short chain)
    py::object held_here[8];
    std::vector<py::object> held_big;
    if (count > 8) held_big.resize(static_cast<size_t>(count));
    py::object *internals = count > 8 ? held_big.data() : held_here;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i == 0 && first_internal) {
            internals[0] = py::reinterpret_borrow<py::object>(first_internal);
            continue;
        }
        // the stored list may change while an entry's `internal` is read
        PyObject *entry = PyList_GetItem(maps.ptr(), i);  // borrowed
        if (!entry) pyl::throw_current();
        py::object held = py::reinterpret_borrow<py::object>(entry);
        internals[i] = read_part(st, held, kInternal);
    }
    static_assert(sizeof(py::object) == sizeof(PyObject *), "py::object holds one pointer");
    py::setattr(self, st.internal,
                pyl::chainmap_new(st.global(st.ChainMap), st.chain_map, st.maps,
                                  reinterpret_cast<PyObject *const *>(internals), static_cast<size_t>(count)));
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
    st.map_class = cb.build();
    st.own_map_init = py::getattr(st.map_class, st.init);
}

// cls(*maps): made here while `cls` is the class and __init__ built above.
py::object new_parameter_map(State &st, py::handle cls, PyObject *const *maps, size_t n, py::handle first_internal) {
    py::object made =
        cls.is(st.map_class) ? pyl::new_own_instance(cls, st.init, st.own_map_init, st.map_checked) : py::object();
    if (!made) return pyl::steal(PyObject_Vectorcall(cls.ptr(), maps, n, nullptr));
    init_parameter_map(st, made, maps, static_cast<Py_ssize_t>(n), first_internal);
    return made;
}

// item_parameters(parent, parameters=None)
py::object item_parameters(State &st, py::handle parent, py::handle parameters) {
    py::object local_internal;
    py::object local = new_parameter_dict(st, parameters.is_none() ? py::handle() : parameters, &local_internal);
    py::object chain = pyl::attr_or(parent, st.parameters, Py_None);
    if (!pyl::isinstance(chain, st.global(st.ParameterMap))) {
        PyObject *only[] = {local.ptr()};
        return new_parameter_map(st, st.global(st.ParameterMap), only, 1, local_internal);
    }
    // type(chain)(local, *chain.maps), the maps as a tuple of our own so
    // that code run while they are read cannot change them under us
    py::object cls = pyl::type_of(chain);
    py::object above = read_part(st, chain, kMaps);
    // the TypeError the call's `*` gives
    if (!Py_TYPE(above.ptr())->tp_iter && !PySequence_Check(above.ptr()))
        pyl::raise(PyExc_TypeError,
                   std::string("Value after * must be an iterable, not ") + Py_TYPE(above.ptr())->tp_name);
    py::object rest = pyl::steal(PySequence_Fast(above.ptr(), ""));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(rest.ptr());
    py::tuple maps(n + 1);
    PyTuple_SET_ITEM(maps.ptr(), 0, local.release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *m = PySequence_Fast_GET_ITEM(rest.ptr(), i);
        Py_INCREF(m);
        PyTuple_SET_ITEM(maps.ptr(), i + 1, m);
    }
    return new_parameter_map(st, cls, PySequence_Fast_ITEMS(maps.ptr()), static_cast<size_t>(n + 1), local_internal);
}

// -------------------------------------------------------- argument binding

// chain.get(name) for the item's parameters and their internal part: an
// empty object when missing.  The chains items keep (a ParameterMap or a
// ChainMap of ParameterDicts and dicts) are read straight from their dicts,
// as their mapping methods would read them through several Python calls;
// any other mapping, or a chain holding one, through its `get`.
py::object chain_get(State &st, py::handle chain, py::handle name) {
    PyTypeObject *type = Py_TYPE(chain.ptr());
    if (type == reinterpret_cast<PyTypeObject *>(st.map_class.ptr()) ||
        type == reinterpret_cast<PyTypeObject *>(st.chain_map.ptr())) {
        py::object maps = py::getattr(chain, st.maps);
        py::object it = pyl::steal(PyObject_GetIter(maps.ptr()));
        bool plain = true;
        while (PyObject *next = PyIter_Next(it.ptr())) {
            py::object mapping = py::reinterpret_steal<py::object>(next);
            if (Py_TYPE(mapping.ptr()) == reinterpret_cast<PyTypeObject *>(st.dict_class.ptr()))
                mapping = py::getattr(mapping, st.data);
            if (!PyDict_CheckExact(mapping.ptr())) {
                plain = false;
                break;
            }
            PyObject *value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());  // borrowed
            if (value) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) pyl::throw_current();
        }
        if (PyErr_Occurred()) pyl::throw_current();
        if (plain) return py::object();
    }
    py::object value = pyl::vcall_method(chain, st.get, name, st.missing);
    return value.is(st.missing) ? py::object() : value;
}

// Names that `function` (no plain function) accepts by keyword beyond its
// first `skip` positional arguments, as inspect tells them; none when it
// cannot tell.
std::vector<py::object> signature_names(State &st, py::handle function, Py_ssize_t skip) {
    std::vector<py::object> out;
    py::object sig;
    try {
        sig = pyl::vcall(pyl::import_from_loaded(st.inspect, st.signature), function);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return out;
    }
    Py_ssize_t seen = 0;
    py::object values = pyl::vcall_method(py::getattr(sig, st.parameters), st.values);
    for (py::handle param : values) {
        py::object kind = py::getattr(param, st.kind);
        py::object positional = py::make_tuple(py::getattr(param, st.POSITIONAL_ONLY),
                                               py::getattr(param, st.POSITIONAL_OR_KEYWORD));
        if (pyl::contains(positional, kind)) {
            ++seen;
            if (seen <= skip || kind.is(py::getattr(param, st.POSITIONAL_ONLY))) continue;
            out.push_back(py::getattr(param, st.param_name));
        } else if (kind.is(py::getattr(param, st.KEYWORD_ONLY))) {
            out.push_back(py::getattr(param, st.param_name));
        }
    }
    return out;
}

// Raise, as the interpreter would at the call (in its 3.9 wording, which
// names the function by its __name__), when the call of the plain function
// `func` with `skip` positional arguments and `kwargs` lacks a required one.
void check_missing(State &st, py::handle func, Py_ssize_t skip, py::handle kwargs) {
    py::handle code = PyFunction_GetCode(func.ptr());
    pyl::CodeParams p = pyl::code_params(code);
    py::tuple names = pyl::code_varnames(code);
    PyObject *defaults = PyFunction_GetDefaults(func.ptr());  // borrowed, may be null
    Py_ssize_t ndefaults = defaults ? PyObject_Length(defaults) : 0;
    if (ndefaults < 0) pyl::throw_current();
    std::vector<std::string> missing;
    // names[skip:argcount - ndefaults], as the slice reads it
    py::object required = pyl::steal(PySequence_GetSlice(names.ptr(), skip, p.argcount - ndefaults));
    for (py::handle n : required)
        if (!pyl::contains(kwargs, n)) missing.push_back(pyl::text(n));
    const char *kind = "positional";
    if (missing.empty()) {
        PyObject *kwdefaults = PyFunction_GetKwDefaults(func.ptr());  // borrowed, may be null
        for (Py_ssize_t i = p.argcount; i < p.argcount + p.kwonly; ++i) {
            py::handle n = PyTuple_GET_ITEM(names.ptr(), i);
            if (!pyl::contains(kwargs, n) && !(kwdefaults && pyl::contains(kwdefaults, n)))
                missing.push_back(pyl::text(n));
        }
        kind = "keyword-only";
    }
    if (missing.empty()) return;
    pyl::raise(PyExc_TypeError,
               pyl::missing_arguments_message(pyl::text(py::getattr(func, st.name)), missing, kind));
}

// apply_parameters(self, function, parameters, pargs=()); `pargs` empty
// when not given.
py::object apply_parameters(State &st, py::handle self, py::handle function, py::handle parameters,
                            py::handle pargs) {
    Py_ssize_t given = 0;
    if (pargs) {
        given = PyObject_Length(pargs.ptr());
        if (given < 0) pyl::throw_current();
    }
    Py_ssize_t skip = given;
    py::handle func = function;
    if (PyMethod_Check(func.ptr())) {
        func = PyMethod_GET_FUNCTION(func.ptr());
        ++skip;
    }
    bool plain = false;
    if (Py_IS_TYPE(func.ptr(), &PyFunction_Type)) {
        py::object attrs = pyl::steal(PyObject_GenericGetDict(func.ptr(), nullptr));
        plain = !pyl::contains(attrs, st.wrapped) && !pyl::contains(attrs, st.signature_attr);
    }
    // the names to look up: a plain function's code object tells them (most
    // sections take none beyond the instance), anything else inspect
    py::tuple varnames;
    Py_ssize_t first = 0, end = 0, posonly = 0;
    std::vector<py::object> named;
    if (plain) {
        py::handle code = PyFunction_GetCode(func.ptr());
        pyl::CodeParams p = pyl::code_params(code);
        posonly = p.posonly;
        if (p.argcount > skip || p.kwonly) {
            varnames = pyl::code_varnames(code);
            first = std::min<Py_ssize_t>(std::max<Py_ssize_t>(skip, p.posonly), p.argcount);
            end = p.argcount + p.kwonly;
        }
    } else {
        named = signature_names(st, function, given);
    }
    Py_ssize_t wanted = plain ? end - first : static_cast<Py_ssize_t>(named.size());
    py::dict kwargs;
    if (wanted) {
        py::object internal = pyl::attr_or(parameters, st.internal, Py_None);
        py::object parameter_class = st.global(st.Parameter);
        for (Py_ssize_t i = 0; i < wanted; ++i) {
            py::handle name = plain ? py::handle(PyTuple_GET_ITEM(varnames.ptr(), first + i))
                                    : py::handle(named[static_cast<size_t>(i)]);
            py::object value = chain_get(st, parameters, name);
            if (!value) {
                if (internal.is_none()) continue;
                value = chain_get(st, internal, name);
                if (!value) continue;
            }
            if (pyl::isinstance(value, parameter_class)) value = pyl::vcall_kw(value, st.section_kw, self);
            if (PyDict_SetItem(kwargs.ptr(), name.ptr(), value.ptr()) < 0) pyl::throw_current();
        }
    }
    // every name found leaves nothing missing, unless positional-only
    // arguments beyond the given ones can never be found by name
    if (plain && (PyDict_GET_SIZE(kwargs.ptr()) != wanted || posonly > skip)) check_missing(st, func, skip, kwargs);
    // nothing to bind: the function itself is the callable of no arguments
    if (!given && !PyDict_GET_SIZE(kwargs.ptr())) return py::reinterpret_borrow<py::object>(function);
    // functools.partial(function, *pargs, **kwargs)
    py::tuple args = py::make_tuple(function);
    if (given) args = pyl::as_tuple(pyl::steal(PySequence_Concat(args.ptr(), pyl::as_tuple(pargs).ptr())));
    return pyl::call(py::getattr(st.global(st.functools), st.partial), args, kwargs);
}

// What the item base binds of this module, as `__ombril_harness__`.
void define_item_parameters(State &st) {
    pyl::HarnessNames<State> names(st);
    names.def(
        "item_parameters", "parent, parameters=None",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 2);
            return item_parameters(st, a[0], a[1]);
        },
        kItemParametersDoc);
    // the item base's method: the item is `self`
    names.def(
        "apply_parameters", "self, function, parameters, pargs=()",
        [](State &st, const pyl::Call &c) -> py::object {
            if (c.plain(3)) return apply_parameters(st, c[0], c[1], c[2], py::handle());
            // the processor items give `pargs` by name
            if (c.positional_then(3, {st.pargs})) return apply_parameters(st, c[0], c[1], c[2], c[3]);
            pyl::Taken a(c, 4);
            return apply_parameters(st, a[0], a[1], a[2], a[3]);
        },
        kApplyParametersDoc, "TestItem.apply_parameters");
    names.bind();
}

}  // namespace

PYL_MODULE(parameters, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_module(st, "weakref");
    pyl::import_module(st, "functools");
    pyl::import_names(st, "collections", {"UserDict", "ChainMap"});
    pyl::import_into(st, "collections.abc", "MutableMapping");
    pyl::import_into(st, "tarnis.ombril.utils", "hasarg");
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);
    st.chain_map = st.global(st.ChainMap);

    define_parametrize(st);
    define_parameter(st);
    define_parameter_dict(st);
    define_parameter_map(st);
    define_item_parameters(st);
    st.section_kw = py::make_tuple(st.section.get());
    st.missing = pyl::vcall(pyl::builtin("object"));
}
