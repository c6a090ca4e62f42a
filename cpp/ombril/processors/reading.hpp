// Reading the processors of one kind back from a target: the body of
// `ProcessorDecorator.get`, shared by the decorator module, which offers it
// as that class method, and by the handler, which runs it directly for every
// item while `ProcessorDecorator.get` is the decorator module's own.
#pragma once

#include "pylayer.hpp"

namespace reading {

constexpr const char *kKindError = "processors type must be either 'pre', 'post', 'exception' or just 'processors'";

// inspect.ismethod
inline bool is_method(py::handle obj) {
    return pyl::isinstance(obj, reinterpret_cast<PyObject *>(&PyMethod_Type));
}

// `a == b` / `a != b` as `if` tests them; two plain texts compare without
// a call.
inline bool plain_texts(py::handle a, py::handle b) {
    return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr());
}
inline bool texts_equal(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (PyUnicode_GET_LENGTH(a.ptr()) != PyUnicode_GET_LENGTH(b.ptr())) return false;
    return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}
inline bool same(py::handle a, py::handle b) {
    return plain_texts(a, b) ? texts_equal(a, b) : pyl::compare(a, b, Py_EQ);
}
inline bool differs(py::handle a, py::handle b) {
    return plain_texts(a, b) ? !texts_equal(a, b) : pyl::compare(a, b, Py_NE);
}

// The decorator module's namespace, read at each call so that patches take
// effect, with the names it reads as keys made once.  The module's own
// `ProcessorDecorator.get` (as the class holds it) is kept to tell it from a
// replacement: while in place, the handler runs its body directly.
class Reader {
public:
    explicit Reader(const pyl::Globals &decorator)
        : g_(decorator), utils_(g_.key("utils")), unwrap_(g_.key("unwrap")), PRE_(g_.key("PRE")),
          POST_(g_.key("POST")), EXCEPTION_(g_.key("EXCEPTION")), CONTEXT_(g_.key("CONTEXT_PROCESSORS")),
          processors_(g_.key("__processors__")), get_(g_.key("get")), self_(g_.key("__self__")),
          globals_(g_.key("_global_processors")) {}

    // Called once the class exists.
    void set_own_get(py::handle cls) {
        own_get_ = py::reinterpret_borrow<py::object>(_PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()),
                                                                     get_.ptr()));
    }

    // Whether `cls.get` is the module's own, bound to `cls` by the plain class
    // type: calling `get` directly then does what that call would.
    bool is_own_get(py::handle cls) const {
        if (!own_get_ || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
        return _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), get_.ptr()) == own_get_.ptr();
    }

    // `cls.get(given, type_, incl_globals)`.
    py::object get(py::handle cls, py::handle given, py::handle type_, py::handle incl_globals) const {
        py::object section = pyl::vcall(py::getattr(g_[utils_], unwrap_), given);
        if (differs(type_, g_[PRE_]) && differs(type_, g_[POST_]) && differs(type_, g_[EXCEPTION_]) &&
            differs(type_, g_[CONTEXT_]))
            pyl::raise(PyExc_ValueError, kKindError);

        // The list handed out is the caller's: the store keeps its own.
        py::object store = pyl::attr_or(section, processors_, py::handle());
        py::object processors = store ? pyl::vcall_method(store, get_, type_, py::list()) : py::list();
        const bool own_list = !store;

        // A section's method shares its container's exception processors.
        if (same(type_, g_[EXCEPTION_]) && is_method(section)) {
            py::object owner = py::getattr(section, self_);
            py::object inherited = is_own_get(cls) ? get(cls, owner, type_, Py_False)
                                                   : pyl::vcall_method(cls, get_, owner, type_);
            PyObject *r = PyNumber_InPlaceAdd(processors.ptr(), inherited.ptr());
            if (!r) pyl::throw_current();
            processors = py::reinterpret_steal<py::object>(r);
        }
        if (pyl::truth(incl_globals)) {
            py::object globals = py::getattr(g_[globals_], type_);
            // no global entries: a list made here is already a new one
            if (own_list && PyList_CheckExact(globals.ptr()) && PyList_GET_SIZE(globals.ptr()) == 0 &&
                PyList_CheckExact(processors.ptr()))
                return processors;
            PyObject *r = PyNumber_Add(globals.ptr(), processors.ptr());
            if (!r) pyl::throw_current();
            processors = py::reinterpret_steal<py::object>(r);
        }
        return processors;
    }

private:
    pyl::Globals g_;
    py::handle utils_, unwrap_, PRE_, POST_, EXCEPTION_, CONTEXT_, processors_, get_, self_, globals_;
    py::object own_get_;
};

}  // namespace reading
