// tarnis.ombril.executer.implementation: the executer that runs one item at a
// time and settles its result.  Containers call `execute` again for each of
// their sections, so all run state lives on the one instance.
//
// Every item of a run comes through `execute`: names are looked up by keys
// made once, calls go through the vectorcall protocol, and the executer's own
// methods call each other directly unless a subclass or an instance has
// replaced one of them.
#include "pylayer.hpp"

#include <memory>

namespace {

using pyl::truth;

constexpr const char *kStackDoc = "The items whose execute call is running, outermost first.";
constexpr const char *kExecuterDoc =
    "Runs one item at a time: filters it, carries pending goto jumps, blocks\n"
    "items after a failed setup, runs its processors around it and settles its\n"
    "result.";
constexpr const char *kBouncerDoc =
    "The doorman: checks each section against the uids and groups options.\n"
    "\n"
    "Returns True if the section is to be bounced, False if it is to be\n"
    "executed.";

// The names the executer reads, as keys made once.
#define EXECUTER_KEYS(X)                                                                                        \
    X(stack) X(append) X(pop) X(uid) X(result) X(parent) X(reason) X(value) X(capitalize) X(upper) X(clone)    \
    X(get) X(isEnabledFor) X(info) X(debug) X(warning) X(error) X(bouncer) X(goner) X(log_result_reason) X(signal_processor)   \
    X(uids) X(groups) X(_uids) X(_groups) X(pdb) X(max_failures) X(goto_result) X(common_setup_failed)         \
    X(setup_failed) X(goto_tc_cleanup) X(types) X(start) X(exception) X(stop) X(steps) X(details) X(report)   \
    X(must_pass) X(result_rollup) X(post_mortem) X(results) X(logger) X(cfg) X(CFG_LOG_BANNERS)               \
    X(DEFAULT_LOG_BANNERS) X(banner) X(ProcessorHandler) X(should_retry) X(format_filter_exception)           \
    X(start_pdb) X(TerminateStepSignal) X(ResultSignal) X(ExecuterStack) X(weakref) X(ref) X(Passed) X(Passx) \
    X(Skipped) X(Errored) X(Failed) X(Blocked) X(Aborted) X(TestResult) X(SetupSection) X(TestSection)        \
    X(CleanupSection) X(Subsection) X(Testcase) X(CommonSetup) X(CommonCleanup) X(retry_cli_data) X(retries)  \
    X(section_results) X(reset)

struct Keys {
#define EXECUTER_KEY_MEMBER(n) py::handle n;
    EXECUTER_KEYS(EXECUTER_KEY_MEMBER)
#undef EXECUTER_KEY_MEMBER
    py::handle goto_, retry_data_attr, sections_module, testcase_module, commons_module;
    py::object should_retry_kwnames;  // (obj, retry_data)

    explicit Keys(const pyl::Globals &g) {
#define EXECUTER_KEY_INIT(n) n = g.key(#n);
        EXECUTER_KEYS(EXECUTER_KEY_INIT)
#undef EXECUTER_KEY_INIT
        goto_ = g.key("goto");
        retry_data_attr = g.key("__retry_data__");
        sections_module = g.key("tarnis.ombril.sections");
        testcase_module = g.key("tarnis.ombril.testcase");
        commons_module = g.key("tarnis.ombril.commons");
        should_retry_kwnames = py::make_tuple(g.key("obj"), g.key("retry_data"));
    }
};

// The executer's own members, to tell them from a replacement.
struct Own {
    py::object bouncer, goner, log_result_reason, signal_processor, uids, groups, body;
};

struct Ctx {
    pyl::Globals g;
    Keys k;
    Own own;
    explicit Ctx(const pyl::Globals &globals) : g(globals), k(globals) {}
};
using CtxP = std::shared_ptr<Ctx>;

// ------------------------------------------------------------- small helpers

using py::getattr;
using py::setattr;

bool compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) pyl::throw_current();
    return truth(py::reinterpret_steal<py::object>(r));
}
// `a == b` and `a != b` as the operators give them (results compare by kind)
bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

py::tuple as_tuple(py::handle values) {
    PyObject *t = PySequence_Tuple(values.ptr());
    if (!t) pyl::throw_current();
    return py::reinterpret_steal<py::tuple>(t);
}

// A message, already formatted, at the level of `method`.
void log(const Ctx &c, py::handle method, py::handle msg) { pyl::vcall_method(c.g[c.k.logger], method, msg); }

