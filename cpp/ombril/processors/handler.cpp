// tarnis.ombril.processors.handler: runs the processors attached to one
// item around that item's run, and combines their results into one.
#include "pylayer.hpp"
#include "reading.hpp"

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

// The names read for every item, as keys made once; values are read from
// the module's namespace at each use, so that patches take effect.
#define HANDLER_KEYS(X)                                                                                          \
    X(section) X(ctx_processors) X(pre_processors) X(post_processors) X(exc_processors) X(exception_handled)     \
    X(final_result) X(get) X(incl_globals) X(ProcessorDecorator) X(CONTEXT_PROCESSORS) X(PRE) X(POST)           \
    X(EXCEPTION) X(wrappers) X(PreProcessor) X(PostProcessor) X(ExceptionProcessor) X(InapplicableSection)     \
    X(index) X(report) X(__report__) X(func) X(post_context) X(_handle_exit) X(name) X(uid)                     \
    X(CONTEXT_PROCESSOR_ORDER_KEYWORDS) X(start_report) X(stop_report) X(returned) X(result) X(results)        \
    X(Skipped) X(clone) X(reason) X(Passed) X(value) X(upper) X(log_message)

struct Keys {
#define HANDLER_KEY_MEMBER(n) py::handle n;
    HANDLER_KEYS(HANDLER_KEY_MEMBER)
#undef HANDLER_KEY_MEMBER
    py::object incl_globals_kw;         // (incl_globals,)
    py::object build_kw;                // (func, index, section)
    py::object context_kw, report_kw;  // (index, section), (index, section, report)
    py::object reason_kw;               // (reason,)
    py::handle display_format;          // "%s '%s'"

    // ProcessorDecorator.get, run directly while it is the decorator's own
    reading::Reader reader;

    explicit Keys(const pyl::Globals &g)
        : reader(pyl::Globals(py::module_::import("tarnis.ombril.processors.decorator"))) {
        reader.set_own_get(g["ProcessorDecorator"]);
#define HANDLER_KEY_INIT(n) n = g.key(#n);
        HANDLER_KEYS(HANDLER_KEY_INIT)
#undef HANDLER_KEY_INIT
        incl_globals_kw = py::make_tuple(incl_globals);
        build_kw = py::make_tuple(func, index, section);
        context_kw = py::make_tuple(index, section);
        report_kw = py::make_tuple(index, section, report);
        reason_kw = py::make_tuple(reason);
        display_format = g.key("%s '%s'");
    }
};

class Runner {
public:
    Runner(pyl::Globals g, std::shared_ptr<const Keys> keys) : g_(std::move(g)), k_(std::move(keys)), logger_(g_) {}

    // Runs one processor, settles its result and rolls it into the
    // handler's final_result; returns what the processor returned (None
    // when it raised).
    py::object run(py::handle self, py::handle p, py::handle args, Stage stage) const {
        const Keys &k = *k_;
        py::object result, returned = py::none();
        py::str name = display_name(p);
        bool reported = pyl::truth(pyl::attr_or(p, k.report, Py_False));
        if (reported) {
            pyl::vcall_method(p, k.start_report);
            py::object msg = pyl::percent_format("Starting %s", py::make_tuple(name));
            if (pyl::truth(g_["cfg"].attr("get")(g_["CFG_LOG_BANNERS"], g_["DEFAULT_LOG_BANNERS"])))
                msg = g_["banner"](msg);
            pyl::vcall_method(self, k.log_message, p, msg);
        }
        try {
            PyObject *r = PyObject_Call(p.ptr(), args.ptr(), nullptr);
            if (!r) pyl::throw_current();
            py::object value = py::reinterpret_steal<py::object>(r);
            if (stage == Stage::Pre) result = skip_answer(value);
            if (!value.is_none() && reported)
                logger_.text("info", py::str("{} returned {}").format(name, value));
            py::setattr(p, k.returned, value);
            returned = value;
        } catch (py::error_already_set &e) {
            result = settle(e, p, name, stage);
        }
        if (result) py::setattr(p, k.result, result);
        if (reported) {
            py::object held = py::getattr(p, k.result);
            // a processor that settled nothing shows as passed
            if (held.is_none()) held = py::getattr(g_[k.results], k.Passed);
            py::object value = pyl::vcall_method(py::getattr(held, k.value), k.upper);
            pyl::vcall_method(self, k.log_message, p, py::str("The result of {} is => {}").format(name, value));
            pyl::vcall_method(p, k.stop_report);
        }
        if (result) roll_up(self, result, name);
        return returned;
    }

private:
    // The display name: "<uid> '<name>'".
    py::str display_name(py::handle p) const {
        py::object uid = py::getattr(p, k_->uid);
        py::object name = py::getattr(p, k_->name);
        PyObject *r = PyUnicode_Format(k_->display_format.ptr(), py::make_tuple(uid, name).ptr());
        if (!r) pyl::throw_current();
        return py::reinterpret_steal<py::str>(r);
    }

