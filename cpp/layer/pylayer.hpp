// The shared layer between the extension modules and the interpreter.
//
// Every module of the package is C++ but must look, from a script, exactly
// like a module written in Python: classes built by their metaclass with the
// right __module__ and __qualname__, functions that bind as methods and carry
// attributes, argument errors worded as the interpreter words them, module
// globals read at call time so that tests can patch them.  Everything here is
// header-only and compiled into each module.
//
// Rule: no Python object is ever held in a C++ static.  Objects live in the
// module dict or in the closures of the functions that the module creates.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace pyl {

// ---------------------------------------------------------------- basics

[[noreturn]] inline void throw_current() { throw py::error_already_set(); }

// Truth test as `if x:` does it; an error of __bool__/__len__ propagates.
inline bool truth(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw_current();
    return r != 0;
}

// isinstance(obj, cls): ABCs and __instancecheck__ included; an error of the
// check propagates.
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

// The truth of `a <op> b` (op: Py_EQ, Py_NE, ...) as an `if` on the
// operator gives it: the objects' own comparison, with no identity shortcut.
inline bool compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw_current();
    return truth(py::reinterpret_steal<py::object>(r));
}

// type(obj)
inline py::object type_of(py::handle h) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(h.ptr())));
}

inline std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

namespace detail {
// getattr that, where the interpreter allows, does not build the
// AttributeError of a missing name (formatting it is most of the cost of a
// miss): 1 found (*out set), 0 missing, -1 another error.  A bound method
// reads a name its type lacks on its function, as the method type does.
inline int lookup_attr(PyObject *obj, PyObject *key, PyObject **out) {
    if (Py_IS_TYPE(obj, &PyMethod_Type) && !_PyType_Lookup(&PyMethod_Type, key)) obj = PyMethod_GET_FUNCTION(obj);
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, key, out);
#else
    return _PyObject_LookupAttr(obj, key, out);
#endif
}
inline int lookup_attr(PyObject *obj, const char *name, PyObject **out) {
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key) return -1;
    int r = lookup_attr(obj, key, out);
    Py_DECREF(key);
    return r;
}
template <class Name> bool has_attr(py::handle h, Name name) {
    PyObject *r = nullptr;
    int found = lookup_attr(h.ptr(), name, &r);
    Py_XDECREF(r);
    if (found < 0) PyErr_Clear();
    return found == 1;
}
template <class Name> py::object attr_or(py::handle h, Name name, py::handle dflt) {
    PyObject *r = nullptr;
    int found = lookup_attr(h.ptr(), name, &r);
    if (found < 0) throw_current();
    if (found) return py::reinterpret_steal<py::object>(r);
    return py::reinterpret_borrow<py::object>(dflt);
}
}  // namespace detail

// hasattr, counting any error raised while reading as absence.  The name may
// also be given as a str (a Globals::key) to spare making one.
inline bool has_attr(py::handle h, const char *name) { return detail::has_attr(h, name); }
inline bool has_attr(py::handle h, py::handle name) { return detail::has_attr(h, name.ptr()); }

// getattr(obj, name, default)
inline py::object attr_or(py::handle h, const char *name, py::handle dflt) { return detail::attr_or(h, name, dflt); }
inline py::object attr_or(py::handle h, py::handle name, py::handle dflt) {
    return detail::attr_or(h, name.ptr(), dflt);
}

inline py::object builtin(const char *name) {
    return py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())[name];
}

// weakref.proxy(obj)
inline py::object weakproxy(py::handle h) {
    PyObject *p = PyWeakref_NewProxy(h.ptr(), nullptr);
    if (!p) throw_current();
    return py::reinterpret_steal<py::object>(p);
}

// Raise a Python exception of the given builtin type with a message.
[[noreturn]] inline void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw_current();
}

// Raise the given exception object itself (not a copy), keeping its
// __traceback__, as `raise exc` does.
[[noreturn]] inline void reraise(py::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), tb);  // steals the three references
    throw_current();
}

// `raise cls(*args)`: a class is instantiated, an instance raised as is.
[[noreturn]] inline void raise_object(py::handle exc_or_cls) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc_or_cls.ptr())), exc_or_cls.ptr());
    throw_current();
}

