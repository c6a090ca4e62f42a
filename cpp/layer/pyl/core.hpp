// Objects: truth, type and membership tests, attribute reads, calls.
//
// Thin wrappers over the interpreter's C API that raise (as C++) what the
// interpreter raised, so that module code reads as the Python it stands for.
#pragma once

#include "internals.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

// A function the per-item path calls only on an error or a rare turn, or
// one that is called from many places: kept out of its callers, and for
// PYL_COLD away from the hot code too, so that the code every item runs
// stays compact (it is spread over many modules, and each module has its
// own copy of the layer's helpers).
#define PYL_NOINLINE __attribute__((noinline))
#define PYL_COLD __attribute__((noinline, cold))

namespace pyl {

// The Python error already set leaves as a C++ exception.
[[noreturn]] PYL_COLD inline void throw_current() { throw py::error_already_set(); }

// Raise a Python exception of the given type with a message.
[[noreturn]] PYL_COLD inline void raise(PyObject *type, const std::string &msg) {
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

namespace detail {
// type.__dict__[name] read from the type's own dict, borrowed; null when
// absent.  Valid while nothing runs that could change the dict.
inline PyObject *type_dict_item(PyTypeObject *type, PyObject *name) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *dict = PyType_GetDict(type);
    PyObject *found = PyDict_GetItemWithError(dict, name);  // borrowed
    Py_DECREF(dict);                                         // the type holds it
#else
    PyObject *found = PyDict_GetItemWithError(type->tp_dict, name);  // borrowed
#endif
    if (!found && PyErr_Occurred()) throw_current();
    return found;
}

// What a class attribute lookup finds first along type.__mro__, as it sits
// in that class's __dict__ (unbound), borrowed; null when no class has it.
inline PyObject *mro_item(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return type_dict_item(type, name);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *found = type_dict_item(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)), name);
        if (found) return found;
    }
    return nullptr;
}

// Whether the bound method type defines `name` itself or through object,
// its only base: read from their dicts, which never change (built-in types
// are immutable).
inline bool method_type_has(PyObject *name) {
    for (PyTypeObject *type : {&PyMethod_Type, &PyBaseObject_Type})
        if (type_dict_item(type, name)) return true;
    return false;
}

inline bool is_dunder(PyObject *name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    return n > 1 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
}

// `fn.name` for a plain Python function or a method bound to one, when
// `name` is an exact str and no dunder: the function type and the method
// type (immutable, as built-in types are) hold only dunder names, so such
// a name is the function's own __dict__'s or missing.  1 with `*found` a
// new reference, 0 when missing, -1 when this does not apply.
inline int function_own_attr(PyObject *fn, PyObject *name, PyObject **found, bool any_name = false) {
    if (PyMethod_Check(fn)) fn = PyMethod_GET_FUNCTION(fn);
    if (!Py_IS_TYPE(fn, &PyFunction_Type) || !PyUnicode_CheckExact(name) || (!any_name && is_dunder(name)))
        return -1;
    PyObject *dict = internals::function_dict(fn);
    PyObject *v = dict ? PyDict_GetItemWithError(dict, name) : nullptr;  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw_current();
        return 0;
    }
    Py_INCREF(v);
    *found = v;
    return 1;
}
}  // namespace detail

// The namespace of a class, as vars(cls) shows it.
inline py::object type_namespace(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyType_GetDict(type));
#else
    if (!type->tp_dict) raise(PyExc_SystemError, "a class without a namespace");
    return py::reinterpret_borrow<py::object>(type->tp_dict);
#endif
}

// What a special method lookup finds (as `with` finds __enter__): the
// first class along type(obj).__mro__ that holds `name`, as that class's
// __dict__ holds it; empty when none does.
inline py::object special_method(py::handle obj, py::handle name) {
    return py::reinterpret_borrow<py::object>(detail::mro_item(Py_TYPE(obj.ptr()), name.ptr()));
}

// The call of what special_method found: `found.__get__(obj, type(obj))(*args)`,
// without the bound method where a method descriptor called with `obj`
// first is the same.
template <class... A> py::object call_special(py::handle found, py::handle obj, const A &...args);

