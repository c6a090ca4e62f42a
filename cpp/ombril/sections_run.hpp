// The run part of tarnis.ombril.sections (sections.cpp): each item run
// through the executer inside its report entry, what escapes it settled at
// the item, and a container's call, which runs its sections so and counts
// their settled results.  Not a module of its own: sections.cpp includes it
// once, after its State, `run_ender`, `harness`, `text`, `Guarded` and
// `marks_of`; what it defines joins that file's unnamed namespace.
#pragma once

#include "caught.hpp"
#include "pyl.hpp"

#include <optional>

namespace {

// ------------------------------------------------------------- running items

// Settle what left `executer.execute(item)` (the exception being handled):
// the guard's `escaped`, which errors the item or lets a run ender go on.
void escaped(State &st, py::handle executer, py::handle item, py::handle parent) {
    pyl::ExcInfo info = pyl::ExcInfo::current();
    pyl::Handling handling(info);
    pyl::vcall(harness(st.guard, st.escaped), executer, item, parent);
}

// The executer module's `execute_settled`, read again once the module's
// harness is another.
py::handle execute_settled(State &st) {
    py::object found = st.from_loaded(st.implementation, st.harness_names);
    if (found.ptr() != st.executer_harness.ptr()) {
        st.execute_settled_fn = py::getattr(found, st.execute_settled);
        st.executer_harness = found;
    }
    return st.execute_settled_fn;
}

// Run `item` through `executer` inside its report entry (`with item:`); what
// the executer lets through is settled at the item (`parent` is the item it
// runs in) before its end line and before the entry closes, both with the
// settled result, and so is a failure of the entry itself.
void execute_item(State &st, py::handle executer, py::handle item, py::handle parent) {
    try {
        py::object enter = st.enter_found.find(item, st.enter);
        if (!enter) pyl::raise(PyExc_AttributeError, "__enter__");
        py::object exit = st.exit_found.find(item, st.exit);
        if (!exit) pyl::raise(PyExc_AttributeError, "__exit__");
        pyl::call_special(enter, item);
        std::optional<pyl::ExcInfo> leaving;
        try {
            try {
                // the executer hands what leaves to the guard before it
                // writes the end line, which so gives the result the item
                // ends with
                pyl::vcall(execute_settled(st), executer, item, st.from_loaded(st.guard, st.escaped), parent);
            } catch (...) {
                // what leaves after that (a run ender, which goes on, or
                // an end line that failed)
                escaped(st, executer, item, parent);
            }
        } catch (...) {
            leaving.emplace(pyl::ExcInfo::current());
        }
        if (!leaving) {
            pyl::call_special(exit, item, Py_None, Py_None, Py_None);
            return;
        }
        bool suppress;
        {
            pyl::Handling handling(*leaving);
            suppress = pyl::truth(pyl::call_special(exit, item, leaving->type, leaving->value, leaving->tb));
        }
        if (!suppress) pyl::reraise(leaving->value);
    } catch (...) {
        escaped(st, executer, item, parent);
    }
}

// What an item that escaped the executer ends with: the executer's result
// for an exception, whatever left (an escaped item is errored).
py::object escape_result(py::handle formatter, const pyl::ExcInfo &info, py::handle kind, py::handle what) {
    caught::Outcome c = caught::exception_result(formatter, info, kind, caught::reason_for(false, what));
    return py::make_tuple(c.result, c.line);
}

// text.lower(); a plain text already in lower case is that text (the usual
// result text, whose hash is kept).
py::object lower(State &st, py::handle text) {
    PyObject *t = text.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(t);
        bool lower = true;
        for (Py_ssize_t i = 0; lower && i < PyUnicode_GET_LENGTH(t); ++i) lower = !(chars[i] >= 'A' && chars[i] <= 'Z');
        if (lower) return py::reinterpret_borrow<py::object>(text);
    }
    return pyl::vcall_method(text, st.lower);
}