// The three values of a caught Python exception, with value.__traceback__
// attached, as sys.exc_info() would show them inside the except clause.
struct ExcInfo {
    py::object type, value, tb;
    explicit ExcInfo(const py::error_already_set &e) : type(e.type()), value(e.value()), tb(e.trace()) {
        if (!tb) tb = py::none();
        if (value && !tb.is_none()) PyException_SetTraceback(value.ptr(), tb.ptr());
    }
    ExcInfo(py::object t, py::object v, py::object b) : type(std::move(t)), value(std::move(v)), tb(std::move(b)) {}
    // from an exception object alone, with its own __traceback__
    static ExcInfo of(py::handle exc) {
        PyObject *tb = PyException_GetTraceback(exc.ptr());
        return ExcInfo(type_of(exc), py::reinterpret_borrow<py::object>(exc),
                       tb ? py::reinterpret_steal<py::object>(tb) : py::object(py::none()));
    }
    bool matches(PyObject *cls) const { return PyErr_GivenExceptionMatches(type.ptr(), cls) != 0; }
    bool matches(py::handle cls) const { return matches(cls.ptr()); }
};

// While alive, sys.exc_info() reads the given exception, as inside an
// `except` clause; the previously handled exception comes back afterwards.
// 3.11 keeps only the value, so its __traceback__ is attached first.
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

// sys.exc_info() as a tuple.
inline py::tuple exc_info() {
    PyObject *t, *v, *b;
    PyErr_GetExcInfo(&t, &v, &b);
    auto f = [](PyObject *o) { return o ? py::reinterpret_steal<py::object>(o) : py::none(); };
    return py::make_tuple(f(t), f(v), f(b));
}

// Python's `try: body() finally: closing()`.  `closing` runs however `body`
// ended; while it runs, an exception leaving `body` is the one being handled,
// so one that `closing` raises replaces it (chained to it) as in Python.
// Otherwise the exception from `body` goes on once `closing` is done.
template <class Body, class Closing> void try_finally(Body &&body, Closing &&closing) {
    std::unique_ptr<ExcInfo> leaving;
    try {
        body();
    } catch (py::error_already_set &e) {
        leaving = std::make_unique<ExcInfo>(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        leaving = std::make_unique<ExcInfo>(err);
    }
    {
        std::optional<Handling> handling;
        if (leaving) handling.emplace(*leaving);
        closing();
    }
    if (leaving) reraise(leaving->value);
}

// ------------------------------------------------------------ module globals

// A module's namespace, read at call time: a test that patches
// `module.name` changes what the next call sees.
class Globals {
public:
    Globals() = default;
    explicit Globals(py::module_ m) : dict_(m.attr("__dict__")) {}
    explicit Globals(py::dict d) : dict_(std::move(d)) {}

    py::object operator[](const char *name) const { return (*this)[key(name)]; }
    // The same by a key made once (`key`), as a hot path keeps them.
    py::object operator[](py::handle k) const {
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), k.ptr());  // borrowed
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            // a missing global reads as Python reads it
            v = PyDict_GetItemWithError(PyEval_GetBuiltins(), k.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw_current();
                raise(PyExc_NameError, "name '" + text(k) + "' is not defined");
            }
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    // The interned str for a name, made once and kept with this namespace
    // (shared by its copies): lookups by it allocate nothing and reuse the
    // cached hash.  Use it as `obj.attr(g.key("name"))` on hot paths.
    py::handle key(const char *name) const {
        auto found = keys_->find(std::string_view(name));
        if (found != keys_->end()) return found->second;
        py::object k = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
        if (!k) throw_current();
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(k.ptr(), &size);  // lives as long as k
        if (!text) throw_current();
        return keys_->emplace(std::string_view(text, size), std::move(k)).first->second;
    }
    void set(const char *name, py::handle value) const {
        if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0) throw_current();
    }
    const py::dict &dict() const { return dict_; }
    std::string module_name() const { return py::str(dict_["__name__"]).cast<std::string>(); }

private:
    py::dict dict_;
    std::shared_ptr<std::unordered_map<std::string_view, py::object>> keys_ =
        std::make_shared<std::unordered_map<std::string_view, py::object>>();
};

// `from module import name`, with the ImportError text the statement gives.
inline py::object import_from(const std::string &module, const std::string &name) {
    py::module_ m = py::module_::import(module.c_str());
    PyObject *v = PyObject_GetAttrString(m.ptr(), name.c_str());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    // a submodule not imported yet
    std::string full = module + "." + name;
    PyObject *sub = PyImport_ImportModule(full.c_str());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw_current();
    PyErr_Clear();
    std::string where = "unknown location";
    py::object file = attr_or(m, "__file__", py::none());
    if (!file.is_none()) where = text(file);
    std::string msg = "cannot import name '" + name + "' from '" + module + "' (" + where + ")";
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        msg, py::arg("name") = module, py::arg("path") = file);
    raise_object(err);
}

