// tarnis.ombril.executer.implementation: the executer that runs one item at a
// time and settles its result.  Containers call `execute` again for each of
// their sections, so all run state lives on the one instance.
//
// Reading order: the run state (the instance attributes that carry what one
// item means for the next ones), the filters, goto processing, the run of one
// item, its settlement, and the wrapper that tracks every call.  The
// executer's own methods call each other directly unless a subclass or the
// instance has replaced one of them.
#include "../caught.hpp"
#include "../support.hpp"
#include "pyl.hpp"

namespace {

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

struct State : pyl::State {
    using pyl::State::State;
    // executer attributes
    pyl::Key stack{*this, "stack"}, goto_{*this, "goto"}, goto_result{*this, "goto_result"},
        common_setup_failed{*this, "common_setup_failed"}, setup_failed{*this, "setup_failed"},
        goto_tc_cleanup{*this, "goto_tc_cleanup"}, uids{*this, "uids"}, groups{*this, "groups"},
        uids_slot{*this, "_uids"}, groups_slot{*this, "_groups"}, pdb{*this, "pdb"},
        max_failures{*this, "max_failures"};
    // executer methods
    pyl::Key bouncer{*this, "bouncer"}, goner{*this, "goner"}, log_result_reason{*this, "log_result_reason"},
        signal_processor{*this, "signal_processor"}, reset{*this, "reset"};
    // item, stack, result and handler attributes
    pyl::Key uid{*this, "uid"}, result{*this, "result"}, parent{*this, "parent"}, must_pass{*this, "must_pass"},
        result_rollup{*this, "result_rollup"}, steps{*this, "steps"}, details{*this, "details"},
        report{*this, "report"}, retry_data{*this, "__retry_data__"}, types{*this, "types"},
        append{*this, "append"}, pop{*this, "pop"}, reason{*this, "reason"}, value{*this, "value"},
        clone{*this, "clone"}, capitalize{*this, "capitalize"}, upper{*this, "upper"}, get{*this, "get"},
        start{*this, "start"}, exception{*this, "exception"}, stop{*this, "stop"},
        post_mortem{*this, "post_mortem"}, retry_cli_data{*this, "retry_cli_data"}, retries{*this, "retries"},
        section_results{*this, "section_results"}, failed{*this, "failed"};
    // module globals, read at each use
    pyl::Key results{*this, "results"}, banner{*this, "banner"},
        ProcessorHandler{*this, "ProcessorHandler"}, should_retry{*this, "should_retry"},
        format_filter_exception{*this, "format_filter_exception"}, start_pdb{*this, "start_pdb"},
        TerminateStepSignal{*this, "TerminateStepSignal"}, ResultSignal{*this, "ResultSignal"},
        ExecuterStack{*this, "ExecuterStack"}, weakref{*this, "weakref"}, ref{*this, "ref"};
    // result kinds of tarnis.results
    pyl::Key Passed{*this, "Passed"}, Passx{*this, "Passx"}, Skipped{*this, "Skipped"}, Errored{*this, "Errored"},
        Failed{*this, "Failed"}, Blocked{*this, "Blocked"}, Aborted{*this, "Aborted"},
        TestResult{*this, "TestResult"};
    // section and container classes, imported at call time
    pyl::Key sections_module{*this, "tarnis.ombril.sections"}, testcase_module{*this, "tarnis.ombril.testcase"},
        commons_module{*this, "tarnis.ombril.commons"}, SetupSection{*this, "SetupSection"},
        TestSection{*this, "TestSection"}, CleanupSection{*this, "CleanupSection"},
        Subsection{*this, "Subsection"}, Testcase{*this, "Testcase"}, CommonSetup{*this, "CommonSetup"},
        CommonCleanup{*this, "CommonCleanup"};
    // the texts of the start and end lines
    pyl::Key starting{*this, "Starting "}, result_line{*this, "The result of "}, is_now{*this, " is => "},
        empty{*this, ""};
    // goto target names, in the only order they may be named in
    pyl::Key cleanup{*this, "cleanup"}, next_tc{*this, "next_tc"}, common_cleanup{*this, "common_cleanup"},
        exit{*this, "exit"};
    pyl::Ref should_retry_kwnames{*this};  // ("obj", "retry_data")
    // the executer's own members, to tell them from a replacement
    pyl::Ref own_bouncer{*this}, own_goner{*this}, own_log_result_reason{*this}, own_signal_processor{*this},
        own_uids{*this}, own_groups{*this}, own_execute{*this};
    // the class's `execute` as built here (the tracked wrapper), and the
    // class last found to hold it
    pyl::Key execute_name{*this, "execute"};
    pyl::Ref own_tracked{*this};
    pyl::ClassVersion own_tracked_checked;
    pyl::ClassVersion own_members_checked;  // the executer's class still holds them all
    // the run-state attributes, read straight from the executer's dict
    // while its class allows it, and their names in RunName's order
    pyl::BasicInstanceReads<9, 1> run_reads{*this};
    py::handle run_names[9] = {stack,           goto_,        goto_result, common_setup_failed, setup_failed,
                               goto_tc_cleanup, max_failures, uids_slot,   groups_slot};
    // the result objects' and the configuration's own work, done here for
    // theirs; the banner setting
    support::Results result_ops{*this};
    support::Banners banners{*this};
    pyl::Ref own_stack_class{*this};          // ExecuterStack as built here
    pyl::Ref list_append{*this}, list_pop{*this};  // list's own members
    pyl::ClassVersion stack_ops_checked;           // the class still finds them
    // what the processor handler module offers the executer
    pyl::Ref handler_for{*this}, handler_without_processors{*this};
};

using py::getattr;
using py::setattr;
using pyl::truth;

// results.<kind>
py::object kind(State &st, py::handle name) {
    py::object results = st.global(st.results);
    py::object found = pyl::getattr_opt(results, name);
    return found ? found : getattr(results, name);  // a miss raises the lookup's own error
}
// result.clone(reason=...)
py::object clone(State &st, py::handle result, py::handle reason) { return st.result_ops.clone(result, reason); }
py::object result_of(State &st, py::handle item) { return getattr(item, st.result); }
void set_result(State &st, py::handle item, py::handle result) { setattr(item, st.result, result); }

void log(State &st, const char *level, py::handle msg) { pyl::log(st).text(level, msg); }
constexpr int kInfo = 20;

// Whether the executer's class still holds all of the executer's own
// members, checked again once it has changed; else each is asked alone.
bool own_class(State &st, py::handle self) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    return st.own_members_checked.holds_for_instances(cls, st.bouncer, [&] {
        return pyl::is_own_class_member(cls, st.bouncer, st.own_bouncer) &&
               pyl::is_own_class_member(cls, st.goner, st.own_goner) &&
               pyl::is_own_class_member(cls, st.log_result_reason, st.own_log_result_reason) &&
               pyl::is_own_class_member(cls, st.signal_processor, st.own_signal_processor) &&
               pyl::is_own_class_member(cls, st.uids, st.own_uids) &&
               pyl::is_own_class_member(cls, st.groups, st.own_groups);
    });
}

