// tarnis.ombril.function: TestFunction, the item of one section.  It wraps
// one method of a container; calling the item runs the method with its
// arguments taken by name from the item's parameters.
#include "pyl.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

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

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key parameters{*this, "parameters"}, uid{*this, "uid"}, description{*this, "description"},
        function{*this, "function"}, steps{*this, "steps"}, section{*this, "section"}, internal{*this, "internal"},
        maps{*this, "maps"}, update{*this, "update"}, init{*this, "__init__"}, name{*this, "__name__"},
        doc{*this, "__doc__"}, apply_parameters{*this, "apply_parameters"}, TestItem{*this, "TestItem"},
        Steps{*this, "Steps"}, self_{*this, "__self__"}, inspect{*this, "inspect"}, parent{*this, "parent"};
    // the item base's members
    pyl::Key item_name{*this, "name"}, report{*this, "report"}, result{*this, "result"}, dict{*this, "__dict__"},
        uid_in_full{*this, "_uid_in_full"}, up{*this, "_up"};
    // the run's process, watched for forked children
    pyl::Key guard{*this, "tarnis.ombril.runtime.guard"}, RUN_PID{*this, "RUN_PID"},
        leave_forked_child{*this, "leave_forked_child"};
    pyl::Ref parent_kw{*this};    // (parent,)
    pyl::Ref internal_kw{*this};  // (section, steps)
    pyl::Ref ChainMap{*this};     // the class of a plain `internal` chain
    // what the item base's members use, as its module has them: the uid
    // class and the `uid` attribute, the first result, the parameter chain
    pyl::Ref Uid{*this}, uid_attr{*this}, Passed{*this}, item_parameters{*this};
    // the item base's constructor and the steps' one, as made here
    pyl::Ref own_item_init{*this}, own_steps_init{*this};
    pyl::ClassVersion steps_checked;  // the steps class as its creation was last found our own
    // the item base as its constructor, and the item class last built as its
    // uid attribute, were last found our own
    pyl::ClassVersion item_init_checked, uid_attr_checked;
    // an item's attributes straight from its dict: the item base's, a section's
    pyl::InstanceReads item_reads{*this}, section_reads{*this};
};

constexpr const char *kItemInitDoc =
    "An item below `parent`: `uid` as its uid (a `Uid` going on from the\n"
    "parent's), `parameters` (used by reference) chained to the parent's, a\n"
    "result reading `Passed`; `description`, `name` and `report` set only\n"
    "when given.";
constexpr const char *kItemUidDoc =
    "`value` as the uid of an item below `parent`: a new `Uid`, whose full\n"
    "uid goes on from the parent's unless the parent is the script.";
constexpr const char *kSetUidDoc = "An assigned uid is stored as a `Uid` (None as it is).";
constexpr const char *kStepsInitDoc = "The steps of `parent`, held weakly.";
constexpr const char *kDetailsDoc = "Whether there are steps to report.";

// ------------------------------------------------------------ the item base
//
// The members of the item base (`TestItem` of tarnis.ombril.base) and of the
// steps (`Steps` of tarnis.ombril.steps) that every item runs, which those
// classes bind: made here, where sections are built.

// `value` as the uid of an item below `parent`
py::object item_uid(State &st, py::handle value, py::handle parent) {
    if (value.is_none()) return py::none();
    py::object uid = pyl::vcall(st.Uid, value);
    bool in_full = pyl::truth(pyl::attr_or(parent, st.uid_in_full, Py_False));
    py::setattr(uid, st.up, in_full ? py::getattr(parent, st.uid) : py::none());
    return uid;
}

// the instance's own __dict__
py::object instance_dict(State &st, py::handle item) { return py::getattr(item, st.dict); }

// the `uid` attribute's assignment: item.__dict__['uid'] = item_uid(value,
// item.__dict__.get('parent'))
void set_uid(State &st, py::handle item, py::handle value) {
    py::object attrs = instance_dict(st, item);
    PyObject *parent = PyDict_Check(attrs.ptr()) ? PyDict_GetItemWithError(attrs.ptr(), st.parent.ptr()) : nullptr;
    if (!parent && PyErr_Occurred()) pyl::throw_current();
    py::object uid = item_uid(st, value, parent ? py::handle(parent) : py::handle(Py_None));
    if (PyObject_SetItem(attrs.ptr(), st.uid.ptr(), uid.ptr()) < 0) pyl::throw_current();
}

