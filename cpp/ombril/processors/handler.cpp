// tarnis.ombril.processors.handler: runs the processors attached to one
// item around that item's run, and combines their results into one.
#include "../caught.hpp"
#include "../support.hpp"
#include "pyl.hpp"

#include <tuple>
#include <utility>

namespace {

constexpr const char *kExceptionDoc =
    "Execute the exception processors and the exit parts of the context\n"
    "processors to handle the exception raised by the section.\n\n"
    "To be called by the executer only, before it sets any section result.\n"
    "The exit parts of the context processors run here when the section\n"
    "raised, and in stop() otherwise.";
constexpr const char *kStopDoc =
    "Execute the post-processors and the exit parts of the context\n"
    "processors.\n\n"
    "To be called by the executer only, after it has set the section result.\n"
    "The exit parts of the context processors run in exception() when the\n"
    "section raised, and here otherwise.";

// The pre stage turns a returned False into a skip and lets step
// termination through; the exit stages do neither.
enum class Stage { Pre, Exit };

struct State : pyl::State {
    using pyl::State::State;
    // handler attributes
    pyl::Key section{*this, "section"}, ctx_processors{*this, "ctx_processors"},
        pre_processors{*this, "pre_processors"}, post_processors{*this, "post_processors"},
        exc_processors{*this, "exc_processors"}, exception_handled{*this, "exception_handled"},
        final_result{*this, "final_result"}, handle_exit{*this, "_handle_exit"}, log_message{*this, "log_message"};
    // processor and result attributes
    pyl::Key index{*this, "index"}, report{*this, "report"}, report_mark{*this, "__report__"}, func{*this, "func"},
        post_context{*this, "post_context"}, name{*this, "name"}, uid{*this, "uid"},
        start_report{*this, "start_report"}, stop_report{*this, "stop_report"}, returned{*this, "returned"},
        result{*this, "result"}, reason{*this, "reason"}, value{*this, "value"},
        upper{*this, "upper"}, get{*this, "get"}, incl_globals{*this, "incl_globals"}, steps{*this, "steps"},
        parameters{*this, "parameters"}, suppress_logs{*this, "suppress_logs"};
    // module globals, read at each use
    pyl::Key ProcessorDecorator{*this, "ProcessorDecorator"}, CONTEXT_PROCESSORS{*this, "CONTEXT_PROCESSORS"},
        PRE{*this, "PRE"}, POST{*this, "POST"}, EXCEPTION{*this, "EXCEPTION"}, wrappers{*this, "wrappers"},
        PreProcessor{*this, "PreProcessor"}, PostProcessor{*this, "PostProcessor"},
        ExceptionProcessor{*this, "ExceptionProcessor"}, InapplicableSection{*this, "InapplicableSection"},
        ORDER_KEYWORDS{*this, "CONTEXT_PROCESSOR_ORDER_KEYWORDS"}, results{*this, "results"},
        Skipped{*this, "Skipped"}, Passed{*this, "Passed"}, Blocked{*this, "Blocked"}, Failed{*this, "Failed"},
        Errored{*this, "Errored"}, ResultSignal{*this, "ResultSignal"},
        TerminateStepSignal{*this, "TerminateStepSignal"}, ProcessorResultSignal{*this, "ProcessorResultSignal"},
        utils{*this, "utils"}, format_filter_exception{*this, "format_filter_exception"},
        filter_exception{*this, "filter_exception"}, banner{*this, "banner"};
    pyl::Key display_format{*this, "%s '%s'"};
    pyl::Ref incl_globals_kw{*this};  // (incl_globals,)
    pyl::Ref build_kw{*this};         // (func, index, section)
    pyl::Ref context_kw{*this};       // (index, section)
    pyl::Ref report_kw{*this};        // (index, section, report)
    // the decorator's own ProcessorDecorator.get (the classmethod object), and
    // its module's entry that reads several kinds at once while that is so
    pyl::Ref own_get{*this}, get_each{*this};
    // the handler class and its own constructor, pre and post stages
    pyl::Key init{*this, "__init__"}, start{*this, "start"}, stop{*this, "stop"};
    pyl::Ref own_class{*this}, own_init{*this}, own_start{*this}, own_stop{*this};
    // the handler class and the decorator class as their checks last held
    pyl::ClassVersion own_stages, own_get_version;
    // the four kinds as last passed to get_each from the first, kept while
    // the module's globals name the same ones
    pyl::Ref all_kinds{*this};
    // the result objects' own work, done here for theirs; the banner setting
    support::Results result_ops{*this};
    support::Banners banners{*this};
};

using py::getattr;
using py::setattr;

py::object result_kind(State &st, py::handle name) { return getattr(st.global(st.results), name); }

// ------------------------------------------------------------ one processor

// The display name: "<uid> '<name>'".
py::str display_name(State &st, py::handle p) {
    return py::reinterpret_steal<py::str>(
        pyl::steal(PyUnicode_Format(st.display_format.ptr(),
                                    py::make_tuple(getattr(p, st.uid), getattr(p, st.name)).ptr()))
            .release());
}

// False, or (False, reason), skips the item; identity, not truth.
py::object skip_answer(State &st, py::handle r) {
    py::object reason;
    if (r.ptr() == Py_False) reason = py::str("returned False");
    else if (PyTuple_Check(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) == 2 && PyTuple_GET_ITEM(r.ptr(), 0) == Py_False)
        reason = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r.ptr(), 1));
    else return py::object();
    return st.result_ops.clone(result_kind(st, st.Skipped), reason);
}