// `self.name(*args)`, or `own()` directly while the member is the executer's own.
template <class Own, class... A>
py::object member(State &st, py::handle self, const pyl::Key &name, const pyl::Ref &mine, Own own, const A &...args) {
    if (own_class(st, self) ? !pyl::instance_holds(self, name) : pyl::is_own(self, name, mine)) return own();
    return pyl::vcall_method(self, name, args...);
}

// The section and container classes, imported when first needed in a call:
// the modules that define them load after this one and tests swap them.
class Classes {
public:
    explicit Classes(State &st) : st_(st) {}
    const py::object &SetupSection() const { return get(setup_, st_.sections_module, st_.SetupSection); }
    const py::object &CleanupSection() const { return get(cleanup_, st_.sections_module, st_.CleanupSection); }
    const py::object &Testcase() const { return get(testcase_, st_.testcase_module, st_.Testcase); }
    const py::object &CommonSetup() const { return get(common_setup_, st_.commons_module, st_.CommonSetup); }
    const py::object &CommonCleanup() const { return get(common_cleanup_, st_.commons_module, st_.CommonCleanup); }

private:
    const py::object &get(py::object &slot, const pyl::Key &module, const pyl::Key &name) const {
        if (!slot) slot = st_.from_loaded(module, name);
        return slot;
    }
    State &st_;
    mutable py::object setup_, cleanup_, testcase_, common_setup_, common_cleanup_;
};

// ------------------------------------------------------------------ run state

// `self.name` for an attribute the executer keeps in its __dict__.
enum RunName : size_t { kStack, kGoto, kGotoResult, kCommonSetupFailed, kSetupFailed, kGotoTcCleanup, kMaxFailures,
                        kUidsSlot, kGroupsSlot };
py::object run_attr(State &st, py::handle self, RunName which) { return st.run_reads.get(self, st.run_names, which); }

// What one item means for the items after it, kept in the executer's
// attributes (`goto`, `goto_result`, `goto_tc_cleanup`, the two setup flags,
// `max_failures`), which the harness and tests read: every read and write of
// them goes through here.
class RunState {
public:
    RunState(State &st, py::handle executer) : st_(st), self_(executer) {}

    void reset() const {
        setattr(self_, st_.stack, pyl::vcall(st_.global(st_.ExecuterStack)));
        setattr(self_, st_.goto_, py::list());
        setattr(self_, st_.goto_result, kind(st_, st_.Skipped));
        setattr(self_, st_.common_setup_failed, Py_False);
        setattr(self_, st_.setup_failed, Py_False);
        setattr(self_, st_.goto_tc_cleanup, Py_None);
    }

    // -- pending jumps: (target name, destination class) pairs, the active one first
    bool jump_pending() const { return truth(run_attr(st_, self_, kGoto)); }
    py::object active_jump() const { return run_attr(st_, self_, kGoto)[py::int_(0)]; }
    // The destination of the active jump was reached.
    void jump_done() const {
        pyl::vcall_method(run_attr(st_, self_, kGoto), st_.pop, py::int_(0));
        setattr(self_, st_.goto_tc_cleanup, Py_None);
    }
    // The common cleanup runs whatever is pending.
    void jumps_dropped() const {
        setattr(self_, st_.goto_, py::list());
        setattr(self_, st_.goto_tc_cleanup, Py_None);
    }
    void set_jumps(py::list pending) const { setattr(self_, st_.goto_, pending); }
    // The result whose clones go to the items a jump passes over.
    py::object pass_over_result() const { return run_attr(st_, self_, kGotoResult); }
    void set_pass_over_result(py::handle constant) const { setattr(self_, st_.goto_result, constant); }
    // Every later item but the common cleanup is blocked (must-pass, failure
    // limit).  The cleanup jump the pending list may have held goes with it.
    void jump_to_common_cleanup(const Classes &cls) const {
        py::list pending;
        pending.append(py::make_tuple(st_.common_cleanup.get(), cls.CommonCleanup()));
        set_jumps(pending);
        set_pass_over_result(kind(st_, st_.Blocked));
        setattr(self_, st_.goto_tc_cleanup, Py_None);
    }
    // Drop the pending jump to a cleanup section, wherever it stands: the jump
    // to the common cleanup may stand before it and must survive.
    void drop_cleanup_jump(const Classes &cls) const {
        py::object pending = run_attr(st_, self_, kGoto);
        py::tuple jump = py::make_tuple(st_.cleanup.get(), cls.CleanupSection());
        Py_ssize_t n = py::len(pending);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (pyl::eq(pending[py::int_(i)], jump)) {
                if (PySequence_DelItem(pending.ptr(), i) < 0) pyl::throw_current();
                return;
            }
        }
    }

    // -- the cleanup jump: the testcase whose cleanup section it must reach
    void cleanup_wanted_by(py::handle testcase) const { setattr(self_, st_.goto_tc_cleanup, testcase); }
    bool cleanup_wanted_by_item(py::handle item) const {
        return run_attr(st_, self_, kGotoTcCleanup).ptr() == item.ptr();
    }

    // -- setup flags
    bool common_setup_failed() const { return truth(run_attr(st_, self_, kCommonSetupFailed)); }
    void mark_common_setup_failed() const { setattr(self_, st_.common_setup_failed, Py_True); }
    // The testcase whose setup failed, while it is on the stack.
    bool in_failed_testcase() const {
        py::object flag = run_attr(st_, self_, kSetupFailed);
        return truth(flag) && pyl::contains(run_attr(st_, self_, kStack), pyl::vcall(flag));
    }
    void mark_setup_failed(py::handle testcase) const {
        setattr(self_, st_.setup_failed, pyl::vcall(getattr(st_.global(st_.weakref), st_.ref), testcase));
    }

    // -- failure budget: None for no limit, else testcases that may still fail
    bool failure_budget_set() const { return !run_attr(st_, self_, kMaxFailures).is_none(); }
    void spend_failure() const {
        py::object left = pyl::steal(PyNumber_InPlaceSubtract(run_attr(st_, self_, kMaxFailures).ptr(), py::int_(1).ptr()));
        setattr(self_, st_.max_failures, left);
    }
    bool failure_budget_spent() const { return pyl::compare(run_attr(st_, self_, kMaxFailures), py::int_(0), Py_LE); }

    bool common_cleanup_running(const Classes &cls) const {
        return pyl::contains(getattr(run_attr(st_, self_, kStack), st_.types), cls.CommonCleanup());
    }