// `from module import name` for imports done at call time on a hot path, the
// two names given as strs made once (Globals::key): a module already in
// sys.modules is read there directly (the import statement's own fast path);
// anything else, and a name the module lacks, goes through import_from for
// the full import and its error.
inline py::object import_from_loaded(py::handle module, py::handle name) {
    PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), module.ptr());  // borrowed
    if (m) {
        PyObject *v = PyObject_GetAttr(m, name.ptr());
        if (v) return py::reinterpret_steal<py::object>(v);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        throw_current();
    }
    return import_from(text(module), text(name));
}

// Bind `name` in the module's globals from `from module import name`.
inline void import_into(const Globals &g, const std::string &module, const char *name, const char *as = nullptr) {
    g.set(as ? as : name, import_from(module, name));
}

// ------------------------------------------------------------------ logging

// Logging through the module's `logger` global (read at each call), with
// lazy %-arguments as logging does them.

class Logger {
public:
    Logger() = default;
    explicit Logger(Globals g, const char *global_name = "logger") : g_(std::move(g)), name_(global_name) {}

    py::object get() const { return g_[name_]; }

    template <class... A> void debug(const char *msg, A &&...a) const { call("debug", msg, std::forward<A>(a)...); }
    template <class... A> void info(const char *msg, A &&...a) const { call("info", msg, std::forward<A>(a)...); }
    template <class... A> void warning(const char *msg, A &&...a) const { call("warning", msg, std::forward<A>(a)...); }
    template <class... A> void error(const char *msg, A &&...a) const { call("error", msg, std::forward<A>(a)...); }
    template <class... A> void exception(const char *msg, A &&...a) const { call("exception", msg, std::forward<A>(a)...); }
    template <class... A> void log(int level, const char *msg, A &&...a) const {
        get().attr("log")(level, msg, std::forward<A>(a)...);
    }
    // A finished message (no %-arguments) at the level of `method`
    // ("debug", "info", "warning", "error", "exception").
    void text(const char *method, py::handle msg) const { get().attr(method)(msg); }

private:
    template <class... A> void call(const char *method, const char *msg, A &&...a) const {
        get().attr(method)(msg, std::forward<A>(a)...);
    }
    Globals g_;
    const char *name_ = "logger";
};

// Create `logger = logging.getLogger(module name)` in the module.
inline Logger make_logger(const Globals &g) {
    py::object logging = py::module_::import("logging");
    g.set("logger", logging.attr("getLogger")(g.module_name()));
    return Logger(g);
}

// --------------------------------------------------------- argument binding

// A parameter list, written as Python writes one ("self, reason=None, *,
// data=None, **kwargs") and parsed by the interpreter itself, so that both the
// defaults and the inspect.Signature the function shows are the real thing.
// Binding raises the TypeError texts a Python function raises.
class Signature {
public:
    struct Param {
        std::string name;
        py::object key;  // the name as an interned str
        bool has_default = false;
        py::object dflt;
    };

    Signature() = default;

    // `name` is the function's __name__ (used in error texts, as 3.9 does);
    // defaults are evaluated in `globals` (the module's namespace).
    Signature(std::string name, const std::string &params, const Globals &globals) : name_(std::move(name)) {
        py::dict g = globals.dict();
        py::object fn = py::eval(py::str("lambda " + params + ": None"), g);
        py::object inspect = py::module_::import("inspect");
        inspect_sig_ = inspect.attr("signature")(fn);
        py::object P = inspect.attr("Parameter");
        int POS_OR_KW = P.attr("POSITIONAL_OR_KEYWORD").cast<int>();
        int POS_ONLY = P.attr("POSITIONAL_ONLY").cast<int>();
        int VAR_POS = P.attr("VAR_POSITIONAL").cast<int>();
        int KW_ONLY = P.attr("KEYWORD_ONLY").cast<int>();
        py::object empty = P.attr("empty");
        for (auto item : inspect_sig_.attr("parameters").attr("values")()) {
            Param p;
            p.name = text(item.attr("name"));
            p.key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str()));
            if (!p.key) throw_current();
            py::object d = item.attr("default");
            p.has_default = !d.is(empty);
            if (p.has_default) p.dflt = d;
            int kind = item.attr("kind").cast<int>();
            if (kind == POS_OR_KW || kind == POS_ONLY) positional_.push_back(p);
            else if (kind == VAR_POS) varargs_ = p.name;
            else if (kind == KW_ONLY) kwonly_.push_back(p);
            else varkw_ = p.name;
        }
    }

    const std::string &name() const { return name_; }
    const py::object &inspect_signature() const { return inspect_sig_; }
    size_t npositional() const { return positional_.size(); }
    size_t nkwonly() const { return kwonly_.size(); }
    bool has_varargs() const { return !varargs_.empty(); }
    bool has_varkw() const { return !varkw_.empty(); }

    // Slot layout of a bound call: positionals, then *args (if any), then
    // keyword-only, then **kwargs (if any).
    int slot(const std::string &n) const {
        int i = 0;
        for (auto &p : positional_) {
            if (p.name == n) return i;
            ++i;
        }
        if (has_varargs()) {
            if (varargs_ == n) return i;
            ++i;
        }
        for (auto &p : kwonly_) {
            if (p.name == n) return i;
            ++i;
        }
        if (has_varkw() && varkw_ == n) return i;
        return -1;
    }
    size_t nslots() const { return positional_.size() + kwonly_.size() + has_varargs() + has_varkw(); }

    // From an argument tuple and a keyword dict (either may be null).
    std::vector<py::object> bind(PyObject *args, PyObject *kwargs) const;
    // From a vectorcall: `nargs` positionals in `args`, then the values of
    // the keywords named in `kwnames` (null or a tuple of strs).
    std::vector<py::object> bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) const;

