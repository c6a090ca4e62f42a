// Logging through a module's `logger` global, with lazy %-arguments as
// logging does them: `pyl::log(st).info("Starting %s", item)`.
//
// One call here is one call of the logger's level method: one check of the
// level (`enabled_for`), then, when it passes, one record made and handled
// (`write`).  For a logger that logs as the logging package's own (a
// `Logger` whose methods on the way -- the level method, `isEnabledFor`,
// its log step (`internals::logging_names::log`), `findCaller`,
// `makeRecord`, `handle` -- are the package's functions, on its class and
// not replaced on the object) both are done here as those methods do them:
// the check reads `disabled` and the level cache as `isEnabledFor` does
// (asking it when the cache has no answer), and the record is made and
// handled as that log step does, with differences in cost only:
//   - the caller's file, line and function come from the Python frame that
//     called into the module, read here, instead of the frame walk of
//     `findCaller` (what the walk finds when that frame is an ordinary one);
//   - when every handler the record reaches is a stream or file handler of
//     the package with a %-style formatter of the package, or a handler
//     whose class reads of a record only its message (`reads_only_message`),
//     none of them and not the logger with filters or replaced methods, the
//     record holds the fields every record has (name, msg, args, levelname,
//     levelno, exc_info, exc_text, stack_info, created) and no other when
//     their formats show no other: no caller, thread or process is looked up
//     for a line that shows none of them; and the handlers are given the
//     record as `handle` and `callHandlers` give it to them.
// Without the package's own file (internals::logging_names), its log step
// itself makes the record (it then names no caller).  Any other logger (of
// another class, or with one of those methods replaced) is called as a call
// from Python would: its level method decides, with the message already made.
// What this reads of the package beyond its documented surface is named in
// internals.hpp; a build without internals calls the level method of every
// logger, after `isEnabledFor` for a check asked first.
#pragma once

#include "state.hpp"

#include <array>
#include <vector>

namespace pyl {

class Log {
public:
    Log(const State &st, py::object logger) : st_(st), k_(st.log_keys()), logger_(std::move(logger)) {}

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
        if (!level) {
            logger_.attr(method)(msg);
            return;
        }
        if (enabled_for(level)) write(level, msg);
    }

    // The check the level method makes first: false when it would make no
    // record.  True for a logger that does not check as the package's own:
    // its method, which `write` calls, decides.  A caller that makes its
    // message only when it will be written asks this, then `write`s it.
    bool enabled_for(int level) const {
        if constexpr (!internals::kLoggingInternals) {
            // the level method's own check
            if (!checks_as_package(level)) return true;
            return truth(vcall_method(logger_, k_.isEnabledFor, py::int_(level)));
        }
        State::LogCache &seen = st_.log_memo;
        if (internals::kDictVersions && seen.checked_logger == logger_.ptr() && seen.checked_level == level &&
            is_type(logger_, seen.logger_class) && seen.logger_methods.unchanged(seen.logger_class)) {
            // the same logger, its dict and level cache unchanged: the same answer
            py::object dict = instance_dict(logger_);
            if (dict && dict_version(dict.ptr()) == seen.checked_dict_version &&
                dict_version(seen.checked_levels) == seen.checked_levels_version)
                return seen.checked_enabled;
        }
        seen.checked_logger = nullptr;
        if (!checks_as_package(level)) return true;
        py::object disabled = own_field(logger_dict_, k_.disabled);
        if (disabled) {
            if (truth(disabled)) return false;
            py::object cache = own_field(logger_dict_, k_.cache);
            if (cache && PyDict_CheckExact(cache.ptr())) {
                PyObject *known = PyDict_GetItemWithError(cache.ptr(), py::int_(level).ptr());  // borrowed
                if (known == Py_True || known == Py_False) {
                    if (internals::kDictVersions && is_type(logger_, seen.logger_class) && logger_methods_own()) {
                        seen.checked_logger = logger_.ptr();
                        seen.checked_levels = cache.ptr();
                        seen.checked_dict_version = dict_version(logger_dict_.ptr());
                        seen.checked_levels_version = dict_version(cache.ptr());
                        seen.checked_level = level;
                        seen.checked_enabled = known == Py_True;
                    }
                    return known == Py_True;
                }
                if (known) return truth(py::reinterpret_borrow<py::object>(known));
                if (PyErr_Occurred()) throw_current();
            }
        }
        // nothing cached yet: the method works it out and caches it
        return truth(vcall_method(logger_, k_.isEnabledFor, py::int_(level)));
    }