private:
    State &st_;
    py::handle self_;
};

// ------------------------------------------------------------ ExecuterStack

// Whether `stack.append` and `stack.pop` find list's own members: a plain
// list, or an ExecuterStack as built here whose class still finds them and
// looks attributes up the standard way, and which holds neither name itself.
bool list_ops(State &st, py::handle stack) {
    if (PyList_CheckExact(stack.ptr())) return true;
    auto *type = Py_TYPE(stack.ptr());
    py::handle cls = reinterpret_cast<PyObject *>(type);
    if (cls.ptr() != st.own_stack_class.ptr()) return false;
    if (!st.stack_ops_checked.holds_for_instances(cls, st.append, [&] {
            return type->tp_getattro == PyObject_GenericGetAttr &&
                   pyl::detail::mro_item(type, st.append.ptr()) == st.list_append.ptr() &&
                   pyl::detail::mro_item(type, st.pop.ptr()) == st.list_pop.ptr();
        }))
        return false;
    // the instance's own attributes, usually none
    if (type->tp_dictoffset == 0) return true;
    py::object attrs = pyl::steal(PyObject_GenericGetDict(stack.ptr(), nullptr));
    return PyDict_GET_SIZE(attrs.ptr()) == 0 ||
           (!pyl::contains(attrs, st.append) && !pyl::contains(attrs, st.pop));
}

// stack.append(item) and stack.pop(), by list's own operations while they
// are what the lookups find
void push(State &st, py::handle stack, py::handle item) {
    if (!list_ops(st, stack)) pyl::vcall_method(stack, st.append, item);
    else if (PyList_Append(stack.ptr(), item.ptr()) < 0) pyl::throw_current();
}
void pop(State &st, py::handle stack) {
    // an empty list raises as its pop does
    Py_ssize_t n = list_ops(st, stack) ? PyList_GET_SIZE(stack.ptr()) : 0;
    if (n == 0) pyl::vcall_method(stack, st.pop);
    else if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) pyl::throw_current();
}

py::object stack_uids(State &st, py::handle stack) {
    py::list out;
    for (auto item : stack) out.append(getattr(item, st.uid));
    return std::move(out);
}

py::object stack_types(State &st, py::handle stack) {
    py::object classes[] = {
        pyl::import_from_loaded(st.testcase_module, st.Testcase),
        pyl::import_from_loaded(st.commons_module, st.CommonSetup),
        pyl::import_from_loaded(st.commons_module, st.CommonCleanup),
        pyl::import_from_loaded(st.sections_module, st.Subsection),
        pyl::import_from_loaded(st.sections_module, st.SetupSection),
        pyl::import_from_loaded(st.sections_module, st.TestSection),
        pyl::import_from_loaded(st.sections_module, st.CleanupSection),
    };
    py::list out;
    for (auto item : pyl::as_tuple(stack))
        for (auto &cls : classes)
            if (pyl::isinstance(st, item, cls)) out.append(cls);
    return std::move(out);
}

// ---------------------------------------------------------------- results

// What an exception gives the item, called while it is the exception being
// handled.
caught::Outcome caught_result(State &st, const pyl::ExcInfo &info, py::handle kind_name, py::handle reason) {
    return caught::exception_result(st.global(st.format_filter_exception), info, kind(st, kind_name), reason);
}

void log_result_reason(State &st, py::handle result) {
    py::object reason = getattr(result, st.reason);
    if (!truth(reason)) return;
    py::object line = pyl::vcall_method(getattr(result, st.value), st.capitalize) + py::str(" reason: ") + py::str(reason);
    bool bad = pyl::eq(result, kind(st, st.Errored)) || pyl::eq(result, kind(st, st.Failed)) ||
               pyl::eq(result, kind(st, st.Aborted));
    log(st, bad ? "error" : "info", line);
}

// A result of a stage or a signal, logged and given to the item.
void take_result(State &st, py::handle self, py::handle item, py::handle result) {
    member(st, self, st.log_result_reason, st.own_log_result_reason, [&] {
        log_result_reason(st, result);
        return py::none();
    }, result);
    set_result(st, item, result);
}