private:
    [[noreturn]] void too_many(Py_ssize_t nargs) const;
    // Puts one keyword argument in its slot (or in `extra_kw`).
    void bind_keyword(std::vector<py::object> &out, py::object &extra_kw, PyObject *key, PyObject *value) const;
    std::vector<py::object> finish(std::vector<py::object> &out, py::object &extra_kw) const;

    [[noreturn]] void missing(const std::vector<std::string> &names, const char *what) const;

    std::string name_;
    std::vector<Param> positional_;
    std::string varargs_;
    std::vector<Param> kwonly_;
    std::string varkw_;
    py::object inspect_sig_;
};

inline void Signature::missing(const std::vector<std::string> &names, const char *what) const {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += (names.size() > 2 ? ", " : " ");
        if (i && i == names.size() - 1) list += "and ";
        list += "'" + names[i] + "'";
    }
    std::string msg = name_ + "() missing " + std::to_string(names.size()) + " required " + what + " argument" +
                      (names.size() > 1 ? "s" : "") + ": " + list;
    raise(PyExc_TypeError, msg);
}

inline void Signature::too_many(Py_ssize_t nargs) const {
    const size_t npos = positional_.size();
    size_t required = 0;
    for (auto &p : positional_) required += !p.has_default;
    std::string takes =
        required == npos ? std::to_string(npos) : "from " + std::to_string(required) + " to " + std::to_string(npos);
    std::string msg = name_ + "() takes " + takes + " positional argument" + (npos == 1 && required == npos ? "" : "s") +
                      " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    raise(PyExc_TypeError, msg);
}

namespace detail {
// Keyword names the interpreter passes are nearly always the interned strs
// the parameters hold: identity first, then equal text.
inline bool same_name(PyObject *key, PyObject *param) {
    if (key == param) return true;
    if (!PyUnicode_Check(key)) return false;
    int r = PyUnicode_Compare(key, param);
    if (r == -1 && PyErr_Occurred()) throw_current();
    return r == 0;
}
}  // namespace detail

inline void Signature::bind_keyword(std::vector<py::object> &out, py::object &extra_kw, PyObject *key,
                                    PyObject *value) const {
    const size_t npos = positional_.size();
    const size_t kw0 = npos + (has_varargs() ? 1 : 0);
    for (size_t i = 0; i < npos; ++i) {
        if (detail::same_name(key, positional_[i].key.ptr())) {
            if (out[i]) raise(PyExc_TypeError, name_ + "() got multiple values for argument '" + positional_[i].name + "'");
            out[i] = py::reinterpret_borrow<py::object>(value);
            return;
        }
    }
    for (size_t i = 0; i < kwonly_.size(); ++i) {
        if (detail::same_name(key, kwonly_[i].key.ptr())) {
            out[kw0 + i] = py::reinterpret_borrow<py::object>(value);
            return;
        }
    }
    if (!has_varkw())
        raise(PyExc_TypeError, name_ + "() got an unexpected keyword argument '" + text(key) + "'");
    if (!extra_kw) extra_kw = py::dict();
    if (PyDict_SetItem(extra_kw.ptr(), key, value) < 0) throw_current();
}