// TestItem.__init__(self, parent=None, uid=None, parameters=None,
// description=None, name=None, report=None)
void item_init(State &st, py::handle self, py::handle parent, py::handle uid, py::handle parameters,
               py::handle description, py::handle name, py::handle report) {
    // stored straight into the instance's dict where that is what the
    // assignment does
    const py::handle names[] = {st.parent, st.parameters, st.description, st.item_name, st.report};
    enum { kParent, kParameters, kDescription, kName, kReport };
    auto own_dict = [&] {
        py::object attrs = st.item_reads.dict(self, names);
        return attrs ? attrs : instance_dict(st, self);
    };
    st.item_reads.set(self, names, kParent, parent);
    py::object attrs;
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    // (a __setattr__ of the class's own is asked for it, as for the others)
    if (Py_TYPE(self.ptr())->tp_setattro == PyObject_GenericSetAttr && st.uid_attr_checked.holds(cls, st.uid, [&] {
            return pyl::steal(PyObject_GetAttr(cls.ptr(), st.uid.ptr())).ptr() == st.uid_attr.ptr();
        })) {
        // what the attribute's assignment stores, without its call
        attrs = own_dict();
        py::object made = item_uid(st, uid, parent);
        if (PyObject_SetItem(attrs.ptr(), st.uid.ptr(), made.ptr()) < 0) pyl::throw_current();
    } else {
        // a class of its own uid (the common containers keep a fixed one)
        py::setattr(self, st.uid, uid);
    }
    st.item_reads.set(self, names, kParameters, pyl::vcall(st.item_parameters, parent, parameters));
    if (!attrs) attrs = own_dict();
    if (PyObject_SetItem(attrs.ptr(), st.result.ptr(), st.Passed.ptr()) < 0) pyl::throw_current();
    if (!description.is_none()) st.item_reads.set(self, names, kDescription, description);
    // without one, a name set before this constructor ran stays
    if (!name.is_none()) st.item_reads.set(self, names, kName, name);
    // set only when given: an item that has no `report` falls back to its
    // own default
    if (!report.is_none()) st.item_reads.set(self, names, kReport, report);
}

// Steps.__init__(self, parent=None): the parent held as a weak proxy,
// unless it is one already
void steps_init(State &st, py::handle self, py::handle parent) {
    bool keep = parent.is_none() || PyWeakref_CheckProxy(parent.ptr());
    py::setattr(self, st.parent, keep ? py::reinterpret_borrow<py::object>(parent) : pyl::weakproxy(parent));
    py::setattr(self, st.steps, py::list());
}

// Steps(parent=item)
py::object new_steps(State &st, py::handle item) {
    py::object cls = st.global(st.Steps);
    py::object steps = pyl::new_own_instance(cls, st.init, st.own_steps_init, st.steps_checked);
    if (!steps) return pyl::vcall_kw(cls, st.parent_kw, item);
    steps_init(st, steps, item);
    return steps;
}

// What the item base and the steps bind of this module, as
// `__ombril_harness__`.
void define_item_base(State &st) {
    st.Uid = pyl::import_from("tarnis.ombril.base", "Uid");
    st.uid_attr = pyl::import_from("tarnis.ombril.base", "_UID");
    st.Passed = pyl::import_from("tarnis.results", "Passed");
    st.item_parameters = pyl::import_from("tarnis.ombril.parameters", "__ombril_harness__").attr("item_parameters");

    pyl::HarnessNames<State> names(st);
    names.def(
        "item_init", "self, parent=None, uid=None, parameters=None, description=None, name=None, report=None",
        [](State &st, const pyl::Args &a) -> py::object {
            item_init(st, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
            return py::none();
        },
        kItemInitDoc, "TestItem.__init__");
    names.def<&item_uid>("item_uid", "value, parent", kItemUidDoc);
    names.def(
        "set_uid", "self, item, value",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 3);
            set_uid(st, a[1], a[2]);
            return py::none();
        },
        kSetUidDoc, "_UidAttr.__set__");
    names.def(
        "steps_init", "self, parent=None",
        [](State &st, const pyl::Args &a) -> py::object {
            steps_init(st, a[0], a[1]);
            return py::none();
        },
        kStepsInitDoc, "Steps.__init__");
    py::object details = pyl::function(
        st, "Steps.details", "self",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 1);
            py::handle self = a[0];
            bool any = pyl::truth(py::getattr(self, st.steps)) && pyl::truth(py::getattr(self, st.report));
            return py::bool_(any);
        },
        kDetailsDoc);
    names.add("steps_details", pyl::builtin("property")(details, py::none(), py::none(), kDetailsDoc));
    names.bind();
    py::object harness = st.global("__ombril_harness__");
    st.own_item_init = harness.attr("item_init");
    st.own_steps_init = harness.attr("steps_init");
}

