// The interpreter's and the standard library's internals: every use of a
// private name, a private field or a standard class's layout that the layer
// and the modules make, each beside its version guards and the public form
// it stands for.  Nothing else names one.
//
// Built with OMBRIL_PUBLIC_API_ONLY (the CMake option of that name), each of
// them is its public form: the same behaviour, without what a later
// interpreter may change or drop (the tags below are then never known, so
// every memo keyed by them asks again; the logging package's own objects are
// called through their methods).  The normal build takes the private form
// where it exists for the running version: 3.9 to 3.13.
//
// Conventions are the C API's: a null or -1 return means a Python error is
// set.  The layer's wrappers (core.hpp and after) turn them into exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace pyl {
namespace internals {

#if defined(OMBRIL_PUBLIC_API_ONLY)
constexpr bool kPublicOnly = true;
#else
constexpr bool kPublicOnly = false;
#endif

// ------------------------------------------------------------ version tags

// A dict's version tag (`ma_version_tag`): changed at every store or
// deletion, and no two dicts share one, so an unchanged tag means the same
// dict, holding the same.  Never 0 for a real tag; 0 here means "not known",
// and callers keep no memo then.  Deprecated from 3.12 (dict watchers stand
// in for it there), so read up to 3.11 only.  Public form: none -- read the
// dict again.
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
constexpr bool kDictVersions = true;
inline uint64_t dict_version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
#else
constexpr bool kDictVersions = false;
inline uint64_t dict_version(PyObject *) { return 0; }
#endif

// A class's version tag (`tp_version_tag`, valid while
// Py_TPFLAGS_VALID_VERSION_TAG is set): the key of the interpreter's own
// attribute cache, replaced whenever what a lookup on the class could find
// changes.  0 when the class has none.  Public form: none -- check the class
// again (type watchers, 3.12 on, could stand in for it).
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
constexpr bool kTypeVersions = true;
inline unsigned int type_version(PyTypeObject *type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}
#else
constexpr bool kTypeVersions = false;
inline unsigned int type_version(PyTypeObject *) { return 0; }
#endif

// ------------------------------------------------------------ attributes

// getattr(obj, name) with a missing name not made into an AttributeError
// (formatting it is most of the cost of a miss): 1 with `*found` a new
// reference, 0 when missing, -1 on any other error.  `_PyObject_LookupAttr`
// before 3.13, where it became `PyObject_GetOptionalAttr`.  Public form
// before 3.13: PyObject_GetAttr, an AttributeError cleared.
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **found) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, found);
#elif !defined(OMBRIL_PUBLIC_API_ONLY)
    return _PyObject_LookupAttr(obj, name, found);
#else
    *found = PyObject_GetAttr(obj, name);
    if (*found) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// Whether an exact str is interned (the object's `state.interned` field):
// two interned texts are equal only when they are the same object.  Public
// form: not known (false), the texts are compared.
inline bool is_interned(PyObject *text) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    return PyUnicode_CHECK_INTERNED(text) != 0;
#else
    (void)text;
    return false;
#endif
}

// ------------------------------------------------ function and code objects
// The fields below are those of 3.9 to 3.13 (cpython/funcobject.h,
// cpython/code.h).

// A plain function's own __dict__ (`func_dict`), borrowed (the function
// holds it); null when it has none yet, with no error.  Public form:
// `fn.__dict__` (PyObject_GenericGetDict, which makes an empty one).
inline PyObject *function_dict(PyObject *fn) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    return reinterpret_cast<PyFunctionObject *>(fn)->func_dict;
#else
    PyObject *dict = PyObject_GenericGetDict(fn, nullptr);
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(dict);  // the function holds it
    return dict;
#endif
}

// A plain function's code object (`func_code`), borrowed.  Public form:
// PyFunction_GetCode.
inline PyObject *function_code(PyObject *fn) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    return PyFunction_GET_CODE(fn);
#else
    return PyFunction_GetCode(fn);
#endif
}

// A plain function's `__name__` and `__doc__` (`func_name`, `func_doc`, the
// latter None when unset), new references.  Public form: the attributes.
inline PyObject *function_name(PyObject *fn) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    PyObject *name = reinterpret_cast<PyFunctionObject *>(fn)->func_name;
    Py_INCREF(name);
    return name;
#else
    return PyObject_GetAttrString(fn, "__name__");
#endif
}
inline PyObject *function_doc(PyObject *fn) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    PyObject *doc = reinterpret_cast<PyFunctionObject *>(fn)->func_doc;
    if (!doc) doc = Py_None;
    Py_INCREF(doc);
    return doc;
#else
    return PyObject_GetAttrString(fn, "__doc__");
#endif
}

