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

#include <memory>
#include <string>
#include <vector>

namespace pyl {

class State;

// A dict's version: it changes at every store or deletion, and no two dicts
// share one, so an unchanged version means the same dict, holding the same.
// A build without them (internals::kDictVersions false) keeps no memo keyed
// by them.
inline uint64_t dict_version(PyObject *dict) { return internals::dict_version(dict); }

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
    // a global as last found in the namespace (borrowed: the namespace
    // holds it while its version is the one the table was filled at)
    struct GlobalMemo {
        PyObject *key = nullptr, *value = nullptr;
    };
    static constexpr size_t kGlobalsSeen = 32;
    // a name as last read from a loaded module (borrowed: sys.modules and
    // the module's namespace are unchanged while the versions match)
    struct LoadedMemo {
        PyObject *module = nullptr, *name = nullptr, *loaded = nullptr, *value = nullptr;
        uint64_t modules_version = 0, dict_version = 0;
    };
    static constexpr size_t kLoadedSeen = 8;
    static uint64_t version_of(PyObject *dict) { return dict_version(dict); }

public:
    explicit State(py::handle module)
        : module_(module.ptr()), dict_(*this), function_type_(*this), logger_(*this, "logger"), logging_(*this),
          instancecheck_(*this, "__instancecheck__"), class_(*this, "__class__"),
          getattribute_(*this, "__getattribute__"), dict_attr_(*this, "__dict__"), super_(*this, "super"),
          def_keys_(*this), name_("?") {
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
        PyObject *builtins = nullptr;
        return lookup_global(key, builtins);
    }
    // By a name of the state's own, what the namespace held is remembered
    // while it keeps its version: a dict changes its version at every store
    // or deletion, so what it held then it holds still.  (A builtin is
    // looked up each time.)
    // A name has a slot by its address and the other slot of the same pair
    // (one cache line), asked only when the first holds another name: two
    // hot names whose addresses meet in a slot, which depends on where the
    // names were allocated, do not push each other out.
    py::object global(const Key &key) const {
        if constexpr (!internals::kDictVersions) return global(py::handle(key));
        uint64_t version = version_of(dict_.ptr());
        uintptr_t at = reinterpret_cast<uintptr_t>(key.ptr());
        size_t slot = ((at >> 4) ^ (at >> 9)) % kGlobalsSeen;
        if (version == globals_version_) {
            const GlobalMemo &m = globals_seen_[slot];
            if (m.key == key.ptr()) return py::reinterpret_borrow<py::object>(m.value);
            const GlobalMemo &other = globals_seen_[slot ^ 1];
            if (other.key == key.ptr()) return py::reinterpret_borrow<py::object>(other.value);
        }
        return remember_global(key, slot, version);
    }

private:
    [[gnu::noinline]] py::object remember_global(const Key &key, size_t slot, uint64_t version) const {
        if (version != globals_version_) {
            for (GlobalMemo &each : globals_seen_) each = GlobalMemo();
            globals_version_ = version;
        }
        PyObject *builtins = nullptr;
        py::object v = lookup_global(key, builtins);
        // what was read may have changed the namespace
        if (!builtins && version_of(dict_.ptr()) == version) {
            // the name's own slot when free, else the other of the pair when free, else its own
            if (globals_seen_[slot].key && !globals_seen_[slot ^ 1].key) slot ^= 1;
            globals_seen_[slot] = GlobalMemo{key.ptr(), v.ptr()};
        }
        return v;
    }
    py::object lookup_global(py::handle key, PyObject *&builtins) const {
        PyObject *v = PyDict_GetItemWithError(dict_.ptr(), key.ptr());  // borrowed
        if (!v) {
            if (PyErr_Occurred()) throw_current();
            builtins = PyEval_GetBuiltins();
            v = PyDict_GetItemWithError(builtins, key.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw_current();
                raise(PyExc_NameError, "name '" + text(key) + "' is not defined");
            }
        }
        return py::reinterpret_borrow<py::object>(v);
    }

public:
    // import_from_loaded(module, name) by names of the state's own, what it
    // found last remembered while sys.modules and the module's namespace
    // keep their version (for a module of the plain module type, whose
    // attributes are its namespace's).
    py::object from_loaded(const Key &module, const Key &name) const;
    // `module.name` of a module already loaded, remembered as from_loaded
    // remembers it; empty when sys.modules has no such module (or None) or
    // the module has no such name.
    py::object loaded_attr(const Key &module, const Key &name) const;
    // The same by text, for code off the hot path.
    py::object global(const char *name) const { return global(py::str(name)); }
    void set_global(const char *name, py::handle value) const {
        if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0) throw_current();
    }

    // Names the layer's own checks read, made once with the state: checks
    // made again for every new class (a script's testcases) make none.
    py::handle instancecheck_key() const { return instancecheck_; }
    py::handle class_key() const { return class_; }
    py::handle getattribute_key() const { return getattribute_; }
    py::handle dict_attr_key() const { return dict_attr_; }
    py::handle super_key() const { return super_; }
    // The attributes a function object gets as a def statement gives them.
    struct DefKeys {
        explicit DefKeys(State &st) : name(st, "__name__"), qualname(st, "__qualname__"), module(st, "__module__"),
                                      doc(st, "__doc__") {}
        Key name, qualname, module, doc;
    };
    const DefKeys &def_keys() const { return def_keys_; }
    // The metaclass last found to keep type's own instance check.
    ClassVersion &plain_instancecheck() const { return plain_instancecheck_; }
    // Whether instances of `type` answer `obj.__class__` with `type` itself
    // (they look attributes up as object does and no class along the MRO
    // puts a `__class__` of its own in front of object's): then an instance
    // check that its class fails needs no read of `__class__`.  Kept for a
    // few classes while each keeps its version tag.
    PYL_NOINLINE bool plain_class_attr(PyTypeObject *type) const {
        PyObject *cls = reinterpret_cast<PyObject *>(type);
        for (int i = 0; i < kPlainClassSeen; ++i)
            if (plain_class_type_[i] == cls && plain_class_version_[i].unchanged(cls)) return plain_class_[i];
        return recheck_plain_class(type);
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
        explicit LogKeys(State &state) : st(state) {}
        State &st;
        // (the package's private names: internals.hpp)
        Key srcfile{st, internals::logging_names::srcfile}, file{st, "__file__"}, Logger{st, "Logger"},
            RootLogger{st, "RootLogger"}, isEnabledFor{st, "isEnabledFor"}, makeRecord{st, "makeRecord"},
            handle{st, "handle"}, name{st, "name"}, log{st, internals::logging_names::log},
            findCaller{st, "findCaller"}, f_lineno{st, "f_lineno"}, importlib{st, "importlib"},
            bootstrap{st, internals::logging_names::bootstrap};
        // the level methods and their levels
        Key debug{st, "debug"}, info{st, "info"}, warning{st, "warning"}, error{st, "error"},
            critical{st, "critical"};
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
        // loggers, handlers, formatters and their styles
        Key disabled{st, "disabled"}, cache{st, internals::logging_names::level_cache}, filters{st, "filters"},
            handlers{st, "handlers"}, propagate{st, "propagate"}, parent{st, "parent"}, level{st, "level"},
            formatter{st, "formatter"}, default_formatter{st, internals::logging_names::default_formatter},
            StreamHandler{st, "StreamHandler"}, FileHandler{st, "FileHandler"}, Formatter{st, "Formatter"},
            PercentStyle{st, "PercentStyle"}, style{st, internals::logging_names::style},
            fmt{st, internals::logging_names::fmt}, datefmt{st, "datefmt"};
        // records
        Key LogRecord{st, "LogRecord"}, record_factory{st, internals::logging_names::record_factory},
            getLevelName{st, "getLevelName"}, level_names{st, internals::logging_names::level_to_name},
            time{st, "time"}, init{st, "__init__"}, getMessage{st, "getMessage"};
        // the methods a record passes through on its way to a handler's output
        Key callHandlers{st, "callHandlers"}, filter{st, "filter"}, emit{st, "emit"}, format{st, "format"},
            handleError{st, "handleError"}, formatTime{st, "formatTime"}, formatMessage{st, "formatMessage"},
            usesTime{st, "usesTime"}, format_{st, internals::logging_names::style_format};
        // a record's fields
        Key msg{st, "msg"}, args{st, "args"}, levelname{st, "levelname"}, levelno{st, "levelno"},
            exc_info{st, "exc_info"}, exc_text{st, "exc_text"}, stack_info{st, "stack_info"}, created{st, "created"};
        // handlers that read of a record only its message (see reads_only_message)
        Key message_only{st, "__message_only_emit__"}, lineno{st, "lineno"}, msecs{st, "msecs"},
            relativeCreated{st, "relativeCreated"}, start_time{st, internals::logging_names::start_time},
            root{st, "root"}, lock{st, internals::logging_names::handler_lock}, acquire{st, "acquire"},
            release{st, "release"};
    };

    // What a Log keeps of the logging package once it has met it: its
    // classes of loggers, handlers, formatters and records, the file its
    // functions come from, and the record fields that the formats met last
    // use (a format text, immutable, and what it names, in a few slots
    // reused in turn).
    struct LogCache {
        explicit LogCache(State &st)
            : logger_class(st), root_class(st), stream_handler(st), file_handler(st), formatter(st),
              percent_style(st), record(st), source(st), text{Ref(st), Ref(st), Ref(st), Ref(st)},
              message_class(st) {}
        Ref logger_class, root_class, stream_handler, file_handler, formatter, percent_style, record, source;
        static constexpr int kSlots = 4;
        Ref text[kSlots];
        unsigned fields[kSlots] = {};
        int next = 0;
        // the Logger class as its methods on a record's way were last all
        // found the package's own
        ClassVersion logger_methods;
        // the level check last answered from a logger's level cache: kept
        // while the logger's dict and that cache keep their version (the
        // cache is borrowed: the logger's dict holds it while unchanged)
        PyObject *checked_logger = nullptr, *checked_levels = nullptr;  // compared only / borrowed
        uint64_t checked_dict_version = 0, checked_levels_version = 0;
        int checked_level = 0;
        bool checked_enabled = false;
        // the class of handlers that read only a record's message last
        // found so (see Log::message_handler), while it keeps its version
        Ref message_class;
        ClassVersion message_class_version;
    };