// getattr(obj, name) that does not build the AttributeError of a missing
// name (formatting it is most of the cost of a miss): an empty object when
// missing, any other error raised (internals::lookup_attr).  A bound method reads a
// name its type lacks on its function, as the method's own lookup does, but
// without the AttributeError that lookup makes of a miss: sections and
// processors are mostly bound methods, read for names they seldom have.
//
// A plain module's name is read from its namespace first: the module type
// puts nothing but dunder names in front of it.  So is a plain function's
// (or its bound method's) from the function's __dict__, for the same reason.
inline py::object getattr_opt(py::handle obj, py::handle name) {
    PyObject *r = nullptr;
    PyObject *target = obj.ptr();
    if (PyModule_CheckExact(target) && PyUnicode_CheckExact(name.ptr()) && !detail::is_dunder(name.ptr())) {
        PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(target), name.ptr());  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_current();
        // not there: the module's own __getattr__ may still give it
    }
    int own = detail::function_own_attr(target, name.ptr(), &r);
    if (own >= 0) return py::reinterpret_steal<py::object>(r);
    if (PyMethod_Check(target) && !detail::method_type_has(name.ptr())) target = PyMethod_GET_FUNCTION(target);
    int found = internals::lookup_attr(target, name.ptr(), &r);
    if (found < 0) throw_current();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object getattr_opt(py::handle obj, const char *name) { return getattr_opt(obj, py::str(name)); }

// Whether the function or the method type (or object) defines `name`: the
// answer never changes (built-in types are immutable), so a caller asks once
// for a dunder name it reads on functions, then uses function_attr_opt.
inline bool function_types_define(py::handle name) {
    for (PyTypeObject *type : {&PyFunction_Type, &PyMethod_Type, &PyBaseObject_Type})
        if (detail::type_dict_item(type, name.ptr())) return true;
    return false;
}
// getattr_opt(obj, name) for a name function_types_define found undefined:
// a plain function's (or bound method's) own from the function's __dict__.
inline py::object function_attr_opt(py::handle obj, py::handle name) {
    PyObject *r = nullptr;
    int own = detail::function_own_attr(obj.ptr(), name.ptr(), &r, true);
    if (own >= 0) return py::reinterpret_steal<py::object>(r);
    return getattr_opt(obj, name);
}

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

