// Function objects: the callable type behind every function and method a
// module defines.  It binds as a method (__get__), carries a __dict__ (so
// __name__, __qualname__, __module__, __doc__, __wrapped__ and whatever a
// decorator sets live on it, and functools.wraps and inspect work), and is
// called through the vectorcall protocol as the interpreter's own functions
// are.
//
// A body is a plain function (a lambda without captures), given the module's
// state and the call: a closure cannot hide a Python reference from the
// cyclic collector.  What one function object must keep of its own (the
// function it wraps, say) is its `held` object, and the class that defines a
// method is its `cell` (for zero-argument super); the object's traversal
// visits both, with its signature's defaults and its __dict__.
#pragma once

#include "binding.hpp"
#include "state.hpp"

#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>

#include <structmember.h>

namespace pyl {

class Args;
class Call;
template <class S> using Body = py::object (*)(S &, const Args &);
template <class S> using FastBody = py::object (*)(S &, const Call &);
template <class T> struct NoDeduce { using type = T; };

namespace detail {

struct FunctionObject;
using Entry = PyObject *(*)(FunctionObject *, PyObject *const *, Py_ssize_t, PyObject *);

struct FunctionObject {
    PyObject_HEAD
    // what a call reads first, together
    vectorcallfunc vectorcall;
    Entry entry;
    void (*body)();
    // the module's state (kept_state) and the module, held for it
    State *state;
    PyObject *module;
    Signature *sig;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *cell;  // [defining class], filled when the class is built
    PyObject *held;
};

inline FunctionObject *as_function(PyObject *o) { return reinterpret_cast<FunctionObject *>(o); }

}  // namespace detail

// The bound arguments of one call, by slot or by name, and what the
// function object keeps.
class Args {
public:
    Args(const Signature &sig, std::vector<py::object> v, PyObject *fn) : sig_(&sig), v_(std::move(v)), fn_(fn) {}
    const py::object &operator[](size_t i) const { return v_[i]; }
    const py::object &operator[](int i) const { return v_[static_cast<size_t>(i)]; }
    const py::object &operator[](const char *n) const {
        int i = sig_->slot(n);
        if (i < 0) pybind11::pybind11_fail(std::string("pyl::Args: no parameter ") + n);
        return v_[static_cast<size_t>(i)];
    }
    // the **kwargs dict / *args tuple
    py::dict kwargs() const { return py::reinterpret_borrow<py::dict>(v_.back()); }
    py::tuple varargs() const { return py::reinterpret_borrow<py::tuple>(v_[sig_->npositional()]); }
    size_t size() const { return v_.size(); }
    // the function object's own kept object, and its defining class
    py::handle held() const { return detail::as_function(fn_)->held; }
    py::object cls() const;
    py::handle function() const { return fn_; }

private:
    const Signature *sig_;
    std::vector<py::object> v_;
    PyObject *fn_;
};

// A call as the vectorcall protocol passes it, for bodies that take their
// usual call straight from the argument array and bind any other through
// the signature (so errors read as Python's).
class Call {
public:
    Call(PyObject *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
        : fn_(fn), args_(args), nargs_(nargs), kwnames_(kwnames) {}
    // Exactly `n` positional arguments and no keyword.
    bool plain(Py_ssize_t n) const { return !kwnames_ && nargs_ == n; }
    // Only keywords, exactly these (interned names, as the caller's made
    // once), in this order: their values are then c[0], c[1], ...
    bool keywords(std::initializer_list<py::handle> names) const { return positional_then(0, names); }
    // Exactly `n` positional arguments, then exactly these keywords, as
    // keywords() reads them: their values are c[n], c[n + 1], ...
    bool positional_then(Py_ssize_t n, std::initializer_list<py::handle> names) const {
        if (nargs_ != n || !kwnames_ || PyTuple_GET_SIZE(kwnames_) != static_cast<Py_ssize_t>(names.size()))
            return false;
        Py_ssize_t i = 0;
        for (py::handle name : names)
            if (PyTuple_GET_ITEM(kwnames_, i++) != name.ptr()) return false;
        return true;
    }
    py::handle operator[](Py_ssize_t i) const { return args_[i]; }
    Py_ssize_t nargs() const { return nargs_; }
    PyObject *kwnames() const { return kwnames_; }
    PyObject *const *args() const { return args_; }
    Args bind() const {
        const Signature &sig = *detail::as_function(fn_)->sig;
        return Args(sig, sig.bind(args_, nargs_, kwnames_), fn_);
    }
    py::handle held() const { return detail::as_function(fn_)->held; }
    py::handle function() const { return fn_; }

private:
    PyObject *fn_;
    PyObject *const *args_;
    Py_ssize_t nargs_;
    PyObject *kwnames_;
};

// The arguments of a call by slot: straight from the call when it is the
// usual one (exactly `n` positional arguments), else as the signature binds
// them (so that errors read as Python's and defaults are filled).
class Taken {
public:
    Taken(const Call &c, Py_ssize_t n) {
        if (c.plain(n)) args_ = c.args();
        else bound_.emplace(c.bind());
    }
    py::handle operator[](size_t i) const { return bound_ ? py::handle((*bound_)[i]) : py::handle(args_[i]); }

private:
    PyObject *const *args_ = nullptr;
    std::optional<Args> bound_;
};

namespace detail {

inline py::object cell_class(PyObject *fn) {
    PyObject *cell = as_function(fn)->cell;
    PyObject *cls = cell && PyList_GET_SIZE(cell) ? PyList_GET_ITEM(cell, 0) : nullptr;
    if (!cls || cls == Py_None) raise(PyExc_RuntimeError, "super(): __class__ cell not set");
    return py::reinterpret_borrow<py::object>(cls);
}

template <class S> S &function_state(FunctionObject *f) { return kept_state<S>(f->state); }

template <class S> PyObject *enter_bound(FunctionObject *f, PyObject *const *args, Py_ssize_t n, PyObject *kw) {
    return guarded([&] {
        S &st = function_state<S>(f);
        Args a(*f->sig, f->sig->bind(args, n, kw), reinterpret_cast<PyObject *>(f));
        return reinterpret_cast<Body<S>>(f->body)(st, a);
    });
}

template <class S> PyObject *enter_fast(FunctionObject *f, PyObject *const *args, Py_ssize_t n, PyObject *kw) {
    return guarded([&] {
        S &st = function_state<S>(f);
        return reinterpret_cast<FastBody<S>>(f->body)(st, Call(reinterpret_cast<PyObject *>(f), args, n, kw));
    });
}

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    if (kwnames && !PyTuple_GET_SIZE(kwnames)) kwnames = nullptr;
    // our functions calling each other through the interpreter's C paths
    // (a descriptor setting an attribute whose descriptor is ours again)
    // make no Python frame: each call counts against the recursion limit
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = f->entry(f, args, PyVectorcall_NARGS(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

inline PyObject *function_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline PyObject *function_repr(PyObject *self) {
    return guarded([&] {
        py::object q = attr_or(self, "__qualname__", py::str("?"));
        char buf[32];
        snprintf(buf, sizeof buf, "%p", static_cast<void *>(self));
        return py::str("<function " + text(q) + " at " + buf + ">");
    });
}

// __signature__: one assigned to the function; none for a function that
// wraps another (functools.wraps set __wrapped__), so that inspect follows
// the chain to the wrapped one's as it does from a Python function; else its
// parameter list's.
inline PyObject *function_signature(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    if (f->dict) {
        PyObject *given = PyDict_GetItemString(f->dict, "__signature__");  // borrowed
        if (given) {
            Py_INCREF(given);
            return given;
        }
        if (PyDict_GetItemString(f->dict, "__wrapped__")) {
            PyErr_SetString(PyExc_AttributeError, "__signature__");
            return nullptr;
        }
    }
    return guarded([&] { return f->sig->inspect_signature(); });
}
inline int function_set_signature(PyObject *self, PyObject *value, void *) {
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    int r = value ? PyDict_SetItemString(dict, "__signature__", value) : PyDict_DelItemString(dict, "__signature__");
    Py_DECREF(dict);
    return r;
}

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    Py_VISIT(f->cell);
    Py_VISIT(f->held);
    return f->sig ? f->sig->traverse(visit, arg) : 0;
}

inline int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    f->state = nullptr;
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->cell);
    Py_CLEAR(f->held);
    if (f->sig) f->sig->clear();
    return 0;
}

inline void function_dealloc(PyObject *self) {
    FunctionObject *f = as_function(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->sig;
    f->sig = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// The function type of one module, its instances' module (PyType_GetModule)
// the one whose state their bodies are given.
inline py::object make_function_type(py::handle module) {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {"__signature__", function_signature, function_set_signature, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr}};
    // named "function" as the interpreter's own; its __module__ is the module
    std::string name = std::string(PyModule_GetName(module.ptr())) + ".function";
    PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(FunctionObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    return steal(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
}

inline py::object new_function(const State &st, const std::string &qualname, const char *params, Entry entry,
                               void (*body)(), const char *doc, py::handle held, py::handle cell) {
    auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    auto *sig = new Signature(name, params, st.globals());
    auto *tp = reinterpret_cast<PyTypeObject *>(st.function_type().ptr());
    auto *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) {
        delete sig;
        throw_current();
    }
    f->vectorcall = function_vectorcall;
    f->state = const_cast<State *>(&st);
    f->module = st.module().inc_ref().ptr();
    f->dict = f->weakrefs = f->cell = f->held = nullptr;
    f->sig = sig;
    f->entry = entry;
    f->body = body;
    f->cell = cell.inc_ref().ptr();
    f->held = held.inc_ref().ptr();
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    PyObject_GC_Track(f);
    // the instance __dict__ that assigning __name__, __qualname__,
    // __module__ and __doc__ in turn leaves (the type defines none of them
    // as a descriptor), made directly
    const State::DefKeys &k = st.def_keys();
    py::dict attrs;
    attrs[k.name.get()] = py::str(name);
    attrs[k.qualname.get()] = py::str(qualname);
    attrs[k.module.get()] = py::str(st.module_name());
    attrs[k.doc.get()] = doc ? py::object(py::str(doc)) : py::object(py::none());
    f->dict = attrs.release().ptr();
    return fn;
}

}  // namespace detail

inline py::object Args::cls() const { return detail::cell_class(fn_); }

// A function object of the module, named `qualname` (its __name__ is the
// last dotted part), taking the parameter list `params`.  The body gets the
// bound arguments.
template <class S>
py::object function(S &st, const std::string &qualname, const char *params, typename NoDeduce<Body<S>>::type body,
                    const char *doc = nullptr, py::handle held = py::handle(), py::handle cell = py::handle()) {
    return detail::new_function(st, qualname, params, &detail::enter_bound<S>, reinterpret_cast<void (*)()>(body), doc,
                                held, cell);
}
// The same with a body that takes the call as it comes (see Call).
template <class S>
py::object function(S &st, const std::string &qualname, const char *params, typename NoDeduce<FastBody<S>>::type body,
                    const char *doc = nullptr, py::handle held = py::handle(), py::handle cell = py::handle()) {
    return detail::new_function(st, qualname, params, &detail::enter_fast<S>, reinterpret_cast<void (*)()>(body), doc,
                                held, cell);
}

// Module-level `def name(params): ...`, bound in the module's namespace.
template <class S, class F>
py::object def(S &st, const char *name, const char *params, F body, const char *doc = nullptr) {
    py::object f = function(st, name, params, body, doc);
    st.set_global(name, f);
    return f;
}

// ------------------------------------------ C++ functions bound as they are
// A function object whose body is the C++ function F, which takes the
// module's state and one handle per parameter (their number deduced from F)
// and returns an object, a bool or nothing (None).  Its usual call, with
// exactly those arguments by position, goes straight to F; any other is
// bound by the parameter list `params` first, which must name as many plain
// parameters.
namespace detail {
template <auto F> struct Native;
template <class S, class R, class... H, R (*F)(S &, H...)> struct Native<F> {
    using StateType = S;
    static constexpr size_t arity = sizeof...(H);
    static py::object body(S &st, const Call &c) {
        return invoke(st, Taken(c, arity), std::index_sequence_for<H...>());
    }
    template <size_t... I> static py::object invoke(S &st, const Taken &a, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            F(st, a[I]...);
            return py::none();
        } else if constexpr (std::is_same_v<R, bool>) {
            return py::bool_(F(st, a[I]...));
        } else {
            return F(st, a[I]...);
        }
    }
};
}  // namespace detail

template <auto F, class S>
py::object function(S &st, const std::string &qualname, const char *params, const char *doc = nullptr) {
    using Native = detail::Native<F>;
    static_assert(std::is_same_v<typename Native::StateType, S>, "a function of another module's state");
    py::object fn = function(st, qualname, params, &Native::body, doc);
    const Signature &sig = *detail::as_function(fn.ptr())->sig;
    if (sig.nslots() != Native::arity || sig.npositional() != Native::arity)
        raise(PyExc_SystemError, qualname + "(" + params + "): the parameters are not the function's");
    return fn;
}

// Module-level `def name(params)` of F, bound in the module's namespace.
template <auto F, class S> py::object def(S &st, const char *name, const char *params, const char *doc = nullptr) {
    py::object f = function<F>(st, name, params, doc);
    st.set_global(name, f);
    return f;
}

// The functions a module offers the harness around the core (the outside
// Python modules that bind them) rather than scripts: gathered in one
// namespace object, the module's `__ombril_harness__`, so that the module's
// own names stay those its users know.
template <class S> class HarnessNames {
public:
    explicit HarnessNames(S &st) : st_(st) {}
    template <class F>
    HarnessNames &def(const char *name, const char *params, F body, const char *doc = nullptr,
                      const char *qualname = nullptr) {
        names_[intern(name)] = function(st_, qualname ? qualname : name, params, body, doc);
        return *this;
    }
    // The C++ function F, as pyl::function<F> binds it.
    template <auto F>
    HarnessNames &def(const char *name, const char *params, const char *doc = nullptr, const char *qualname = nullptr) {
        names_[intern(name)] = function<F>(st_, qualname ? qualname : name, params, doc);
        return *this;
    }
    // Another object of the module's own (a class it built unbound).
    HarnessNames &add(const char *name, py::handle value) {
        names_[intern(name)] = value;
        return *this;
    }
    void bind() {
        st_.set_global("__ombril_harness__", call(import_from("types", "SimpleNamespace"), py::tuple(), names_));
    }

private:
    S &st_;
    py::dict names_;
};

// Whether the function object `fn` is one of this layer's.
inline bool is_function_object(py::handle fn, const State &st) {
    return Py_TYPE(fn.ptr()) == reinterpret_cast<PyTypeObject *>(st.function_type().ptr());
}

inline bool instance_holds(py::handle self, py::handle name);

// True when `self.name` finds the module's own member `mine` (a function or
// property it put on its class): neither a subclass nor the instance has put
// something else there.  Public API only: the class attribute as the class
// gives it, and for a member that an instance may shadow, the instance's
// own __dict__.
inline bool is_own(py::handle self, py::handle name, py::handle mine) {
    PyObject *found = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), name.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        PyErr_Clear();
        return false;
    }
    bool same = found == mine.ptr();
    Py_DECREF(found);
    if (!same) return false;
    if (Py_TYPE(mine.ptr())->tp_descr_set) return true;  // a data descriptor wins over the instance
    return !instance_holds(self, name);
}