// internal.update(section=..., steps=...)
void update_internal(State &st, py::handle internal, py::handle section, py::handle steps) {
    if (pyl::chainmap_store(internal, st.ChainMap, st.maps, {{st.section, section}, {st.steps, steps}})) return;
    pyl::vcall_kw(py::getattr(internal, st.update), st.internal_kw, section, steps);
}

// The caller's keywords other than `function` and `uid`, in their order:
// names and values side by side.
struct Keywords {
    PyObject *const *names;
    PyObject *const *values;
    Py_ssize_t count;
};

// The base constructor called as a call statement would: the keywords
// passed by name, `parameters` last when the caller gave none (`target` then
// set).
void call_base_init(State &st, py::handle base_init, py::handle self, py::handle uid, py::handle description,
                    PyObject *target, PyObject *const *rest, Py_ssize_t nrest, const Keywords &kw) {
    Py_ssize_t nkw = kw.count + (target ? 3 : 2);
    py::tuple names(nkw);
    std::vector<PyObject *> argv(static_cast<size_t>(1 + nrest + nkw));
    argv[0] = self.ptr();
    std::copy(rest, rest + nrest, argv.begin() + 1);
    Py_ssize_t k = 0;
    auto pass = [&](py::handle name, py::handle value) {
        Py_INCREF(name.ptr());
        PyTuple_SET_ITEM(names.ptr(), k, name.ptr());
        argv[static_cast<size_t>(1 + nrest + k++)] = value.ptr();
    };
    pass(st.uid, uid);
    pass(st.description, description);
    for (Py_ssize_t i = 0; i < kw.count; ++i) pass(kw.names[i], kw.values[i]);
    if (target) pass(st.parameters, target);
    pyl::steal(PyObject_Vectorcall(base_init.ptr(), argv.data(), static_cast<size_t>(1 + nrest), names.ptr()));
}

// The base constructor run here when it is this module's own and the
// caller's keywords are all its parameters (a container's sections always
// are): true when done, false for the call above (which also raises the
// error of a keyword it does not take).
bool own_keywords(State &st, py::handle self, py::handle uid, py::handle description, py::handle parameters,
                  const Keywords &kw) {
    py::handle parent = Py_None, name = Py_None, report = Py_None;
    for (Py_ssize_t i = 0; i < kw.count; ++i) {
        PyObject *key = kw.names[i];
        if (key == st.parent.ptr()) parent = kw.values[i];
        else if (key == st.parameters.ptr()) continue;  // `parameters` is the merged mapping
        else if (key == st.item_name.ptr()) name = kw.values[i];
        else if (key == st.report.ptr()) report = kw.values[i];
        else return false;
    }
    item_init(st, self, parent, uid, parameters, description, name, report);
    return true;
}

// Whether the keyword name `name` is `key` (interned): two interned names
// are equal only when they are the same object.
bool same_keyword(PyObject *name, py::handle key) {
    if (name == key.ptr()) return true;
    if (PyUnicode_CheckExact(name) && pyl::internals::is_interned(name)) return false;
    return pyl::eq(name, key);
}

// The plain function `function` is, or the one it binds as a method:
// its __name__ and __doc__ are its own fields (the types are built-in).
PyObject *plain_function(py::handle function) {
    PyObject *f = PyMethod_Check(function.ptr()) ? PyMethod_GET_FUNCTION(function.ptr()) : function.ptr();
    return Py_IS_TYPE(f, &PyFunction_Type) ? f : nullptr;
}