    // False, or (False, reason), skips the item; identity, not truth.
    py::object skip_answer(py::handle r) const {
        py::object reason;
        if (r.ptr() == Py_False) reason = py::str("returned False");
        else if (PyTuple_Check(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) == 2 && PyTuple_GET_ITEM(r.ptr(), 0) == Py_False)
            reason = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r.ptr(), 1));
        else return py::object();
        return pyl::vcall_kw(py::getattr(py::getattr(g_[k_->results], k_->Skipped), k_->clone), k_->reason_kw, reason);
    }

    // What a processor raised, as its result; null when it gives none.
    py::object settle(py::error_already_set &e, py::handle p, const py::str &name, Stage stage) const {
        py::object result_signal = g_["ResultSignal"];
        bool terminate = stage == Stage::Exit && e.matches(g_["TerminateStepSignal"]);
        if (!e.matches(result_signal) && !terminate && !e.matches(PyExc_Exception)) throw;
        pyl::ExcInfo info(e);
        pyl::Handling handling(info);
        if (info.matches(result_signal)) {
            // a processor's own verdict stays with the processor
            if (pyl::isinstance(info.value, g_["ProcessorResultSignal"])) {
                p.attr("result") = info.value.attr("result");
                return py::object();
            }
            return info.value.attr("result");
        }
        if (terminate) {
            py::object steps = p.attr("steps").attr("steps");
            if (!pyl::truth(steps)) return py::object();
            py::object total = py::int_(0);
            for (auto step : steps) total = total + step.attr("result");
            return total;
        }
        bool assertion = info.matches(PyExc_AssertionError);
        py::object filtered = g_["utils"].attr("format_filter_exception")(
            info.type, info.value, info.value.attr("__traceback__"));
        py::str reason = pyl::percent_format(assertion ? "Caught an assertion failure while executing %s"
                                                       : "Caught an exception while executing %s",
                                             py::make_tuple(name));
        const char *kind = !assertion ? "Errored" : stage == Stage::Pre ? "Blocked" : "Failed";
        py::dict data;
        data["traceback"] = filtered;
        py::object result =
            g_["results"].attr(kind).attr("clone")(py::arg("reason") = reason, py::arg("data") = data);
        logger_.text("error", py::str(reason) + py::str(":\n") + py::str(filtered));
        return result;
    }

    // The first result is kept; a later one replaces it only when it differs
    // and wins the roll-up.  The kept one names its processor.
    void roll_up(py::handle self, py::handle result, const py::str &name) const {
        const Keys &k = *k_;
        py::object held = py::getattr(self, k.final_result);
        if (!held.is_none()) {
            if (!pyl::compare(held, result, Py_NE)) return;
            py::object sum = py::reinterpret_borrow<py::object>(held) + py::reinterpret_borrow<py::object>(result);
            if (!pyl::compare(sum, result, Py_EQ)) return;
        }
        py::object old = py::getattr(result, k.reason);
        py::setattr(result, k.reason, pyl::truth(old) ? py::str(name + py::str(" - ") + py::str(old)) : name);
        py::setattr(self, k.final_result, result);
    }

    pyl::Globals g_;
    std::shared_ptr<const Keys> k_;
    pyl::Logger logger_;
};