// The members __slots__ makes for a class (data descriptors in its own
// __dict__), used directly on objects whose class is exactly `cls`: while
// `slot_in_place(cls, name, member)` (`cls` still holds `member` as `name`
// in its own __dict__ and looks attributes up the standard way), for such
// an object `obj.name` is `slot_get(member, obj)` and `obj.name = value` is
// `slot_set(member, obj, value)`, whatever the object holds (a data
// descriptor wins over an instance's dict).  For the result objects, read
// and made several times for every item.
inline bool slot_in_place(py::handle cls, py::handle name, py::handle member) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return member && PyType_Check(cls.ptr()) && type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr && detail::type_dict_item(type, name.ptr()) == member.ptr();
}
inline py::object slot_get(py::handle member, py::handle obj) {
    return steal(Py_TYPE(member.ptr())->tp_descr_get(member.ptr(), obj.ptr(),
                                                     reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}
inline void slot_set(py::handle member, py::handle obj, py::handle value) {
    if (Py_TYPE(member.ptr())->tp_descr_set(member.ptr(), obj.ptr(), value.ptr()) < 0) throw_current();
}

// What attribute lookups on a class find, unchanged since a check of them
// held: the interpreter gives a class a new version tag, dropping the old
// one, whenever something changes what a lookup on it could find (its
// __dict__, its bases', its __bases__) -- the tag its own lookup caches
// are keyed by.  `seen` after a check that held (the class's tag then, as
// read before the check), `unchanged` before relying on it again.  A class
// without a valid tag is never taken as unchanged; in a build without the
// tags (internals::type_version) no class has one, and every check is made
// again.
class ClassVersion {
public:
    static unsigned int of(py::handle cls) {
        return internals::type_version(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    }
    bool unchanged(py::handle cls) const { return tag_ != 0 && of(cls) == tag_; }
    void seen(unsigned int tag) { tag_ = tag; }

    // Whether a check that `holds` made still holds, without checking
    // again.
    PYL_NOINLINE bool current(py::handle cls) const {
        PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(cls.ptr()));
        return PyType_Check(cls.ptr()) && unchanged(cls) && meta == meta_ && meta_tag_ && of(meta) == meta_tag_;
    }

    // `check()` (a check of what lookups on `cls` find), taken as holding
    // again while `cls` and its metaclass are unchanged since it last held
    // (the metaclass is another after an assignment to `__class__`, which
    // gives the class no new tag).  A class that has no tag yet is given
    // one by a lookup of `name` on it, as any attribute read of it would.
    template <class Check> bool holds(py::handle cls, py::handle name, Check &&check) {
        if (!PyType_Check(cls.ptr())) return check();
        if (current(cls)) return true;
        return recheck(cls, name, check);
    }

    // holds() for a check of what lookups on instances of the class `cls`
    // find (an instance's attributes, its special methods, a descriptor
    // found on its class), which never ask the metaclass: taken as holding
    // again while `cls` alone keeps its tag.  The metaclass's fields, read
    // by `current`, are left alone: most checks made for every item are of
    // this kind, and those fields are seldom in the cache.
    // (The metaclass's own tag is not asked for either: `type` itself may
    // have none yet.)
    template <class Check> bool holds_for_instances(py::handle cls, py::handle name, Check &&check) {
        if (unchanged(cls)) return true;
        return recheck_for_instances(cls, name, check);
    }

    // A class that has no tag yet is given one by a lookup of `name` on
    // it, as any attribute read of it would.
    PYL_COLD static void tag_class(py::handle cls, py::handle name) {
        if (!internals::kTypeVersions || of(cls)) return;
        PyObject *found = PyObject_GetAttr(cls.ptr(), name.ptr());
        if (!found && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        if (found) Py_DECREF(found);
        else PyErr_Clear();
    }

private:
    template <class Check> PYL_COLD bool recheck_for_instances(py::handle cls, py::handle name, Check &check) {
        tag_class(cls, name);
        unsigned int tag = of(cls);
        bool held = check();
        seen(held ? tag : 0);
        // not current() for class-side checks
        meta_ = nullptr;
        meta_tag_ = 0;
        return held;
    }
    template <class Check> PYL_COLD bool recheck(py::handle cls, py::handle name, Check &check) {
        PyObject *meta = reinterpret_cast<PyObject *>(Py_TYPE(cls.ptr()));
        tag_class(cls, name);
        unsigned int tag = of(cls), meta_tag = of(meta);
        bool held = check();
        seen(held && meta_tag ? tag : 0);
        meta_ = meta;
        meta_tag_ = meta_tag;
        return held;
    }

    unsigned int tag_ = 0, meta_tag_ = 0;
    PyObject *meta_ = nullptr;  // compared only
};

// What special_method(obj, name) finds, for one name, kept for the class
// last asked about while that class is unchanged: borrowed, as the
// namespaces along the class's __mro__ hold it while nothing changes them.
// For a lookup made for every item, whose classes are mostly the same.
class SpecialMemo {
public:
    py::object find(py::handle obj, py::handle name) {
        py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()));
        if (version_.unchanged(cls)) return py::reinterpret_borrow<py::object>(found_);
        return refind(obj, name);
    }

private:
    PYL_COLD py::object refind(py::handle obj, py::handle name) {
        py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()));
        ClassVersion::tag_class(cls, name);
        unsigned int tag = ClassVersion::of(cls);
        found_ = detail::mro_item(Py_TYPE(obj.ptr()), name.ptr());
        version_.seen(tag);
        return py::reinterpret_borrow<py::object>(found_);
    }

    ClassVersion version_;
    PyObject *found_ = nullptr;  // borrowed, null for none
};

// A builtin by name, read at each call as Python reads it.
inline py::object builtin(const char *name) {
    PyObject *v = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}