    // The rest of the level method's call, once `enabled_for(level)` let it
    // through: the record made and handled.
    void write(int level, py::handle msg, const py::tuple &args = py::tuple()) const {
        if (!internals::kLoggingInternals || !checks_as_package(level)) {
            const Key *method = k_.method(level);
            if (method) py::getattr(logger_, *method)(msg, *args);
            else logger_.attr("log")(level, msg, *args);
            return;
        }
        if (!writes_as_package()) {
            vcall_method(logger_, k_.log, py::int_(level), msg, args);
            return;
        }
        std::vector<py::object> handlers;
        py::object rec = shown_record(level, msg, args, handlers);
        if (rec) return hand_over(rec, handlers);
        rec = located_record(level, msg, args);
        // a caller the frame walk would pass over: the log step finds it
        if (!rec) vcall_method(logger_, k_.log, py::int_(level), msg, args);
        else vcall_method(logger_, k_.handle, rec);
    }

    const py::object &logger() const { return logger_; }

    // `record.getMessage()`, worked out here as the package's LogRecord does
    // for a record of that class with that method: its `msg` as text, with
    // its `args` merged when they are true.
    py::object message_of(py::handle rec) const {
        if constexpr (!internals::kLogRecordLayout) return vcall_method(rec, k_.getMessage);
        py::handle record_class = package().record;
        py::object dict;
        if (is_type(rec, record_class) &&
            package_function(detail::mro_item(Py_TYPE(rec.ptr()), k_.getMessage.ptr())) &&
            (dict = instance_dict(rec))) {
            py::object msg = own_field(dict, k_.msg), args = own_field(dict, k_.args);
            if (msg && args) {
                py::object text = steal(PyObject_Str(msg.ptr()));
                if (truth(args)) text = steal(PyNumber_Remainder(text.ptr(), args.ptr()));
                return text;
            }
        }
        return vcall_method(rec, k_.getMessage);
    }

private:
    template <class... A> void emit(int level, const char *msg, const A &...a) const {
        if (enabled_for(level)) write(level, py::str(msg), py::make_tuple(a...));
    }
    static int level_of(const char *method) {
        const char *names[] = {"debug", "info", "warning", "error", "critical"};
        for (int i = 0; i < 5; ++i)
            if (std::string(method) == names[i]) return 10 * (i + 1);
        return 0;
    }

    // ------------------------------------------------------ the package's own

