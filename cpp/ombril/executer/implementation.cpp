// tarnis.ombril.executer.implementation: the executer that runs one item at a
// time and settles its result.  Containers call `execute` again for each of
// their sections, so all run state lives on the one instance.
#include "pylayer.hpp"

namespace {

using pyl::truth;

constexpr const char *kSections = "tarnis.ombril.sections";
constexpr const char *kTestcase = "tarnis.ombril.testcase";
constexpr const char *kCommons = "tarnis.ombril.commons";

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

// ------------------------------------------------------------- small helpers

// `a == b` and `a != b` as the operators give them (results compare by kind)
bool eq(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) pyl::throw_current();
    return truth(py::reinterpret_steal<py::object>(r));
}
bool ne(py::handle a, py::handle b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!r) pyl::throw_current();
    return truth(py::reinterpret_steal<py::object>(r));
}

py::tuple as_tuple(py::handle values) {
    PyObject *t = PySequence_Tuple(values.ptr());
    if (!t) pyl::throw_current();
    return py::reinterpret_steal<py::tuple>(t);
}

py::object get_result(py::handle item) { return item.attr("result"); }
void set_result(py::handle item, py::handle result) { item.attr("result") = result; }

// result.clone(reason=...[, data=...])
py::object clone(py::handle result, py::handle reason) { return result.attr("clone")(py::arg("reason") = reason); }

// The section and container classes, looked up at every call: the modules
// that define them load after this one and tests swap them.
struct Classes {
    py::object SetupSection, TestSection, CleanupSection, Testcase, CommonSetup, CommonCleanup;

    static Classes load() {
        Classes c;
        c.SetupSection = pyl::import_from_loaded(kSections, "SetupSection");
        c.TestSection = pyl::import_from_loaded(kSections, "TestSection");
        c.CleanupSection = pyl::import_from_loaded(kSections, "CleanupSection");
        c.Testcase = pyl::import_from_loaded(kTestcase, "Testcase");
        c.CommonSetup = pyl::import_from_loaded(kCommons, "CommonSetup");
        c.CommonCleanup = pyl::import_from_loaded(kCommons, "CommonCleanup");
        return c;
    }
};

// ------------------------------------------------------------ ExecuterStack

py::object stack_uids(py::handle stack) {
    py::list out;
    for (auto item : stack) out.append(item.attr("uid"));
    return std::move(out);
}