// What a processor raised, as its result; empty when it gives none.
py::object settle_raised(State &st, py::error_already_set &e, py::handle p, const py::str &name, Stage stage) {
    py::object result_signal = st.global(st.ResultSignal);
    bool terminate = stage == Stage::Exit && e.matches(st.global(st.TerminateStepSignal));
    if (!e.matches(result_signal) && !terminate && !e.matches(PyExc_Exception)) throw;
    pyl::ExcInfo info(e);
    pyl::Handling handling(info);
    if (info.matches(result_signal)) {
        // a processor's own verdict stays with the processor
        if (pyl::isinstance(info.value, st.global(st.ProcessorResultSignal))) {
            setattr(p, st.result, getattr(info.value, st.result));
            return py::object();
        }
        return getattr(info.value, st.result);
    }
    if (terminate) {
        py::object steps = getattr(getattr(p, st.steps), st.steps);
        if (!pyl::truth(steps)) return py::object();
        py::object total = py::int_(0);
        for (auto step : steps) total = total + getattr(step, st.result);
        return total;
    }
    bool assertion = info.matches(PyExc_AssertionError);
    py::handle kind = !assertion ? st.Errored : stage == Stage::Pre ? st.Blocked : st.Failed;
    py::object formatter = getattr(st.global(st.utils), st.format_filter_exception);
    caught::Outcome c = caught::exception_result(formatter, info, result_kind(st, kind), caught::reason_for(info, name));
    pyl::log(st).text("error", c.line);
    return c.result;
}

// The first result is kept; a later one replaces it only when it differs
// and wins the roll-up.  The kept one names its processor.
void roll_up(State &st, py::handle self, py::handle result, const py::str &name) {
    py::object held = getattr(self, st.final_result);
    if (!held.is_none()) {
        if (!pyl::ne(held, result)) return;
        py::object sum = st.result_ops.add(held, result);
        if (!pyl::eq(sum, result)) return;
    }
    py::object old = getattr(result, st.reason);
    setattr(result, st.reason, pyl::truth(old) ? py::str(name + py::str(" - ") + py::str(old)) : name);
    setattr(self, st.final_result, result);
}

// Runs one processor, settles its result and rolls it into the handler's
// final_result; returns what the processor returned (None when it raised).
py::object run_processor(State &st, py::handle self, py::handle p, py::handle args, Stage stage) {
    py::object result, returned = py::none();
    py::str name = display_name(st, p);
    bool reported = pyl::truth(pyl::attr_or(p, st.report, Py_False));
    if (reported) {
        pyl::vcall_method(p, st.start_report);
        py::object msg = pyl::percent_format("Starting %s", py::make_tuple(name));
        if (st.banners.on(st)) msg = pyl::vcall(st.global(st.banner), msg);
        pyl::vcall_method(self, st.log_message, p, msg);
    }
    try {
        py::object value = pyl::call(p, args);
        if (stage == Stage::Pre) result = skip_answer(st, value);
        if (!value.is_none() && reported) pyl::log(st).text("info", py::str("{} returned {}").format(name, value));
        setattr(p, st.returned, value);
        returned = value;
    } catch (py::error_already_set &e) {
        result = settle_raised(st, e, p, name, stage);
    }
    if (result) setattr(p, st.result, result);
    if (reported) {
        py::object held = getattr(p, st.result);
        // a processor that settled nothing shows as passed
        if (held.is_none()) held = result_kind(st, st.Passed);
        py::object value = pyl::vcall_method(getattr(held, st.value), st.upper);
        pyl::vcall_method(self, st.log_message, p, py::str("The result of {} is => {}").format(name, value));
        pyl::vcall_method(p, st.stop_report);
    }
    if (result) roll_up(st, self, result, name);
    return returned;
}