inline std::vector<py::object> Signature::finish(std::vector<py::object> &out, py::object &extra_kw) const {
    const size_t npos = positional_.size();
    const size_t kw0 = npos + (has_varargs() ? 1 : 0);
    std::vector<std::string> miss;
    for (size_t i = 0; i < npos; ++i) {
        if (out[i]) continue;
        if (positional_[i].has_default) out[i] = positional_[i].dflt;
        else miss.push_back(positional_[i].name);
    }
    if (!miss.empty()) missing(miss, "positional");
    for (size_t i = 0; i < kwonly_.size(); ++i) {
        if (out[kw0 + i]) continue;
        if (kwonly_[i].has_default) out[kw0 + i] = kwonly_[i].dflt;
        else miss.push_back(kwonly_[i].name);
    }
    if (!miss.empty()) missing(miss, "keyword-only");
    if (has_varkw()) {
        if (!extra_kw) extra_kw = py::dict();
        out[kw0 + kwonly_.size()] = std::move(extra_kw);
    }
    return std::move(out);
}

inline std::vector<py::object> Signature::bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) const {
    const size_t npos = positional_.size();
    std::vector<py::object> out(nslots());
    if (static_cast<size_t>(nargs) > npos && !has_varargs()) too_many(nargs);
    for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < npos; ++i)
        out[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (has_varargs()) {
        Py_ssize_t extra = nargs > static_cast<Py_ssize_t>(npos) ? nargs - static_cast<Py_ssize_t>(npos) : 0;
        PyObject *t = PyTuple_New(extra);
        if (!t) throw_current();
        for (Py_ssize_t i = 0; i < extra; ++i) {
            Py_INCREF(args[npos + i]);
            PyTuple_SET_ITEM(t, i, args[npos + i]);
        }
        out[npos] = py::reinterpret_steal<py::object>(t);
    }
    py::object extra_kw;  // made only for a **kwargs parameter that gets some
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) bind_keyword(out, extra_kw, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    return finish(out, extra_kw);
}

inline std::vector<py::object> Signature::bind(PyObject *args, PyObject *kwargs) const {
    const size_t npos = positional_.size();
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    std::vector<py::object> out(nslots());
    if (static_cast<size_t>(nargs) > npos && !has_varargs()) too_many(nargs);
    for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < npos; ++i)
        out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (has_varargs()) {
        Py_ssize_t extra = nargs > static_cast<Py_ssize_t>(npos) ? nargs - static_cast<Py_ssize_t>(npos) : 0;
        PyObject *t = PyTuple_GetSlice(args ? args : py::tuple().ptr(), npos, npos + extra);
        if (!t) throw_current();
        out[npos] = py::reinterpret_steal<py::object>(t);
    }
    py::object extra_kw;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(out, extra_kw, key, value);
    }
    return finish(out, extra_kw);
}

// The bound arguments of one call, by slot or by name.
class Args {
public:
    Args(const Signature &sig, std::vector<py::object> v) : sig_(&sig), v_(std::move(v)) {}
    const py::object &operator[](size_t i) const { return v_[i]; }
    const py::object &operator[](int i) const { return v_[static_cast<size_t>(i)]; }
    const py::object &operator[](const char *n) const {
        int i = sig_->slot(n);
        if (i < 0) pybind11::pybind11_fail(std::string("pyl::Args: no parameter ") + n);
        return v_[i];
    }
    // the **kwargs dict / *args tuple, typed
    py::dict kwargs() const { return py::reinterpret_borrow<py::dict>(v_.back()); }
    py::tuple varargs() const { return py::reinterpret_borrow<py::tuple>(v_[sig_->npositional()]); }
    size_t size() const { return v_.size(); }

private:
    const Signature *sig_;
    std::vector<py::object> v_;
};

// ------------------------------------------------------- function objects

// The callable type behind every function and method a module defines.  It
// binds as a method (__get__), carries a __dict__ (so __name__, __qualname__,
// __module__, __doc__, __wrapped__, __signature__ and any attribute a
// decorator sets live on it), and so works with functools.wraps and inspect.
using RawImpl = std::function<py::object(PyObject *args, PyObject *kwargs)>;
using Impl = std::function<py::object(const Args &)>;
// The body as the vectorcall protocol passes the arguments: `nargs`
// positionals, then the values of the keywords named in `kwnames` (null
// when there are none).
using VectorImpl = std::function<py::object(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)>;

// One of the two bodies is set.
struct Function {
    RawImpl raw;
    VectorImpl vector;
};