py::object stack_types(py::handle stack) {
    py::object classes[] = {
        pyl::import_from_loaded(kTestcase, "Testcase"),
        pyl::import_from_loaded(kCommons, "CommonSetup"),
        pyl::import_from_loaded(kCommons, "CommonCleanup"),
        pyl::import_from_loaded(kSections, "Subsection"),
        pyl::import_from_loaded(kSections, "SetupSection"),
        pyl::import_from_loaded(kSections, "TestSection"),
        pyl::import_from_loaded(kSections, "CleanupSection"),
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

void reset(const pyl::Globals &g, py::handle self) {
    self.attr("stack") = g["ExecuterStack"]();
    self.attr("goto") = py::list();
    self.attr("goto_result") = g["results"].attr("Skipped");
    self.attr("common_setup_failed") = py::bool_(false);
    self.attr("setup_failed") = py::bool_(false);
    self.attr("goto_tc_cleanup") = py::none();
}

void log_result_reason(const pyl::Globals &g, py::handle result) {
    py::object reason = result.attr("reason");
    if (!truth(reason)) return;
    py::object line = result.attr("value").attr("capitalize")() + py::str(" reason: ") + py::str(reason);
    py::object results = g["results"];
    bool bad = eq(result, results.attr("Errored")) || eq(result, results.attr("Failed")) ||
               eq(result, results.attr("Aborted"));
    pyl::Logger(g).text(bad ? "error" : "info", line);
}

// The errored result of a filter that raised; called while its exception is
// the one being handled.
void filter_error(const pyl::Globals &g, py::handle section, const char *reason) {
    py::object filtered_tb = pyl::call(g["format_filter_exception"], pyl::exc_info());
    pyl::Logger(g).text("error", py::str(reason) + py::str(":\n") + py::str(filtered_tb));
    py::dict data;
    data["traceback"] = filtered_tb;
    set_result(section, g["results"].attr("Errored").attr("clone")(py::arg("reason") = reason, py::arg("data") = data));
}

// One filter of the bouncer, true when it turns the item away: `refuse`
// settles a refusal, and any Exception on the way errors the item.
template <class Args, class Refuse>
bool turned_away(const pyl::Globals &g, py::handle self, py::handle section, const char *option, Args args,
                 Refuse refuse, const char *error_reason) {
    try {
        py::object filter = self.attr(option);
        if (truth(pyl::call(filter, args()))) return false;
        refuse();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        pyl::ExcInfo info(e);
        pyl::Handling handling(info);
        filter_error(g, section, error_reason);
        return true;
    }
}

bool bouncer(const pyl::Globals &g, py::handle self, py::handle section) {
    pyl::Logger logger(g);
    auto skip = [&](py::handle reason) { set_result(section, clone(g["results"].attr("Skipped"), reason)); };
    if (truth(self.attr("uids")) &&
        turned_away(
            g, self, section, "uids", [&] { return as_tuple(self.attr("stack").attr("uids")); },
            [&] {
                py::object reason = py::str("Section '") + py::str(section.attr("uid")) +
                                    py::str("' does not match up to: ") + py::str(self.attr("uids"));
                logger.text("warning", pyl::percent_format("%s\nSkipping section...", reason));
                skip(reason);
            },
            "Caught error while checking section uids"))
        return true;

    if (!truth(self.attr("groups"))) return false;
    // an item whose groups cannot be read has none
    PyObject *groups = PyObject_GetAttrString(section.ptr(), "groups");
    if (!groups) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) pyl::throw_current();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(groups);
    return turned_away(
        g, self, section, "groups", [&] { return as_tuple(section.attr("groups")); },
        [&] {
            py::str reason =
                pyl::percent_format("Testcase '%s' is not executed due to group mismatch.", section.attr("uid"));
            logger.text("warning", reason);
            skip(reason);
        },
        "Caught error while checking testcase groups");
}

// A goto name rejected: logged, and the errored result the item gets instead.
py::object goto_error(const pyl::Globals &g, py::handle reason) {
    pyl::Logger(g).text("error", reason);
    return clone(g["results"].attr("Errored"), reason);
}

py::object signal_processor(const pyl::Globals &g, py::handle self, py::handle signal) {
    py::object CleanupSection = pyl::import_from_loaded(kSections, "CleanupSection");
    py::object Testcase = pyl::import_from_loaded(kTestcase, "Testcase");
    py::object CommonSetup = pyl::import_from_loaded(kCommons, "CommonSetup");
    py::object CommonCleanup = pyl::import_from_loaded(kCommons, "CommonCleanup");

    // the goto targets in the only order they may be named in
    const char *names[] = {"cleanup", "next_tc", "common_cleanup", "exit"};
    py::dict targets;
    targets[names[0]] = CleanupSection;
    targets[names[1]] = Testcase;
    targets[names[2]] = CommonCleanup;
    targets[names[3]] = pyl::builtin("SystemExit");
    auto position = [&](py::handle name) {
        for (int i = 0; i < 4; ++i)
            if (eq(name, py::str(names[i]))) return i;
        return 4;
    };

    self.attr("log_result_reason")(signal.attr("result"));
    py::object goto_ = signal.attr("goto");
    if (!truth(goto_)) return signal.attr("result");

    py::object results = g["results"];
    self.attr("goto_result") =
        eq(signal.attr("result"), results.attr("Passed")) ? results.attr("Skipped") : results.attr("Blocked");

    for (auto target : goto_)
        if (!pyl::contains(targets, target))
            return goto_error(g, pyl::percent_format("'%s' is not a valid goto target.", target));

    Py_ssize_t n = py::len(goto_);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        py::object here = goto_[py::int_(i)], next = goto_[py::int_(i + 1)];
        if (position(here) > position(next))
            return goto_error(g, py::str("Goto '") + py::str(here) + py::str("' cannot be used before goto '") +
                                     py::str(next) + py::str("'."));
    }

    py::object stack = self.attr("stack");
    py::object section = stack[py::int_(-1)];
    py::object types = stack.attr("types");
    py::object first = goto_[py::int_(0)];
    bool cleanup = eq(first, py::str(names[0]));
    bool next_tc = eq(first, py::str(names[1]));
    bool common_cleanup = eq(first, py::str(names[2]));
    bool misplaced = ((cleanup || next_tc) && (pyl::contains(types, CommonSetup) || pyl::contains(types, CommonCleanup))) ||
                     (common_cleanup && pyl::contains(types, CommonCleanup)) ||
                     (cleanup && pyl::contains(types, CleanupSection));
    if (misplaced)
        return goto_error(g, py::str("goto ") + py::str(first) + py::str(" cannot be called in ") +
                                 py::str(section.attr("uid")));

    if (cleanup) self.attr("goto_tc_cleanup") = section.attr("parent");
    py::list pending;
    for (auto target : goto_) pending.append(py::make_tuple(target, targets[target]));
    self.attr("goto") = pending;
    return signal.attr("result");
}