    py::object package_name(py::handle name) const {
        if (!package_) package_ = PyModule_GetDict(st_.logging_module().ptr());  // borrowed: the state keeps the module
        PyObject *v = PyDict_GetItemWithError(package_, name.ptr());              // borrowed
        if (!v && PyErr_Occurred()) throw_current();
        return py::reinterpret_borrow<py::object>(v);
    }
    static bool is_type(py::handle obj, py::handle cls) {
        return cls && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr());
    }

    // What the Log keeps of the package, filled when first met: its Logger
    // classes and the file its functions come from.
    State::LogCache &package() const {
        State::LogCache &cache = st_.log_memo;
        if (!cache.source) {
            std::pair<Ref *, const Key *> classes[] = {
                {&cache.logger_class, &k_.Logger},    {&cache.root_class, &k_.RootLogger},
                {&cache.stream_handler, &k_.StreamHandler}, {&cache.file_handler, &k_.FileHandler},
                {&cache.formatter, &k_.Formatter},    {&cache.percent_style, &k_.PercentStyle},
                {&cache.record, &k_.LogRecord}};
            for (auto &c : classes) {
                py::object cls = package_name(*c.second);
                if (!cls || !PyType_Check(cls.ptr())) raise(PyExc_RuntimeError, "not the logging package");
                *c.first = cls;
            }
            py::object file = package_name(k_.file);
            if (!file || !PyUnicode_Check(file.ptr())) raise(PyExc_RuntimeError, "not the logging package");
            cache.source = file;
        }
        return cache;
    }

    // The logger's level check is the package's own: a Logger whose level
    // method and `isEnabledFor` are.  Worked out once per Log and level.
    bool checks_as_package(int level) const {
        if (checked_level_ == level) return checks_;
        checked_level_ = level;
        checks_ = false;
        const Key *method = k_.method(level);
        if (!method || !is_type(logger_, package().logger_class)) return false;
        logger_dict_ = instance_dict(logger_);
        checks_ = logger_dict_ && own_method(logger_, logger_dict_, *method) &&
                  own_method(logger_, logger_dict_, k_.isEnabledFor);
        return checks_;
    }
    // ... and the rest of its way to the handlers: the log step, `findCaller`,
    // `makeRecord`, `handle`.
    bool writes_as_package() const {
        for (py::handle name : {k_.log.get(), k_.findCaller.get(), k_.makeRecord.get(), k_.handle.get()})
            if (!own_method(logger_, logger_dict_, name)) return false;
        return true;
    }

    // `obj.name` finds the package's own function on obj's class: neither
    // the class nor the object has put another there.
    bool own_method(py::handle obj, py::handle dict, py::handle name) const {
        PyObject *put = PyDict_GetItemWithError(dict.ptr(), name.ptr());  // borrowed
        if (put) {
            // the class's function bound to the object (as a restored patch leaves it) is the same call
            return PyMethod_Check(put) && PyMethod_GET_SELF(put) == obj.ptr() &&
                   package_function(PyMethod_GET_FUNCTION(put)) &&
                   detail::mro_item(Py_TYPE(obj.ptr()), name.ptr()) == PyMethod_GET_FUNCTION(put);
        }
        if (PyErr_Occurred()) throw_current();
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (is_type(obj, package().logger_class) && logger_method(name) && logger_methods_own()) return true;
        return class_method_own(type, name);
    }
    // The methods of the Logger class that a record's way passes through.
    bool logger_method(py::handle name) const {
        for (const Key *k : logger_methods())
            if (k->ptr() == name.ptr()) return true;
        return false;
    }
    std::array<const Key *, 12> logger_methods() const {
        return {&k_.debug, &k_.info,       &k_.warning,    &k_.error,  &k_.critical, &k_.isEnabledFor,
                &k_.log,   &k_.findCaller, &k_.makeRecord, &k_.handle, &k_.filter,   &k_.callHandlers};
    }
    // All of them the package's own on the Logger class, checked again once
    // the class has changed.
    bool logger_methods_own() const {
        State::LogCache &cache = package();
        auto *type = reinterpret_cast<PyTypeObject *>(cache.logger_class.ptr());
        return cache.logger_methods.holds_for_instances(cache.logger_class, k_.isEnabledFor, [&] {
            for (const Key *k : logger_methods())
                if (!class_method_own(type, *k)) return false;
            return true;
        });
    }
    // `type.name` is the package's own function.
    bool class_method_own(PyTypeObject *type, py::handle name) const {
        // the class's own, or the class attribute as the class gives it (its lookup is cached)
        if (PyObject *own = detail::type_dict_item(type, name.ptr())) return package_function(own);
        PyObject *fn = PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name.ptr());
        if (!fn) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
            PyErr_Clear();
            return false;
        }
        bool own = package_function(fn);
        Py_DECREF(fn);
        return own;
    }
    // A function defined in the logging package's file.
    bool package_function(PyObject *fn) const {
        if (!fn || !PyFunction_Check(fn)) return false;
        py::object file = steal(internals::code_filename(internals::function_code(fn)));
        State::LogCache &cache = package();
        if (file.ptr() == cache.source.ptr()) return true;
        if (!same_text(file.ptr(), cache.source.ptr())) return false;
        // the text its code objects share: compared by identity from now on
        cache.source = file;
        return true;
    }
    // An attribute the package sets on its objects, from the object's dict;
    // empty when the dict has none.
    static py::object own_field(py::handle dict, py::handle name) {
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), name.ptr());  // borrowed
        if (!v && PyErr_Occurred()) throw_current();
        return py::reinterpret_borrow<py::object>(v);
    }
    // vars(obj), or empty for an object without one.  Loggers, handlers and
    // formatters live as long as the configuration: made once, kept.
    static py::object instance_dict(py::handle obj) {
        PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
        if (!d) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw_current();
            PyErr_Clear();
            return py::object();
        }
        py::object dict = py::reinterpret_steal<py::object>(d);
        return PyDict_Check(d) ? dict : py::object();
    }
    static bool empty_list(py::handle obj) {
        return obj && PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) == 0;
    }

    // ------------------------------------------------- a record with a caller

    // The record the log step makes, with the caller read from the Python frame
    // that called into the module; empty when that frame is one the walk of
    // `findCaller` passes over (or there is none).
    py::object located_record(int level, py::handle msg, const py::tuple &args) const {
        // without the package's own file, the log step names no caller
        srcfile_ = package_name(k_.srcfile);
        if (!srcfile_ || srcfile_.is_none()) return py::object();
        py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
        if (!frame) return py::object();
        auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        py::object code = steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
        py::object filename = steal(internals::code_filename(code.ptr()));
        if (internal(filename.ptr())) return py::object();
        py::object lineno = py::getattr(frame, k_.f_lineno);
        py::object func = steal(internals::code_name(code.ptr()));
        py::object none = py::none();
        return vcall_method(logger_, k_.makeRecord, py::getattr(logger_, k_.name), py::int_(level), filename, lineno,
                            msg, args, none, func, none, none);
    }
    // A frame of the logging package or of the import machinery, which the
    // frame walk passes over.
    bool internal(PyObject *filename) const {
        if (!PyUnicode_Check(filename) || same_text(filename, srcfile_.ptr())) return true;
        return contains_text(filename, k_.importlib) && contains_text(filename, k_.bootstrap);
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

    // --------------------------------------------- a record of what is shown

    // What the formats a record reaches name: asctime (the time, formatted
    // with the formatter's date format), and any field beyond those every
    // record holds.
    enum : unsigned { kAsctime = 1, kOther = 2 };

    // The record as LogRecord makes it, but holding only the fields every
    // record has, when nothing the record reaches reads another (see the
    // top); empty otherwise.  `handlers` gets the handlers it goes to.
    py::object shown_record(int level, py::handle msg, const py::tuple &args,
                            std::vector<py::object> &handlers) const {
        if constexpr (!internals::kLogRecordLayout) {
            (void)level, (void)msg, (void)args, (void)handlers;
            return py::object();
        }
        py::handle record_class = package().record;
        if (package_name(k_.record_factory).ptr() != record_class.ptr()) return {};
        auto *type = reinterpret_cast<PyTypeObject *>(record_class.ptr());
        if (type->tp_new != PyBaseObject_Type.tp_new || !package_function(detail::mro_item(type, k_.init.ptr())) ||
            !package_function(detail::mro_item(type, k_.getMessage.ptr())))
            return {};
        // a lone argument that may be a mapping is for LogRecord to look at
        if (PyTuple_GET_SIZE(args.ptr()) == 1 && !plain_value(PyTuple_GET_ITEM(args.ptr(), 0))) return {};
        // `handle` passes the record through the logger's filters, then to its handlers
        if (!empty_list(own_field(logger_dict_, k_.filters)) || !own_method(logger_, logger_dict_, k_.filter) ||
            !own_method(logger_, logger_dict_, k_.callHandlers))
            return {};
        unsigned fields = 0;
        if (!reached(level, fields, handlers) || (fields & kOther)) return {};

        py::object name = own_field(logger_dict_, k_.name);
        py::object time = package_name(k_.time);
        if (!name || !time) return {};
        py::object levelno = py::int_(level);
        // LogRecord.__init__ reads the time first
        py::object created = vcall_method(time, k_.time);
        py::object levelname = level_name(levelno);
        py::handle none = Py_None;
        PyObject *keys[] = {k_.name.ptr(),     k_.msg.ptr(),      k_.args.ptr(),
                            k_.levelname.ptr(), k_.levelno.ptr(),  k_.exc_info.ptr(),
                            k_.exc_text.ptr(), k_.stack_info.ptr(), k_.created.ptr()};
        PyObject *values[] = {name.ptr(),    msg.ptr(),    args.ptr(), levelname.ptr(), levelno.ptr(),
                              none.ptr(),    none.ptr(),   none.ptr(), created.ptr()};
        PyObject *rec = nullptr;
        if (internals::log_record_by_layout(type, keys, values, 9, &rec) < 0) throw_current();
        return py::reinterpret_steal<py::object>(rec);
    }

    // `getLevelName(level)`, as LogRecord asks it: the package's table read
    // here while that function is the package's own.
    py::object level_name(py::handle levelno) const {
        py::object fn = package_name(k_.getLevelName);
        if (!fn) raise(PyExc_NameError, "name 'getLevelName' is not defined");
        if (package_function(fn.ptr())) {
            py::object table = package_name(k_.level_names);
            if (table && PyDict_CheckExact(table.ptr())) {
                PyObject *found = PyDict_GetItemWithError(table.ptr(), levelno.ptr());  // borrowed
                if (found && found != Py_None) return py::reinterpret_borrow<py::object>(found);
                if (!found && PyErr_Occurred()) throw_current();
            }
        }
        return vcall(fn, levelno);
    }

    // A value that is no mapping whatever is done to its class.
    static bool plain_value(PyObject *v) {
        return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
               PyBool_Check(v) || PyTuple_CheckExact(v) || PyList_CheckExact(v);
    }

    // The handlers a record at `level` reaches, as `callHandlers` walks them
    // (those below the record's level left out), and the fields their
    // formats use; false when one of them, or the way there, is not the
    // package's own, or none is reached.
    bool reached(int level, unsigned &fields, std::vector<py::object> &handlers) const {
        py::handle logger_class = package().logger_class, root_class = package().root_class;
        py::handle stream = package().stream_handler, file = package().file_handler;
        py::object levelno = py::int_(level);
        py::object node = logger_;
        bool found = false;
        while (!node.is_none()) {
            if (!is_type(node, logger_class) && !is_type(node, root_class)) return false;
            py::object dict = instance_dict(node);
            if (!dict) return false;
            py::object list = own_field(dict, k_.handlers);
            if (!list || !PyList_CheckExact(list.ptr())) return false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
                found = true;
                py::object handler = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
                bool package_handler = is_type(handler, stream) || is_type(handler, file);
                // (the class met last is checked below)
                if (!package_handler &&
                    package().message_class.ptr() != reinterpret_cast<PyObject *>(Py_TYPE(handler.ptr())) &&
                    !detail::mro_item(Py_TYPE(handler.ptr()), k_.message_only.ptr()))
                    return false;
                py::object handler_dict = instance_dict(handler);
                if (!handler_dict) return false;
                py::object threshold = own_field(handler_dict, k_.level);
                if (!threshold || !PyLong_CheckExact(threshold.ptr())) return false;
                // a handler above the record's level never sees it
                if (compare(levelno, threshold, Py_LT)) continue;
                if (package_handler ? !handler_fields(handler, handler_dict, fields)
                                    : !message_handler(handler, handler_dict))
                    return false;
                handlers.push_back(handler);
            }
            py::object propagate = own_field(dict, k_.propagate);
            if (!propagate) return false;
            if (!truth(propagate)) break;
            node = own_field(dict, k_.parent);
            if (!node) return false;
        }
        return found;
    }

    bool handler_fields(py::handle handler, py::handle dict, unsigned &fields) const {
        if (!empty_list(own_field(dict, k_.filters))) return false;
        for (py::handle name : {k_.handle.get(), k_.filter.get(), k_.emit.get(), k_.format.get(), k_.handleError.get()})
            if (!own_method(handler, dict, name)) return false;
        // `Handler.format`: the handler's formatter when it is true, else the default one
        py::object formatter = own_field(dict, k_.formatter);
        if (!formatter || !truth(formatter)) formatter = package_name(k_.default_formatter);
        return formatter && formatter_fields(formatter, fields);
    }

    // A handler marked by `reads_only_message` whose `emit` is still the one
    // marked, reached through the package's own `handle` and `filter` (and
    // the lock methods `handle` calls), without filters.  What its class
    // gives is checked again only once the class has changed.
    bool message_handler(py::handle handler, py::handle dict) const {
        PyTypeObject *type = Py_TYPE(handler.ptr());
        py::handle cls = reinterpret_cast<PyObject *>(type);
        const Key *const own[] = {&k_.handle, &k_.filter, &k_.acquire, &k_.release};
        State::LogCache &cache = st_.log_memo;
        if (cache.message_class.ptr() != cls.ptr()) {
            cache.message_class = py::reinterpret_borrow<py::object>(cls);
            cache.message_class_version = ClassVersion();
        }
        bool by_class = cache.message_class_version.holds_for_instances(cls, k_.emit, [&] {
            PyObject *marked = detail::mro_item(type, k_.message_only.ptr());
            if (!marked || detail::mro_item(type, k_.emit.ptr()) != marked) return false;
            for (const Key *name : own)
                if (!class_method_own(type, *name)) return false;
            return true;
        });
        if (!by_class) return false;
        // nothing put on the handler itself in their place
        for (py::handle name : {k_.emit.get(), k_.handle.get(), k_.filter.get(), k_.acquire.get(), k_.release.get()}) {
            if (PyDict_GetItemWithError(dict.ptr(), name.ptr())) return false;
            if (PyErr_Occurred()) throw_current();
        }
        return empty_list(own_field(dict, k_.filters));
    }

    bool formatter_fields(py::handle formatter, unsigned &fields) const {
        if (!is_type(formatter, package().formatter)) return false;
        py::object dict = instance_dict(formatter);
        if (!dict) return false;
        // (a record without exception or stack text never reaches the formatter's methods for those)
        for (py::handle name : {k_.format.get(), k_.formatTime.get(), k_.formatMessage.get(), k_.usesTime.get()})
            if (!own_method(formatter, dict, name)) return false;
        py::object style = own_field(dict, k_.style);
        if (!style || !is_type(style, package().percent_style)) return false;
        py::object style_dict = instance_dict(style);
        if (!style_dict) return false;
        for (py::handle name : {k_.format.get(), k_.format_.get(), k_.usesTime.get()})
            if (!own_method(style, style_dict, name)) return false;
        py::object text = own_field(style_dict, k_.fmt);
        if (!text || !PyUnicode_CheckExact(text.ptr())) return false;
        unsigned used = format_fields(text);
        if (used & kAsctime) {
            // without a date format the time shows milliseconds, which
            // records of each version work out in a way of their own
            py::object datefmt = own_field(dict, k_.datefmt);
            if (!datefmt || !truth(datefmt)) return false;
        }
        fields |= used;
        return true;
    }

    // What a %-style format names, kept for the format texts met last.
    unsigned format_fields(py::handle text) const {
        State::LogCache &cache = st_.log_memo;
        for (int i = 0; i < State::LogCache::kSlots; ++i)
            if (cache.text[i].ptr() == text.ptr()) return cache.fields[i];
        unsigned used = parse_fields(text);
        int slot = cache.next;
        cache.next = (slot + 1) % State::LogCache::kSlots;
        cache.text[slot] = py::reinterpret_borrow<py::object>(text);
        cache.fields[slot] = used;
        return used;
    }
    static unsigned parse_fields(py::handle text) {
        static const char *const every_record[] = {"name",    "msg",      "args",     "levelname",  "levelno",
                                                   "message", "exc_info", "exc_text", "stack_info", "created"};
        std::string s = text.cast<std::string>();
        unsigned used = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '%') continue;
            if (i + 1 < s.size() && s[i + 1] == '%') {
                ++i;
                continue;
            }
            if (i + 1 >= s.size() || s[i + 1] != '(') continue;
            size_t end = s.find(')', i + 2);
            if (end == std::string::npos) return kOther;
            std::string field = s.substr(i + 2, end - i - 2);
            i = end;
            if (field == "asctime") {
                used |= kAsctime;
                continue;
            }
            bool held = false;
            for (const char *f : every_record) held = held || field == f;
            if (!held) used |= kOther;
        }
        return used;
    }

    // What `handle` does with a record whose way `reached` found: unless
    // the logger is disabled (its filters pass everything), each handler at
    // or below the record's level handles it.
    void hand_over(py::handle rec, const std::vector<py::object> &handlers) const {
        py::object disabled = own_field(logger_dict_, k_.disabled);
        if (!disabled) {
            vcall_method(logger_, k_.handle, rec);
            return;
        }
        if (truth(disabled)) return;
        for (auto &handler : handlers) {
            if (is_type(handler, package().stream_handler) || is_type(handler, package().file_handler))
                vcall_method(handler, k_.handle, rec);
            else
                handle_message(handler, rec);
        }
    }

    // `Handler.handle` of a handler `message_handler` let through: no
    // filter to ask, its lock held around its `emit`.
    void handle_message(py::handle handler, py::handle rec) const {
        if constexpr (!internals::kLogRecordLayout) {
            vcall_method(handler, k_.handle, rec);
            return;
        }
        py::object dict = instance_dict(handler);
        py::object lock = dict ? own_field(dict, k_.lock) : py::object();
        if (!lock) {
            vcall_method(handler, k_.handle, rec);
            return;
        }
        bool locked = truth(lock);
        if (locked) vcall_method(lock, k_.acquire);
        try_finally([&] { vcall_method(handler, k_.emit, rec); },
                    [&] {
                        if (locked) vcall_method(lock, k_.release);
                    });
    }

    const State &st_;
    const State::LogKeys &k_;
    py::object logger_;
    // worked out by checks_as_package() and located_record()
    mutable int checked_level_ = 0;
    mutable bool checks_ = false;
    mutable py::object logger_dict_, srcfile_;
    mutable PyObject *package_ = nullptr;  // the logging package's namespace
};