// logger.isEnabledFor(INFO)
bool info_enabled(const Ctx &c) {
    return pyl::truth(pyl::vcall_method(c.g[c.k.logger], c.k.isEnabledFor, py::int_(20)));
}

py::object result_of(const Ctx &c, py::handle item) { return getattr(item, c.k.result); }
void set_result(const Ctx &c, py::handle item, py::handle result) { setattr(item, c.k.result, result); }

// results.<kind>
py::object kind(const Ctx &c, py::handle name) { return getattr(c.g[c.k.results], name); }

// result.clone(reason=...)
py::object clone(const Ctx &c, py::handle result, py::handle reason) {
    return getattr(result, c.k.clone)(py::arg("reason") = reason);
}
py::object clone(const Ctx &c, py::handle result, py::handle reason, py::handle data) {
    return getattr(result, c.k.clone)(py::arg("reason") = reason, py::arg("data") = data);
}

// True when `self.name` finds `mine` itself: neither a subclass nor the
// instance has put something else there.
bool is_own(py::handle self, py::handle name, const py::object &mine) {
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());  // borrowed
    if (found != mine.ptr()) return false;
    if (PyDescr_IsData(found)) return true;
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return true;
    }
    int shadowed = PyDict_Contains(dict, name.ptr());
    Py_DECREF(dict);
    if (shadowed < 0) pyl::throw_current();
    return shadowed == 0;
}

// The section and container classes, looked up during every call: the
// modules that define them load after this one and tests swap them.  Each is
// read when first needed, as most items need only two of them.
class Classes {
public:
    explicit Classes(const Ctx &c) : c_(c) {}
    const py::object &SetupSection() const { return get(setup_, c_.k.sections_module, c_.k.SetupSection); }
    const py::object &CleanupSection() const { return get(cleanup_, c_.k.sections_module, c_.k.CleanupSection); }
    const py::object &Testcase() const { return get(testcase_, c_.k.testcase_module, c_.k.Testcase); }
    const py::object &CommonSetup() const { return get(common_setup_, c_.k.commons_module, c_.k.CommonSetup); }
    const py::object &CommonCleanup() const { return get(common_cleanup_, c_.k.commons_module, c_.k.CommonCleanup); }

private:
    static const py::object &get(py::object &slot, py::handle module, py::handle name) {
        if (!slot) slot = pyl::import_from_loaded(module, name);
        return slot;
    }
    const Ctx &c_;
    mutable py::object setup_, cleanup_, testcase_, common_setup_, common_cleanup_;
};

// ------------------------------------------------------------ ExecuterStack

py::object stack_uids(const Ctx &c, py::handle stack) {
    py::list out;
    for (auto item : stack) out.append(getattr(item, c.k.uid));
    return std::move(out);
}

py::object stack_types(const Ctx &c, py::handle stack) {
    py::object classes[] = {
        pyl::import_from_loaded(c.k.testcase_module, c.k.Testcase),
        pyl::import_from_loaded(c.k.commons_module, c.k.CommonSetup),
        pyl::import_from_loaded(c.k.commons_module, c.k.CommonCleanup),
        pyl::import_from_loaded(c.k.sections_module, c.k.Subsection),
        pyl::import_from_loaded(c.k.sections_module, c.k.SetupSection),
        pyl::import_from_loaded(c.k.sections_module, c.k.TestSection),
        pyl::import_from_loaded(c.k.sections_module, c.k.CleanupSection),
    };
    py::list out;
    for (auto item : as_tuple(stack))
        for (auto &cls : classes)
            if (pyl::isinstance(item, cls)) out.append(cls);
    return std::move(out);
}

// ----------------------------------------------------------------- Executer

void check_filter(py::handle value, const char *message) {
    if (truth(value) && !PyCallable_Check(value.ptr())) pyl::raise(PyExc_TypeError, message);
}

// self.uids and self.groups, without a call when the property is ours
py::object filter_option(py::handle self, py::handle name, const py::object &prop, py::handle slot) {
    return getattr(self, is_own(self, name, prop) ? slot : name);
}

void reset(const Ctx &c, py::handle self) {
    setattr(self, c.k.stack, pyl::vcall(c.g[c.k.ExecuterStack]));
    setattr(self, c.k.goto_, py::list());
    setattr(self, c.k.goto_result, kind(c, c.k.Skipped));
    setattr(self, c.k.common_setup_failed, Py_False);
    setattr(self, c.k.setup_failed, Py_False);
    setattr(self, c.k.goto_tc_cleanup, Py_None);
}