// ---------------------------------------------------------------- stages

// run.extend(processors), a plain list without an iterator.
void append_all(py::list &run, py::handle processors) {
    if (PyList_CheckExact(processors.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(processors.ptr()); ++i)
            if (PyList_Append(run.ptr(), PyList_GET_ITEM(processors.ptr(), i)) < 0) pyl::throw_current();
        return;
    }
    for (auto p : processors) run.append(p);
}

bool empty_list(py::handle obj) { return PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) == 0; }

// The kinds in the order they are collected, and the processor item
// class each pre, post and exception entry is built into.
constexpr int kKinds = 4;

// The entries of the first kind from `n` on that has any, as
// `ProcessorDecorator.get(section, kind, incl_globals=True)` gives them: (its
// position, its entries), or (kKinds, empty) when no kind is left.  While
// `get` is the decorator's own, the kinds without entries are passed over in
// one call; any other `get` is asked for kind `n` alone.
std::pair<int, py::object> next_kind(State &st, py::handle section, int n) {
    const pyl::Key *keys[kKinds] = {&st.CONTEXT_PROCESSORS, &st.PRE, &st.POST, &st.EXCEPTION};
    if (n >= kKinds) return {kKinds, py::object()};
    py::object cls = st.global(st.ProcessorDecorator);
    if (!st.own_get_version.holds(cls, st.get, [&] { return pyl::is_own_class_member(cls, st.get, st.own_get); }))
        return {n, pyl::vcall_kw(getattr(cls, st.get), st.incl_globals_kw, section, st.global(*keys[n]), Py_True)};
    py::object rest;
    if (n == 0 && st.all_kinds) {
        rest = st.all_kinds.object();
        for (int k = 0; k < kKinds && rest; ++k)
            if (PyTuple_GET_ITEM(rest.ptr(), k) != st.global(*keys[k]).ptr()) rest = py::object();
    }
    if (!rest) {
        py::tuple made(kKinds - n);
        for (int k = n; k < kKinds; ++k) made[k - n] = st.global(*keys[k]);
        if (n == 0) st.all_kinds = made;
        rest = std::move(made);
    }
    py::object found = pyl::vcall(st.get_each, cls, section, rest);
    if (found.is_none()) return {kKinds, py::object()};
    return {n + static_cast<int>(PyLong_AsLong(PyTuple_GET_ITEM(found.ptr(), 0))),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(found.ptr(), 1))};
}

// The constructor: the item's processors, each kind in its own list,
// built from `first`, what next_kind gave for the first kind.
void collect(State &st, py::handle self, py::handle section, std::pair<int, py::object> first) {
    py::list lists[kKinds];
    setattr(self, st.section, section);
    setattr(self, st.ctx_processors, lists[0]);
    setattr(self, st.pre_processors, lists[1]);
    setattr(self, st.post_processors, lists[2]);
    setattr(self, st.exc_processors, lists[3]);
    setattr(self, st.exception_handled, Py_False);

    const py::handle wrappers[kKinds] = {py::handle(), st.PreProcessor, st.PostProcessor, st.ExceptionProcessor};
    for (auto [n, entries] = std::move(first); n < kKinds; std::tie(n, entries) = next_kind(st, section, n + 1)) {
        long idx = 1;
        for (auto entry : entries) {
            py::object built;
            try {
                py::int_ index(idx);
                if (!wrappers[n]) {
                    built = pyl::has_attr(entry, st.report_mark)
                                ? pyl::vcall_kw(entry, st.report_kw, index, section, getattr(entry, st.report_mark))
                                : pyl::vcall_kw(entry, st.context_kw, index, section);
                } else {
                    built = pyl::vcall_kw(getattr(st.global(st.wrappers), wrappers[n]), st.build_kw, entry, index,
                                          section);
                }
            } catch (py::error_already_set &e) {
                // the processor says it does not apply to this item
                if (e.matches(st.global(st.InapplicableSection))) continue;
                throw;
            }
            lists[n].append(built);
            ++idx;
        }
    }
}

