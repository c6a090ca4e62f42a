// Objects: truth, type and membership tests, attribute reads, calls.
//
// Thin wrappers over the interpreter's C API that raise (as C++) what the
// interpreter raised, so that module code reads as the Python it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace pyl {

// The Python error already set leaves as a C++ exception.
[[noreturn]] inline void throw_current() { throw py::error_already_set(); }

// Raise a Python exception of the given type with a message.
[[noreturn]] inline void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw_current();
}

// A new reference from the C API, or the error it set.
inline py::object steal(PyObject *o) {
    if (!o) throw_current();
    return py::reinterpret_steal<py::object>(o);
}

// `if x:` -- an error of __bool__/__len__ propagates.
inline bool truth(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

// isinstance(obj, cls), ABCs and __instancecheck__ included.
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

// `item in container`, by the container's own membership test.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

// The truth of `a <op> b` (op: Py_EQ, Py_NE, ...) as an `if` on the operator
// gives it: the objects' own comparison, with no identity shortcut.
inline bool compare(py::handle a, py::handle b, int op) { return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

inline py::object type_of(py::handle h) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(h.ptr())));
}

// str(h) as UTF-8, for messages.
inline std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// An interned str: a key that reuses its cached hash and compares by identity.
inline py::object intern(const char *name) { return steal(PyUnicode_InternFromString(name)); }

// tuple(values)
inline py::tuple as_tuple(py::handle values) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(values.ptr())).release());
}

// ------------------------------------------------------------- attributes

// getattr(obj, name) that does not build the AttributeError of a missing
// name (formatting it is most of the cost of a miss): an empty object when
// missing, any other error raised.  The only use of the interpreter's
// private lookup, which became public API in 3.13.
inline py::object getattr_opt(py::handle obj, py::handle name) {
    PyObject *r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &r);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &r);
#endif
    if (found < 0) throw_current();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object getattr_opt(py::handle obj, const char *name) { return getattr_opt(obj, py::str(name)); }

// getattr(obj, name, default)
template <class Name> py::object attr_or(py::handle obj, const Name &name, py::handle dflt) {
    py::object r = getattr_opt(obj, name);
    return r ? r : py::reinterpret_borrow<py::object>(dflt);
}

// hasattr, where any error raised while reading counts as absence.
template <class Name> bool has_attr(py::handle obj, const Name &name) {
    try {
        return bool(getattr_opt(obj, name));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// A builtin by name, read at each call as Python reads it.
inline py::object builtin(const char *name) {
    PyObject *v = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

// weakref.proxy(obj)
inline py::object weakproxy(py::handle h) { return steal(PyWeakref_NewProxy(h.ptr(), nullptr)); }

// ------------------------------------------------------------------ calls

// f(*args) through the vectorcall protocol: no argument tuple is built.
template <class... A> py::object vcall(py::handle f, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args), `name` best an interned key.
template <class... A> py::object vcall_method(py::handle obj, py::handle name, const A &...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr));
}

// f(...) with keywords: `kwnames` is a tuple of the keyword names (made
// once), whose values come last in `args`, after the positional ones.
template <class... A> py::object vcall_kw(py::handle f, py::handle kwnames, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    size_t npos = sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_Vectorcall(f.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// f(*args, **kwargs) with a tuple and a dict (either may be empty handles).
inline py::object call(py::handle f, py::handle args = py::handle(), py::handle kwargs = py::handle()) {
    py::tuple empty;
    PyObject *a = args ? args.ptr() : empty.ptr();
    PyObject *k = kwargs && PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return steal(PyObject_Call(f.ptr(), a, k));
}

// `fmt % args`, Python's printf-style formatting, with its errors.
inline py::str percent_format(const char *fmt, py::handle args) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Format(py::str(fmt).ptr(), args.ptr())).release());
}

// Several keyword dicts merged into a new one, raising the TypeError of a
// repeated keyword as a call with them would.
inline py::dict merge_kwargs(const std::string &fname, std::initializer_list<py::handle> dicts) {
    py::dict out;
    for (auto d : dicts) {
        if (!d || d.is_none()) continue;
        for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
            if (out.contains(kv.first))
                raise(PyExc_TypeError, fname + "() got multiple values for keyword argument '" + text(kv.first) + "'");
            out[kv.first] = kv.second;
        }
    }
    return out;
}

}  // namespace pyl