// The text of the item's settled result, or None for an attempt whose result
// a retry replaced (it counts for nothing); "none" when the result cannot be
// read.
py::object counted_result(State &st, py::handle item) {
    const py::handle names[] = {st.result_rollup, st.result, st.retry_data};
    try {
        py::object rollup = st.counted_reads.get_opt(item, names, 0);
        if (!pyl::truth(rollup ? rollup : py::handle(Py_True)) && st.counted_reads.get_opt(item, names, 2))
            return py::none();
    } catch (py::error_already_set &e) {
        if (run_ender(e)) throw;
    }
    py::object result;
    try {
        result = st.counted_reads.get(item, names, 1);
    } catch (py::error_already_set &e) {
        if (run_ender(e)) throw;
        return py::reinterpret_borrow<py::object>(st.none_text);
    }
    return lower(st, text(st, result));
}

// Count the settled result of a finished item into `results` (result text ->
// count), unless it does not count.
void tally(State &st, py::handle results, py::handle item) {
    py::object kind = counted_result(st, item);
    if (kind.is_none()) return;
    py::object count;
    if (PyDict_CheckExact(results.ptr())) {
        PyObject *was = PyDict_GetItemWithError(results.ptr(), kind.ptr());  // borrowed
        if (!was && PyErr_Occurred()) pyl::throw_current();
        count = was ? pyl::steal(PyNumber_Add(was, py::int_(1).ptr())) : py::int_(1);
    } else {
        count = pyl::steal(PyNumber_Add(pyl::vcall_method(results, py::str("get"), kind, py::int_(0)).ptr(),
                                        py::int_(1).ptr()));
    }
    if (PyObject_SetItem(results.ptr(), kind.ptr(), count.ptr()) < 0) pyl::throw_current();
}

// What marks the section for retries; None for one plain run, also when the
// mark cannot be read.
py::object retry_of(State &st, py::handle section) {
    try {
        py::object function = pyl::getattr_opt(section, st.function);
        if (!function || function.is_none()) return py::none();
        return pyl::attr_or(marks_of(function), st.retry_mark, Py_None);
    } catch (py::error_already_set &e) {
        if (run_ender(e)) throw;
        return py::none();
    }
}

// Whether a section runs under the harness's Python frame whose local
// `section` names it (the container base's `_run_section`): the custom
// action of pause on phrase finds the running item by searching the stack
// for that local, also from code that does not name it.  Nothing else looks
// for it, and no pause handler exists while the pause module is not loaded:
// until then a section runs without that frame.
bool named_on_stack(State &st) {
    PyObject *loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), st.pause.ptr());  // borrowed
    if (!loaded && PyErr_Occurred()) pyl::throw_current();
    return loaded && loaded != Py_None;
}

// The container's call: each of its sections (as iterating it gives them)
// run through the package's executer, read for each section so that a
// harness or a test can bind its own.  A finished section is not kept: its
// settled result is counted into the container's `section_results`.
py::object run_container(State &st, py::handle container) {
    py::object package = pyl::steal(PyObject_GetItem(PyImport_GetModuleDict(), st.package.ptr()));
    py::dict results;
    pyl::try_finally(
        [&] {
            Guarded sections{py::reinterpret_borrow<py::object>(container)};
            while (true) {
                py::object section = sections.next(st, [&](py::handle traceback_text) {
                    return pyl::vcall_method(container, st.discovery_failed, traceback_text);
                });
                if (!section) break;
                py::object looper = retry_of(st, section);
                py::object executer = pyl::getattr_opt(package, st.executer);
                if (!executer) executer = py::getattr(package, st.executer);  // its own error
                if (looper.is_none()) {
                    if (named_on_stack(st))
                        pyl::vcall(harness(st.container, st.run_section), executer, section, container);
                    else
                        execute_item(st, executer, section, container);
                    tally(st, results, section);
                } else {
                    pyl::vcall(harness(st.container, st.run_retried), executer, section, results, container);
                }
            }
        },
        [&] {
            try {
                py::setattr(container, st.section_results, results);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        });
    return py::none();
}

}  // namespace