// ---------------------------------------------------------------- filters

void check_filter(py::handle value, const char *message) {
    if (truth(value) && !PyCallable_Check(value.ptr())) pyl::raise(PyExc_TypeError, message);
}

// self.uids / self.groups, read from the slot while the property is ours
py::object filter_option(State &st, py::handle self, bool uids) {
    const pyl::Key &name = uids ? st.uids : st.groups;
    const pyl::Ref &prop = uids ? st.own_uids : st.own_groups;
    // a property: the instance cannot stand in front of it
    bool own = own_class(st, self) || pyl::is_own(self, name, prop);
    return own ? run_attr(st, self, uids ? kUidsSlot : kGroupsSlot) : getattr(self, name);
}

// One filter, true when it turns the item away: `refuse` settles a refusal,
// and any Exception on the way errors the item with `error_reason`.
template <class Args, class Refuse>
bool turned_away(State &st, py::handle self, py::handle item, bool uids, Args args, Refuse refuse,
                 const char *error_reason) {
    try {
        if (truth(pyl::call(filter_option(st, self, uids), args()))) return false;
        refuse();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        pyl::ExcInfo info(e);
        pyl::Handling handling(info);
        caught::Outcome c = caught_result(st, info, st.Errored, py::str(error_reason));
        log(st, "error", c.line);
        set_result(st, item, c.result);
        return true;
    }
}

bool bouncer(State &st, py::handle self, py::handle item) {
    auto skip = [&](py::handle reason) { set_result(st, item, clone(st, kind(st, st.Skipped), reason)); };
    if (truth(filter_option(st, self, true)) &&
        turned_away(
            st, self, item, true, [&] { return pyl::as_tuple(getattr(getattr(self, st.stack), st.uids)); },
            [&] {
                py::object reason = py::str("Section '") + py::str(getattr(item, st.uid)) +
                                    py::str("' does not match up to: ") + py::str(filter_option(st, self, true));
                log(st, "warning", pyl::percent_format("%s\nSkipping section...", reason));
                skip(reason);
            },
            "Caught error while checking section uids"))
        return true;

    if (!truth(filter_option(st, self, false))) return false;
    // an item whose groups cannot be read has none
    try {
        if (!pyl::getattr_opt(item, st.groups)) return false;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return turned_away(
        st, self, item, false, [&] { return pyl::as_tuple(getattr(item, st.groups)); },
        [&] {
            py::str reason =
                pyl::percent_format("Testcase '%s' is not executed due to group mismatch.", getattr(item, st.uid));
            log(st, "warning", reason);
            skip(reason);
        },
        "Caught error while checking testcase groups");
}

// ------------------------------------------------------------------- goto

// A goto rejected: logged, and the errored result the item gets instead.
py::object goto_error(State &st, py::handle reason) {
    log(st, "error", reason);
    return clone(st, kind(st, st.Errored), reason);
}

py::object signal_processor(State &st, py::handle self, py::handle signal) {
    RunState run(st, self);
    py::object CleanupSection = pyl::import_from_loaded(st.sections_module, st.CleanupSection);
    py::object Testcase = pyl::import_from_loaded(st.testcase_module, st.Testcase);
    py::object CommonSetup = pyl::import_from_loaded(st.commons_module, st.CommonSetup);
    py::object CommonCleanup = pyl::import_from_loaded(st.commons_module, st.CommonCleanup);

    // the goto targets in the only order they may be named in
    py::handle names[] = {st.cleanup, st.next_tc, st.common_cleanup, st.exit};
    py::dict targets;
    targets[names[0]] = CleanupSection;
    targets[names[1]] = Testcase;
    targets[names[2]] = CommonCleanup;
    targets[names[3]] = pyl::builtin("SystemExit");
    auto position = [&](py::handle name) {
        for (int i = 0; i < 4; ++i)
            if (pyl::eq(name, names[i])) return i;
        return 4;
    };

    py::object result = getattr(signal, st.result);
    member(st, self, st.log_result_reason, st.own_log_result_reason, [&] {
        log_result_reason(st, result);
        return py::none();
    }, result);
    py::object goto_ = getattr(signal, st.goto_);
    if (!truth(goto_)) return getattr(signal, st.result);

    run.set_pass_over_result(kind(st, pyl::eq(getattr(signal, st.result), kind(st, st.Passed)) ? st.Skipped : st.Blocked));

    for (auto target : goto_)
        if (!pyl::contains(targets, target))
            return goto_error(st, pyl::percent_format("'%s' is not a valid goto target.", target));

    Py_ssize_t n = py::len(goto_);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::object here = goto_[py::int_(i)], next = goto_[py::int_(i + 1)];
        if (position(here) > position(next))
            return goto_error(st, py::str("Goto '") + py::str(here) + py::str("' cannot be used before goto '") +
                                      py::str(next) + py::str("'."));
    }

    py::object stack = getattr(self, st.stack);
    py::object section = stack[py::int_(-1)];
    py::object types = getattr(stack, st.types);
    py::object first = goto_[py::int_(0)];
    bool cleanup = pyl::eq(first, st.cleanup), next_tc = pyl::eq(first, st.next_tc),
         common_cleanup = pyl::eq(first, st.common_cleanup);
    bool misplaced =
        ((cleanup || next_tc) && (pyl::contains(types, CommonSetup) || pyl::contains(types, CommonCleanup))) ||
        (common_cleanup && pyl::contains(types, CommonCleanup)) || (cleanup && pyl::contains(types, CleanupSection));
    if (misplaced)
        return goto_error(st, py::str("goto ") + py::str(first) + py::str(" cannot be called in ") +
                                  py::str(getattr(section, st.uid)));

    if (cleanup) run.cleanup_wanted_by(getattr(section, st.parent));
    py::list pending;
    for (auto target : goto_) pending.append(py::make_tuple(target, targets[target]));
    run.set_jumps(pending);
    return getattr(signal, st.result);
}

