// tarnis.ombril.processors.decorator: how scripts attach processors to a
// section or a container, and how the handler reads them back
// (`ProcessorDecorator.get`).
#include "pyl.hpp"

#include <optional>

namespace {

constexpr const char *kKindError = "processors type must be either 'pre', 'post', 'exception' or just 'processors'";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key utils{*this, "utils"}, unwrap{*this, "unwrap"}, PRE{*this, "PRE"}, POST{*this, "POST"},
        EXCEPTION{*this, "EXCEPTION"}, CONTEXT{*this, "CONTEXT_PROCESSORS"}, processors{*this, "__processors__"},
        get{*this, "get"}, self_{*this, "__self__"}, func{*this, "__func__"}, global_store{*this, "_global_processors"},
        processor_name{*this, "__processor_name__"}, affix{*this, "affix"}, extend{*this, "extend"},
        copy{*this, "copy"}, dict{*this, "__dict__"}, store{*this, "store"}, report{*this, "__report__"},
        functools{*this, "functools"}, wraps{*this, "wraps"}, ProcessorStore{*this, "ProcessorStore"},
        GeneratorContextProcessor{*this, "GeneratorContextProcessor"}, update{*this, "update"},
        global_processors{*this, "global_processors"}, section{*this, "section"}, name{*this, "name"},
        func_kw{*this, "func"}, KINDS{*this, "KINDS"};
    pyl::Ref store_kw{*this};     // (context, pre, post, exception)
    pyl::Ref store_names{*this};  // the store module's namespace
    // what the module defined, for "still our own" checks
    pyl::Ref own_get{*this};     // the classmethod ProcessorDecorator.get
    pyl::Ref own_unwrap{*this};  // utils.unwrap as this module makes it
    pyl::Ref own_store_get{*this};  // ProcessorStore.get as this module makes it
    pyl::ClassVersion own_get_checked;  // the decorator class as its get was last found our own
    pyl::Key function{*this, "function"};
    pyl::Ref TestItem{*this};  // the item base
    // an item's `function` and a target's `__processors__`, read straight
    // from their dicts while their classes allow it
    pyl::InstanceReads target_reads{*this};
    // a bound method reads `__processors__` of its function: the method
    // type (immutable) holds no such name of its own
    bool method_passes_processors = false;
    // ProcessorStore's slot members, by kind (as the store lists KINDS), and
    // the class as they were last found in place
    pyl::Key context{*this, "context"}, pre{*this, "pre"}, post{*this, "post"}, exception{*this, "exception"};
    pyl::Ref store_class{*this}, store_members[4] = {pyl::Ref(*this), pyl::Ref(*this), pyl::Ref(*this), pyl::Ref(*this)};
    pyl::ClassVersion store_members_checked, own_store_get_checked;
};

// inspect.ismethod
bool is_method(const State &st, py::handle obj) {
    return pyl::isinstance(st, obj, reinterpret_cast<PyObject *>(&PyMethod_Type));
}

// `a == b` as `if` tests it; two plain texts compare without a call.
bool same(py::handle a, py::handle b) {
    if (!PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr())) return pyl::eq(a, b);
    if (a.ptr() == b.ptr()) return true;
    if (PyUnicode_GET_LENGTH(a.ptr()) != PyUnicode_GET_LENGTH(b.ptr())) return false;
    int r = PyUnicode_Compare(a.ptr(), b.ptr());
    if (r == -1 && PyErr_Occurred()) pyl::throw_current();
    return r == 0;
}