void log_result_reason(const Ctx &c, py::handle result) {
    py::object reason = getattr(result, c.k.reason);
    if (!truth(reason)) return;
    py::object line = pyl::vcall_method(getattr(result, c.k.value), c.k.capitalize) + py::str(" reason: ") +
                      py::str(reason);
    bool bad = eq(result, kind(c, c.k.Errored)) || eq(result, kind(c, c.k.Failed)) ||
               eq(result, kind(c, c.k.Aborted));
    log(c, bad ? c.k.error : c.k.info, line);
}

// self.log_result_reason(result)
void call_log_result_reason(const Ctx &c, py::handle self, py::handle result) {
    if (is_own(self, c.k.log_result_reason, c.own.log_result_reason))
        log_result_reason(c, result);
    else
        pyl::vcall_method(self, c.k.log_result_reason, result);
}

// The errored result of a filter that raised; called while its exception is
// the one being handled.
void filter_error(const Ctx &c, py::handle section, const char *reason) {
    py::object filtered_tb = pyl::call(c.g[c.k.format_filter_exception], pyl::exc_info());
    log(c, c.k.error, py::str(reason) + py::str(":\n") + py::str(filtered_tb));
    py::dict data;
    data["traceback"] = filtered_tb;
    set_result(c, section, clone(c, kind(c, c.k.Errored), py::str(reason), data));
}

// One filter of the bouncer, true when it turns the item away: `refuse`
// settles a refusal, and any Exception on the way errors the item.
template <class Args, class Refuse>
bool turned_away(const Ctx &c, py::handle self, py::handle section, py::handle option, const py::object &prop,
                 py::handle slot, Args args, Refuse refuse, const char *error_reason) {
    try {
        py::object filter = filter_option(self, option, prop, slot);
        if (truth(pyl::call(filter, args()))) return false;
        refuse();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        pyl::ExcInfo info(e);
        pyl::Handling handling(info);
        filter_error(c, section, error_reason);
        return true;
    }
}

bool bouncer(const Ctx &c, py::handle self, py::handle section) {
    auto skip = [&](py::handle reason) { set_result(c, section, clone(c, kind(c, c.k.Skipped), reason)); };
    if (truth(filter_option(self, c.k.uids, c.own.uids, c.k._uids)) &&
        turned_away(
            c, self, section, c.k.uids, c.own.uids, c.k._uids,
            [&] { return as_tuple(getattr(getattr(self, c.k.stack), c.k.uids)); },
            [&] {
                py::object reason = py::str("Section '") + py::str(getattr(section, c.k.uid)) +
                                    py::str("' does not match up to: ") +
                                    py::str(filter_option(self, c.k.uids, c.own.uids, c.k._uids));
                log(c, c.k.warning, pyl::percent_format("%s\nSkipping section...", reason));
                skip(reason);
            },
            "Caught error while checking section uids"))
        return true;

    if (!truth(filter_option(self, c.k.groups, c.own.groups, c.k._groups))) return false;
    // an item whose groups cannot be read has none
    PyObject *groups = PyObject_GetAttr(section.ptr(), c.k.groups.ptr());
    if (!groups) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyl::throw_current();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(groups);
    return turned_away(
        c, self, section, c.k.groups, c.own.groups, c.k._groups,
        [&] { return as_tuple(getattr(section, c.k.groups)); },
        [&] {
            py::str reason = pyl::percent_format("Testcase '%s' is not executed due to group mismatch.",
                                                 getattr(section, c.k.uid));
            log(c, c.k.warning, reason);
            skip(reason);
        },
        "Caught error while checking testcase groups");
}

// A goto name rejected: logged, and the errored result the item gets instead.
py::object goto_error(const Ctx &c, py::handle reason) {
    log(c, c.k.error, reason);
    return clone(c, kind(c, c.k.Errored), reason);
}