// Runs for every item.
void collect(const pyl::Globals &g, const Keys &k, py::handle self, py::handle section) {
    py::list lists[4];
    py::setattr(self, k.section, section);
    py::setattr(self, k.ctx_processors, lists[0]);
    py::setattr(self, k.pre_processors, lists[1]);
    py::setattr(self, k.post_processors, lists[2]);
    py::setattr(self, k.exc_processors, lists[3]);
    py::setattr(self, k.exception_handled, Py_False);

    const py::handle kinds[4] = {k.CONTEXT_PROCESSORS, k.PRE, k.POST, k.EXCEPTION};
    const py::handle wrappers[4] = {py::handle(), k.PreProcessor, k.PostProcessor, k.ExceptionProcessor};
    for (int n = 0; n < 4; ++n) {
        py::object cls = g[k.ProcessorDecorator];
        py::object entries;
        if (k.reader.is_own_get(cls))
            entries = k.reader.get(cls, section, g[kinds[n]], Py_True);
        else
            entries = pyl::vcall_kw(py::getattr(cls, k.get), k.incl_globals_kw, section, g[kinds[n]], Py_True);
        // nothing of this kind: the usual case
        if (PyList_CheckExact(entries.ptr()) && PyList_GET_SIZE(entries.ptr()) == 0) continue;
        long idx = 1;
        for (auto entry : entries) {
            py::object built;
            try {
                py::int_ index(idx);
                if (!wrappers[n]) {
                    built = pyl::has_attr(entry, k.__report__)
                                ? pyl::vcall_kw(entry, k.report_kw, index, section, py::getattr(entry, k.__report__))
                                : pyl::vcall_kw(entry, k.context_kw, index, section);
                } else {
                    built = pyl::vcall_kw(py::getattr(g[k.wrappers], wrappers[n]), k.build_kw, entry, index, section);
                }
            } catch (py::error_already_set &e) {
                // the processor says it does not apply to this item
                if (e.matches(g[k.InapplicableSection])) continue;
                throw;
            }
            lists[n].append(built);
            ++idx;
        }
    }
}

py::object exception_stage(const pyl::Globals &g, py::handle self, py::handle type_, py::handle value,
                           py::handle traceback) {
    bool suppress = false;
    py::object utils = g["utils"];
    py::object tb = pyl::truth(traceback) ? utils.attr("filter_exception")(traceback) : py::none();
    self.attr("final_result") = py::none();

    // Every context processor changes role before any of them runs.
    py::list run;
    for (auto p : self.attr("ctx_processors")) run.append(p.attr("post_context")());
    for (auto p : self.attr("exc_processors")) run.append(p);
    self.attr("exception_handled") = true;

    py::tuple args = py::make_tuple(type_, value, tb);
    for (auto p : run) {
        py::object r = self.attr("_handle_exit")(p, args);
        if (r.ptr() == Py_True) suppress = true;
    }

    py::object final_result = self.attr("final_result");
    if (!final_result.is_none() || suppress) {
        py::str msg = py::str("Caught an exception while executing ") + py::str(self.attr("section")) +
                      py::str(":\n") + py::str(utils.attr("format_filter_exception")(type_, value, tb)) +
                      py::str("\n");
        if (final_result.is_none()) msg = py::str("Suppressed exception:\n") + msg;
        pyl::Logger(g).text("error", msg);
    }
    if (!final_result.is_none()) return final_result;
    return py::bool_(suppress);
}

// run.extend(processors), a plain list without an iterator.
void append_all(py::list &run, py::handle processors) {
    if (PyList_CheckExact(processors.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(processors.ptr()); ++i)
            if (PyList_Append(run.ptr(), PyList_GET_ITEM(processors.ptr(), i)) < 0) pyl::throw_current();
        return;
    }
    for (auto p : processors) run.append(p);
}

bool in_list(py::handle list, py::handle obj) {
    for (auto item : list)
        if (item.ptr() == obj.ptr()) return true;
    return false;
}