// True when the object's own __dict__ holds `name`, which then stands in
// front of a class member that is no data descriptor.
inline bool instance_holds(py::handle self, py::handle name) {
    if (Py_TYPE(self.ptr())->tp_dictoffset == 0) return false;  // no __dict__ (slots only)
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        PyErr_Clear();
        return false;
    }
    int held = PyDict_Contains(dict, name.ptr());
    Py_DECREF(dict);
    if (held < 0) throw_current();
    return held != 0;
}

// True when instances of `cls` look their attributes up as object does
// (a `__getattr__` of the class's own is asked only for what that lookup
// misses): no class along its __mro__ puts a __getattribute__ of its own
// in front of object's.
inline bool plain_attribute_lookup(py::handle cls, py::handle getattribute_key) {
    if (!PyType_Check(cls.ptr())) return false;
    return detail::mro_item(reinterpret_cast<PyTypeObject *>(cls.ptr()), getattribute_key.ptr()) ==
           detail::mro_item(&PyBaseObject_Type, getattribute_key.ptr());
}

// True when `cls.name` finds the module's own class member `mine` as the
// class statement put it in the class's __dict__ (a classmethod or
// staticmethod object): the first class along cls.__mro__ that holds `name`
// holds `mine`, and the metaclass neither puts a data descriptor of that
// name in front nor looks attributes up in a way of its own.  Public API
// only, as is_own.
inline bool is_own_class_member(py::handle cls, py::handle name, py::handle mine) {
    if (!PyType_Check(cls.ptr())) return false;
    PyTypeObject *meta = Py_TYPE(cls.ptr());
    if (meta->tp_getattro != PyType_Type.tp_getattro) return false;
    PyObject *from_meta = detail::mro_item(meta, name.ptr());
    if (from_meta && Py_TYPE(from_meta)->tp_descr_set) return false;
    return detail::mro_item(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr()) == mine.ptr();
}