py::object signal_processor(const Ctx &c, py::handle self, py::handle signal) {
    py::object CleanupSection = pyl::import_from_loaded(c.k.sections_module, c.k.CleanupSection);
    py::object Testcase = pyl::import_from_loaded(c.k.testcase_module, c.k.Testcase);
    py::object CommonSetup = pyl::import_from_loaded(c.k.commons_module, c.k.CommonSetup);
    py::object CommonCleanup = pyl::import_from_loaded(c.k.commons_module, c.k.CommonCleanup);

    // the goto targets in the only order they may be named in
    const char *names[] = {"cleanup", "next_tc", "common_cleanup", "exit"};
    py::dict targets;
    targets[names[0]] = CleanupSection;
    targets[names[1]] = Testcase;
    targets[names[2]] = CommonCleanup;
    targets[names[3]] = pyl::builtin("SystemExit");
    auto position = [&](py::handle name) {
        for (int i = 0; i < 4; ++i)
            if (eq(name, c.g.key(names[i]))) return i;
        return 4;
    };

    call_log_result_reason(c, self, getattr(signal, c.k.result));
    py::object goto_ = getattr(signal, c.k.goto_);
    if (!truth(goto_)) return getattr(signal, c.k.result);

    setattr(self, c.k.goto_result,
            kind(c, eq(getattr(signal, c.k.result), kind(c, c.k.Passed)) ? c.k.Skipped : c.k.Blocked));

    for (auto target : goto_)
        if (!pyl::contains(targets, target))
            return goto_error(c, pyl::percent_format("'%s' is not a valid goto target.", target));

    Py_ssize_t n = py::len(goto_);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::object here = goto_[py::int_(i)], next = goto_[py::int_(i + 1)];
        if (position(here) > position(next))
            return goto_error(c, py::str("Goto '") + py::str(here) + py::str("' cannot be used before goto '") +
                                     py::str(next) + py::str("'."));
    }

    py::object stack = getattr(self, c.k.stack);
    py::object section = stack[py::int_(-1)];
    py::object types = getattr(stack, c.k.types);
    py::object first = goto_[py::int_(0)];
    bool cleanup = eq(first, c.g.key(names[0]));
    bool next_tc = eq(first, c.g.key(names[1]));
    bool common_cleanup = eq(first, c.g.key(names[2]));
    bool misplaced =
        ((cleanup || next_tc) && (pyl::contains(types, CommonSetup) || pyl::contains(types, CommonCleanup))) ||
        (common_cleanup && pyl::contains(types, CommonCleanup)) || (cleanup && pyl::contains(types, CleanupSection));
    if (misplaced)
        return goto_error(c, py::str("goto ") + py::str(first) + py::str(" cannot be called in ") +
                                 py::str(getattr(section, c.k.uid)));

    if (cleanup) setattr(self, c.k.goto_tc_cleanup, getattr(section, c.k.parent));
    py::list pending;
    for (auto target : goto_) pending.append(py::make_tuple(target, targets[target]));
    setattr(self, c.k.goto_, pending);
    return getattr(signal, c.k.result);
}

bool goner(const Ctx &c, py::handle self, py::handle section, const Classes &cls) {
    py::object goto_ = getattr(self, c.k.goto_);
    if (!truth(goto_)) return false;
    py::object destination = goto_[py::int_(0)][py::int_(1)];
    if (destination.ptr() == PyExc_SystemExit) {
        log(c, c.k.warning, py::str("Goto 'exit': aborting script run immediately."));
        set_result(c, section, kind(c, c.k.Aborted));
        PyErr_SetNone(PyExc_SystemExit);
        pyl::throw_current();
    }
    if (pyl::isinstance(section, destination)) {
        pyl::vcall_method(goto_, c.k.pop, py::int_(0));
        setattr(self, c.k.goto_tc_cleanup, Py_None);
        return false;
    }
    if (pyl::isinstance(section, cls.CommonCleanup())) {
        setattr(self, c.k.goto_, py::list());
        setattr(self, c.k.goto_tc_cleanup, Py_None);
        return false;
    }
    py::str reason = pyl::percent_format("Skipping/blocking due to goto: %s", goto_[py::int_(0)][py::int_(0)]);
    log(c, c.k.info, reason);
    set_result(c, section, clone(c, getattr(self, c.k.goto_result), reason));
    return true;
}

// Admission blocked by a failed setup.
void block(const Ctx &c, py::handle section, const char *reason) {
    log(c, c.k.info,
        py::str("Blocking ") + py::str(getattr(section, c.k.uid)) + py::str(" because ") + py::str(reason) +
            py::str("."));
    set_result(c, section, clone(c, kind(c, c.k.Blocked), py::str(reason)));
}

// Every later item but the common cleanup is blocked.  The cleanup jump the
// pending list may have held is gone with it, so no testcase is to be
// errored for a cleanup section that was blocked.
void jump_to_common_cleanup(const Ctx &c, py::handle self, const Classes &cls) {
    py::list pending;
    pending.append(py::make_tuple(c.g.key("common_cleanup"), cls.CommonCleanup()));
    setattr(self, c.k.goto_, pending);
    setattr(self, c.k.goto_result, kind(c, c.k.Blocked));
    setattr(self, c.k.goto_tc_cleanup, Py_None);
}