private:
    friend class Key;
    friend class Ref;
    mutable uint64_t globals_version_ = 0;  // the namespace's, when globals_seen_ was filled
    alignas(64) mutable GlobalMemo globals_seen_[kGlobalsSeen];
    mutable LoadedMemo loaded_seen_[kLoadedSeen];
    std::vector<PyObject **> slots_;
    PyObject *module_;
    Ref dict_;
    Ref function_type_;
    Key logger_;
    mutable Ref logging_;
    Key instancecheck_, class_;  // for isinstance
    Key getattribute_, dict_attr_, super_;
    DefKeys def_keys_;
    mutable ClassVersion plain_instancecheck_;
    static constexpr int kPlainClassSeen = 4;
    mutable PyObject *plain_class_type_[kPlainClassSeen] = {};  // compared only
    mutable ClassVersion plain_class_version_[kPlainClassSeen];
    mutable bool plain_class_[kPlainClassSeen] = {};
    mutable int plain_class_next_ = 0;
    PYL_COLD bool recheck_plain_class(PyTypeObject *type) const {
        PyObject *cls = reinterpret_cast<PyObject *>(type);
        int i = plain_class_next_;
        plain_class_next_ = (i + 1) % kPlainClassSeen;
        plain_class_type_[i] = cls;
        plain_class_version_[i] = ClassVersion();
        bool plain = false;
        // the answer kept either way, while the class is unchanged (a class
        // without a tag is given one by a lookup of `__getattribute__`, which
        // the metaclass does not answer first, as it does `__class__`)
        py::handle getattribute = getattribute_;
        plain_class_version_[i].holds_for_instances(cls, getattribute, [&] {
            plain = detail::mro_item(type, getattribute.ptr()) ==
                        detail::mro_item(&PyBaseObject_Type, getattribute.ptr()) &&
                    detail::mro_item(type, class_.ptr()) == detail::type_dict_item(&PyBaseObject_Type, class_.ptr());
            return true;
        });
        if (!plain_class_version_[i].unchanged(cls)) plain_class_type_[i] = nullptr;
        plain_class_[i] = plain;
        return plain;
    }
    std::string name_;

    // made when the module first logs through a Log (see log_keys())
    mutable std::unique_ptr<LogKeys> log_keys_;