bool goner(State &st, py::handle self, py::handle item, const Classes &cls) {
    RunState run(st, self);
    if (!run.jump_pending()) return false;
    py::object jump = run.active_jump();
    py::object destination = jump[py::int_(1)];
    if (destination.ptr() == PyExc_SystemExit) {
        log(st, "warning", py::str("Goto 'exit': aborting script run immediately."));
        set_result(st, item, kind(st, st.Aborted));
        PyErr_SetNone(PyExc_SystemExit);
        pyl::throw_current();
    }
    if (pyl::isinstance(st, item, destination)) {
        run.jump_done();
        return false;
    }
    if (pyl::isinstance(st, item, cls.CommonCleanup())) {
        run.jumps_dropped();
        return false;
    }
    py::str reason = pyl::percent_format("Skipping/blocking due to goto: %s", jump[py::int_(0)]);
    log(st, "info", reason);
    set_result(st, item, clone(st, run.pass_over_result(), reason));
    return true;
}

// ----------------------------------------------------------------- running

// Admission blocked by a failed setup.
void block(State &st, py::handle item, const char *reason) {
    log(st, "info", py::str("Blocking ") + py::str(getattr(item, st.uid)) + py::str(" because ") + py::str(reason) +
                        py::str("."));
    set_result(st, item, clone(st, kind(st, st.Blocked), py::str(reason)));
}

// True when the item is settled before it runs: filtered, passed over by a
// pending jump, or blocked by a failed setup.
bool admission_settles(State &st, py::handle self, py::handle item, const Classes &cls) {
    RunState run(st, self);
    if (truth(member(st, self, st.bouncer, st.own_bouncer, [&] { return py::bool_(bouncer(st, self, item)); }, item)))
        return true;
    if (truth(member(st, self, st.goner, st.own_goner, [&] { return py::bool_(goner(st, self, item, cls)); }, item)))
        return true;
    if (run.common_setup_failed() && !run.common_cleanup_running(cls)) {
        block(st, item, "common_setup did not pass");
        return true;
    }
    if (run.in_failed_testcase() && !pyl::isinstance(st, item, cls.CleanupSection())) {
        block(st, item, "testcase setup did not pass");
        return true;
    }
    return false;
}

// The executer's own handling of what the run of an item raised, called
// while it is the exception being handled; false when it is not one the
// executer settles.
bool handle_exception(State &st, py::handle self, py::handle item, const pyl::ExcInfo &info) {
    if (info.matches(PyExc_KeyboardInterrupt)) {
        py::str reason("Caught keyboard interrupt (ctrl+c): aborting script run immediately.");
        log(st, "warning", reason);
        set_result(st, item, clone(st, kind(st, st.Aborted), reason));
        pyl::raise_object(pyl::vcall(pyl::builtin("SystemExit")));
    }
    if (info.matches(st.global(st.TerminateStepSignal))) {
        set_result(st, item, getattr(getattr(item, st.steps), st.result));
        return true;
    }
    if (info.matches(st.global(st.ResultSignal))) {
        pyl::log(st).debug("internal signal: %s", info.value);
        py::object result = member(st, self, st.signal_processor, st.own_signal_processor,
                                   [&] { return signal_processor(st, self, info.value); }, info.value);
        set_result(st, item, result);
        if (truth(getattr(self, st.pdb))) pyl::vcall_method(info.value, st.post_mortem);
        return true;
    }
    bool assertion = info.matches(PyExc_AssertionError);
    if (!assertion && !info.matches(PyExc_Exception)) return false;

    caught::Outcome c = caught_result(st, info, assertion ? st.Failed : st.Errored, caught::reason_for(info, item));
    set_result(st, item, c.result);
    py::object pdb = getattr(self, st.pdb);
    if (truth(pdb)) pyl::vcall(st.global(st.start_pdb), pdb);
    log(st, assertion ? "warning" : "error", c.line);
    return true;
}