// What the outside `utils.unwrap` is (it binds this): for an item (a
// `TestItem`) that runs a function, that function, where its processors
// are; anything else unchanged.
py::object unwrap_item(State &st, py::handle obj) {
    if (pyl::isinstance(st, obj, st.TestItem)) {
        const py::handle reads[] = {st.function, st.processors};
        py::object function = st.target_reads.get_opt(obj, reads, 0);
        if (!function) function = py::none();
        if (!function.is_none()) return function;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// `utils.unwrap`, as the utils module gives it now
py::object utils_unwrap(State &st) {
    py::object utils = st.global(st.utils);
    py::object fn = pyl::getattr_opt(utils, st.unwrap);
    return fn ? fn : py::getattr(utils, st.unwrap);  // a miss raises the lookup's own error
}

// The target whose processors are meant: `utils.unwrap(given)`, run here
// while it is this module's own.
py::object unwrap(State &st, py::handle given) {
    py::object fn = utils_unwrap(st);
    if (fn.ptr() == st.own_unwrap.ptr()) return unwrap_item(st, given);
    return pyl::vcall(fn, given);
}

// getattr(store, kind): a kind's list read through ProcessorStore's own slot
// member while the store is exactly that class and the class still holds
// its members (checked again once it has changed).
py::object store_attr(State &st, py::handle store, py::handle kind) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(store.ptr()));
    const pyl::Key *names[4] = {&st.context, &st.pre, &st.post, &st.exception};
    if (cls.ptr() == st.store_class.ptr()) {
        for (int i = 0; i < 4; ++i) {
            if (kind.ptr() != names[i]->ptr()) continue;
            if (!st.store_members_checked.holds_for_instances(cls, kind, [&] {
                    for (int k = 0; k < 4; ++k)
                        if (!pyl::slot_in_place(cls, *names[k], st.store_members[k])) return false;
                    return true;
                }))
                break;
            return pyl::slot_get(st.store_members[i], store);
        }
    }
    return py::getattr(store, kind);
}

// ProcessorStore.get(self, kind, default=None): a new list of the entries of
// `kind`; `default` for another key.  With `spare_empty`, no entries give
// an empty object in place of a new empty list (for a caller that makes
// one when it needs it).
py::object store_get(State &st, py::handle self, py::handle kind, py::handle dflt, bool spare_empty) {
    PyObject *kinds = PyDict_GetItemWithError(st.store_names.ptr(), st.KINDS.ptr());  // borrowed
    if (!kinds) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, st.KINDS.ptr());
        pyl::throw_current();
    }
    if (!pyl::contains(kinds, kind)) return py::reinterpret_borrow<py::object>(dflt);
    py::object entries = store_attr(st, self, kind);
    if (spare_empty && PyList_CheckExact(entries.ptr()) && PyList_GET_SIZE(entries.ptr()) == 0) return py::object();
    return pyl::steal(PySequence_List(entries.ptr()));
}

// `store.get(kind, [])`, the store's entries of `kind`; while `get` is this
// module's own, an empty object for none, and `fresh` is set: the list is a
// new one.
py::object stored(State &st, py::handle store, py::handle kind, bool &fresh) {
    fresh = pyl::is_own(store, st.get, st.own_store_get, st.own_store_get_checked);
    if (fresh) return store_get(st, store, kind, py::handle(), true);
    return pyl::vcall_method(store, st.get, kind, py::list());
}

// One unwrapped target as `get` reads it: its store, the kind keys and the
// global store, each read from the module's namespace (so that patches take
// effect) when first needed.  The handler's read of several kinds keeps one
// for all of them, so what they share is read once.
struct Target {
    explicit Target(py::object unwrapped) : section(std::move(unwrapped)) {}
    py::object section;
    py::object store;  // the target's __processors__; empty when it has none
    bool store_read = false;
    py::object keys[4];  // PRE, POST, EXCEPTION, CONTEXT_PROCESSORS
    py::object global_store;

    const py::object &key(State &st, int i) {
        static constexpr pyl::Key State::*names[4] = {&State::PRE, &State::POST, &State::EXCEPTION, &State::CONTEXT};
        if (!keys[i]) keys[i] = st.global(st.*names[i]);
        return keys[i];
    }
};

