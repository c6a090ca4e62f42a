// The report driver of tarnis.ombril.reporter.default (default.cpp): the
// report entry each item runs in, opened by `open_entry` and closed by
// `close_entry`, the calls of the reporters it makes, and the reporter
// base's members that are C++.  Not a module of its own: default.cpp
// includes it once, after its State, the item and reporter reads, the
// reporters' constructor and the recording reporters; what it defines joins
// that file's unnamed namespace.
#pragma once

#include "pyl.hpp"

namespace {

// ---------------------------------------------------------------- the driver
//
// The report entries items run in (the reporter base binds these): the entry
// of an item asks the reporter of the item's parent for the item's reporter,
// keeps it on the item as `reporter` while the item runs and starts it;
// closing it stops the reporter and drops it from the item.  The reporter
// base's module keeps what the driver shares: the entries now open (`_open`,
// outermost first), how the reporters of a class take their calls
// (`_calls`, worked out by `_learn`) and the logger of reporting failures,
// all read at each call.

// A name of the reporter base's module.
py::object base_global(State &st, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(st.base_names.ptr(), name.ptr());  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name.ptr());
        pyl::throw_current();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Whether ordinary lookup on `obj` may find `name`: its own dict or a class
// along its type's __mro__ has it.
bool holds(State &st, py::handle obj, py::handle name) {
    py::object dict = getattr(obj, st.dict_attr);
    if (pyl::contains(dict, name)) return true;
    return pyl::detail::mro_item(Py_TYPE(obj.ptr()), name.ptr()) != nullptr;
}

// BaseSectionReporter.__getattr__(self, name): reached only for what
// ordinary lookup did not find.  The parents are asked one by one, each
// without its own __getattr__, and `parent` is read from the instance dict:
// a reporter that has none (a bare copy) or a chain that comes back on
// itself raises AttributeError rather than asking itself again.  Every
// reporter below a root reads the root's attributes here, several times per
// item.
py::object reporter_getattr(State &st, py::handle self, py::handle name) {
    py::object node = py::reinterpret_borrow<py::object>(self);
    std::vector<PyObject *> visited;
    while (true) {
        visited.push_back(node.ptr());
        py::object dict = getattr(node, st.dict_attr);
        py::object parent;
        if (PyDict_CheckExact(dict.ptr())) {
            PyObject *found = PyDict_GetItemWithError(dict.ptr(), st.parent.ptr());  // borrowed
            if (!found && PyErr_Occurred()) pyl::throw_current();
            parent = py::reinterpret_borrow<py::object>(found ? found : Py_None);
        } else {
            parent = pyl::vcall_method(dict, st.get, st.parent);
        }
        if (parent.is_none() ||
            std::find(visited.begin(), visited.end(), parent.ptr()) != visited.end())
            break;
        // the root answers as it answers anyone
        if (!pyl::isinstance(parent, base_global(st, st.BaseSectionReporter))) return getattr(parent, name);
        // a parent that holds nothing of the name is passed over without the
        // error its ordinary lookup would make
        if (holds(st, parent, name)) {
            if (PyObject *found = PyObject_GenericGetAttr(parent.ptr(), name.ptr())) return pyl::steal(found);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
            PyErr_Clear();
        }
        node = parent;
    }
    py::object type_name = getattr(pyl::type_of(self), st.class_name);
    PyErr_Format(PyExc_AttributeError, "%R object has no attribute %R", type_name.ptr(), name.ptr());
    pyl::throw_current();
}

// How the driver calls the reporter, from what the reporter base keeps for
// its class (worked out by `_learn` when it keeps nothing yet): `which` 0,
// whether its start requires an argument; 1, whether its stop takes the
// exception triple.
bool call_shape(State &st, py::handle reporter, Py_ssize_t which) {
    py::object known = base_global(st, st._calls);
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(reporter.ptr()));
    py::object calls;
    if (PyDict_CheckExact(known.ptr())) {
        PyObject *v = PyDict_GetItemWithError(known.ptr(), cls.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        // the usual entry, as `_learn` makes it
        if (v && PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2 && PyBool_Check(PyTuple_GET_ITEM(v, which)))
            return PyTuple_GET_ITEM(v, which) == Py_True;
        if (v) calls = py::reinterpret_borrow<py::object>(v);
    } else {
        calls = pyl::vcall_method(known, st.get, cls);
    }
    if (!calls || !pyl::truth(calls)) calls = pyl::vcall(base_global(st, st._learn), reporter);
    return pyl::truth(pyl::steal(PySequence_GetItem(calls.ptr(), which)));
}

// `reporter.start()`, or `reporter.start(item.index)` when its start requires
// an argument (the number of a processor's run).
void start_reporter(State &st, py::handle reporter, py::handle item) {
    if (call_shape(st, reporter, 0))
        pyl::vcall_method(reporter, st.start, py::getattr(item, st.index));
    else if (own_recording(st, reporter, Start) >= 0)
        start_recording(st, reporter);
    else
        pyl::vcall_method(reporter, st.start);
}

// `reporter.stop` with the exception triple, or with nothing when it takes
// no argument.
void stop_reporter(State &st, py::handle reporter, py::handle type, py::handle value, py::handle tb) {
    bool triple = call_shape(st, reporter, 1);
    // the standalone reporters' own stop takes either call
    int own = own_recording(st, reporter, Stop);
    if (own >= 0)
        recording_stop(st, reporter, kRecording[own].kind);
    else if (triple)
        pyl::vcall_method(reporter, st.stop, type, value, tb);
    else
        pyl::vcall_method(reporter, st.stop);
}

// item.__dict__.pop(name, None)
py::object pop_attribute(State &st, py::handle item, py::handle name) {
    PyTypeObject *type = Py_TYPE(item.ptr());
    py::object in_class =
        name.ptr() == st.reporter.ptr() ? st.reporter_found.find(item, name) : pyl::special_method(item, name);
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
        (!in_class || !Py_TYPE(in_class.ptr())->tp_descr_set)) {
        // nothing stands in front of the item's own attribute: taken off
        // its dict, where the item holds one (its class reading that dict
        // first), else read and taken off without making the item's
        // __dict__
        const py::handle names[] = {st.parent, st.reporter, st.uid, st.result};
        if (py::object attrs = st.item_reads.dict(item, names)) {
            PyObject *v = PyDict_GetItemWithError(attrs.ptr(), name.ptr());  // borrowed
            if (v) {
                py::object value = py::reinterpret_borrow<py::object>(v);
                if (PyDict_DelItem(attrs.ptr(), name.ptr()) < 0) pyl::throw_current();
                return value;
            }
            if (PyErr_Occurred()) pyl::throw_current();
        }
        py::object value = pyl::steal(PyObject_GetAttr(item.ptr(), name.ptr()));
        if (PyObject_DelAttr(item.ptr(), name.ptr()) == 0) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
        PyErr_Clear();
        return py::none();
    }
    py::object attrs = py::getattr(item, st.dict_attr);
    if (!PyDict_CheckExact(attrs.ptr())) return pyl::vcall_method(attrs, st.pop, name, Py_None);
    PyObject *v = PyDict_GetItemWithError(attrs.ptr(), name.ptr());  // borrowed
    if (!v) {
        if (PyErr_Occurred()) pyl::throw_current();
        return py::none();
    }
    py::object value = py::reinterpret_borrow<py::object>(v);
    if (PyDict_DelItem(attrs.ptr(), name.ptr()) < 0) pyl::throw_current();
    return value;
}