// The run and closing stages: the processors' pre stage, the item's call and
// its exception stage, the executer's handlers, then the post stage and the
// step report, which follow however the run ended.
void run_item(State &st, py::handle self, py::handle item) {
    // `ProcessorHandler(item)`, or None for an item without processors when
    // the handler's stages are the processor module's own: its pre and post
    // stages would run nothing, and are left out
    py::object handler = pyl::vcall(st.handler_for, st.global(st.ProcessorHandler), item);
    const bool idle = handler.is_none();
    py::object TestResult = kind(st, st.TestResult);
    bool blocked = true;  // neither called nor followed by the post stage
    pyl::try_finally(
        [&] {
            try {
                py::object result = idle ? py::none() : pyl::vcall_method(handler, st.start);
                blocked = pyl::isinstance(st, result, TestResult);
                if (!blocked) {
                    PyObject *ret = PyObject_CallNoArgs(item.ptr());
                    if (ret) {
                        Py_DECREF(ret);
                    } else {
                        py::error_already_set e;
                        if (!e.matches(PyExc_Exception)) throw e;
                        pyl::ExcInfo info(e);
                        {
                            pyl::Handling handling(info);
                            if (idle) handler = pyl::vcall(st.handler_without_processors, item);
                            result = pyl::vcall_method(handler, st.exception, info.type, info.value, info.tb);
                        }
                        if (!pyl::isinstance(st, result, TestResult) && result.ptr() != Py_True) pyl::reraise(info.value);
                    }
                }
                if (pyl::isinstance(st, result, TestResult)) take_result(st, self, item, result);
            } catch (py::error_already_set &e) {
                pyl::ExcInfo info(e);
                pyl::Handling handling(info);
                if (!handle_exception(st, self, item, info)) throw;
            }
        },
        [&] {
            if (!blocked && !idle) {
                py::object result = pyl::vcall_method(handler, st.stop);
                if (pyl::isinstance(st, result, TestResult)) take_result(st, self, item, result);
            }
            // an item whose steps cannot be read has none to report
            // (containers have none: their miss builds no error)
            py::object steps;
            try {
                steps = pyl::getattr_opt(item, st.steps);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (steps && truth(getattr(steps, st.details))) pyl::vcall_method(steps, st.report);
        });
}

// --------------------------------------------------------------- settlement

bool did_not_pass(State &st, py::handle result) {
    return pyl::ne(result, kind(st, st.Passed)) && pyl::ne(result, kind(st, st.Passx)) &&
           pyl::ne(result, kind(st, st.Skipped));
}

void apply_must_pass(State &st, const RunState &run, py::handle item, const Classes &cls) {
    if (!truth(pyl::attr_or(item, st.must_pass, Py_False))) return;
    py::object r = result_of(st, item);
    if (pyl::ne(r, kind(st, st.Passed)) && pyl::ne(r, kind(st, st.Passx))) {
        log(st, "error", py::str("Testcase marked must-pass: aborting script execution"));
        run.jump_to_common_cleanup(cls);
    }
}

// A cleanup jump that found no cleanup section in its testcase.
void check_missing_cleanup(State &st, const RunState &run, py::handle item, const Classes &cls) {
    if (!run.cleanup_wanted_by_item(item)) return;
    py::str reason = pyl::percent_format("Testcase %s does not have a cleanup section, and goto cleanup was called.",
                                         getattr(item, st.uid));
    log(st, "error", reason);
    set_result(st, item, clone(st, kind(st, st.Errored), reason));
    run.drop_cleanup_jump(cls);
}

void record_setup_failure(State &st, const RunState &run, py::handle item, const Classes &cls) {
    if (pyl::isinstance(st, item, cls.CommonSetup()) && did_not_pass(st, result_of(st, item)))
        run.mark_common_setup_failed();
    if (pyl::isinstance(st, item, cls.SetupSection()) && did_not_pass(st, result_of(st, item)))
        run.mark_setup_failed(getattr(item, st.parent));
}

// The failure limit, counted per testcase.
void apply_failure_limit(State &st, const RunState &run, py::handle item, const Classes &cls) {
    if (!run.failure_budget_set() || !pyl::isinstance(st, item, cls.Testcase())) return;
    py::object r = result_of(st, item);
    if (pyl::eq(r, kind(st, st.Errored)) || pyl::eq(r, kind(st, st.Failed))) run.spend_failure();
    if (run.failure_budget_spent()) {
        log(st, "error", py::str("Max failure reached: aborting script execution"));
        run.jump_to_common_cleanup(cls);
    }
}

// mapping.get(key, default), without the call on a plain dict
py::object lookup(State &st, py::handle mapping, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return pyl::vcall_method(mapping, st.get, key, dflt);
}

// Retry bookkeeping: a retried item that passed reads passx; a run that is
// to be repeated keeps its result out of the parent (roll-up off) and says
// why; the last run rolls up.  The retry decision is asked where each of
// these depends on it, as the run may have changed the item in between.
void settle_retry(State &st, py::handle item) {
    auto should_retry = [&](py::handle retry_data) {
        return truth(pyl::vcall_kw(st.global(st.should_retry), st.should_retry_kwnames, item, retry_data));
    };
    py::object retry_data = py::dict();
    py::object retry_info = pyl::attr_or(item, st.retry_data, Py_None);
    if (truth(retry_info)) {
        retry_data = lookup(st, retry_info, st.retry_cli_data, py::dict());
        if (truth(lookup(st, retry_info, st.retries, py::str(""))) && pyl::eq(result_of(st, item), kind(st, st.Passed)))
            set_result(st, item, st.result_ops.clone(kind(st, st.Passx)));
    }
    // the result texts a retry ignores, ['failed'] unless the options name them
    auto ignored = [&] {
        py::object text = st.result_ops.text(result_of(st, item));
        if (PyDict_CheckExact(retry_data.ptr())) {
            PyObject *named = PyDict_GetItemWithError(retry_data.ptr(), st.section_results.ptr());  // borrowed
            if (named) return pyl::contains(named, text);
            if (PyErr_Occurred()) pyl::throw_current();
            return pyl::eq(st.failed, text);  // `text in ['failed']`
        }
        py::list failed_only;
        failed_only.append(st.failed.get());
        return pyl::contains(lookup(st, retry_data, st.section_results, failed_only), text);
    };
    if (!truth(getattr(item, st.result_rollup)) && ignored()) {
        py::object reason = should_retry(retry_data) ? py::object(py::str("Ignoring the result because of retry"))
                                                     : py::object(py::none());
        set_result(st, item, clone(st, result_of(st, item), reason));
    }
    if (should_retry(retry_data)) {
        setattr(item, st.result_rollup, Py_False);
    } else {
        setattr(item, st.result_rollup, Py_True);
        // again, now that it rolls up into the parent
        set_result(st, item, result_of(st, item));
    }
}

// What one item's result means for the items after it: jumps, setup
// flags, the failure budget.
void apply_consequences(State &st, py::handle self, py::handle item, const Classes &cls) {
    RunState run(st, self);
    apply_must_pass(st, run, item, cls);
    check_missing_cleanup(st, run, item, cls);
    record_setup_failure(st, run, item, cls);
    apply_failure_limit(st, run, item, cls);
}

// What one item's result means for the run; returns the item's result.
py::object settle(State &st, py::handle self, py::handle item, const Classes &cls) {
    apply_consequences(st, self, item, cls);
    settle_retry(st, item);
    return result_of(st, item);
}

py::object execute(State &st, py::handle self, py::handle item) {
    Classes cls(st);
    if (admission_settles(st, self, item, cls)) return result_of(st, item);
    run_item(st, self, item);
    return settle(st, self, item, cls);
}

// ---------------------------------------------------------------- tracking

// The start and end lines are made for every item, whatever the logger's
// level: an item that cannot say what it is fails in making them, and that
// failure is part of its outcome.  What cannot fail (joining the parts of a
// line that will not be written) is left out with the writing.
// "Starting <item>", dressed as a banner when the setting asks for it.
void start_line(State &st, py::handle item) {
    py::object text = pyl::steal(PyObject_Str(item.ptr()));
    bool banners = st.banners.on(st);
    pyl::Log log = pyl::log(st);
    bool shown = log.enabled_for(kInfo);
    if (!shown && !banners) return;
    py::object line = pyl::steal(PyUnicode_Concat(st.starting.ptr(), text.ptr()));
    if (banners) line = pyl::vcall(st.global(st.banner), line);
    if (shown) log.write(kInfo, line);
}

// The end line, "The result of <item> is => <RESULT>", given the item's
// text, made before what is leaving is settled.
void end_line(State &st, py::handle text, py::handle item) {
    py::object result = st.result_ops.text(result_of(st, item));
    pyl::Log log = pyl::log(st);
    bool shown = log.enabled_for(kInfo);
    // a plain text's upper() cannot fail
    if (!shown && PyUnicode_CheckExact(result.ptr())) return;
    result = pyl::vcall_method(result, st.upper);
    py::tuple parts = py::make_tuple(st.result_line.get(), text, st.is_now.get(), result);
    py::object line = pyl::steal(PyUnicode_Join(st.empty.ptr(), parts.ptr()));
    if (shown) log.write(kInfo, line);
}

// One execute call of `item`, bracketed: pushed on the stack, its start
// line, `run()` (the undecorated execute), its end line, popped.  What
// leaves goes on once the end line is written.  With `settle`, what leaves
// is first handed to `settle(executer, item, parent)` while it is the
// exception being handled: the caller's settlement of an escaped item, so
// that the end line gives the result the item ends with.  An exception
// `settle` raises goes on in its place; when it returns, nothing leaves.
template <class Run>
py::object tracked(State &st, py::handle self, py::handle item, Run &&run, py::handle settle = py::handle(),
                   py::handle parent = py::handle()) {
    // the stack that received the push is the one popped, whatever happens
    // to the executer's attribute meanwhile
    py::object stack = run_attr(st, self, kStack);
    push(st, stack, item);
    py::object ret;
    std::optional<pyl::ExcInfo> leaving;
    try {
        start_line(st, item);
        ret = run();
    } catch (...) {
        leaving.emplace(pyl::ExcInfo::current());
    }
    // a failing end line replaces what is leaving, and must not leave a
    // stale item behind
    pyl::try_finally(
        [&] {
            std::optional<pyl::Handling> handling;
            if (leaving) handling.emplace(*leaving);
            py::object text = pyl::steal(PyObject_Str(item.ptr()));
            if (leaving && settle) {
                std::optional<pyl::ExcInfo> still;
                try {
                    pyl::vcall(settle, self, item, parent);
                } catch (...) {
                    still.emplace(pyl::ExcInfo::current());
                }
                handling.reset();
                leaving = std::move(still);
                if (leaving) handling.emplace(*leaving);
                else ret = py::none();
            }
            end_line(st, text, item);
        },
        [&] { pop(st, stack); });
    if (leaving) pyl::reraise(leaving->value);
    return ret;
}

// The wrapper of every execute call (see `tracked`).  The function it wraps
// is its held object.
py::object tracked_call(State &st, const pyl::Call &c) {
    // the plain call, execute(section), binds without building anything
    bool plain = c.plain(2);
    std::optional<pyl::Args> bound;
    if (!plain) bound.emplace(c.bind());
    py::handle self = plain ? c[0] : py::handle((*bound)[0]);
    py::handle item = plain ? c[1] : py::handle((*bound)[1]);
    py::handle function = c.held();
    return tracked(st, self, item, [&]() -> py::object {
        if (plain && function.ptr() == st.own_execute.ptr()) return execute(st, self, item);
        if (plain) return pyl::vcall(function, self, item);
        return pyl::call(function, py::make_tuple(self, item) + bound->varargs(), bound->kwargs());
    });
}

// `executer.execute(item)` for the run-time guard, which settles at the
// item what leaves it: `settle(executer, item, parent)` is called while it
// is the exception being handled.  While `execute` is the executer's own,
// that happens before the end line, so that the line gives the result the
// item ends with; any other `execute` writes its own lines.
py::object execute_settled(State &st, py::handle executer, py::handle item, py::handle settle, py::handle parent) {
    if (pyl::is_own(executer, st.execute_name, st.own_tracked, st.own_tracked_checked))
        return tracked(st, executer, item, [&] { return execute(st, executer, item); }, settle, parent);
    try {
        return pyl::vcall_method(executer, st.execute_name, item);
    } catch (...) {
        pyl::ExcInfo info = pyl::ExcInfo::current();
        pyl::Handling handling(info);
        pyl::vcall(settle, executer, item, parent);
        return py::none();
    }
}

py::object track_execution_stack(State &st, py::handle function) {
    py::object wrapper = pyl::function(st, "Executer.track_execution_stack.<locals>.wrapper",
                                       "self, section, *args, **kwargs", tracked_call, nullptr, function);
    return pyl::vcall(pyl::vcall(st.global("functools").attr("wraps"), function), wrapper);
}

}  // namespace