// The same by an interned name (a state's key), for what is read for every item.
inline py::object builtin(py::handle name) {
    PyObject *v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw_current();
        raise(PyExc_NameError, "name '" + text(name) + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(v);
}

// weakref.proxy(obj)
inline py::object weakproxy(py::handle h) { return steal(PyWeakref_NewProxy(h.ptr(), nullptr)); }

// ---------------------------------------------------------- code objects
// What a plain Python function's code object says of its parameters: the
// counts are the code object's own fields (internals::code_counts), the names
// the tuple `co_varnames` gives (made anew at each request since 3.11: ask
// only when a name is needed).
struct CodeParams {
    int argcount, posonly, kwonly;
};
inline CodeParams code_params(py::handle code) {
    internals::CodeCounts c;
    if (internals::code_counts(code.ptr(), &c) < 0) throw_current();
    return {static_cast<int>(c.argcount), static_cast<int>(c.posonly), static_cast<int>(c.kwonly)};
}
inline py::tuple code_varnames(py::handle code) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *names = PyCode_GetVarnames(reinterpret_cast<PyCodeObject *>(code.ptr()));
#else
    PyObject *names = PyObject_GetAttrString(code.ptr(), "co_varnames");
#endif
    return py::reinterpret_steal<py::tuple>(steal(names).release());
}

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

template <class... A> py::object call_special(py::handle found, py::handle obj, const A &...args) {
    PyTypeObject *t = Py_TYPE(found.ptr());
    if (PyType_HasFeature(t, Py_TPFLAGS_METHOD_DESCRIPTOR)) return vcall(found, obj, args...);
    if (t->tp_descr_get)
        return vcall(steal(t->tp_descr_get(found.ptr(), obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())))),
                     args...);
    return vcall(found, args...);
}

// mapping.items() as a list of (key, value) pairs of its own: a walk over
// it that calls out to code which may change the mapping never reads a
// freed entry.
inline py::list items(py::handle mapping) {
    return py::reinterpret_steal<py::list>(steal(PyMapping_Items(mapping.ptr())).release());
}

// Several keyword dicts merged into a new one, raising the TypeError of a
// repeated keyword as a call with them would.
inline py::dict merge_kwargs(const std::string &fname, std::initializer_list<py::handle> dicts) {
    py::dict out;
    for (auto d : dicts) {
        if (!d || d.is_none()) continue;
        for (auto kv : items(d)) {
            py::handle key = PyTuple_GET_ITEM(kv.ptr(), 0), value = PyTuple_GET_ITEM(kv.ptr(), 1);
            if (out.contains(key))
                raise(PyExc_TypeError, fname + "() got multiple values for keyword argument '" + text(key) + "'");
            out[key] = value;
        }
    }
    return out;
}

// ------------------------------------------------ collections.ChainMap
// Every item keeps its parameters' `internal` dicts in a ChainMap, built and
// written for each item.  These do what ChainMap's own Python methods do
// without running them (internals::chainmap_new, chainmap_store), on
// ChainMap itself only: `chainmap` is that class as the caller keeps it,
// `maps_key` the interned "maps".

// `cls(*maps)` for `n` > 0 maps.
inline py::object chainmap_new(py::handle cls, py::handle chainmap, py::handle maps_key, PyObject *const *maps,
                               size_t n) {
    return steal(internals::chainmap_new(cls.ptr(), chainmap.ptr(), maps_key.ptr(), maps, n));
}

// `chain[key] = value` for each (key, value), written straight into the
// first map when `chain` is an exact ChainMap whose first map is a plain
// dict.  False, with nothing written, for any other chain: the caller then
// goes through its methods.
inline bool chainmap_store(py::handle chain, py::handle chainmap, py::handle maps_key,
                           std::initializer_list<std::pair<py::handle, py::handle>> items) {
    PyObject *keys[8], *values[8];
    size_t n = 0;
    for (auto &kv : items) {
        if (n == 8) raise(PyExc_SystemError, "chainmap_store: too many items");
        keys[n] = kv.first.ptr();
        values[n++] = kv.second.ptr();
    }
    int r = internals::chainmap_store(chain.ptr(), chainmap.ptr(), maps_key.ptr(), keys, values, n);
    if (r < 0) throw_current();
    return r == 1;
}

}  // namespace pyl