// Drop the pending jump to a cleanup section, wherever it stands: the jump
// to the common cleanup may stand before it and must survive.
void drop_cleanup_jump(const Ctx &c, py::handle self, const Classes &cls) {
    py::object pending = getattr(self, c.k.goto_);
    py::tuple jump = py::make_tuple(c.g.key("cleanup"), cls.CleanupSection());
    Py_ssize_t n = py::len(pending);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (eq(pending[py::int_(i)], jump)) {
            if (PySequence_DelItem(pending.ptr(), i) < 0) pyl::throw_current();
            return;
        }
    }
}

// retry_data.get(key, default)
py::object lookup(const Ctx &c, py::handle mapping, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return pyl::vcall_method(mapping, c.k.get, key, dflt);
}

bool should_retry(const Ctx &c, py::handle section, py::handle retry_data) {
    return truth(pyl::vcall_kw(c.g[c.k.should_retry], c.k.should_retry_kwnames, section, retry_data));
}

// What one item's result means for the run; returns the item's result.
py::object settle(const Ctx &c, py::handle self, py::handle section, const Classes &cls) {
    py::object Passed = kind(c, c.k.Passed), Passx = kind(c, c.k.Passx);

    // must-pass
    if (truth(pyl::attr_or(section, c.k.must_pass, Py_False))) {
        py::object r = result_of(c, section);
        if (ne(r, Passed) && ne(r, Passx)) {
            log(c, c.k.error, py::str("Testcase marked must-pass: aborting script execution"));
            jump_to_common_cleanup(c, self, cls);
        }
    }

    // a cleanup jump that found no cleanup section in its testcase
    if (getattr(self, c.k.goto_tc_cleanup).ptr() == section.ptr()) {
        py::str reason = pyl::percent_format(
            "Testcase %s does not have a cleanup section, and goto cleanup was called.", getattr(section, c.k.uid));
        log(c, c.k.error, reason);
        set_result(c, section, clone(c, kind(c, c.k.Errored), reason));
        drop_cleanup_jump(c, self, cls);
    }

    auto did_not_pass = [&](py::handle r) { return ne(r, Passed) && ne(r, Passx) && ne(r, kind(c, c.k.Skipped)); };
    if (pyl::isinstance(section, cls.CommonSetup()) && did_not_pass(result_of(c, section)))
        setattr(self, c.k.common_setup_failed, Py_True);
    if (pyl::isinstance(section, cls.SetupSection()) && did_not_pass(result_of(c, section)))
        setattr(self, c.k.setup_failed, pyl::vcall(getattr(c.g[c.k.weakref], c.k.ref), getattr(section, c.k.parent)));

    // failure limit, counted per testcase
    if (!getattr(self, c.k.max_failures).is_none() && pyl::isinstance(section, cls.Testcase())) {
        py::object r = result_of(c, section);
        if (eq(r, kind(c, c.k.Errored)) || eq(r, kind(c, c.k.Failed))) {
            PyObject *left = PyNumber_InPlaceSubtract(getattr(self, c.k.max_failures).ptr(), py::int_(1).ptr());
            if (!left) pyl::throw_current();
            setattr(self, c.k.max_failures, py::reinterpret_steal<py::object>(left));
        }
        if (compare(getattr(self, c.k.max_failures), py::int_(0), Py_LE)) {
            log(c, c.k.error, py::str("Max failure reached: aborting script execution"));
            jump_to_common_cleanup(c, self, cls);
        }
    }

    // retry bookkeeping
    py::object retry_data = py::dict();
    py::object retry_info = pyl::attr_or(section, c.k.retry_data_attr, Py_None);
    if (truth(retry_info)) {
        retry_data = lookup(c, retry_info, c.k.retry_cli_data, py::dict());
        if (truth(lookup(c, retry_info, c.k.retries, py::str(""))) && eq(result_of(c, section), Passed))
            set_result(c, section, pyl::vcall_method(Passx, c.k.clone));
    }
    // the results that a retry ignores, ['failed'] unless the retry data
    // names them; the default list is only made when someone else sees it
    py::object section_results;
    if (PyDict_CheckExact(retry_data.ptr())) {
        PyObject *named = PyDict_GetItemWithError(retry_data.ptr(), c.k.section_results.ptr());  // borrowed
        if (named) section_results = py::reinterpret_borrow<py::object>(named);
        else if (PyErr_Occurred()) pyl::throw_current();
    } else {
        py::list failed_only;
        failed_only.append(c.g.key("failed"));
        section_results = lookup(c, retry_data, c.k.section_results, failed_only);
    }
    auto ignored = [&] {
        py::str text = py::str(result_of(c, section));
        if (section_results) return pyl::contains(section_results, text);
        // `text in ['failed']`, as the list tests it
        int r = PyObject_RichCompareBool(c.g.key("failed").ptr(), text.ptr(), Py_EQ);
        if (r < 0) pyl::throw_current();
        return r != 0;
    };
    if (!truth(getattr(section, c.k.result_rollup)) && ignored()) {
        py::object reason = py::none();
        if (should_retry(c, section, retry_data)) reason = py::str("Ignoring the result because of retry");
        set_result(c, section, clone(c, result_of(c, section), reason));
    }
    if (should_retry(c, section, retry_data)) {
        setattr(section, c.k.result_rollup, Py_False);
    } else {
        setattr(section, c.k.result_rollup, Py_True);
        // again, now that it rolls up into the parent
        set_result(c, section, result_of(c, section));
    }
    return result_of(c, section);
}