// `cls(section)` for the executer, which runs no stage of a handler that
// holds no processor: None in place of that handler while `cls` is this
// module's class and its constructor, pre and post stages are its own (they
// would collect, then run, nothing), and the item has no processor of any
// kind.  The handler is made (as the constructor makes it) only when it has
// something to run.
py::object handler_for(State &st, py::handle cls, py::handle section) {
    // the class's own construction and stages, checked again once it has changed
    bool own = cls.ptr() == st.own_class.ptr() && st.own_stages.holds(cls, st.start, [&] {
        return pyl::own_instance_creation(cls, st.init, st.own_init) &&
               pyl::is_own_class_member(cls, st.start, st.own_start) &&
               pyl::is_own_class_member(cls, st.stop, st.own_stop);
    });
    if (!own) {
        if (cls.ptr() != st.own_class.ptr() || !pyl::own_instance_creation(cls, st.init, st.own_init))
            return pyl::vcall(cls, section);
    }
    auto first = next_kind(st, section, 0);
    if (first.first == kKinds && own) return py::none();
    py::object self = pyl::new_own_instance(cls, st.init, st.own_init);
    collect(st, self, section, std::move(first));
    return self;
}

// The handler the constructor makes for an item without processors, when
// one of its stages must run after all (the item raised): its lists empty,
// nothing collected again.
py::object handler_without_processors(State &st, py::handle section) {
    py::object self = pyl::new_own_instance(st.own_class, st.init, st.own_init);
    if (!self) return pyl::vcall(st.own_class, section);
    collect(st, self, section, {kKinds, py::object()});
    return self;
}

py::object pre_stage(State &st, py::handle self) {
    setattr(self, st.final_result, Py_None);
    py::object ctx = getattr(self, st.ctx_processors), pre = getattr(self, st.pre_processors);
    // nothing collected: the usual case
    if (!(empty_list(ctx) && empty_list(pre))) {
        // a list of its own: the stage runs what was collected at its start
        py::list run;
        append_all(run, ctx);
        append_all(run, pre);
        py::tuple no_args;
        for (auto p : run) run_processor(st, self, p, no_args, Stage::Pre);
    }
    return getattr(self, st.final_result);
}

py::object exception_stage(State &st, py::handle self, py::handle type_, py::handle value, py::handle traceback) {
    bool suppress = false;
    py::object utils = st.global(st.utils);
    py::object tb = pyl::truth(traceback) ? getattr(utils, st.filter_exception)(traceback) : py::none();
    setattr(self, st.final_result, Py_None);

    // Every context processor changes role before any of them runs.
    py::list run;
    for (auto p : getattr(self, st.ctx_processors)) run.append(pyl::vcall_method(p, st.post_context));
    for (auto p : getattr(self, st.exc_processors)) run.append(p);
    setattr(self, st.exception_handled, Py_True);

    py::tuple args = py::make_tuple(type_, value, tb);
    for (auto p : run)
        if (pyl::vcall_method(self, st.handle_exit, p, args).ptr() == Py_True) suppress = true;

    py::object final_result = getattr(self, st.final_result);
    if (!final_result.is_none() || suppress) {
        py::str msg = py::str("Caught an exception while executing ") + py::str(getattr(self, st.section)) +
                      py::str(":\n") + py::str(getattr(utils, st.format_filter_exception)(type_, value, tb)) +
                      py::str("\n");
        if (final_result.is_none()) msg = py::str("Suppressed exception:\n") + msg;
        pyl::log(st).text("error", msg);
    }
    if (!final_result.is_none()) return final_result;
    return py::bool_(suppress);
}

bool in_list(py::handle list, py::handle obj) {
    for (auto item : list)
        if (item.ptr() == obj.ptr()) return true;
    return false;
}

py::object post_stage(State &st, py::handle self) {
    setattr(self, st.final_result, Py_None);
    py::object ctx = getattr(self, st.ctx_processors);
    py::object keywords = st.global(st.ORDER_KEYWORDS);

    // Whether a context processor's name holds an ordering keyword; a name
    // that is not a text holds none.  Each processor is taken once, however
    // many keywords its name holds.
    auto ordered_last = [&](py::handle p) {
        py::object name = getattr(p, st.name);
        if (!PyUnicode_Check(name.ptr())) return false;
        for (auto kw : keywords)
            if (pyl::contains(name, kw)) return true;
        return false;
    };
    auto exit_parts = [&](bool last, py::list &run) {
        if (!(getattr(self, st.exception_handled).ptr() == Py_False && pyl::truth(ctx))) return;
        for (auto p : ctx)
            if (ordered_last(p) == last) run.append(pyl::vcall_method(p, st.post_context));
    };

    py::list run;
    exit_parts(false, run);
    append_all(run, getattr(self, st.post_processors));
    exit_parts(true, run);

    if (PyList_GET_SIZE(run.ptr())) {
        py::tuple no_exception = py::make_tuple(py::none(), py::none(), py::none());
        py::tuple no_args;
        for (auto p : run) pyl::vcall_method(self, st.handle_exit, p, in_list(ctx, p) ? no_exception : no_args);
    }
    return getattr(self, st.final_result);
}

}  // namespace