// The last open entry is `item`.
bool last_open_is(py::handle open, py::handle item) {
    Py_ssize_t n = PyObject_Length(open.ptr());
    if (n < 0) pyl::throw_current();
    if (n == 0) return false;
    return pyl::steal(PySequence_GetItem(open.ptr(), n - 1)).ptr() == item.ptr();
}

void pop_last(State &st, py::handle open) {
    if (PyList_CheckExact(open.ptr())) {
        if (PyList_SetSlice(open.ptr(), PyList_GET_SIZE(open.ptr()) - 1, PyList_GET_SIZE(open.ptr()), nullptr) < 0)
            pyl::throw_current();
        return;
    }
    pyl::vcall_method(open, st.pop);
}

// Open the report entry of `item`: ask `above`, the reporter of the item's
// parent, for the item's reporter (`processor` for a processor item,
// `child` for any other), keep it on the item as `reporter` and start it.
// A reporter that fails is logged and leaves the item unreported: reporting
// never ends a run.
void open_entry(State &st, py::handle item, py::handle above) {
    try {
        // no processor item exists before the processors are loaded
        py::object base = st.loaded_attr(st.bases_module, st.BaseProcessor);
        if (!base) {
            PyObject *bases = PyDict_GetItemWithError(PyImport_GetModuleDict(), st.bases_module.ptr());  // borrowed
            if (!bases && PyErr_Occurred()) pyl::throw_current();
            if (bases && bases != Py_None) base = py::getattr(bases, st.BaseProcessor);  // its own error
        }
        bool processor = base && pyl::isinstance(st, item, base);
        py::handle call = processor ? st.processor : st.child;
        int own = own_recording(st, above, processor ? Processor : Child);
        py::object reporter =
            own >= 0
                ? make_reporter(st, processor ? st.SAProcessorReporter : st.*kRecording[own].child, item, above)
                : pyl::vcall_method(above, call, item);
        if (reporter.is_none()) return;
        py::setattr(item, st.reporter, reporter);
        py::object open = base_global(st, st._open);
        if (PyList_CheckExact(open.ptr())) {
            if (PyList_Append(open.ptr(), item.ptr()) < 0) pyl::throw_current();
        } else {
            pyl::vcall_method(open, st.append, item);
        }
        start_reporter(st, reporter, item);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        pyl::ExcInfo info = pyl::ExcInfo::current_in_caller();
        pyl::Handling handling(info);
        pyl::vcall_method(base_global(st, st.logger_key), st.exception, st.could_not_start, item);
        // the entry was the last one opened, if it was opened at all
        if (!pop_attribute(st, item, st.reporter).is_none()) {
            py::object open = base_global(st, st._open);
            if (last_open_is(open, item)) pop_last(st, open);
        }
    }
}