namespace detail {
// The interpreter calls function objects through the vectorcall slot, as it
// does its own functions, and a method call looks the function up on the
// class and calls it with the instance first, making no bound method
// (Py_TPFLAGS_METHOD_DESCRIPTOR).  The type is made through the C API because
// the binding library gives its types no vectorcall slot.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    Function *fn;
};

template <class Call> PyObject *guarded(Call &&call) {
    try {
        return call().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::translate_exception(std::current_exception());
    }
    return nullptr;
}

inline PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Function &f = *reinterpret_cast<FunctionObject *>(self)->fn;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && !PyTuple_GET_SIZE(kwnames)) kwnames = nullptr;
    if (f.vector) return guarded([&] { return f.vector(args, nargs, kwnames); });
    return guarded([&] {
        py::object t = py::reinterpret_steal<py::object>(PyTuple_New(nargs));
        if (!t) throw_current();
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(t.ptr(), i, args[i]);
        }
        py::object k;
        if (kwnames) {
            k = py::reinterpret_steal<py::object>(PyDict_New());
            if (!k) throw_current();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                if (PyDict_SetItem(k.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) throw_current();
        }
        return f.raw(t.ptr(), k.ptr());
    });
}

// A call with a tuple and a dict (f(*a, **k)) reaches a tuple-taking body as is.
inline PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    Function &f = *reinterpret_cast<FunctionObject *>(self)->fn;
    if (f.vector) return PyVectorcall_Call(self, args, kwargs);
    return guarded([&] { return f.raw(args, kwargs && PyDict_GET_SIZE(kwargs) ? kwargs : nullptr); });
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

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

inline int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

inline void function_dealloc(PyObject *self) {
    auto *o = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->dict);
    delete o->fn;
    o->fn = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

inline py::object function_type(const Globals &g) { return g["__pyl_function__"]; }
}  // namespace detail