// is_own for a member read for every item: its class part checked again
// only once the class has changed since it last held.
inline bool is_own(py::handle self, py::handle name, py::handle mine, ClassVersion &checked) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    if (!checked.holds_for_instances(cls, name, [&] { return is_own_class_member(cls, name, mine); })) return false;
    return Py_TYPE(mine.ptr())->tp_descr_set || !instance_holds(self, name);
}

// `cls()` without its __init__, for a module that runs its own __init__
// body on the new object itself: an empty object unless creating an
// instance of `cls` is still the interpreter's plain one (metaclass call and
// __new__ not replaced) and `cls.__init__` is still the module's `own_init`
// (own_instance_creation).  Then the caller's body is what calling the class
// would run.
inline bool own_instance_creation(py::handle cls, py::handle init_key, py::handle own_init) {
    if (!is_own_class_member(cls, init_key, own_init)) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call && type->tp_new == PyBaseObject_Type.tp_new;
}
inline py::object new_own_instance(py::handle cls, py::handle init_key, py::handle own_init) {
    if (!own_instance_creation(cls, init_key, own_init)) return py::object();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::tuple none;
    return steal(type->tp_new(type, none.ptr(), nullptr));
}
// The same, its check made again only once `cls` has changed since it last
// held (for a class that makes an instance for every item).
inline py::object new_own_instance(py::handle cls, py::handle init_key, py::handle own_init, ClassVersion &checked) {
    if (!checked.holds(cls, init_key, [&] { return own_instance_creation(cls, init_key, own_init); }))
        return py::object();
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::tuple none;
    return steal(type->tp_new(type, none.ptr(), nullptr));
}