bool goner(const pyl::Globals &g, py::handle self, py::handle section) {
    Classes c = Classes::load();
    py::object goto_ = self.attr("goto");
    if (!truth(goto_)) return false;
    py::object destination = goto_[py::int_(0)][py::int_(1)];
    if (destination.ptr() == PyExc_SystemExit) {
        pyl::Logger(g).text("warning", py::str("Goto 'exit': aborting script run immediately."));
        set_result(section, g["results"].attr("Aborted"));
        PyErr_SetNone(PyExc_SystemExit);
        pyl::throw_current();
    }
    if (pyl::isinstance(section, destination)) {
        goto_.attr("pop")(0);
        self.attr("goto_tc_cleanup") = py::none();
        return false;
    }
    if (pyl::isinstance(section, c.CommonCleanup)) {
        self.attr("goto") = py::list();
        self.attr("goto_tc_cleanup") = py::none();
        return false;
    }
    py::str reason = pyl::percent_format("Skipping/blocking due to goto: %s", goto_[py::int_(0)][py::int_(0)]);
    pyl::Logger(g).text("info", reason);
    set_result(section, clone(self.attr("goto_result"), reason));
    return true;
}

// Admission blocked by a failed setup.
void block(const pyl::Globals &g, py::handle section, const char *reason) {
    pyl::Logger(g).text("info", py::str("Blocking ") + py::str(section.attr("uid")) + py::str(" because ") +
                                    py::str(reason) + py::str("."));
    set_result(section, clone(g["results"].attr("Blocked"), py::str(reason)));
}

// Every later item but the common cleanup is blocked.  The cleanup jump the
// pending list may have held is gone with it, so no testcase is to be
// errored for a cleanup section that was blocked.
void jump_to_common_cleanup(const pyl::Globals &g, py::handle self, const Classes &c) {
    py::list pending;
    pending.append(py::make_tuple("common_cleanup", c.CommonCleanup));
    self.attr("goto") = pending;
    self.attr("goto_result") = g["results"].attr("Blocked");
    self.attr("goto_tc_cleanup") = py::none();
}

// Drop the pending jump to a cleanup section, wherever it stands: the jump
// to the common cleanup may stand before it and must survive.
void drop_cleanup_jump(py::handle self, const Classes &c) {
    py::object pending = self.attr("goto");
    py::tuple jump = py::make_tuple("cleanup", c.CleanupSection);
    Py_ssize_t n = py::len(pending);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (eq(pending[py::int_(i)], jump)) {
            if (PySequence_DelItem(pending.ptr(), i) < 0) pyl::throw_current();
            return;
        }
    }
}

py::object call_should_retry(const pyl::Globals &g, py::handle section, py::handle retry_data) {
    return g["should_retry"](py::arg("obj") = section, py::arg("retry_data") = retry_data);
}