// Close the report entry of `item`, given the exception that ended it: the
// entries opened inside it and still open first, innermost first, then its
// own.  Each reporter is dropped from its item and stopped.
void close_entry(State &st, py::handle item, py::handle type, py::handle value, py::handle tb) {
    py::object open = base_global(st, st._open);
    auto stop = [&](py::handle each) {
        py::object reporter = pop_attribute(st, each, st.reporter);
        if (reporter.is_none()) return;
        try {
            stop_reporter(st, reporter, type, value, tb);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            pyl::ExcInfo info = pyl::ExcInfo::current_in_caller();
            pyl::Handling handling(info);
            pyl::vcall_method(base_global(st, st.logger_key), st.exception, st.could_not_stop, each);
        }
    };
    // the usual entry: the last one opened
    if (last_open_is(open, item)) {
        pop_last(st, open);
        stop(item);
        return;
    }
    py::list closing;
    closing.append(item);
    Py_ssize_t n = PyObject_Length(open.ptr());
    if (n < 0) pyl::throw_current();
    for (Py_ssize_t index = n - 1; index >= 0; --index) {
        if (pyl::steal(PySequence_GetItem(open.ptr(), index)).ptr() != item.ptr()) continue;
        // innermost first, the item itself last
        py::object inside = pyl::steal(PySequence_GetSlice(open.ptr(), index, PY_SSIZE_T_MAX));
        closing = py::list();
        for (Py_ssize_t i = PyObject_Length(inside.ptr()) - 1; i >= 0; --i)
            closing.append(pyl::steal(PySequence_GetItem(inside.ptr(), i)));
        if (PySequence_DelSlice(open.ptr(), index, PY_SSIZE_T_MAX) < 0) pyl::throw_current();
        break;
    }
    for (auto each : closing) stop(each);
}