// `ProcessorDecorator.get` from its second step on.  An empty object stands
// for a new empty list (nothing stored, nothing global), which the caller
// makes when it needs one.
py::object get_unwrapped(State &st, py::handle cls, Target &t, py::handle type_, py::handle incl_globals) {
    const py::object &exception = t.key(st, 2);
    if (!same(type_, t.key(st, 0)) && !same(type_, t.key(st, 1)) && !same(type_, exception) &&
        !same(type_, t.key(st, 3)))
        pyl::raise(PyExc_ValueError, kKindError);

    // The list handed out is the caller's: the store keeps its own.
    if (!t.store_read) {
        // a bound method's is its function's
        py::handle target = t.section;
        if (PyMethod_Check(target.ptr()) && st.method_passes_processors) target = PyMethod_GET_FUNCTION(target.ptr());
        const py::handle reads[] = {st.function, st.processors};
        t.store = st.target_reads.get_opt(target, reads, 1);
        t.store_read = true;
    }
    py::object processors;
    bool fresh = true;  // a list made here
    if (t.store) processors = stored(st, t.store, type_, fresh);

    // A section's method shares its container's exception processors.
    if (same(type_, exception) && is_method(st, t.section)) {
        // a bound method's own member
        py::object self_ = PyMethod_Check(t.section.ptr())
                               ? py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(t.section.ptr()))
                               : py::getattr(t.section, st.self_);
        py::object inherited;  // empty: none
        if (st.own_get_checked.holds(cls, st.get, [&] { return pyl::is_own_class_member(cls, st.get, st.own_get); })) {
            // the kind keys this read has read already
            Target container(unwrap(st, self_));
            for (int i = 0; i < 4; ++i) container.keys[i] = t.keys[i];
            inherited = get_unwrapped(st, cls, container, type_, Py_False);
        } else {
            inherited = pyl::vcall_method(cls, st.get, self_, type_);
        }
        // nothing to add to a list made here
        bool none = !inherited || (PyList_CheckExact(inherited.ptr()) && PyList_GET_SIZE(inherited.ptr()) == 0);
        if (!none || (processors && !fresh)) {
            if (!processors) processors = py::list();
            processors = pyl::steal(PyNumber_InPlaceAdd(processors.ptr(), inherited ? inherited.ptr() : py::list().ptr()));
        }
    }
    if (pyl::truth(incl_globals)) {
        if (!t.global_store) t.global_store = st.global(st.global_store);
        py::object globals = store_attr(st, t.global_store, type_);
        // no global entries: a list made here is already a new one
        bool no_globals = PyList_CheckExact(globals.ptr()) && PyList_GET_SIZE(globals.ptr()) == 0;
        if (no_globals && (!processors || (fresh && PyList_CheckExact(processors.ptr())))) return processors;
        processors = pyl::steal(PyNumber_Add(globals.ptr(), processors ? processors.ptr() : py::list().ptr()));
    }
    return processors;
}

// `ProcessorDecorator.get(given, type_, incl_globals)`: the processors of
// one kind attached to the target, as a list the caller may change.
py::object get(State &st, py::handle cls, py::handle given, py::handle type_, py::handle incl_globals) {
    Target t(unwrap(st, given));
    py::object processors = get_unwrapped(st, cls, t, type_, incl_globals);
    return processors ? processors : py::list();
}

// What `cls.get(section, kind, incl_globals=True)` gives for each kind in
// turn, up to the first kind with entries: (its position, its entries), or
// None when no kind has any.  For the processor handler, which calls it
// while `cls.get` is this module's own.  While `utils.unwrap` is the utils'
// own, which gives the same for the same item, the target is unwrapped and
// read once for all the kinds.
py::object get_each(State &st, py::handle cls, py::handle given, py::handle kinds) {
    py::object fn = utils_unwrap(st);
    const bool own_unwrap = fn.ptr() == st.own_unwrap.ptr();
    py::tuple each = pyl::as_tuple(kinds);
    std::optional<Target> t;
    for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(each.ptr()); ++n) {
        if (!t) t.emplace(own_unwrap ? unwrap_item(st, given) : pyl::vcall(fn, given));
        else if (!own_unwrap) t.emplace(unwrap(st, given));
        py::object entries = get_unwrapped(st, cls, *t, PyTuple_GET_ITEM(each.ptr(), n), Py_True);
        if (entries && !(PyList_CheckExact(entries.ptr()) && PyList_GET_SIZE(entries.ptr()) == 0))
            return py::make_tuple(n, entries);
    }
    return py::none();
}