// __init__(self, function, uid=None, *args, **kwargs), given its bound
// parts: `rest` the extra positional arguments, `kw` the keywords, left
// unchanged.
void init(State &st, py::handle self, py::handle function, py::handle uid_given, PyObject *const *rest,
          Py_ssize_t nrest, const Keywords &kw) {
    PyObject *given = nullptr;  // the caller's `parameters`
    for (Py_ssize_t i = 0; i < kw.count; ++i)
        if (same_keyword(kw.names[i], st.parameters)) given = kw.values[i];
    // the function's own parameters merged into the caller's mapping, or
    // into a new one; only a missing attribute falls back
    py::object own = pyl::attr_or(function, st.parameters, py::handle());
    py::object target = given ? py::reinterpret_borrow<py::object>(given) : py::object(py::dict());
    if (!own) {
        // updating a plain dict with a new empty one changes nothing
        if (!PyDict_CheckExact(target.ptr())) pyl::vcall_method(target, st.update, py::dict());
    } else if (PyDict_CheckExact(target.ptr()) && PyDict_CheckExact(own.ptr())) {
        if (PyDict_Update(target.ptr(), own.ptr()) < 0) pyl::throw_current();
    } else {
        pyl::vcall_method(target, st.update, own);
    }

    // the defaults read first, as getattr's arguments are, unless reading
    // them runs no code and cannot fail
    PyObject *plain = plain_function(function);
    py::object uid = py::reinterpret_borrow<py::object>(uid_given);
    if (!pyl::truth(uid))
        uid = plain ? pyl::attr_or(function, st.uid, pyl::steal(pyl::internals::function_name(plain)))
                    : pyl::attr_or(function, st.uid, py::getattr(function, st.name));
    py::object description =
        plain ? pyl::attr_or(function, st.description, pyl::steal(pyl::internals::function_doc(plain)))
              : pyl::attr_or(function, st.description, py::getattr(function, st.doc));

    // TestItem.__init__(self, *args, uid=uid, description=description,
    // **kwargs), `parameters` last when the caller gave none
    for (Py_ssize_t i = 0; i < kw.count; ++i)
        if (same_keyword(kw.names[i], st.description))
            pyl::raise(PyExc_TypeError, "__init__() got multiple values for keyword argument 'description'");
    py::object item_class = st.global(st.TestItem);
    bool own_init = st.item_init_checked.holds(
        item_class, st.init, [&] { return py::getattr(item_class, st.init).is(st.own_item_init); });
    if (!own_init || nrest || !own_keywords(st, self, uid, description, target, kw))
        call_base_init(st, py::getattr(item_class, st.init), self, uid, description, given ? nullptr : target.ptr(),
                       rest, nrest, kw);

    const py::handle names[] = {st.function, st.steps, st.parameters};
    st.section_reads.set(self, names, 0, function);
    st.section_reads.set(self, names, 1, new_steps(st, self));
    py::object internal = py::getattr(st.section_reads.get(self, names, 2), st.internal);
    py::object section = pyl::weakproxy(self);
    update_internal(st, internal, section, pyl::weakproxy(st.section_reads.get(self, names, 1)));
}

py::object init_call(State &st, const pyl::Call &c) {
    // what a container builds: (function, parent=...) and, for an
    // iteration, (function, uid=..., parameters=..., parent=...)
    if (c.positional_then(2, {st.parent})) {
        init(st, c[0], c[1], Py_None, nullptr, 0, Keywords{&PyTuple_GET_ITEM(c.kwnames(), 0), c.args() + 2, 1});
        return py::none();
    }
    if (c.positional_then(2, {st.uid, st.parameters, st.parent})) {
        init(st, c[0], c[1], c[2], nullptr, 0, Keywords{&PyTuple_GET_ITEM(c.kwnames(), 1), c.args() + 3, 2});
        return py::none();
    }
    pyl::Args a = c.bind();
    py::tuple rest = a.varargs();
    py::dict kwargs = a.kwargs();
    // the bound keywords side by side (a dict of the binder's own, which no
    // code changes while they are read)
    Py_ssize_t n = PyDict_GET_SIZE(kwargs.ptr()), pos = 0, i = 0;
    std::vector<PyObject *> names(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        names[static_cast<size_t>(i)] = key;
        values[static_cast<size_t>(i++)] = value;
    }
    init(st, a[0], a[1], a[2], PySequence_Fast_ITEMS(rest.ptr()), PyTuple_GET_SIZE(rest.ptr()),
         Keywords{names.data(), values.data(), n});
    return py::none();
}