constexpr const char *kOpenEntryDoc =
    "Open the report entry of `item`: ask `above`, the reporter of the item's\n"
    "parent, for the item's reporter (`processor` for a processor item,\n"
    "`child` for any other), keep it on the item as `reporter` and start it.\n"
    "A reporter that fails is logged and leaves the item unreported:\n"
    "reporting never ends a run.";
constexpr const char *kCloseEntryDoc =
    "Close the report entry of `item`, given the exception that ended it:\n"
    "the entries opened inside it and still open first, innermost first,\n"
    "then its own.  Each reporter is dropped from its item and stopped.";
constexpr const char *kEnterDoc =
    "Open the item's report entry under the reporter of its parent, if that\n"
    "has one; an item without a reporter above runs unreported.";
constexpr const char *kExitDoc = "Close the item's report entry, if it has one open.";
constexpr const char *kStartReporterDoc =
    "`reporter.start()`, or `reporter.start(item.index)` when its start\n"
    "requires an argument (the number of a processor's run).";
constexpr const char *kStopReporterDoc =
    "`reporter.stop` with the exception triple, or with nothing when it\n"
    "takes no argument.";

constexpr const char *kReporterGetattrDoc =
    "What ordinary lookup did not find: the first parent up the chain that holds `name`, or the root's.";

constexpr const char *kReporterInitDoc = "The reporter of `section`, made by its parent's reporter `parent`.";

// What the reporter base and the item base bind of this module, as
// `__ombril_harness__`.
void define_driver(State &st) {
    st.base_names = pyl::steal(PyObject_GetAttrString(
        py::module_::import("tarnis.ombril.reporter.base").ptr(), "__dict__"));
    pyl::HarnessNames<State> names(st);
    names.def<&open_entry>("open_entry", "item, above", kOpenEntryDoc);
    names.def<&close_entry>("close_entry", "item, exc_type=None, exc_value=None, traceback=None", kCloseEntryDoc);
    names.def(
        "enter", "self",
        [](State &st, const pyl::Call &c) -> py::object {
            py::object self = py::reinterpret_borrow<py::object>(pyl::Taken(c, 1)[0]);
            const py::handle names[] = {st.parent, st.reporter, st.uid, st.result};
            py::object above = st.item_reads.get_opt(item_attr(st, self, kItemParent), names, kItemReporter);
            if (!above) above = py::none();
            if (!above.is_none()) open_entry(st, self, above);
            return self;
        },
        kEnterDoc, "TestItem.__enter__");
    names.def(
        "exit", "self, exc_type, exc_value, exc_traceback",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 4);
            if (!item_attr(st, a[0], kItemReporter).is_none()) close_entry(st, a[0], a[1], a[2], a[3]);
            return py::none();
        },
        kExitDoc, "TestItem.__exit__");
    names.def(
        "start_reporter", "reporter, item",
        [](State &st, const pyl::Args &a) -> py::object {
            start_reporter(st, a[0], a[1]);
            return py::none();
        },
        kStartReporterDoc);
    names.def(
        "stop_reporter", "reporter, exc_type=None, exc_value=None, traceback=None",
        [](State &st, const pyl::Args &a) -> py::object {
            stop_reporter(st, a[0], a[1], a[2], a[3]);
            return py::none();
        },
        kStopReporterDoc);
    names.def(
        "reporter_init", "self, section, parent=None",
        [](State &st, const pyl::Call &c) -> py::object {
            // as a reporter makes its children's: Class(section, parent=self)
            if (c.positional_then(2, {st.parent})) {
                reporter_init(st, c[0], c[1], c[2]);
                return py::none();
            }
            pyl::Args a = c.bind();
            reporter_init(st, a[0], a[1], a[2]);
            return py::none();
        },
        kReporterInitDoc, "BaseSectionReporter.__init__");
    names.def(
        "reporter_getattr", "self, name",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 2);
            return reporter_getattr(st, a[0], a[1]);
        },
        kReporterGetattrDoc, "BaseSectionReporter.__getattr__");
    names.bind();
    st.own_reporter_init = st.global("__ombril_harness__").attr("reporter_init");
}

}  // namespace