// A shortcut `pre`, `post` or `exception` (the function holds its kind):
// optionally names its one processor, then makes a decorator object holding
// the processors as that kind.
py::object shortcut(State &st, const pyl::Args &a) {
    py::handle cls = a[0];
    py::tuple processors = a.varargs();
    py::handle name = a[2];
    if (pyl::truth(name)) {
        if (processors.size() != 1) pyl::raise(PyExc_TypeError, "Cannot apply a processor name to multiple processors");
        py::setattr(processors[0], st.processor_name, name);
    }
    py::dict kw;
    kw[a.held()] = processors;
    return pyl::call(cls, py::tuple(), kw);
}

py::object add(State &st, const pyl::Args &a) {
    py::handle cls = a[0], section = a[1];
    py::dict kwargs = a.kwargs();
    if (!pyl::has_attr(section, st.processors))
        return pyl::call(py::getattr(cls, st.affix), py::make_tuple(section), kwargs);
    // An inherited store is copied first, so that the base keeps its own.
    if (!pyl::contains(py::getattr(section, st.dict), st.processors))
        py::setattr(section, st.processors, pyl::vcall_method(py::getattr(section, st.processors), st.copy));
    return pyl::call(py::getattr(py::getattr(section, st.processors), st.extend), py::tuple(), kwargs);
}

// ProcessorDecorator.context(func, name=None): a factory of generator
// context processors around `func`, which holds (func, name).
py::object context(State &st, const pyl::Args &a) {
    py::object func = a[0];
    py::object factory = pyl::function(
        st, "ProcessorDecorator.context.<locals>.context_processor", "*args, section, **kwargs",
        [](State &st, const pyl::Args &f) -> py::object {
            py::tuple held = py::reinterpret_borrow<py::tuple>(f.held());
            py::dict fixed;
            fixed[st.func_kw] = held[0];
            fixed[st.section] = f[1];
            fixed[st.name] = held[1];
            return pyl::call(st.global(st.GeneratorContextProcessor), f.varargs(),
                             pyl::merge_kwargs("GeneratorContextProcessor", {fixed, f.kwargs()}));
        },
        nullptr, py::make_tuple(func, a[1]));
    // As a def: named, documented and shown to inspect as the wrapped
    // generator function.
    return pyl::vcall(pyl::vcall(py::getattr(st.global(st.functools), st.wraps), func), factory);
}

}  // namespace