// What one item's result means for the run; returns the item's result.
py::object settle(const pyl::Globals &g, py::handle self, py::handle section, const Classes &c) {
    pyl::Logger logger(g);
    py::object results = g["results"];
    py::object Passed = results.attr("Passed"), Passx = results.attr("Passx");

    // must-pass
    if (truth(pyl::attr_or(section, "must_pass", py::bool_(false)))) {
        py::object r = get_result(section);
        if (ne(r, Passed) && ne(r, Passx)) {
            logger.text("error", py::str("Testcase marked must-pass: aborting script execution"));
            jump_to_common_cleanup(g, self, c);
        }
    }

    // a cleanup jump that found no cleanup section in its testcase
    if (py::object(self.attr("goto_tc_cleanup")).ptr() == section.ptr()) {
        py::str reason = pyl::percent_format(
            "Testcase %s does not have a cleanup section, and goto cleanup was called.", section.attr("uid"));
        logger.text("error", reason);
        set_result(section, clone(results.attr("Errored"), reason));
        drop_cleanup_jump(self, c);
    }

    py::object Skipped = results.attr("Skipped");
    auto did_not_pass = [&](py::handle r) { return ne(r, Passed) && ne(r, Passx) && ne(r, Skipped); };
    if (pyl::isinstance(section, c.CommonSetup) && did_not_pass(get_result(section)))
        self.attr("common_setup_failed") = py::bool_(true);
    if (pyl::isinstance(section, c.SetupSection) && did_not_pass(get_result(section)))
        self.attr("setup_failed") = g["weakref"].attr("ref")(section.attr("parent"));

    // failure limit, counted per testcase
    if (!self.attr("max_failures").is_none() && pyl::isinstance(section, c.Testcase)) {
        py::object r = get_result(section);
        if (eq(r, results.attr("Errored")) || eq(r, results.attr("Failed"))) {
            PyObject *left = PyNumber_InPlaceSubtract(self.attr("max_failures").ptr(), py::int_(1).ptr());
            if (!left) pyl::throw_current();
            self.attr("max_failures") = py::reinterpret_steal<py::object>(left);
        }
        PyObject *spent = PyObject_RichCompare(py::object(self.attr("max_failures")).ptr(), py::int_(0).ptr(), Py_LE);
        if (!spent) pyl::throw_current();
        if (truth(py::reinterpret_steal<py::object>(spent))) {
            logger.text("error", py::str("Max failure reached: aborting script execution"));
            jump_to_common_cleanup(g, self, c);
        }
    }

    // retry bookkeeping
    py::object retry_data = py::dict();
    py::object retry_info = pyl::attr_or(section, "__retry_data__", py::none());
    if (truth(retry_info)) {
        retry_data = retry_info.attr("get")("retry_cli_data", py::dict());
        if (truth(retry_info.attr("get")("retries", "")) && eq(get_result(section), Passed))
            set_result(section, Passx.attr("clone")());
    }
    py::object section_results;
    if (PyDict_CheckExact(retry_data.ptr()) && PyDict_GET_SIZE(retry_data.ptr()) == 0) {
        section_results = py::list();
        section_results.attr("append")("failed");
    } else {
        py::list dflt;
        dflt.append("failed");
        section_results = retry_data.attr("get")("section_results", dflt);
    }
    if (!truth(section.attr("result_rollup")) && pyl::contains(section_results, py::str(get_result(section)))) {
        py::object reason = py::none();
        if (truth(call_should_retry(g, section, retry_data))) reason = py::str("Ignoring the result because of retry");
        set_result(section, clone(get_result(section), reason));
    }
    if (truth(call_should_retry(g, section, retry_data))) {
        section.attr("result_rollup") = py::bool_(false);
    } else {
        section.attr("result_rollup") = py::bool_(true);
        // again, now that it rolls up into the parent
        set_result(section, get_result(section));
    }
    return get_result(section);
}

