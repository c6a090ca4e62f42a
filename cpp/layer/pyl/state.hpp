// Module state: what a module keeps between calls, held as CPython's own
// modules hold theirs -- built when the module loads, seen by the cyclic
// collector through the module, freed when the module goes.
//
// Each module declares one `struct State : pyl::State` whose members are
// `Key`s (interned names, made once) and `Ref`s (objects it keeps: its own
// types and methods, imported objects it never lets a test patch).  Module
// globals that tests may patch are read from the namespace at each call:
// `st.global(st.name)`.
#pragma once

#include "errors.hpp"

#include <string>
#include <vector>

namespace pyl {

class State;

// An interned name, made when the state is built.  A handle, so that it
// goes wherever the binding library takes an object.
class Key : public py::handle {
public:
    Key(State &st, const char *name);
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    py::handle get() const { return *this; }
};

// An object the module keeps; empty until assigned.
class Ref : public py::handle {
public:
    explicit Ref(State &st);
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref &operator=(py::object o) {
        PyObject *old = m_ptr;
        m_ptr = o.release().ptr();
        Py_XDECREF(old);
        return *this;
    }
    py::handle get() const { return *this; }
    py::object object() const { return py::reinterpret_borrow<py::object>(m_ptr); }
};

class State {
public:
    explicit State(py::handle module)
        : module_(module.ptr()), dict_(*this), function_type_(*this), logger_(*this, "logger"), logging_(*this),
          name_("?") {
        dict_ = py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()));
        name_ = PyModule_GetName(module.ptr());
    }
    virtual ~State() { clear(); }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // The module itself (borrowed: it owns this state).
    py::handle module() const { return module_; }
    // The module's namespace.
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(dict_.get()); }
    const std::string &module_name() const { return name_; }

    // A module global read now, as a function body reads one: the namespace,
    // then the builtins, else NameError.
    py::object global(py::handle key) const {
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), key.ptr());  // borrowed
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw_current();
                raise(PyExc_NameError, "name '" + text(key) + "' is not defined");
            }
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    // The same by text, for code off the hot path.
    py::object global(const char *name) const { return global(py::str(name)); }
    void set_global(const char *name, py::handle value) const {
        if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0) throw_current();
    }

    // The module's `logger` global, read at each call so a test can swap it.
    py::object logger() const { return global(logger_); }
    // The logging package, imported when first logged through.
    py::handle logging_module() const {
        if (!logging_) logging_ = py::module_::import("logging");
        return logging_;
    }

    // The type of the module's function objects (see function.hpp).
    py::handle function_type() const { return function_type_; }
    void set_function_type(py::object t) { function_type_ = std::move(t); }

    // For the module's m_traverse and m_clear.
    int traverse(visitproc visit, void *arg) const {
        for (PyObject *const *slot : slots_) Py_VISIT(*slot);
        return 0;
    }
    void clear() {
        for (PyObject **slot : slots_) Py_CLEAR(*slot);
    }

    // Names a Log reads of the logging package and its objects.
    struct LogKeys {
        explicit LogKeys(State &st)
            : srcfile(st, "_srcfile"), Logger(st, "Logger"), isEnabledFor(st, "isEnabledFor"),
              makeRecord(st, "makeRecord"), handle(st, "handle"), name(st, "name"), log(st, "_log"),
              findCaller(st, "findCaller"), f_lineno(st, "f_lineno"), importlib(st, "importlib"),
              bootstrap(st, "_bootstrap"), debug(st, "debug"), info(st, "info"), warning(st, "warning"),
              error(st, "error"), critical(st, "critical") {}
        Key srcfile, Logger, isEnabledFor, makeRecord, handle, name, log, findCaller, f_lineno, importlib, bootstrap;
        // the level methods and their levels
        Key debug, info, warning, error, critical;
        const Key *method(int level) const {
            switch (level) {
                case 10: return &debug;
                case 20: return &info;
                case 30: return &warning;
                case 40: return &error;
                case 50: return &critical;
                default: return nullptr;
            }
        }
    };