PYL_MODULE(decorator, State, m, st) {
    pyl::import_module(st, "inspect");
    pyl::import_module(st, "functools");
    pyl::import_into(st, "tarnis.ombril.processors.wrappers", "GeneratorContextProcessor");
    pyl::import_into(st, "tarnis.ombril.processors.store", "ProcessorStore");
    st.store_names = pyl::steal(PyObject_GetAttrString(py::module_::import("tarnis.ombril.processors.store").ptr(), "__dict__"));
    st.store_class = st.global(st.ProcessorStore);
    {
        const pyl::Key *names[4] = {&st.context, &st.pre, &st.post, &st.exception};
        py::object members = pyl::type_namespace(st.store_class);
        for (int i = 0; i < 4; ++i) {
            PyObject *found = PyDict_GetItemWithError(members.ptr(), names[i]->ptr());  // borrowed
            if (!found && PyErr_Occurred()) pyl::throw_current();
            if (found && Py_TYPE(found)->tp_descr_get && Py_TYPE(found)->tp_descr_set)
                st.store_members[i] = py::reinterpret_borrow<py::object>(found);
        }
    }
    st.method_passes_processors = !pyl::detail::method_type_has(st.processors.ptr());
    pyl::import_into(st, "tarnis.ombril", "utils");
    st.set_global("__ombril_infra__", py::bool_(true));
    st.store_kw = py::make_tuple(py::str("context"), py::str("pre"), py::str("post"), py::str("exception"));

    // interned, as the store's names of its kinds are
    st.set_global("PRE", pyl::intern("pre"));
    st.set_global("POST", pyl::intern("post"));
    st.set_global("EXCEPTION", pyl::intern("exception"));
    st.set_global("CONTEXT_PROCESSORS", pyl::intern("context"));

    pyl::ClassBuilder<State> pd(st, "ProcessorDecorator");
    pd.method("__init__", "self, *processors, pre=None, post=None, exception=None",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::setattr(a[0], st.store,
                              pyl::vcall_kw(st.global(st.ProcessorStore), st.store_kw, a.varargs(), a[2], a[3], a[4]));
                  return py::none();
              });
    pd.method("__call__", "self, section", [](State &st, const pyl::Args &a) -> py::object {
        py::setattr(a[1], st.processors, py::getattr(a[0], st.store));
        return a[1];
    });
    for (const char *kind : {"pre", "post", "exception"})
        pd.add(kind, pyl::builtin("classmethod")(pyl::function(st, pd.member_qualname(kind), "cls, *processors, name=None",
                                                               shortcut, nullptr, py::str(kind))));
    pd.classmethod("affix", "cls, section, context=(), **kwargs", [](State &st, const pyl::Args &a) -> py::object {
        py::object section = a[1];
        // A bound method takes no attributes: attach to its function, for
        // every instance of the class.
        if (is_method(st, section)) section = py::getattr(section, st.func);
        py::object decorator = pyl::call(a[0], py::tuple(a[2]), a.kwargs());
        return pyl::vcall(decorator, section);
    });
    pd.classmethod("add", "cls, section, **kwargs", add);
    pd.classmethod("get", "cls, section, type_=CONTEXT_PROCESSORS, incl_globals=False",
                   [](State &st, const pyl::Call &c) -> py::object {
                       if (c.plain(4)) return get(st, c[0], c[1], c[2], c[3]);
                       if (c.plain(3)) return get(st, c[0], c[1], c[2], Py_False);
                       pyl::Args a = c.bind();
                       return get(st, a[0], a[1], a[2], a[3]);
                   });
    pd.staticmethod("context", "func, name=None", context);
    pd.staticmethod("report", "func", [](State &st, const pyl::Args &a) -> py::object {
        py::setattr(a[0], st.report, Py_True);
        return a[0];
    });
    pd.staticmethod("noreport", "func", [](State &st, const pyl::Args &a) -> py::object {
        py::setattr(a[0], st.report, Py_False);
        return a[0];
    });
    py::object cls = pd.build();
    st.own_get = py::getattr(cls, st.dict)[st.get];
    // what the harness binds of this module: utils.unwrap (read there at
    // its first use, not here: the utils bind it from this module)
    st.TestItem = pyl::import_from("tarnis.ombril.base", "TestItem");
    pyl::HarnessNames<State>(st)
        .def<&unwrap_item>(
            "unwrap", "obj",
            "What processors and markers are attached to: for a section item the\n"
            "method it runs; anything else unchanged.")
        .def(
            "store_get", "self, kind, default=None",
            [](State &st, const pyl::Call &c) -> py::object {
                if (c.plain(2)) return store_get(st, c[0], c[1], Py_None, false);
                pyl::Taken a(c, 3);
                return store_get(st, a[0], a[1], a[2], false);
            },
            "A new list of the entries of `kind`; `default` for another key.", "ProcessorStore.get")
        .bind();
    st.own_unwrap = st.global("__ombril_harness__").attr("unwrap");
    st.own_store_get = st.global("__ombril_harness__").attr("store_get");

    st.set_global("_global_processors", pyl::vcall(st.global(st.ProcessorStore)));

    pyl::def(st, "discover_global_processors", "module", [](State &st, const pyl::Args &a) -> py::object {
        py::object found;
        try {
            found = py::getattr(a[0], st.global_processors);
        } catch (py::error_already_set &e) {
            // an attribute that fails for any reason counts as absent
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::object store = st.global(st.global_store);
        if (found && PyDict_Check(found.ptr())) pyl::vcall_method(store, st.update, found);
        return store;
    });

    pyl::def(st, "_get_each", "cls, section, kinds", [](State &st, const pyl::Call &c) -> py::object {
        if (c.plain(3)) return get_each(st, c[0], c[1], c[2]);
        pyl::Args a = c.bind();
        return get_each(st, a[0], a[1], a[2]);
    });
}