PYL_MODULE(handler, State, m, st) {
    pyl::import_module(st, "logging");
    pyl::import_into(st, "tarnis.configuration", "configuration", "cfg");
    st.banners.load(py::module_::import("tarnis.configuration"));
    pyl::import_into(st, "tarnis", "results");
    st.result_ops.load();
    pyl::import_names(st, "tarnis.ombril", {"CFG_LOG_BANNERS", "DEFAULT_LOG_BANNERS"});
    pyl::import_into(st, "tarnis.log.utils", "banner");
    pyl::import_into(st, "tarnis.ombril", "utils");
    pyl::import_names(st, "tarnis.ombril.signals", {"ResultSignal", "TerminateStepSignal"});
    pyl::import_names(st, "tarnis.ombril.processors.decorator",
                      {"CONTEXT_PROCESSORS", "EXCEPTION", "POST", "PRE", "ProcessorDecorator"});
    pyl::import_into(st, "tarnis.ombril.processors.exceptions", "InapplicableSection");
    pyl::import_into(st, "tarnis.ombril.processors.signals", "ProcessorResultSignal");
    pyl::import_into(st, "tarnis.ombril.processors", "wrappers");
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);
    py::list keywords;
    keywords.append("Tarnis Health Check");
    st.set_global("CONTEXT_PROCESSOR_ORDER_KEYWORDS", keywords);

    st.own_get = getattr(st.global(st.ProcessorDecorator), "__dict__")[st.get];
    st.get_each = pyl::import_from("tarnis.ombril.processors.decorator", "_get_each");
    st.incl_globals_kw = py::make_tuple(st.incl_globals.get());
    st.build_kw = py::make_tuple(st.func.get(), st.index.get(), st.section.get());
    st.context_kw = py::make_tuple(st.index.get(), st.section.get());
    st.report_kw = py::make_tuple(st.index.get(), st.section.get(), st.report.get());

    pyl::ClassBuilder<State> ph(st, "ProcessorHandler");
    // __init__, start and stop run for every item: their usual calls skip the binding
    ph.method("__init__", "self, section", [](State &st, const pyl::Call &c) -> py::object {
        pyl::Taken a(c, 2);
        collect(st, a[0], a[1], next_kind(st, a[1], 0));
        return py::none();
    });
    ph.method("log_message", "self, processor, msg", [](State &st, const pyl::Args &a) -> py::object {
        bool quiet = pyl::truth(pyl::vcall_method(getattr(a[1], st.parameters), st.get, st.suppress_logs));
        pyl::log(st).text(quiet ? "debug" : "info", a[2]);
        return py::none();
    });
    ph.method("start", "self", [](State &st, const pyl::Call &c) -> py::object {
        if (c.plain(1)) return pre_stage(st, c[0]);
        return pre_stage(st, c.bind()[0]);
    });
    ph.method(
        "exception", "self, type_, value, traceback",
        [](State &st, const pyl::Args &a) { return exception_stage(st, a[0], a[1], a[2], a[3]); }, kExceptionDoc);
    ph.method(
        "stop", "self",
        [](State &st, const pyl::Call &c) -> py::object {
            if (c.plain(1)) return post_stage(st, c[0]);
            return post_stage(st, c.bind()[0]);
        },
        kStopDoc);
    ph.method("_handle_exit", "self, processor, args", [](State &st, const pyl::Args &a) {
        return run_processor(st, a[0], a[1], py::tuple(a[2]), Stage::Exit);
    });
    st.own_class = ph.build();
    py::object members = getattr(st.own_class, "__dict__");
    st.own_init = members[st.init];
    st.own_start = members[st.start];
    st.own_stop = members[st.stop];

    // what the executer binds of this module
    pyl::HarnessNames<State>(st)
        .def<&handler_for>("handler_for", "cls, section")
        .def<&handler_without_processors>("handler_without_processors", "section")
        .bind();
}