// Must be called once in each PYBIND11_MODULE before any other pyl call.
inline void init_module(py::module_ &m) {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(detail::FunctionObject, vectorcall), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(detail::FunctionObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(detail::FunctionObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(detail::function_call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(detail::function_get)},
        {Py_tp_repr, reinterpret_cast<void *>(detail::function_repr)},
        {Py_tp_traverse, reinterpret_cast<void *>(detail::function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(detail::function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(detail::function_dealloc)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr}};
    // Named "function" as the interpreter's own; its __module__ is the module.
    std::string name = py::str(m.attr("__name__")).cast<std::string>() + ".function";
    PyType_Spec spec = {name.c_str(), static_cast<int>(sizeof(detail::FunctionObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        slots};
    PyObject *type = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
    if (!type) throw_current();
    // kept under a dunder name so that the module's namespace shows only
    // what the module defines
    m.attr("__pyl_function__") = py::reinterpret_steal<py::object>(type);
}

// A function object of the module `g`, named `qualname` (its __name__ is the
// last dotted part).
inline py::object make_function(const Globals &g, const std::string &qualname, Function body,
                                const char *doc = nullptr, py::handle signature = py::handle()) {
    py::object type = detail::function_type(g);
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    auto *o = PyObject_GC_New(detail::FunctionObject, tp);
    if (!o) throw_current();
    o->vectorcall = detail::function_vectorcall;
    o->dict = nullptr;
    o->weakrefs = nullptr;
    o->fn = nullptr;
    py::object f = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
    o->fn = new Function(std::move(body));
    PyObject_GC_Track(o);
    auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    f.attr("__name__") = name;
    f.attr("__qualname__") = qualname;
    f.attr("__module__") = g.dict()["__name__"];
    f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    if (signature) f.attr("__signature__") = signature;
    return f;
}
inline py::object make_function(const Globals &g, const std::string &qualname, RawImpl impl, const char *doc = nullptr,
                                py::handle signature = py::handle()) {
    return make_function(g, qualname, Function{std::move(impl), VectorImpl()}, doc, signature);
}
inline py::object make_function(const Globals &g, const std::string &qualname, VectorImpl impl,
                                const char *doc = nullptr, py::handle signature = py::handle()) {
    return make_function(g, qualname, Function{RawImpl(), std::move(impl)}, doc, signature);
}

// A function with a Python parameter list: binds and raises as Python does.
inline py::object make_function(const Globals &g, const std::string &qualname, const std::string &params, Impl impl,
                                const char *doc = nullptr) {
    auto dot = qualname.rfind('.');
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    auto sig = std::make_shared<Signature>(name, params, g);
    py::object isig = sig->inspect_signature();
    return make_function(g, qualname,
                         VectorImpl([sig, impl = std::move(impl)](PyObject *const *a, Py_ssize_t n, PyObject *k) {
                             return impl(Args(*sig, sig->bind(a, n, k)));
                         }),
                         doc, isig);
}

// A function with a parameter list whose body binds for itself: it takes
// its usual call straight from the argument array and hands any other to
// the signature's binder, so errors read as Python's.  The signature is made
// here and shown to inspect.
using BindingImpl =
    std::function<py::object(const Signature &, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)>;
inline py::object make_binding_function(const Globals &g, const std::string &qualname, const std::string &params,
                                        BindingImpl impl, const char *doc = nullptr) {
    auto dot = qualname.rfind('.');
    auto sig = std::make_shared<Signature>(dot == std::string::npos ? qualname : qualname.substr(dot + 1), params, g);
    py::object isig = sig->inspect_signature();
    return make_function(g, qualname,
                         VectorImpl([sig, impl = std::move(impl)](PyObject *const *a, Py_ssize_t n, PyObject *k) {
                             return impl(*sig, a, n, k);
                         }),
                         doc, isig);
}

// Module-level `def name(params): ...`.
inline py::object def(const Globals &g, const std::string &name, const std::string &params, Impl impl,
                      const char *doc = nullptr) {
    py::object f = make_function(g, name, params, std::move(impl), doc);
    g.set(name.c_str(), f);
    return f;
}

// --------------------------------------------------------------- classes

// The class a method belongs to, as the `__class__` cell that a Python
// method's zero-argument super() reads.  Methods capture the cell before the
// class exists; ClassBuilder::build fills it.  The class is held weakly, so
// that class -> method -> cell -> class makes no cycle the collector misses.
class ClassCell {
public:
    py::object get() const {
        PyObject *cls = *ref_ ? PyWeakref_GetObject(ref_->ptr()) : nullptr;
        if (!cls || cls == Py_None) raise(PyExc_RuntimeError, "super(): __class__ cell not set");
        return py::reinterpret_borrow<py::object>(cls);
    }
    void set(py::handle cls) const {
        PyObject *r = PyWeakref_NewRef(cls.ptr(), nullptr);
        if (!r) throw_current();
        *ref_ = py::reinterpret_steal<py::object>(r);
    }

private:
    std::shared_ptr<py::object> ref_ = std::make_shared<py::object>();
};

// Builds a class through the interpreter's own class creation
// (types.new_class): the metaclass is derived from the bases, __prepare__,
// __new__, __init__ and __init_subclass__ all run as for a class statement.
// Members are put in the namespace in the order they are added.
class ClassBuilder {
public:
    ClassBuilder(const Globals &g, std::string name, py::tuple bases = py::tuple(), py::object metaclass = py::object(),
                 const char *doc = nullptr, std::string qualname = std::string())
        : g_(g), name_(std::move(name)), qualname_(qualname.empty() ? name_ : std::move(qualname)),
          bases_(std::move(bases)), meta_(std::move(metaclass)) {
        add("__module__", g_.dict()["__name__"]);
        add("__qualname__", py::str(qualname_));
        if (doc) add("__doc__", py::str(doc));
    }

    const Globals &globals() const { return g_; }
    // The `__class__` cell of this class's methods (for zero-argument super).
    const ClassCell &cell() const { return cell_; }
    std::string member_qualname(const std::string &n) const { return qualname_ + "." + n; }

    ClassBuilder &add(const std::string &n, py::object v) {
        items_.emplace_back(n, std::move(v));
        return *this;
    }
    ClassBuilder &attr(const std::string &n, py::object v) { return add(n, std::move(v)); }

    ClassBuilder &method(const std::string &n, const std::string &params, Impl impl, const char *doc = nullptr) {
        return add(n, make_function(g_, member_qualname(n), params, std::move(impl), doc));
    }
    ClassBuilder &staticmethod(const std::string &n, const std::string &params, Impl impl, const char *doc = nullptr) {
        return add(n, builtin("staticmethod")(make_function(g_, member_qualname(n), params, std::move(impl), doc)));
    }
    ClassBuilder &classmethod(const std::string &n, const std::string &params, Impl impl, const char *doc = nullptr) {
        return add(n, builtin("classmethod")(make_function(g_, member_qualname(n), params, std::move(impl), doc)));
    }
    // property(fget[, fset]); the getter takes (self), the setter (self, value).
    ClassBuilder &property(const std::string &n, Impl getter, Impl setter = Impl(), const char *doc = nullptr) {
        py::object fget = make_function(g_, member_qualname(n), "self", std::move(getter));
        py::object fset = py::none();
        if (setter) fset = make_function(g_, member_qualname(n), "self, value", std::move(setter));
        py::object d = doc ? py::object(py::str(doc)) : py::object(py::none());
        return add(n, builtin("property")(fget, fset, py::none(), d));
    }

    // Create the class; also binds it in the module when `bind` is true.
    py::object build(bool bind = true, py::dict kwds = py::dict()) {
        py::object types = py::module_::import("types");
        if (meta_) kwds["metaclass"] = meta_;
        auto items = items_;
        py::object body = py::cpp_function([items](py::dict ns) {
            for (auto &kv : items) ns[py::str(kv.first)] = kv.second;
        });
        py::object cls = types.attr("new_class")(name_, bases_, kwds, body);
        cell_.set(cls);
        if (bind) g_.set(name_.c_str(), cls);
        return cls;
    }

private:
    Globals g_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::object meta_;
    std::vector<std::pair<std::string, py::object>> items_;
    ClassCell cell_;
};

// ------------------------------------------------------------- utilities

// `super(cls, self).name` for cooperative initialisers.
inline py::object super_attr(py::handle cls, py::handle self, const char *name) {
    return builtin("super")(cls, self).attr(name);
}

// `super().name` inside a method of the class whose cell is given.
inline py::object super_attr(const ClassCell &cell, py::handle self, const char *name) {
    return super_attr(cell.get(), self, name);
}

// The same on a hot path, `super` and the name given as keys made once
// (Globals::key): the builtin is still read at each call, as Python reads it.
inline py::object super_attr(const ClassCell &cell, py::handle self, py::handle super_key, py::handle name) {
    PyObject *super = PyDict_GetItemWithError(PyEval_GetBuiltins(), super_key.ptr());  // borrowed
    if (!super) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, super_key.ptr());
        throw_current();
    }
    py::object cls = cell.get();
    PyObject *argv[] = {cls.ptr(), self.ptr()};
    PyObject *bound = PyObject_Vectorcall(super, argv, 2, nullptr);
    if (!bound) throw_current();
    return py::getattr(py::reinterpret_steal<py::object>(bound), name);
}

// `fmt % args`, Python's printf-style formatting, with its errors (a "%d"
// given a text raises TypeError, a float is truncated).
inline py::str percent_format(const char *fmt, py::handle args) {
    PyObject *r = PyUnicode_Format(py::str(fmt).ptr(), args.ptr());
    if (!r) throw_current();
    return py::reinterpret_steal<py::str>(r);
}

// f(*args) through the vectorcall protocol: no argument tuple is built.
template <class... A> py::object vcall(py::handle f, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    PyObject *r = PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw_current();
    return py::reinterpret_steal<py::object>(r);
}

// obj.name(*args) through the vectorcall protocol; `name` is best a str made
// once (Globals::key).
template <class... A> py::object vcall_method(py::handle obj, py::handle name, const A &...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv, 1 + sizeof...(A), nullptr);
    if (!r) throw_current();
    return py::reinterpret_steal<py::object>(r);
}

// f(...) with keywords: `kwnames` is a tuple of the keyword names (made once),
// whose values come last in `args`, after the positional ones.
template <class... A> py::object vcall_kw(py::handle f, py::handle kwnames, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    size_t npos = sizeof...(A) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    PyObject *r = PyObject_Vectorcall(f.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    if (!r) throw_current();
    return py::reinterpret_steal<py::object>(r);
}

// Call a Python callable with a positional tuple and a keyword dict.
inline py::object call(py::handle f, py::handle args = py::handle(), py::handle kwargs = py::handle()) {
    PyObject *a = args ? args.ptr() : nullptr;
    py::tuple empty;
    if (!a) a = empty.ptr();
    PyObject *k = kwargs && PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *r = PyObject_Call(f.ptr(), a, k);
    if (!r) throw_current();
    return py::reinterpret_steal<py::object>(r);
}

// Merge several keyword dicts into a new one, raising the TypeError of a
// repeated keyword as a call with them would ("got multiple values for
// keyword argument").
inline py::dict merge_kwargs(const std::string &fname, std::initializer_list<py::handle> dicts) {
    py::dict out;
    for (auto d : dicts) {
        if (!d || d.is_none()) continue;
        for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
            if (out.contains(kv.first))
                raise(PyExc_TypeError,
                      fname + "() got multiple values for keyword argument '" + text(kv.first) + "'");
            out[kv.first] = kv.second;
        }
    }
    return out;
}

}  // namespace pyl