// The executer's own handling of what the run of an item raised; false when
// the exception is not one it settles.  Runs while `info` is the exception
// being handled.
bool handle_exception(const pyl::Globals &g, py::handle self, py::handle section, const pyl::ExcInfo &info) {
    pyl::Logger logger(g);
    py::object results = g["results"];
    if (info.matches(PyExc_KeyboardInterrupt)) {
        py::str reason("Caught keyboard interrupt (ctrl+c): aborting script run immediately.");
        logger.text("warning", reason);
        set_result(section, clone(results.attr("Aborted"), reason));
        pyl::raise_object(pyl::builtin("SystemExit")());
    }
    if (info.matches(g["TerminateStepSignal"])) {
        set_result(section, section.attr("steps").attr("result"));
        return true;
    }
    if (info.matches(g["ResultSignal"])) {
        logger.text("debug", pyl::percent_format("internal signal: %s", info.value));
        set_result(section, self.attr("signal_processor")(info.value));
        if (truth(self.attr("pdb"))) info.value.attr("post_mortem")();
        return true;
    }
    bool assertion = info.matches(PyExc_AssertionError);
    if (!assertion && !info.matches(PyExc_Exception)) return false;

    py::object filtered_tb = pyl::call(g["format_filter_exception"], pyl::exc_info());
    py::str reason = pyl::percent_format(
        assertion ? "Caught an assertion failure while executing %s" : "Caught an exception while executing %s",
        py::str(section));
    py::object msg = reason + py::str(":\n") + py::str(filtered_tb);
    py::dict data;
    data["traceback"] = filtered_tb;
    set_result(section, results.attr(assertion ? "Failed" : "Errored")
                            .attr("clone")(py::arg("reason") = reason, py::arg("data") = data));
    if (truth(self.attr("pdb"))) g["start_pdb"](self.attr("pdb"));
    logger.text(assertion ? "warning" : "error", msg);
    return true;
}

py::object execute(const pyl::Globals &g, py::handle self, py::handle section) {
    Classes c = Classes::load();

    // admission: each of these settles the item on the spot
    if (truth(self.attr("bouncer")(section))) return get_result(section);
    if (truth(self.attr("goner")(section))) return get_result(section);
    if (truth(self.attr("common_setup_failed")) && !pyl::contains(self.attr("stack").attr("types"), c.CommonCleanup)) {
        block(g, section, "common_setup did not pass");
        return get_result(section);
    }
    py::object setup_failed = self.attr("setup_failed");
    if (truth(setup_failed) && pyl::contains(self.attr("stack"), setup_failed()) &&
        !pyl::isinstance(section, c.CleanupSection)) {
        block(g, section, "testcase setup did not pass");
        return get_result(section);
    }

    // run
    py::object handler = g["ProcessorHandler"](section);
    py::object TestResult = g["results"].attr("TestResult");
    bool section_blocked = true;
    py::object result = py::none();
    pyl::try_finally(
        [&] {
            try {
                result = handler.attr("start")();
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
                            result = handler.attr("exception")(info.type, info.value, info.tb);
                        }
                        if (!pyl::isinstance(result, TestResult) && result.ptr() != Py_True) pyl::reraise(info.value);
                    }
                }
                if (pyl::isinstance(result, TestResult)) {
                    self.attr("log_result_reason")(result);
                    set_result(section, result);
                }
            } catch (py::error_already_set &e) {
                pyl::ExcInfo info(e);
                pyl::Handling handling(info);
                if (!handle_exception(g, self, section, info)) throw;
            }
        },
        [&] {
            if (!section_blocked) {
                result = handler.attr("stop")();
                if (pyl::isinstance(result, TestResult)) {
                    self.attr("log_result_reason")(result);
                    set_result(section, result);
                }
            }
            PyObject *steps = PyObject_GetAttrString(section.ptr(), "steps");
            if (!steps) {
                // an item whose steps cannot be read has none to report
                if (!PyErr_ExceptionMatches(PyExc_Exception)) pyl::throw_current();
                PyErr_Clear();
            } else {
                py::object s = py::reinterpret_steal<py::object>(steps);
                if (truth(s.attr("details"))) s.attr("report")();
            }
        });

    return settle(g, self, section, c);
}