private:
    friend class Key;
    friend class Ref;
    std::vector<PyObject **> slots_;
    PyObject *module_;
    Ref dict_;
    Ref function_type_;
    Key logger_;
    mutable Ref logging_;
    std::string name_;

public:
    const LogKeys log_keys{*this};
};

inline Key::Key(State &st, const char *name) {
    m_ptr = PyUnicode_InternFromString(name);
    if (!m_ptr) throw_current();
    st.slots_.push_back(&m_ptr);
}

inline Ref::Ref(State &st) { st.slots_.push_back(&m_ptr); }

// The state of a module, from the module object.
template <class S> S &state_of(PyObject *module) {
    void *mem = module ? PyModule_GetState(module) : nullptr;
    S *st = mem ? *static_cast<S **>(mem) : nullptr;
    if (!st) raise(PyExc_RuntimeError, "the module's state is gone");
    return *st;
}

// ----------------------------------------------------------------- imports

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
    py::object file = attr_or(m, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : text(file);
    std::string msg = "cannot import name '" + name + "' from '" + module + "' (" + where + ")";
    raise_object(py::reinterpret_borrow<py::object>(PyExc_ImportError)(msg, py::arg("name") = module,
                                                                         py::arg("path") = file));
}

// `from module import name` done at call time: a module already in
// sys.modules is read there directly (the statement's own fast path);
// anything else goes through the full import and its error.
inline py::object import_from_loaded(py::handle module, py::handle name) {
    PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), module.ptr());  // borrowed
    if (m) {
        py::object v = getattr_opt(m, name);
        if (v) return v;
    } else if (PyErr_Occurred()) {
        throw_current();
    }
    return import_from(text(module), text(name));
}

// `from module import name [as as_]` into the module's namespace.
inline void import_into(const State &st, const std::string &module, const char *name, const char *as = nullptr) {
    st.set_global(as ? as : name, import_from(module, name));
}

// `import name` into the module's namespace (the top name bound, as the
// statement binds it).
inline void import_module(const State &st, const char *name) {
    st.set_global(name, py::module_::import(name));
}

// `logger = logging.getLogger(__name__)`
inline void make_logger(const State &st) {
    st.set_global("logger", py::module_::import("logging").attr("getLogger")(st.module_name()));
}

// ------------------------------------------------------------------ logging

// Logging through the module's `logger` global, with lazy %-arguments as
// logging does them: `pyl::log(st).info("Starting %s", item)`.
//
// A record is made and handled as `Logger._log` makes and handles it
// (`makeRecord`, then `handle`: levels, filters, handlers and the record
// factory as they are at that moment), with one difference in cost only:
// the caller's file, line and function come from the Python frame that
// called into the module, read here, instead of the frame walk of
// `findCaller`, which needs three frames of its own.  That is what the walk
// finds when the logger is the logging package's own and that frame is an
// ordinary one; anything else (a logger of another class, or whose
// `_log`, `findCaller` or level method was replaced, logging's own or the
// import machinery's frame calling, no Python frame, `logging._srcfile`
// unset, `exception`) goes through the logger's method as a call from
// Python would.  Handlers, formatters and filters are not looked at: every
// field of the record is what the logger's own method would have made.
class Log {
public:
    Log(const State &st, py::object logger) : st_(st), logger_(std::move(logger)) {}
    template <class... A> void debug(const char *msg, const A &...a) const { emit(10, msg, a...); }
    template <class... A> void info(const char *msg, const A &...a) const { emit(20, msg, a...); }
    template <class... A> void warning(const char *msg, const A &...a) const { emit(30, msg, a...); }
    template <class... A> void error(const char *msg, const A &...a) const { emit(40, msg, a...); }
    // at error level with the exception being handled
    template <class... A> void exception(const char *msg, const A &...a) const {
        logger_.attr("exception")(msg, a...);
    }
    // a finished message (no %-arguments) at the level of `method`
    void text(const char *method, py::handle msg) const {
        int level = level_of(method);
        if (level) record(level, msg, py::tuple());
        else logger_.attr(method)(msg);
    }
    bool enabled_for(int level) const {
        return truth(vcall_method(logger_, st_.log_keys.isEnabledFor, py::int_(level)));
    }
    const py::object &logger() const { return logger_; }

private:
    template <class... A> void emit(int level, const char *msg, const A &...a) const {
        record(level, py::str(msg), py::make_tuple(a...));
    }
    static int level_of(const char *method) {
        const char *names[] = {"debug", "info", "warning", "error", "critical"};
        for (int i = 0; i < 5; ++i)
            if (std::string(method) == names[i]) return 10 * (i + 1);
        return 0;
    }

