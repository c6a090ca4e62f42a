// Defining a module: its state, its function type and its body.
//
//     struct State : pyl::State {
//         using pyl::State::State;
//         pyl::Key uid{*this, "uid"};
//         pyl::Ref own_execute{*this};
//     };
//     PYL_MODULE(implementation, State, m, st) { ... }
//
// The module object keeps a pointer to its State in its own state memory
// (as CPython's modules do); the module's traversal and clearing reach every
// Key and Ref of it, and the State is deleted when the module is freed.
#pragma once

#include "classes.hpp"
#include "native.hpp"

namespace pyl {
namespace detail {

template <class S> S *module_state(PyObject *m) {
    void *mem = PyModule_GetState(m);
    return mem ? *static_cast<S **>(mem) : nullptr;
}
template <class S> int module_traverse(PyObject *m, visitproc visit, void *arg) {
    S *st = module_state<S>(m);
    return st ? st->traverse(visit, arg) : 0;
}
template <class S> int module_clear(PyObject *m) {
    if (S *st = module_state<S>(m)) st->clear();
    return 0;
}
template <class S> void module_free(void *m) {
    S *st = module_state<S>(static_cast<PyObject *>(m));
    if (!st) return;
    *static_cast<S **>(PyModule_GetState(static_cast<PyObject *>(m))) = nullptr;
    delete st;
}

template <class S> PyModuleDef module_def(const char *name) {
    return PyModuleDef{PyModuleDef_HEAD_INIT,    name,  nullptr, static_cast<Py_ssize_t>(sizeof(S *)), nullptr,
                       nullptr,                  &module_traverse<S>, &module_clear<S>, &module_free<S>};
}

template <class S> PyObject *create_module(PyModuleDef *def, void (*body)(py::module_ &, S &)) noexcept {
    PyObject *m = PyModule_Create(def);
    if (!m) return nullptr;
    try {
        pybind11::detail::get_internals();
        py::module_ mod = py::reinterpret_borrow<py::module_>(m);
        S *st = new S(mod);
        *static_cast<S **>(PyModule_GetState(m)) = st;
        st->set_function_type(make_function_type(mod));
        body(mod, *st);
        return m;
    } catch (...) {
        set_error_from_current();
    }
    Py_DECREF(m);
    return nullptr;
}

}  // namespace detail
}  // namespace pyl

#define PYL_MODULE(name, StateType, m, st)                                                           \
    static void pyl_module_body_##name(::pybind11::module_ &, StateType &);                          \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                            \
        static PyModuleDef def = ::pyl::detail::module_def<StateType>(#name);                          \
        return ::pyl::detail::create_module<StateType>(&def, &pyl_module_body_##name);                 \
    }                                                                                                \
    static void pyl_module_body_##name([[maybe_unused]] ::pybind11::module_ &m, StateType &st)