// Brackets each execute call: keeps the stack of running items and writes
// the start and end lines of the item.
py::object track_execution_stack(const pyl::Globals &g, py::object function) {
    py::object wrapper = pyl::make_function(
        g, "Executer.track_execution_stack.<locals>.wrapper", "self, section, *args, **kwargs",
        [g, function](const pyl::Args &a) -> py::object {
            py::handle self = a[0], section = a[1];
            pyl::Logger logger(g);
            // the stack that received the push is the one popped, whatever
            // happens to the executer's attribute meanwhile
            py::object stack = self.attr("stack");
            stack.attr("append")(section);
            py::object ret;
            pyl::try_finally(
                [&] {
                    py::object line = pyl::percent_format("Starting %s", py::str(section));
                    if (truth(g["cfg"].attr("get")(g["CFG_LOG_BANNERS"], g["DEFAULT_LOG_BANNERS"])))
                        line = g["banner"](line);
                    logger.text("info", line);
                    py::tuple head = py::make_tuple(self, section);
                    ret = pyl::call(function, head + a.varargs(), a.kwargs());
                },
                [&] {
                    // a failing end line must not leave a stale item behind
                    pyl::try_finally(
                        [&] {
                            logger.text("info", py::str("The result of ") + py::str(section) + py::str(" is => ") +
                                                    py::str(get_result(section)).attr("upper")());
                        },
                        [&] { stack.attr("pop")(); });
                });
            return ret;
        });
    return g["functools"].attr("wraps")(function)(wrapper);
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

    pyl::ClassBuilder sb(g, "ExecuterStack", py::make_tuple(pyl::builtin("list")), {}, kStackDoc);
    sb.property("uids", [](const pyl::Args &a) { return stack_uids(a[0]); });
    sb.property("types", [](const pyl::Args &a) { return stack_types(a[0]); });
    sb.build();

    pyl::ClassBuilder eb(g, "Executer", py::tuple(), {}, kExecuterDoc);
    eb.method("__init__", "self, uids=None, groups=None, pdb=False, max_failures=None", [](const pyl::Args &a) {
        py::handle self = a[0];
        self.attr("uids") = a[1];
        self.attr("groups") = a[2];
        self.attr("pdb") = a[3];
        self.attr("max_failures") = a[4];
        self.attr("reset")();
        return py::none();
    });
    eb.property(
        "uids", [](const pyl::Args &a) -> py::object { return a[0].attr("_uids"); },
        [](const pyl::Args &a) -> py::object {
            check_filter(a[1], "uids must be a callable object");
            a[0].attr("_uids") = a[1];
            return py::none();
        });
    eb.property(
        "groups", [](const pyl::Args &a) -> py::object { return a[0].attr("_groups"); },
        [](const pyl::Args &a) -> py::object {
            check_filter(a[1], "groups must be a callable object");
            a[0].attr("_groups") = a[1];
            return py::none();
        });
    eb.method("reset", "self", [g](const pyl::Args &a) {
        reset(g, a[0]);
        return py::none();
    });
    eb.add("track_execution_stack",
           pyl::make_function(g, "Executer.track_execution_stack", "function",
                              [g](const pyl::Args &a) { return track_execution_stack(g, a[0]); }));
    eb.method(
        "bouncer", "self, section",
        [g](const pyl::Args &a) -> py::object { return py::bool_(bouncer(g, a[0], a[1])); }, kBouncerDoc);
    eb.method("log_result_reason", "self, result", [g](const pyl::Args &a) {
        log_result_reason(g, a[1]);
        return py::none();
    });
    eb.method("signal_processor", "self, signal",
              [g](const pyl::Args &a) { return signal_processor(g, a[0], a[1]); });
    eb.method("goner", "self, section", [g](const pyl::Args &a) -> py::object { return py::bool_(goner(g, a[0], a[1])); });
    py::object body = pyl::make_function(g, "Executer.execute", "self, section",
                                         [g](const pyl::Args &a) { return execute(g, a[0], a[1]); });
    eb.add("execute", track_execution_stack(g, body));
    eb.build();
}