public:
    // The names a Log reads, interned when the module first logs: a module
    // that never does (most, in a run that logs little) makes none of them.
    const LogKeys &log_keys() const {
        if (!log_keys_) {
            State &self = const_cast<State &>(*this);
            size_t made = self.slots_.size();
            try {
                log_keys_.reset(new LogKeys(self));
            } catch (...) {
                // the names made before the failure went with the half-built
                // object: forget their slots (their references stay held)
                self.slots_.resize(made);
                throw;
            }
        }
        return *log_keys_;
    }
    mutable LogCache log_memo{*this};
};

inline Key::Key(State &st, const char *name) {
    m_ptr = PyUnicode_InternFromString(name);
    if (!m_ptr) throw_current();
    st.slots_.push_back(&m_ptr);
}

inline Ref::Ref(State &st) { st.slots_.push_back(&m_ptr); }

// isinstance(obj, cls), the check of `type.__instancecheck__` made here for
// a class of type itself or whose metaclass keeps that check (the classes of
// a class statement with a metaclass of their own): an instance of the class
// or of a subclass, or an object whose `__class__` says it is (not read for
// an object whose class answers `__class__` plainly).
inline bool isinstance(const State &st, py::handle obj, py::handle cls) {
    PyObject *c = cls.ptr();
    PyTypeObject *own = Py_TYPE(obj.ptr());
    // a class of type itself, whose instance check is type's own
    if (PyType_CheckExact(c)) {
        auto *type = reinterpret_cast<PyTypeObject *>(c);
        if (own == type || PyType_IsSubtype(own, type)) return true;
        if (st.plain_class_attr(own)) return false;
        return pyl::isinstance(obj, cls);
    }
    if (PyType_Check(c) && !PyType_CheckExact(c) && Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(c)) {
        py::handle meta = reinterpret_cast<PyObject *>(Py_TYPE(c));
        if (st.plain_instancecheck().holds_for_instances(meta, st.instancecheck_key(), [&] {
                PyObject *check = detail::mro_item(Py_TYPE(c), st.instancecheck_key().ptr());  // borrowed
                return check && check == detail::type_dict_item(&PyType_Type, st.instancecheck_key().ptr());
            })) {
            auto *type = reinterpret_cast<PyTypeObject *>(c);
            if (PyObject_TypeCheck(obj.ptr(), type)) return true;
            if (st.plain_class_attr(own)) return false;
            py::object claimed = getattr_opt(obj, st.class_key());
            return claimed && claimed.ptr() != reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) &&
                   PyType_Check(claimed.ptr()) &&
                   PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(claimed.ptr()), type);
        }
    }
    return pyl::isinstance(obj, cls);
}