PYL_MODULE(implementation, State, m, st) {
    for (const char *name : {"sys", "pdb", "logging", "weakref", "functools"}) pyl::import_module(st, name);
    pyl::import_into(st, "itertools", "product");
    pyl::import_into(st, "tarnis", "results");
    st.result_ops.load();
    pyl::import_names(st, "tarnis.ombril.signals", {"ResultSignal", "TerminateStepSignal"});
    pyl::import_names(st, "tarnis.ombril.utils", {"format_filter_exception", "start_pdb"});
    pyl::import_into(st, "tarnis.ombril.processors.handler", "ProcessorHandler");
    py::object handler_harness = pyl::import_from("tarnis.ombril.processors.handler", "__ombril_harness__");
    st.handler_for = handler_harness.attr("handler_for");
    st.handler_without_processors = handler_harness.attr("handler_without_processors");
    // what the run guard binds of this module, as `__ombril_harness__`
    pyl::HarnessNames<State>(st)
        // the run command settles an item whose run escaped the executer
        // (its result already set, retries over) as an executed one
        .def(
            "apply_consequences", "executer, item",
            [](State &st, const pyl::Args &a) -> py::object {
                Classes cls(st);
                apply_consequences(st, a[0], a[1], cls);
                return py::none();
            },
            "Draw what `item`'s result means for the items after it, as\n"
            "`executer.execute` does once an item has run: must-pass and the\n"
            "failure limit jump to the common cleanup, a failed setup blocks the\n"
            "rest of its testcase or of the run.")
        // the run-time guard runs every item through this
        .def(
            "execute_settled", "executer, item, settle, parent",
            [](State &st, const pyl::Call &c) -> py::object {
                pyl::Taken a(c, 4);
                return execute_settled(st, a[0], a[1], a[2], a[3]);
            },
            "`executer.execute(item)`; what leaves it is handed to\n"
            "`settle(executer, item, parent)` while it is the exception being\n"
            "handled, before the end line while `execute` is the executer's own.")
        .bind();
    pyl::import_into(st, "tarnis.log.utils", "banner");
    pyl::import_names(st, "tarnis.ombril", {"CFG_LOG_BANNERS", "DEFAULT_LOG_BANNERS"});
    pyl::import_names(st, "tarnis.ombril.retry", {"retryable", "get_retry_iterations", "should_retry", "retry"});
    // without the configuration package every setting reads its default
    try {
        pyl::import_into(st, "tarnis.configuration", "configuration", "cfg");
        st.banners.load(py::module_::import("tarnis.configuration"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        st.set_global("cfg", py::dict());
    }
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);
    st.should_retry_kwnames = py::make_tuple(pyl::intern("obj"), pyl::intern("retry_data"));

    pyl::ClassBuilder<State> sb(st, "ExecuterStack", py::make_tuple(pyl::builtin("list")), {}, kStackDoc);
    sb.property("uids", [](State &st, const pyl::Args &a) { return stack_uids(st, a[0]); });
    sb.property("types", [](State &st, const pyl::Args &a) { return stack_types(st, a[0]); });
    st.own_stack_class = sb.build();
    // the stack's own uids, for the readers of every record (pause on
    // phrase) that read each item's uid as it does while it is the one there
    st.set_global("_own_stack_uids", pyl::type_namespace(st.own_stack_class)["uids"]);
    py::handle list_type = reinterpret_cast<PyObject *>(&PyList_Type);
    st.list_append = pyl::type_namespace(list_type)[st.append];
    st.list_pop = pyl::type_namespace(list_type)[st.pop];

    pyl::ClassBuilder<State> eb(st, "Executer", py::tuple(), {}, kExecuterDoc);
    eb.method("__init__", "self, uids=None, groups=None, pdb=False, max_failures=None",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  setattr(self, st.uids, a[1]);
                  setattr(self, st.groups, a[2]);
                  setattr(self, st.pdb, a[3]);
                  setattr(self, st.max_failures, a[4]);
                  pyl::vcall_method(self, st.reset);
                  return py::none();
              });
    eb.property(
        "uids", [](State &st, const pyl::Args &a) { return getattr(a[0], st.uids_slot); },
        [](State &st, const pyl::Args &a) -> py::object {
            check_filter(a[1], "uids must be a callable object");
            setattr(a[0], st.uids_slot, a[1]);
            return py::none();
        });
    eb.property(
        "groups", [](State &st, const pyl::Args &a) { return getattr(a[0], st.groups_slot); },
        [](State &st, const pyl::Args &a) -> py::object {
            check_filter(a[1], "groups must be a callable object");
            setattr(a[0], st.groups_slot, a[1]);
            return py::none();
        });
    eb.method("reset", "self", [](State &st, const pyl::Args &a) -> py::object {
        RunState(st, a[0]).reset();
        return py::none();
    });
    eb.add("track_execution_stack",
           pyl::function(st, "Executer.track_execution_stack", "function",
                         [](State &st, const pyl::Args &a) { return track_execution_stack(st, a[0]); }));
    eb.method(
        "bouncer", "self, section",
        [](State &st, const pyl::Args &a) -> py::object { return py::bool_(bouncer(st, a[0], a[1])); }, kBouncerDoc);
    eb.method("log_result_reason", "self, result", [](State &st, const pyl::Args &a) -> py::object {
        log_result_reason(st, a[1]);
        return py::none();
    });
    eb.method("signal_processor", "self, signal",
              [](State &st, const pyl::Args &a) { return signal_processor(st, a[0], a[1]); });
    eb.method("goner", "self, section", [](State &st, const pyl::Args &a) -> py::object {
        return py::bool_(goner(st, a[0], a[1], Classes(st)));
    });
    st.own_execute = pyl::function(st, "Executer.execute", "self, section",
                                   [](State &st, const pyl::Args &a) { return execute(st, a[0], a[1]); });
    st.own_tracked = track_execution_stack(st, st.own_execute);
    eb.add("execute", st.own_tracked.object());
    py::object cls = eb.build();

    py::dict members = cls.attr("__dict__");
    st.own_bouncer = members["bouncer"];
    st.own_goner = members["goner"];
    st.own_log_result_reason = members["log_result_reason"];
    st.own_signal_processor = members["signal_processor"];
    st.own_uids = members["uids"];
    st.own_groups = members["groups"];
}