    void record(int level, py::handle msg, const py::tuple &args) const {
        const State::LogKeys &k = st_.log_keys;
        const Key &method = *k.method(level);
        PyObject *ns = PyModule_GetDict(st_.logging_module().ptr());  // borrowed
        PyObject *srcfile = PyDict_GetItemWithError(ns, k.srcfile.ptr());
        PyObject *Logger = srcfile ? PyDict_GetItemWithError(ns, k.Logger.ptr()) : nullptr;
        if (PyErr_Occurred()) throw_current();
        py::object held = py::reinterpret_borrow<py::object>(srcfile);  // while attributes are read
        if (!Logger || srcfile == Py_None || Py_TYPE(logger_.ptr()) != reinterpret_cast<PyTypeObject *>(Logger) ||
            !logging_own(method, srcfile) || !logging_own(k.log, srcfile) || !logging_own(k.findCaller, srcfile))
            return standard(method, msg, args);
        // what the level method asks first
        if (!truth(vcall_method(logger_, k.isEnabledFor, py::int_(level)))) return;
        py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
        if (!frame) return standard(method, msg, args);
        auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        py::object code = steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
        py::handle filename = reinterpret_cast<PyCodeObject *>(code.ptr())->co_filename;
        if (internal(filename.ptr(), srcfile)) return standard(method, msg, args);
        py::object lineno = py::getattr(frame, k.f_lineno);
        py::handle func = reinterpret_cast<PyCodeObject *>(code.ptr())->co_name;
        py::object none = py::none();
        py::object rec = vcall_method(logger_, k.makeRecord, py::getattr(logger_, k.name), py::int_(level), filename,
                                      lineno, msg, args, none, func, none, none);
        vcall_method(logger_, k.handle, rec);
    }
    // logger.<level method>(msg, *args)
    void standard(const Key &method, py::handle msg, const py::tuple &args) const {
        py::getattr(logger_, method)(msg, *args);
    }

    // The logger's `name` resolves to a function of the logging package
    // (its source file is `srcfile`), bound to the logger.
    bool logging_own(py::handle name, PyObject *srcfile) const {
        py::object bound = getattr_opt(logger_, name);
        if (!bound || !PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != logger_.ptr()) return false;
        PyObject *fn = PyMethod_GET_FUNCTION(bound.ptr());
        if (!PyFunction_Check(fn)) return false;
        return same_text(reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn))->co_filename, srcfile);
    }
    // A frame of the logging package or of the import machinery, which the
    // frame walk passes over.
    bool internal(PyObject *filename, PyObject *srcfile) const {
        if (!PyUnicode_Check(filename) || same_text(filename, srcfile)) return true;
        return contains_text(filename, st_.log_keys.importlib) && contains_text(filename, st_.log_keys.bootstrap);
    }
    static bool contains_text(PyObject *text, py::handle part) {
        Py_ssize_t at = PyUnicode_Find(text, part.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw_current();
        return at >= 0;
    }
    static bool same_text(PyObject *a, PyObject *b) {
        if (a == b) return true;
        if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
        int r = PyUnicode_Compare(a, b);
        if (r == -1 && PyErr_Occurred()) throw_current();
        return r == 0;
    }

    const State &st_;
    py::object logger_;
};
inline Log log(const State &st) { return Log(st, st.logger()); }

}  // namespace pyl