namespace detail {
inline int code_int(PyObject *code, const char *name, long *out) {
    PyObject *v = PyObject_GetAttrString(code, name);
    if (!v) return -1;
    *out = PyLong_AsLong(v);
    Py_DECREF(v);
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}
}  // namespace detail

// A code object's parameter counts (`co_argcount`, `co_posonlyargcount`,
// `co_kwonlyargcount`) and flags (`co_flags`): 0, or -1 with an error set.
// Public form: the attributes of those names.
struct CodeCounts {
    long argcount, posonly, kwonly;
};
inline int code_counts(PyObject *code, CodeCounts *out) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    auto *co = reinterpret_cast<PyCodeObject *>(code);
    *out = {co->co_argcount, co->co_posonlyargcount, co->co_kwonlyargcount};
    return 0;
#else
    if (detail::code_int(code, "co_argcount", &out->argcount) < 0 ||
        detail::code_int(code, "co_posonlyargcount", &out->posonly) < 0 ||
        detail::code_int(code, "co_kwonlyargcount", &out->kwonly) < 0)
        return -1;
    return 0;
#endif
}
inline int code_flags(PyObject *code, long *out) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    *out = reinterpret_cast<PyCodeObject *>(code)->co_flags;
    return 0;
#else
    return detail::code_int(code, "co_flags", out);
#endif
}

// A code object's `co_filename` and `co_name`, new references.  Public
// form: the attributes.
inline PyObject *code_filename(PyObject *code) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    PyObject *v = reinterpret_cast<PyCodeObject *>(code)->co_filename;
    Py_INCREF(v);
    return v;
#else
    return PyObject_GetAttrString(code, "co_filename");
#endif
}
inline PyObject *code_name(PyObject *code) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    PyObject *v = reinterpret_cast<PyCodeObject *>(code)->co_name;
    Py_INCREF(v);
    return v;
#else
    return PyObject_GetAttrString(code, "co_name");
#endif
}

// ------------------------------------------------------ the logging package
// What the layer's Log (log.hpp) reads of the logging package beyond its
// documented surface, to do what a logger's level method does without
// running its Python (see log.hpp).  Public form of all of them: the
// logger's level method is called, after `isEnabledFor` where the caller
// asks first.  The names are those of 3.9 to 3.13.
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
constexpr bool kLoggingInternals = true;
#else
constexpr bool kLoggingInternals = false;
#endif
// Records made as LogRecord.__init__ makes them, its fields set in the
// record's __dict__ (the layout of 3.9 to 3.11: later versions' records hold
// fields of their own).  Public form: the logger's `makeRecord`, through the
// level method.
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030C0000
constexpr bool kLogRecordLayout = true;
#else
constexpr bool kLogRecordLayout = false;
#endif
// A LogRecord of the class `type` (which creates its instances as object
// does) made without its __init__, holding the `n` fields given in its
// __dict__: 1 with `*record` a new reference, 0 when the record has no
// __dict__ (nothing made), -1 on an error.
inline int log_record_by_layout(PyTypeObject *type, PyObject *const *keys, PyObject *const *values, size_t n,
                                PyObject **record) {
    *record = nullptr;
    PyObject *none = PyTuple_New(0);
    if (!none) return -1;
    PyObject *rec = type->tp_new(type, none, nullptr);
    Py_DECREF(none);
    if (!rec) return -1;
    PyObject *dict = PyObject_GenericGetDict(rec, nullptr);
    if (!dict || !PyDict_Check(dict)) {
        Py_XDECREF(dict);
        Py_DECREF(rec);
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
            PyErr_Clear();
        }
        return 0;
    }
    for (size_t i = 0; i < n; ++i)
        if (PyDict_SetItem(dict, keys[i], values[i]) < 0) {
            Py_DECREF(dict);
            Py_DECREF(rec);
            return -1;
        }
    Py_DECREF(dict);
    *record = rec;
    return 1;
}

namespace logging_names {
// the package's own file, None when callers are not looked up (public: the level method looks)
constexpr const char *srcfile = "_srcfile";
// a Logger's answers of `isEnabledFor` by level (public: `isEnabledFor`)
constexpr const char *level_cache = "_cache";
// what a Logger's level methods call once the level passes (public: the level method)
constexpr const char *log = "_log";
// the record factory (public: `getLogRecordFactory()`)
constexpr const char *record_factory = "_logRecordFactory";
// `getLevelName`'s table (public: `getLevelName(level)`)
constexpr const char *level_to_name = "_levelToName";
// the formatter of a handler without one (public: `Handler.format`)
constexpr const char *default_formatter = "_defaultFormatter";
// a Formatter's style object, its format text and its formatting method (public: `Formatter.format`)
constexpr const char *style = "_style";
constexpr const char *fmt = "_fmt";
constexpr const char *style_format = "_format";
// part of the import machinery's file names, whose frames `findCaller` passes over (public: `findCaller`)
constexpr const char *bootstrap = "_bootstrap";
// the time the package was loaded, from which a record's `relativeCreated` counts (public: a record made by
// the package; read only to complete a record made by layout)
constexpr const char *start_time = "_startTime";
// a handler's lock, which `Handler.handle` holds around `emit` (public: `handle`)
constexpr const char *handler_lock = "lock";
}  // namespace logging_names