inline Log log(const State &st) { return Log(st, st.logger()); }

// Marks `cls`, a logging handler class, as one whose `emit` (its own, as it
// is now) reads of a record only `getMessage()` and calls
// `complete_record` before anything else of the record is read (a handler
// method it calls, `handleError`): the records that reach only its
// instances and the package's plain stream and file handlers are then made
// as those handlers need them.
inline void reads_only_message(const State &st, py::handle cls) {
    const State::LogKeys &k = st.log_keys();
    PyObject *emit = detail::type_dict_item(reinterpret_cast<PyTypeObject *>(cls.ptr()), k.emit.ptr());
    if (!emit) raise(PyExc_TypeError, "reads_only_message: the class defines no emit of its own");
    py::setattr(cls, k.message_only, emit);
}

// A record a Log made with only the fields every record has, given the
// fields the package's LogRecord would have given it, as the logging call
// that made it would have: its caller as `findCaller` finds it from here
// (a handler's `emit`, inside that call), its thread and process, its
// times from its own `created`.  Any other record is left as it is.
inline void complete_record(const State &st, py::handle rec) {
    // (only a build that makes records by layout makes such records)
    if constexpr (!internals::kLogRecordLayout) {
        (void)st, (void)rec;
        return;
    }
    const State::LogKeys &k = st.log_keys();
    PyObject *d = PyObject_GenericGetDict(rec.ptr(), nullptr);
    if (!d) throw_current();
    py::object dict = steal(d);
    if (!PyDict_Check(d)) return;
    int has = PyDict_Contains(d, k.lineno.ptr());
    if (has < 0) throw_current();
    py::object created = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(d, k.created.ptr()));
    if (has || !created || !PyFloat_CheckExact(created.ptr())) {
        if (PyErr_Occurred()) throw_current();
        return;
    }
    py::module_ logging = py::reinterpret_borrow<py::module_>(st.logging_module());
    py::object where;
    if (py::getattr(logging, k.srcfile).is_none()) {
        where = py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
    } else {
        py::object root = py::getattr(logging, k.root);
        where = vcall(py::getattr(py::getattr(logging, k.Logger), k.findCaller), root, py::bool_(false), py::int_(1));
    }
    py::tuple w = py::reinterpret_borrow<py::tuple>(where);
    auto field = [&](const Key &key) {
        PyObject *v = PyDict_GetItemWithError(d, key.ptr());
        if (!v) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key.ptr());
            throw_current();
        }
        return py::reinterpret_borrow<py::object>(v);
    };
    py::object full = vcall(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(rec.ptr()))),
                            field(k.name), field(k.levelno), w[0], w[1], field(k.msg), field(k.args),
                            field(k.exc_info), w[2], w[3]);
    py::object full_dict = steal(PyObject_GenericGetDict(full.ptr(), nullptr));
    if (!full_dict) throw_current();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(full_dict.ptr(), &pos, &key, &value)) {
        int present = PyDict_Contains(d, key);
        if (present < 0) throw_current();
        if (!present && PyDict_SetItem(d, key, value) < 0) throw_current();
    }
    // the times as LogRecord works them out from `created`
    double ct = PyFloat_AS_DOUBLE(created.ptr());
    double msecs = static_cast<double>(static_cast<long long>((ct - static_cast<double>(static_cast<long long>(ct))) * 1000)) + 0.0;
    py::object start = py::getattr(logging, k.start_time);
    py::object relative = (created - start) * py::int_(1000);
    if (PyDict_SetItem(d, k.msecs.ptr(), py::float_(msecs).ptr()) < 0 ||
        PyDict_SetItem(d, k.relativeCreated.ptr(), relative.ptr()) < 0)
        throw_current();
}

}  // namespace pyl