// Runs for every item that was called.
py::object post_stage(const pyl::Globals &g, const Keys &k, py::handle self) {
    py::setattr(self, k.final_result, Py_None);
    py::object ctx = py::getattr(self, k.ctx_processors);
    py::object keywords = g[k.CONTEXT_PROCESSOR_ORDER_KEYWORDS];

    // Whether a context processor's name holds an ordering keyword; a name
    // that is not a text holds none.  Each processor is taken once, however
    // many keywords its name holds.
    auto ordered_last = [&](py::handle p) {
        py::object name = py::getattr(p, k.name);
        if (!PyUnicode_Check(name.ptr())) return false;
        for (auto kw : keywords) {
            if (pyl::contains(name, kw)) return true;
        }
        return false;
    };
    auto exit_parts = [&](bool last, py::list &run) {
        if (!(py::getattr(self, k.exception_handled).ptr() == Py_False && pyl::truth(ctx))) return;
        for (auto p : ctx)
            if (ordered_last(p) == last) run.append(pyl::vcall_method(p, k.post_context));
    };

    py::list run;
    exit_parts(false, run);
    append_all(run, py::getattr(self, k.post_processors));
    exit_parts(true, run);

    if (PyList_GET_SIZE(run.ptr())) {
        py::tuple no_exception = py::make_tuple(py::none(), py::none(), py::none());
        py::tuple no_args;
        for (auto p : run) pyl::vcall_method(self, k._handle_exit, p, in_list(ctx, p) ? no_exception : no_args);
    }
    return py::getattr(self, k.final_result);
}

}  // namespace

PYBIND11_MODULE(handler, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    g.set("logging", py::module_::import("logging"));
    pyl::import_into(g, "tarnis.configuration", "configuration", "cfg");
    pyl::import_into(g, "tarnis", "results");
    pyl::import_into(g, "tarnis.ombril", "CFG_LOG_BANNERS");
    pyl::import_into(g, "tarnis.ombril", "DEFAULT_LOG_BANNERS");
    pyl::import_into(g, "tarnis.log.utils", "banner");
    pyl::import_into(g, "tarnis.ombril", "utils");
    pyl::import_into(g, "tarnis.ombril.signals", "ResultSignal");
    pyl::import_into(g, "tarnis.ombril.signals", "TerminateStepSignal");
    for (const char *name : {"CONTEXT_PROCESSORS", "EXCEPTION", "POST", "PRE", "ProcessorDecorator"})
        pyl::import_into(g, "tarnis.ombril.processors.decorator", name);
    pyl::import_into(g, "tarnis.ombril.processors.exceptions", "InapplicableSection");
    pyl::import_into(g, "tarnis.ombril.processors.signals", "ProcessorResultSignal");
    pyl::import_into(g, "tarnis.ombril.processors", "wrappers");
    g.set("__ombril_infra__", py::bool_(true));
    pyl::Logger logger = pyl::make_logger(g);
    py::list keywords;
    keywords.append("Tarnis Health Check");
    g.set("CONTEXT_PROCESSOR_ORDER_KEYWORDS", keywords);

    auto keys = std::make_shared<Keys>(g);
    auto runner = std::make_shared<Runner>(g, keys);

    pyl::ClassBuilder ph(g, "ProcessorHandler");
    ph.method("__init__", "self, section", [g, keys](const pyl::Args &a) {
        collect(g, *keys, a[0], a[1]);
        return py::none();
    });
    ph.method("log_message", "self, processor, msg", [logger](const pyl::Args &a) {
        bool quiet = pyl::truth(a[1].attr("parameters").attr("get")("suppress_logs"));
        logger.text(quiet ? "debug" : "info", a[2]);
        return py::none();
    });
    ph.method("start", "self", [keys, runner](const pyl::Args &a) -> py::object {
        const Keys &k = *keys;
        py::handle self = a[0];
        py::setattr(self, k.final_result, Py_None);
        // a list of its own: the stage runs what was collected at its start
        py::list run;
        append_all(run, py::getattr(self, k.ctx_processors));
        append_all(run, py::getattr(self, k.pre_processors));
        if (PyList_GET_SIZE(run.ptr())) {
            py::tuple no_args;
            for (auto p : run) runner->run(self, p, no_args, Stage::Pre);
        }
        return py::getattr(self, k.final_result);
    });
    ph.method(
        "exception", "self, type_, value, traceback",
        [g](const pyl::Args &a) { return exception_stage(g, a[0], a[1], a[2], a[3]); }, kExceptionDoc);
    ph.method(
        "stop", "self", [g, keys](const pyl::Args &a) { return post_stage(g, *keys, a[0]); }, kStopDoc);
    ph.method("_handle_exit", "self, processor, args", [runner](const pyl::Args &a) {
        py::tuple args = py::tuple(a[2]);
        return runner->run(a[0], a[1], args, Stage::Exit);
    });
    ph.build();
}
