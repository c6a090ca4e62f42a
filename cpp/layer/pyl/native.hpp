// Native objects: a C++ value living inside a Python object of a type the
// module makes, so that the Python references it holds are seen (traverse)
// and broken (clear) by the cyclic collector.
//
// The value type T lists its references for the collector:
//     template <class F> void refs(F &&visit) { visit(a_); visit(b_); }
// (each a py::object member).  An iterator type also has
//     py::object next(S &st);   // empty once exhausted
// and refuses to be re-entered from its own next(), as a generator does.
// A generator type is an iterator that, as a generator, is finished for good
// by its end or by an error raised from next(): the layer then drops every
// reference it holds (as the collector's clear does) and asks its next() no
// more.
#pragma once

#include "state.hpp"

#include <structmember.h>

#include <new>
#include <utility>

namespace pyl {

namespace detail {

template <class T> struct NativeObject {
    PyObject_HEAD
    // the module's state (kept_state) and the module, held for it
    void *state;
    PyObject *module;
    PyObject *weakrefs;
    bool running, finished;
    alignas(T) unsigned char storage[sizeof(T)];
    T &value() { return *std::launder(reinterpret_cast<T *>(storage)); }
};

template <class T> NativeObject<T> *as_native(PyObject *o) { return reinterpret_cast<NativeObject<T> *>(o); }

template <class T> int native_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_native<T>(self)->module);
    int r = 0;
    as_native<T>(self)->value().refs([&](py::object &o) {
        if (!r && o) r = visit(o.ptr(), arg);
    });
    return r;
}

template <class T> int native_clear(PyObject *self) {
    auto *o = as_native<T>(self);
    o->state = nullptr;
    Py_CLEAR(o->module);
    o->value().refs([](py::object &o) { o = py::object(); });
    return 0;
}

template <class T> void native_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto *o = as_native<T>(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    o->value().~T();
    Py_CLEAR(o->module);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject *native_self_iter(PyObject *self) {
    Py_INCREF(self);
    return self;
}

template <class S, class T> PyObject *native_iternext(PyObject *self) {
    auto *o = as_native<T>(self);
    if (o->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    o->running = true;
    PyObject *r = nullptr;
    try {
        r = o->value().next(kept_state<S>(o->state)).release().ptr();
    } catch (...) {
        set_error_from_current();
    }
    o->running = false;
    return r;
}

// next() of a generator type: its end or its error finishes it.
template <class S, class T> PyObject *native_generator_next(PyObject *self) {
    auto *o = as_native<T>(self);
    if (o->finished) return nullptr;
    PyObject *r = native_iternext<S, T>(self);
    // (a call that re-entered it, refused, leaves the running one going)
    if (!r && !o->running) {
        o->finished = true;
        // what is dropped may run code that raises: the error of next() stays
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        o->value().refs([](py::object &held) { held = py::object(); });
        PyErr_Restore(type, value, tb);
    }
    return r;
}

}  // namespace detail

enum class NativeKind { Plain, Iterator, Generator };

// The type of module-made objects holding a T, named `qualname` in the
// module; keep it in the module's state.
template <class S, class T> py::object native_type(S &st, const char *qualname, NativeKind kind = NativeKind::Plain) {
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(detail::NativeObject<T>, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void *>(&detail::native_traverse<T>)},
        {Py_tp_clear, reinterpret_cast<void *>(&detail::native_clear<T>)},
        {Py_tp_dealloc, reinterpret_cast<void *>(&detail::native_dealloc<T>)},
        {Py_tp_members, members},
        {kind != NativeKind::Plain ? Py_tp_iter : 0, reinterpret_cast<void *>(&detail::native_self_iter)},
        {kind != NativeKind::Plain ? Py_tp_iternext : 0,
         kind == NativeKind::Generator ? reinterpret_cast<void *>(&detail::native_generator_next<S, T>)
                                       : reinterpret_cast<void *>(&detail::native_iternext<S, T>)},
        {0, nullptr}};
    std::string name = st.module_name() + "." + qualname;
    PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(detail::NativeObject<T>)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return steal(PyType_FromModuleAndSpec(st.module().ptr(), &spec, nullptr));
}

// A new object of `type` (made by native_type<S, T>) holding T(args...).
template <class T, class... A> py::object make_native(py::handle type, A &&...args) {
    auto *o = PyObject_GC_New(detail::NativeObject<T>, reinterpret_cast<PyTypeObject *>(type.ptr()));
    if (!o) throw_current();
    o->weakrefs = nullptr;
    o->running = o->finished = false;
    PyObject *module = PyType_GetModule(reinterpret_cast<PyTypeObject *>(type.ptr()));  // borrowed
    void *mem = module ? PyModule_GetState(module) : nullptr;
    if (!module) PyErr_Clear();
    o->state = mem ? *static_cast<void **>(mem) : nullptr;
    o->module = o->state ? Py_NewRef(module) : nullptr;
    try {
        new (o->storage) T(std::forward<A>(args)...);
    } catch (...) {
        // not tracked and holding no value: free the bare object
        Py_XDECREF(o->module);
        PyTypeObject *tp = Py_TYPE(reinterpret_cast<PyObject *>(o));
        tp->tp_free(o);
        Py_DECREF(tp);
        throw;
    }
    PyObject_GC_Track(o);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
}

// The T inside an object of a native type (the caller knows the type).
template <class T> T &native(py::handle obj) { return detail::as_native<T>(obj.ptr())->value(); }

}  // namespace pyl