// ------------------------------------------- reads from an instance's dict
// `obj.name` for a few names fixed by the caller, read straight from the
// object's own __dict__ where that is what the lookup finds: the object's
// class looks attributes up as object does (plain_attribute_lookup: a
// __getattr__ is asked only for what the dict and the class miss), its
// `__dict__` is the interpreter's own (a getset descriptor), and what the
// class holds of the name is no descriptor with both __get__ and __set__
// (which would win over the dict).  What the class holds is found once per
// class and kept, borrowed, while the class keeps its version tag (its
// namespaces hold it meanwhile), for a few classes at a time; the kind of
// what it holds is asked at each read, as a descriptor's own class may
// change while the class holding it does not.  A name the dict lacks is
// the class's plain value (no __get__) when it holds one; anything else
// goes through the interpreter's lookup.  For the names an item's path
// reads several times (a result, a parent, a flag), or the state one
// object keeps (MaxNames names, Ways classes at a time).
template <size_t MaxNames, size_t Ways> class BasicInstanceReads {
public:
    static constexpr size_t kMaxNames = MaxNames, kWays = Ways;
    // the state whose names the class checks read
    explicit BasicInstanceReads(const State &st) : st_(st) {}
    BasicInstanceReads(const BasicInstanceReads &) = delete;
    BasicInstanceReads &operator=(const BasicInstanceReads &) = delete;

    // The object's __dict__ (made if it has none yet, as `obj.__dict__`
    // makes it) when its class reads that dict first; empty otherwise.
    template <size_t N> py::object dict(py::handle obj, const py::handle (&names)[N]) {
        static_assert(N <= kMaxNames, "too many names");
        return dict(obj, names, N);
    }
    // getattr(obj, names[i])
    template <size_t N> py::object get(py::handle obj, const py::handle (&names)[N], size_t i) {
        static_assert(N <= kMaxNames, "too many names");
        return get(obj, names, N, i, false);
    }
    // getattr(obj, names[i]) with an empty object for a missing name
    template <size_t N> py::object get_opt(py::handle obj, const py::handle (&names)[N], size_t i) {
        static_assert(N <= kMaxNames, "too many names");
        return get(obj, names, N, i, true);
    }
    // setattr(obj, names[i], value): stored straight into the dict while the
    // class reads it first, assigns attributes as object does and holds no
    // descriptor with __set__ of the name
    template <size_t N> void set(py::handle obj, const py::handle (&names)[N], size_t i, py::handle value) {
        static_assert(N <= kMaxNames, "too many names");
        set(obj, names, N, i, value);
    }
    // What the object's class holds of names[i] along its __mro__
    // (borrowed, null for nothing) while the class reads the instance dict
    // first as above; null when it does not
    template <size_t N> PyObject *class_member(py::handle obj, const py::handle (&names)[N], size_t i) {
        static_assert(N <= kMaxNames, "too many names");
        const Entry *e = entry(obj, names, N);
        return e ? e->found[i] : nullptr;
    }
    // Whether setattr(obj, names[i], value) is such a store (one that runs
    // no code, whose value a read of the name gives back), made either way
    template <size_t N> bool stores_plainly(py::handle obj, const py::handle (&names)[N], size_t i) {
        static_assert(N <= kMaxNames, "too many names");
        return plain_store(obj, names, N, i);
    }

private:
    // one cache line per class for up to five names: a read touches the
    // line of the classes and the line of its own class
    struct alignas(64) Entry {
        ClassVersion version;
        bool plain = false;
        PyObject *found[kMaxNames] = {};  // borrowed
    };

    // One copy of the work for every use in a module, whatever its names.
    PYL_NOINLINE py::object dict(py::handle obj, const py::handle *names, size_t n) {
        if (!entry(obj, names, n)) return py::object();
        return steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    }

    PYL_NOINLINE py::object get(py::handle obj, const py::handle *names, size_t n, size_t i, bool opt) {
        PyObject *name = names[i].ptr();
        if (const Entry *e = entry(obj, names, n)) {
            // the dict, unless a descriptor with __get__ and __set__ wins over it
            PyObject *held = e->found[i];
            PyTypeObject *kind = held ? Py_TYPE(held) : nullptr;
            if (!(kind && kind->tp_descr_get && kind->tp_descr_set)) {
                py::object attrs = steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
                PyObject *v = PyDict_GetItemWithError(attrs.ptr(), name);  // borrowed
                if (v) return py::reinterpret_borrow<py::object>(v);
                if (PyErr_Occurred()) throw_current();
                // the class's plain value; nothing at all, and no __getattr__ to ask
                if (kind && !kind->tp_descr_get) return py::reinterpret_borrow<py::object>(held);
                if (opt && !held && Py_TYPE(obj.ptr())->tp_getattro == PyObject_GenericGetAttr) return py::object();
            }
        }
        return opt ? getattr_opt(obj, name) : steal(PyObject_GetAttr(obj.ptr(), name));
    }

    PYL_NOINLINE bool plain_store(py::handle obj, const py::handle *names, size_t n, size_t i) {
        const Entry *e = Py_TYPE(obj.ptr())->tp_setattro == PyObject_GenericSetAttr ? entry(obj, names, n) : nullptr;
        PyObject *held = e ? e->found[i] : nullptr;
        return e && !(held && Py_TYPE(held)->tp_descr_set);
    }

    PYL_NOINLINE void set(py::handle obj, const py::handle *names, size_t n, size_t i, py::handle value) {
        if (plain_store(obj, names, n, i)) {
            py::object attrs = steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
            if (PyDict_SetItem(attrs.ptr(), names[i].ptr(), value.ptr()) < 0) throw_current();
            return;
        }
        if (PyObject_SetAttr(obj.ptr(), names[i].ptr(), value.ptr()) < 0) throw_current();
    }

    // The class's entry while it reads the instance dict first, else null.
    const Entry *entry(py::handle obj, const py::handle *names, size_t n) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        py::handle cls = reinterpret_cast<PyObject *>(type);
        // the classes side by side: the usual lookup reads one line of them
        for (size_t i = 0; i < kWays; ++i)
            if (classes_[i] == cls.ptr() && entries_[i].version.unchanged(cls))
                return entries_[i].plain ? &entries_[i] : nullptr;
        return refind(obj, names, n);
    }

    PYL_COLD const Entry *refind(py::handle obj, const py::handle *names, size_t n) {
        PyTypeObject *type = Py_TYPE(obj.ptr());
        py::handle cls = reinterpret_cast<PyObject *>(type);
        size_t at = next_;
        next_ = (next_ + 1) % kWays;
        Entry &e = entries_[at];
        e = Entry();
        classes_[at] = cls.ptr();
        // the answer kept either way, while the class is unchanged
        e.version.holds_for_instances(cls, names[0], [&] {
            e.plain = plain(type);
            return true;
        });
        if (e.plain)
            for (size_t i = 0; i < n; ++i) e.found[i] = detail::mro_item(type, names[i].ptr());
        // a class without a version tag is asked again at each read
        if (!e.version.unchanged(cls)) classes_[at] = nullptr;
        return e.plain ? &e : nullptr;
    }

    bool plain(PyTypeObject *type) const {
        py::handle cls = reinterpret_cast<PyObject *>(type);
        if (type->tp_dictoffset == 0 || !plain_attribute_lookup(cls, st_.getattribute_key())) return false;
        PyObject *dict_attr = detail::mro_item(type, st_.dict_attr_key().ptr());
        return dict_attr && Py_TYPE(dict_attr) == &PyGetSetDescr_Type;
    }

    const State &st_;
    Entry entries_[kWays];
    alignas(64) PyObject *classes_[kWays] = {};  // compared only
    size_t next_ = 0;
};
// For the few names an item's path reads of each of a few kinds of items.
using InstanceReads = BasicInstanceReads<5, 4>;

}  // namespace pyl