// The executer's own handling of what the run of an item raised; false when
// the exception is not one it settles.  Runs while `info` is the exception
// being handled.
bool handle_exception(const Ctx &c, py::handle self, py::handle section, const pyl::ExcInfo &info) {
    if (info.matches(PyExc_KeyboardInterrupt)) {
        py::str reason("Caught keyboard interrupt (ctrl+c): aborting script run immediately.");
        log(c, c.k.warning, reason);
        set_result(c, section, clone(c, kind(c, c.k.Aborted), reason));
        pyl::raise_object(pyl::vcall(pyl::builtin("SystemExit")));
    }
    if (info.matches(c.g[c.k.TerminateStepSignal])) {
        set_result(c, section, getattr(getattr(section, c.k.steps), c.k.result));
        return true;
    }
    if (info.matches(c.g[c.k.ResultSignal])) {
        log(c, c.k.debug, pyl::percent_format("internal signal: %s", info.value));
        py::object result = is_own(self, c.k.signal_processor, c.own.signal_processor)
                                ? signal_processor(c, self, info.value)
                                : pyl::vcall_method(self, c.k.signal_processor, info.value);
        set_result(c, section, result);
        if (truth(getattr(self, c.k.pdb))) pyl::vcall_method(info.value, c.k.post_mortem);
        return true;
    }
    bool assertion = info.matches(PyExc_AssertionError);
    if (!assertion && !info.matches(PyExc_Exception)) return false;

    py::object filtered_tb = pyl::call(c.g[c.k.format_filter_exception], pyl::exc_info());
    py::str reason = pyl::percent_format(
        assertion ? "Caught an assertion failure while executing %s" : "Caught an exception while executing %s",
        py::str(section));
    py::object msg = reason + py::str(":\n") + py::str(filtered_tb);
    py::dict data;
    data["traceback"] = filtered_tb;
    set_result(c, section, clone(c, kind(c, assertion ? c.k.Failed : c.k.Errored), reason, data));
    py::object pdb = getattr(self, c.k.pdb);
    if (truth(pdb)) pyl::vcall(c.g[c.k.start_pdb], pdb);
    log(c, assertion ? c.k.warning : c.k.error, msg);
    return true;
}

// A stage's answer that is a result becomes the item's result.
void take_result(const Ctx &c, py::handle self, py::handle section, py::handle result) {
    call_log_result_reason(c, self, result);
    set_result(c, section, result);
}