// The state of a module, from the module object.
template <class S> S &state_of(PyObject *module) {
    void *mem = module ? PyModule_GetState(module) : nullptr;
    S *st = mem ? *static_cast<S **>(mem) : nullptr;
    if (!st) raise(PyExc_RuntimeError, "the module's state is gone");
    return *st;
}

// The state an object of one of the module's own types keeps at hand (a
// function object, a native object), beside a reference of its own to the
// module, which keeps the state alive: null once the collector has cleared
// the object, and the module and its state may be gone.
template <class S> S &kept_state(void *kept) {
    if (!kept) raise(PyExc_RuntimeError, "the module's state is gone");
    return *static_cast<S *>(kept);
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

inline py::object State::loaded_attr(const Key &module, const Key &name) const {
    PyObject *modules = PyImport_GetModuleDict();
    uintptr_t at = reinterpret_cast<uintptr_t>(name.ptr());
    size_t slot = ((at >> 4) ^ (at >> 9)) % kLoadedSeen;
    // the name's slot, then the other of its pair, as the globals memo asks
    // them: two hot names that meet in a slot keep both
    for (size_t probe : {slot, slot ^ 1}) {
        if constexpr (!internals::kDictVersions) break;
        const LoadedMemo &m = loaded_seen_[probe];
        if (m.name != name.ptr() || m.module != module.ptr()) continue;
        if (m.modules_version == version_of(modules) && m.dict_version == version_of(PyModule_GetDict(m.loaded)))
            return py::reinterpret_borrow<py::object>(m.value);
        break;
    }
    PyObject *loaded = PyDict_GetItemWithError(modules, module.ptr());  // borrowed
    if (!loaded) {
        if (PyErr_Occurred()) throw_current();
        return py::object();
    }
    if (loaded == Py_None) return py::object();
    py::object keep = py::reinterpret_borrow<py::object>(loaded);
    py::object v = getattr_opt(loaded, name);
    if (internals::kDictVersions && v && PyModule_CheckExact(loaded)) {
        PyObject *attrs = PyModule_GetDict(loaded);
        PyObject *held = PyDict_GetItemWithError(attrs, name.ptr());  // borrowed
        if (!held && PyErr_Occurred()) throw_current();
        // what the lookup found, from sys.modules and the namespace as they are now
        if (held == v.ptr() && PyDict_GetItemWithError(modules, module.ptr()) == loaded) {
            // the name's own slot when free or the name's, else the other
            // of the pair when free or the name's, else its own slot
            auto takes = [&](size_t i) { return !loaded_seen_[i].name || loaded_seen_[i].name == name.ptr(); };
            if (!takes(slot) && takes(slot ^ 1)) slot ^= 1;
            loaded_seen_[slot] = LoadedMemo{module.ptr(), name.ptr(), loaded, held, version_of(modules), version_of(attrs)};
        }
    }
    return v;
}

inline py::object State::from_loaded(const Key &module, const Key &name) const {
    py::object v = loaded_attr(module, name);
    return v ? v : import_from(text(module), text(name));
}

// `from module import name [as as_]` into the module's namespace.
inline void import_into(const State &st, const std::string &module, const char *name, const char *as = nullptr) {
    st.set_global(as ? as : name, import_from(module, name));
}

// `from module import a, b, ...` into the module's namespace: the names in
// turn, each as import_into binds it.
inline void import_names(const State &st, const std::string &module, std::initializer_list<const char *> names) {
    for (const char *name : names) st.set_global(name, import_from(module, name));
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


}  // namespace pyl