// ------------------------------------------------------------------- pdb

// `debugger._cmdloop()`: the command loop of a Pdb, a keyboard interrupt
// during a command cancelling the command only.  Public form: that loop
// made here of `cmdloop`, `allow_kbdint` and `message`, as pdb makes it
// (3.9 to 3.13).  None, or null with an error set.
inline PyObject *pdb_command_loop(PyObject *debugger) {
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
    return PyObject_CallMethod(debugger, "_cmdloop", nullptr);
#else
    while (true) {
        if (PyObject_SetAttrString(debugger, "allow_kbdint", Py_True) < 0) return nullptr;
        PyObject *r = PyObject_CallMethod(debugger, "cmdloop", nullptr);
        if (r) {
            Py_DECREF(r);
            if (PyObject_SetAttrString(debugger, "allow_kbdint", Py_False) < 0) return nullptr;
            Py_RETURN_NONE;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
        PyErr_Clear();
        PyObject *m = PyObject_CallMethod(debugger, "message", "s", "--KeyboardInterrupt--");
        if (!m) return nullptr;
        Py_DECREF(m);
    }
#endif
}

// ------------------------------------------------ collections.ChainMap
// ChainMap's layout (3.9 to 3.13): its `__init__` does `self.maps =
// list(maps) or [{}]`, its `__setitem__` `self.maps[0][key] = value`, and it
// creates its instances as object does.  Public form: the class called and
// its item assignment.

// `cls(*maps)` for `n` > 0 maps: built here when `cls` is ChainMap itself,
// `chainmap` that class as the caller keeps it, `maps_key` the interned
// "maps".  A new reference, or null with an error set.
#if !defined(OMBRIL_PUBLIC_API_ONLY) && PY_VERSION_HEX < 0x030E0000
constexpr bool kChainMapLayout = true;
#else
constexpr bool kChainMapLayout = false;
#endif
inline PyObject *chainmap_new(PyObject *cls, PyObject *chainmap, PyObject *maps_key, PyObject *const *maps,
                              size_t n) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (!kChainMapLayout || cls != chainmap || n == 0 || type->tp_new != PyBaseObject_Type.tp_new)
        return PyObject_Vectorcall(cls, maps, n, nullptr);
    PyObject *none = PyTuple_New(0);
    if (!none) return nullptr;
    PyObject *chain = type->tp_new(type, none, nullptr);
    Py_DECREF(none);
    if (!chain) return nullptr;
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) {
        Py_DECREF(chain);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        Py_INCREF(maps[i]);
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), maps[i]);
    }
    int r = PyObject_SetAttr(chain, maps_key, list);
    Py_DECREF(list);
    if (r < 0) {
        Py_DECREF(chain);
        return nullptr;
    }
    return chain;
}

// `chain[key] = value` for the `n` (key, value) pairs, written straight into
// the first map when `chain` is an exact ChainMap whose first map is a plain
// dict: 1 when written, 0 with nothing written for any other chain (the
// caller then goes through its methods), -1 on an error.
inline int chainmap_store(PyObject *chain, PyObject *chainmap, PyObject *maps_key, PyObject *const *keys,
                          PyObject *const *values, size_t n) {
    if (!kChainMapLayout || Py_TYPE(chain) != reinterpret_cast<PyTypeObject *>(chainmap)) return 0;
    PyObject *maps = PyObject_GetAttr(chain, maps_key);
    if (!maps) return -1;
    if (!PyList_CheckExact(maps) || PyList_GET_SIZE(maps) == 0 || !PyDict_CheckExact(PyList_GET_ITEM(maps, 0))) {
        Py_DECREF(maps);
        return 0;
    }
    // held: replacing an entry may run code that changes the list
    PyObject *first = PyList_GET_ITEM(maps, 0);
    Py_INCREF(first);
    Py_DECREF(maps);
    int r = 1;
    for (size_t i = 0; i < n && r == 1; ++i)
        if (PyDict_SetItem(first, keys[i], values[i]) < 0) r = -1;
    Py_DECREF(first);
    return r;
}

}  // namespace internals
}  // namespace pyl