py::object execute(const Ctx &c, py::handle self, py::handle section) {
    Classes cls(c);

    // admission: each of these settles the item on the spot
    bool bounced = is_own(self, c.k.bouncer, c.own.bouncer) ? bouncer(c, self, section)
                                                            : truth(pyl::vcall_method(self, c.k.bouncer, section));
    if (bounced) return result_of(c, section);
    bool gone = is_own(self, c.k.goner, c.own.goner) ? goner(c, self, section, cls)
                                                     : truth(pyl::vcall_method(self, c.k.goner, section));
    if (gone) return result_of(c, section);
    if (truth(getattr(self, c.k.common_setup_failed)) &&
        !pyl::contains(getattr(getattr(self, c.k.stack), c.k.types), cls.CommonCleanup())) {
        block(c, section, "common_setup did not pass");
        return result_of(c, section);
    }
    py::object setup_failed = getattr(self, c.k.setup_failed);
    if (truth(setup_failed) && pyl::contains(getattr(self, c.k.stack), pyl::vcall(setup_failed)) &&
        !pyl::isinstance(section, cls.CleanupSection())) {
        block(c, section, "testcase setup did not pass");
        return result_of(c, section);
    }

    // run
    py::object handler = pyl::vcall(c.g[c.k.ProcessorHandler], section);
    py::object TestResult = kind(c, c.k.TestResult);
    bool section_blocked = true;
    py::object result = py::none();
    pyl::try_finally(
        [&] {
            try {
                result = pyl::vcall_method(handler, c.k.start);
                section_blocked = pyl::isinstance(result, TestResult);
                if (!section_blocked) {
                    PyObject *ret = PyObject_CallNoArgs(section.ptr());
                    if (ret) {
                        Py_DECREF(ret);
                    } else {
                        py::error_already_set e;
                        if (!e.matches(PyExc_Exception)) throw e;
                        pyl::ExcInfo info(e);
                        {
                            pyl::Handling handling(info);
                            result = pyl::vcall_method(handler, c.k.exception, info.type, info.value, info.tb);
                        }
                        if (!pyl::isinstance(result, TestResult) && result.ptr() != Py_True) pyl::reraise(info.value);
                    }
                }
                if (pyl::isinstance(result, TestResult)) take_result(c, self, section, result);
            } catch (py::error_already_set &e) {
                pyl::ExcInfo info(e);
                pyl::Handling handling(info);
                if (!handle_exception(c, self, section, info)) throw;
            }
        },
        [&] {
            if (!section_blocked) {
                result = pyl::vcall_method(handler, c.k.stop);
                if (pyl::isinstance(result, TestResult)) take_result(c, self, section, result);
            }
            PyObject *steps = PyObject_GetAttr(section.ptr(), c.k.steps.ptr());
            if (!steps) {
                // an item whose steps cannot be read has none to report
                if (!PyErr_ExceptionMatches(PyExc_Exception)) pyl::throw_current();
                PyErr_Clear();
            } else {
                py::object s = py::reinterpret_steal<py::object>(steps);
                if (truth(getattr(s, c.k.details))) pyl::vcall_method(s, c.k.report);
            }
        });

    return settle(c, self, section, cls);
}

// Brackets each execute call: keeps the stack of running items and writes
// the start and end lines of the item.
py::object track_execution_stack(const CtxP &cp, py::object function) {
    const Ctx &c = *cp;
    py::object wrapper = pyl::make_binding_function(
        c.g, "Executer.track_execution_stack.<locals>.wrapper", "self, section, *args, **kwargs",
        [cp, function](const pyl::Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) -> py::object {
            const Ctx &c = *cp;
            // the plain call, execute(section), binds without building anything
            bool plain = !kwnames && nargs == 2;
            std::unique_ptr<pyl::Args> bound;
            if (!plain) bound = std::make_unique<pyl::Args>(sig, sig.bind(args, nargs, kwnames));
            py::handle self = plain ? args[0] : (*bound)[0].ptr();
            py::handle section = plain ? args[1] : (*bound)[1].ptr();

            // the stack that received the push is the one popped, whatever
            // happens to the executer's attribute meanwhile
            py::object stack = getattr(self, c.k.stack);
            pyl::vcall_method(stack, c.k.append, section);
            py::object ret;
            pyl::try_finally(
                [&] {
                    bool banners = truth(pyl::vcall_method(c.g[c.k.cfg], c.k.get, c.g[c.k.CFG_LOG_BANNERS],
                                                           c.g[c.k.DEFAULT_LOG_BANNERS]));
                    // the line is only made when it will be written: it
                    // formats the item, and dressing it costs more
                    if (info_enabled(c)) {
                        py::object line = pyl::percent_format("Starting %s", py::str(section));
                        if (banners) line = pyl::vcall(c.g[c.k.banner], line);
                        log(c, c.k.info, line);
                    }
                    if (plain && function.ptr() == c.own.body.ptr())
                        ret = execute(c, self, section);
                    else if (plain)
                        ret = pyl::vcall(function, self, section);
                    else
                        ret = pyl::call(function, py::make_tuple(self, section) + bound->varargs(), bound->kwargs());
                },
                [&] {
                    // a failing end line must not leave a stale item behind
                    pyl::try_finally(
                        [&] {
                            if (info_enabled(c))
                                log(c, c.k.info,
                                    py::str("The result of ") + py::str(section) + py::str(" is => ") +
                                        pyl::vcall_method(py::str(result_of(c, section)), c.k.upper));
                        },
                        [&] { pyl::vcall_method(stack, c.k.pop); });
                });
            return ret;
        });
    return pyl::vcall(pyl::vcall(getattr(c.g["functools"], c.g.key("wraps")), function), wrapper);
}

}  // namespace

