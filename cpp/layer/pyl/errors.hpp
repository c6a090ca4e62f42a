// Errors and the exception being handled: raising as `raise` does, the
// three values of a caught exception, `except` and `finally` semantics, and
// the one translation of C++ exceptions into Python ones.
#pragma once

#include "core.hpp"

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

namespace pyl {

// `raise exc` of an exception object itself (not a copy), keeping its
// __traceback__.
[[noreturn]] inline void reraise(py::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), tb);  // steals the three references
    throw_current();
}

// `raise cls_or_instance`: a class is instantiated, an instance raised as is.
[[noreturn]] inline void raise_object(py::handle exc_or_cls) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc_or_cls.ptr())), exc_or_cls.ptr());
    throw_current();
}

// Sets the Python error for whatever C++ exception is in flight: a Python
// error as it was, the binding library's own as they map, MemoryError for
// an allocation failure and RuntimeError for any other.  Must be called from
// a catch block.
inline void set_error_from_current() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// One level of C++ recursion that only data bounds (a result rolled into
// a parent chain, a tree of records): counted against the interpreter's
// recursion limit, so that a cycle or a very deep chain ends in
// RecursionError as Python code would, not in a C stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw_current();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// Runs `call` (returning a py::object) for the interpreter: the new
// reference it returns, or null with the Python error set.
template <class Call> PyObject *guarded(Call &&call) noexcept {
    try {
        return call().release().ptr();
    } catch (...) {
        set_error_from_current();
    }
    return nullptr;
}

// The three values of a caught Python exception, with value.__traceback__
// attached, as sys.exc_info() shows them inside the except clause.
struct ExcInfo {
    py::object type, value, tb;
    explicit ExcInfo(const py::error_already_set &e) : type(e.type()), value(e.value()), tb(e.trace()) {
        if (!tb) tb = py::none();
        if (value && !tb.is_none()) PyException_SetTraceback(value.ptr(), tb.ptr());
    }
    ExcInfo(py::object t, py::object v, py::object b) : type(std::move(t)), value(std::move(v)), tb(std::move(b)) {}
    // From an exception object alone, with its own __traceback__.
    static ExcInfo of(py::handle exc) {
        PyObject *tb = PyException_GetTraceback(exc.ptr());
        return ExcInfo(type_of(exc), py::reinterpret_borrow<py::object>(exc),
                       tb ? py::reinterpret_steal<py::object>(tb) : py::object(py::none()));
    }
    // The exception that a C++ catch block holds, whatever its kind.
    static ExcInfo current() {
        set_error_from_current();
        py::error_already_set e;
        return ExcInfo(e);
    }
    // The exception in flight in a catch block, taken as caught where the
    // module was called from: its traceback gains the calling Python frame,
    // as if it had passed through it (code that walks a traceback's frames,
    // such as logging's error report, needs at least one).
    static ExcInfo current_in_caller() {
        set_error_from_current();
        if (PyFrameObject *frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
        py::error_already_set e;
        return ExcInfo(e);
    }
    bool matches(py::handle cls) const { return PyErr_GivenExceptionMatches(type.ptr(), cls.ptr()) != 0; }
    bool matches(PyObject *cls) const { return PyErr_GivenExceptionMatches(type.ptr(), cls) != 0; }
    py::tuple triple() const { return py::make_tuple(type, value, tb); }
};

// While alive, sys.exc_info() reads the given exception, as inside an
// `except` clause; the previously handled exception comes back afterwards.
class Handling {
public:
    explicit Handling(const ExcInfo &info) {
        PyErr_GetExcInfo(&old_t_, &old_v_, &old_tb_);
        if (info.value && !info.tb.is_none()) PyException_SetTraceback(info.value.ptr(), info.tb.ptr());
        PyObject *t = info.type.ptr(), *v = info.value.ptr(), *b = info.tb.ptr();
        Py_XINCREF(t);
        Py_XINCREF(v);
        Py_XINCREF(b);
        PyErr_SetExcInfo(t, v, b);
    }
    ~Handling() { PyErr_SetExcInfo(old_t_, old_v_, old_tb_); }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *old_t_ = nullptr, *old_v_ = nullptr, *old_tb_ = nullptr;
};

// `raise exc from cause` while `cause` is the exception being handled:
// `exc.__cause__` is `cause` and its context is not shown, as the statement
// chains them.
[[noreturn]] inline void raise_from(py::handle exc, const ExcInfo &cause) {
    Handling handling(cause);
    Py_INCREF(cause.value.ptr());
    PyException_SetCause(exc.ptr(), cause.value.ptr());  // steals; sets __suppress_context__
    raise_object(exc);
}

// sys.exc_info() as a tuple.
inline py::tuple exc_info() {
    PyObject *t, *v, *b;
    PyErr_GetExcInfo(&t, &v, &b);
    auto f = [](PyObject *o) { return o ? py::reinterpret_steal<py::object>(o) : py::object(py::none()); };
    return py::make_tuple(f(t), f(v), f(b));
}

// Python's `try: body() finally: closing()`.  `closing` runs however `body`
// ended, any C++ exception included; while it runs, the exception leaving
// `body` is the one being handled, so one that `closing` raises replaces it
// (chained to it) as in Python.  Otherwise the exception from `body` goes on
// once `closing` is done.
template <class Body, class Closing> void try_finally(Body &&body, Closing &&closing) {
    std::optional<ExcInfo> leaving;
    try {
        body();
    } catch (...) {
        leaving.emplace(ExcInfo::current());
    }
    {
        std::optional<Handling> handling;
        if (leaving) handling.emplace(*leaving);
        closing();
    }
    if (leaving) reraise(leaving->value);
}

}  // namespace pyl