py::object defining_class(State &st, const pyl::Args &a) {
    py::object function = py::getattr(a[0], st.function);
    // any error while reading counts as not bound
    py::object bound_to;
    try {
        bound_to = pyl::getattr_opt(function, st.self_);
    } catch (py::error_already_set &) {
    }
    if (!bound_to) return py::none();
    py::object name = py::getattr(function, st.name);
    for (auto cls : st.global(st.inspect).attr("getmro")(bound_to)) {
        if (pyl::contains(cls.attr("__dict__"), name)) return py::reinterpret_borrow<py::object>(cls);
    }
    return py::none();
}

py::object equals(State &st, const pyl::Args &a) {
    py::handle self = a[0], other = a[1];
    if (!pyl::type_of(other).is(pyl::type_of(self))) return py::bool_(false);
    py::object same = pyl::steal(PyObject_RichCompare(py::getattr(self, st.function).ptr(),
                                                      py::getattr(other, st.function).ptr(), Py_EQ));
    if (!pyl::truth(same)) return same;
    return st.global(st.TestItem).attr("__eq__")(self, other);
}

// Whether this process is a child that the script forked while a run goes
// on: only the run's own process may go on into the harness.
bool forked_child(State &st) {
    py::object run_pid = st.loaded_attr(st.guard, st.RUN_PID);
    if (!run_pid || run_pid.is_none()) return false;
    long pid = PyLong_AsLong(run_pid.ptr());
    if (pid == -1 && PyErr_Occurred()) pyl::throw_current();
    return pid != static_cast<long>(getpid());
}

// Ends the forked child, by the exception being handled if any; does not
// return.
void leave_forked_child(State &st) { pyl::vcall(st.loaded_attr(st.guard, st.leave_forked_child)); }

// __call__(self, **parameters)
py::object run(State &st, py::handle self, py::handle parameters) {
    py::object params = py::getattr(self, st.parameters);
    // nothing to add when called bare, as the executer calls it
    if (parameters && PyDict_GET_SIZE(parameters.ptr())) pyl::vcall_method(params, st.update, parameters);
    py::object bound = pyl::vcall_method(self, st.apply_parameters, py::getattr(self, st.function), params);
    py::object returned;
    try {
        returned = pyl::vcall(bound);
    } catch (py::error_already_set &e) {
        // a forked child leaving the script ends before any processor,
        // log line or report of the harness
        if (forked_child(st)) {
            pyl::ExcInfo info(e);
            pyl::Handling handling(info);
            leave_forked_child(st);
        }
        throw;
    }
    if (forked_child(st)) leave_forked_child(st);
    return returned;
}

}  // namespace

PYL_MODULE(function, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "inspect");
    pyl::import_module(st, "weakref");
    pyl::import_into(st, "tarnis.ombril.base", "TestItem");
    pyl::import_into(st, "tarnis.ombril.steps", "Steps");
    st.set_global("__ombril_infra__", py::bool_(true));
    st.parent_kw = py::make_tuple(st.parent.get());
    st.internal_kw = py::make_tuple(st.section.get(), st.steps.get());
    st.ChainMap = pyl::import_from("collections", "ChainMap");
    define_item_base(st);

    pyl::ClassBuilder<State> cb(st, "TestFunction", py::make_tuple(st.global(st.TestItem)), {}, kClassDoc);
    cb.method("__init__", "self, function, uid=None, *args, **kwargs", init_call, kInitDoc);
    cb.property(
        "source",
        [](State &st, const pyl::Args &a) -> py::object { return py::getattr(a[0], st.function).attr("source"); },
        nullptr, kSourceDoc);
    cb.property("defining_class", defining_class, nullptr, kDefiningClassDoc);
    cb.method("__eq__", "self, other", equals, kEqDoc);
    cb.method(
        "__call__", "self, **parameters",
        [](State &st, const pyl::Call &c) -> py::object {
            // called bare, as the executer calls it: nothing to bind
            if (c.plain(1)) return run(st, c[0], py::handle());
            pyl::Args a = c.bind();
            return run(st, a[0], a.kwargs());
        },
        kCallDoc);
    cb.method(
        "__hash__", "self",
        [](State &st, const pyl::Args &a) -> py::object { return st.global(st.TestItem).attr("__hash__")(a[0]); },
        kHashDoc);
    cb.build();
}