PYBIND11_MODULE(implementation, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    for (const char *name : {"sys", "pdb", "logging", "weakref", "functools"}) g.set(name, py::module_::import(name));
    pyl::import_into(g, "itertools", "product");
    pyl::import_into(g, "tarnis", "results");
    pyl::import_into(g, "tarnis.ombril.signals", "ResultSignal");
    pyl::import_into(g, "tarnis.ombril.signals", "TerminateStepSignal");
    pyl::import_into(g, "tarnis.ombril.utils", "format_filter_exception");
    pyl::import_into(g, "tarnis.ombril.utils", "start_pdb");
    pyl::import_into(g, "tarnis.ombril.processors.handler", "ProcessorHandler");
    pyl::import_into(g, "tarnis.log.utils", "banner");
    pyl::import_into(g, "tarnis.ombril", "CFG_LOG_BANNERS");
    pyl::import_into(g, "tarnis.ombril", "DEFAULT_LOG_BANNERS");
    for (const char *name : {"retryable", "get_retry_iterations", "should_retry", "retry"})
        pyl::import_into(g, "tarnis.ombril.retry", name);
    // without the configuration package every setting reads its default
    try {
        pyl::import_into(g, "tarnis.configuration", "configuration", "cfg");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        g.set("cfg", py::dict());
    }
    g.set("__ombril_infra__", py::bool_(true));
    pyl::make_logger(g);

    CtxP cp = std::make_shared<Ctx>(g);

    pyl::ClassBuilder sb(g, "ExecuterStack", py::make_tuple(pyl::builtin("list")), {}, kStackDoc);
    sb.property("uids", [cp](const pyl::Args &a) { return stack_uids(*cp, a[0]); });
    sb.property("types", [cp](const pyl::Args &a) { return stack_types(*cp, a[0]); });
    sb.build();

    pyl::ClassBuilder eb(g, "Executer", py::tuple(), {}, kExecuterDoc);
    eb.method("__init__", "self, uids=None, groups=None, pdb=False, max_failures=None", [cp](const pyl::Args &a) {
        const Keys &k = cp->k;
        py::handle self = a[0];
        setattr(self, k.uids, a[1]);
        setattr(self, k.groups, a[2]);
        setattr(self, k.pdb, a[3]);
        setattr(self, k.max_failures, a[4]);
        pyl::vcall_method(self, k.reset);
        return py::none();
    });
    eb.property(
        "uids", [cp](const pyl::Args &a) { return getattr(a[0], cp->k._uids); },
        [cp](const pyl::Args &a) -> py::object {
            check_filter(a[1], "uids must be a callable object");
            setattr(a[0], cp->k._uids, a[1]);
            return py::none();
        });
    eb.property(
        "groups", [cp](const pyl::Args &a) { return getattr(a[0], cp->k._groups); },
        [cp](const pyl::Args &a) -> py::object {
            check_filter(a[1], "groups must be a callable object");
            setattr(a[0], cp->k._groups, a[1]);
            return py::none();
        });
    eb.method("reset", "self", [cp](const pyl::Args &a) {
        reset(*cp, a[0]);
        return py::none();
    });
    eb.add("track_execution_stack",
           pyl::make_function(g, "Executer.track_execution_stack", "function",
                              [cp](const pyl::Args &a) { return track_execution_stack(cp, a[0]); }));
    eb.method(
        "bouncer", "self, section",
        [cp](const pyl::Args &a) -> py::object { return py::bool_(bouncer(*cp, a[0], a[1])); }, kBouncerDoc);
    eb.method("log_result_reason", "self, result", [cp](const pyl::Args &a) {
        log_result_reason(*cp, a[1]);
        return py::none();
    });
    eb.method("signal_processor", "self, signal",
              [cp](const pyl::Args &a) { return signal_processor(*cp, a[0], a[1]); });
    eb.method("goner", "self, section", [cp](const pyl::Args &a) -> py::object {
        return py::bool_(goner(*cp, a[0], a[1], Classes(*cp)));
    });
    cp->own.body = pyl::make_function(g, "Executer.execute", "self, section",
                                      [cp](const pyl::Args &a) { return execute(*cp, a[0], a[1]); });
    eb.add("execute", track_execution_stack(cp, cp->own.body));
    py::object cls = eb.build();

    py::dict members = cls.attr("__dict__");
    cp->own.bouncer = members["bouncer"];
    cp->own.goner = members["goner"];
    cp->own.log_result_reason = members["log_result_reason"];
    cp->own.signal_processor = members["signal_processor"];
    cp->own.uids = members["uids"];
    cp->own.groups = members["groups"];
}
