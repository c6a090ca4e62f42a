// tarnis.ombril.processors.handler: runs the processors attached to one
// item around that item's run, and combines their results into one.
#include "pylayer.hpp"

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

class Runner {
public:
    explicit Runner(pyl::Globals g) : g_(std::move(g)), logger_(g_) {}

    // Runs one processor, settles its result and rolls it into the
    // handler's final_result; returns what the processor returned (None
    // when it raised).
    py::object run(py::handle self, py::handle p, py::handle args, Stage stage) const {
        py::object result, returned = py::none();
        py::str name = pyl::percent_format("%s '%s'", py::make_tuple(p.attr("uid"), p.attr("name")));
        bool reported = pyl::truth(pyl::attr_or(p, "report", py::bool_(false)));
        if (reported) {
            p.attr("start_report")();
            py::object msg = pyl::percent_format("Starting %s", py::make_tuple(name));
            if (pyl::truth(g_["cfg"].attr("get")(g_["CFG_LOG_BANNERS"], g_["DEFAULT_LOG_BANNERS"])))
                msg = g_["banner"](msg);
            self.attr("log_message")(p, msg);
        }
        try {
            py::object r = pyl::call(p, args);
            if (stage == Stage::Pre) result = skip_answer(r);
            if (!r.is_none() && reported) logger_.get().attr("info")(py::str("{} returned {}").format(name, r));
            p.attr("returned") = r;
            returned = r;
        } catch (py::error_already_set &e) {
            result = settle(e, p, name, stage);
        }
        if (result) p.attr("result") = result;
        if (reported) {
            py::object held = p.attr("result");
            // a processor that settled nothing shows as passed
            if (held.is_none()) held = g_["results"].attr("Passed");
            py::object value = held.attr("value").attr("upper")();
            self.attr("log_message")(p, py::str("The result of {} is => {}").format(name, value));
            p.attr("stop_report")();
        }
        if (result) roll_up(self, result, name);
        return returned;
    }

private:
    // False, or (False, reason), skips the item; identity, not truth.
    py::object skip_answer(py::handle r) const {
        py::object reason;
        if (r.ptr() == Py_False) reason = py::str("returned False");
        else if (PyTuple_Check(r.ptr()) && PyTuple_GET_SIZE(r.ptr()) == 2 && PyTuple_GET_ITEM(r.ptr(), 0) == Py_False)
            reason = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r.ptr(), 1));
        else return py::object();
        return g_["results"].attr("Skipped").attr("clone")(py::arg("reason") = reason);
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
        logger_.get().attr("error")(py::str(reason) + py::str(":\n") + py::str(filtered));
        return result;
    }

    // The first result is kept; a later one replaces it only when it differs
    // and wins the roll-up.  The kept one names its processor.
    void roll_up(py::handle self, py::handle result, const py::str &name) const {
        py::object held = self.attr("final_result");
        if (!held.is_none()) {
            if (!pyl::compare(held, result, Py_NE)) return;
            py::object sum = py::reinterpret_borrow<py::object>(held) + py::reinterpret_borrow<py::object>(result);
            if (!pyl::compare(sum, result, Py_EQ)) return;
        }
        py::object old = result.attr("reason");
        result.attr("reason") = pyl::truth(old) ? py::str(name + py::str(" - ") + py::str(old)) : name;
        self.attr("final_result") = result;
    }

    pyl::Globals g_;
    pyl::Logger logger_;
};

// Runs for every item: names are the namespace's keys.
void collect(const pyl::Globals &g, py::handle self, py::handle section) {
    auto K = [&g](const char *name) { return g.key(name); };
    py::list lists[4];
    self.attr(K("section")) = section;
    self.attr(K("ctx_processors")) = lists[0];
    self.attr(K("pre_processors")) = lists[1];
    self.attr(K("post_processors")) = lists[2];
    self.attr(K("exc_processors")) = lists[3];
    self.attr(K("exception_handled")) = false;

    const char *keys[4] = {"CONTEXT_PROCESSORS", "PRE", "POST", "EXCEPTION"};
    const char *wrappers[4] = {nullptr, "PreProcessor", "PostProcessor", "ExceptionProcessor"};
    py::dict with_globals;
    with_globals[K("incl_globals")] = true;
    for (int k = 0; k < 4; ++k) {
        py::object get = g["ProcessorDecorator"].attr(K("get"));
        py::object entries = pyl::call(get, py::make_tuple(section, g[keys[k]]), with_globals);
        long idx = 1;
        for (auto entry : entries) {
            py::object built;
            try {
                if (!wrappers[k]) {
                    py::dict kw;
                    kw["index"] = idx;
                    kw["section"] = section;
                    if (pyl::has_attr(entry, "__report__")) kw["report"] = entry.attr("__report__");
                    built = pyl::call(entry, py::tuple(), kw);
                } else {
                    built = g["wrappers"].attr(wrappers[k])(py::arg("func") = entry, py::arg("index") = idx,
                                                            py::arg("section") = section);
                }
            } catch (py::error_already_set &e) {
                // the processor says it does not apply to this item
                if (e.matches(g["InapplicableSection"])) continue;
                throw;
            }
            lists[k].append(built);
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
        pyl::Logger(g).get().attr("error")(msg);
    }
    if (!final_result.is_none()) return final_result;
    return py::bool_(suppress);
}

bool in_list(py::handle list, py::handle obj) {
    for (auto item : list)
        if (item.ptr() == obj.ptr()) return true;
    return false;
}

// Runs for every item that was called: names are the namespace's keys.
py::object post_stage(const pyl::Globals &g, py::handle self) {
    auto K = [&g](const char *name) { return g.key(name); };
    self.attr(K("final_result")) = py::none();
    py::object ctx = self.attr(K("ctx_processors"));
    py::object keywords = g["CONTEXT_PROCESSOR_ORDER_KEYWORDS"];

    // Whether a context processor's name holds an ordering keyword; a name
    // that is not a text holds none.  Each processor is taken once, however
    // many keywords its name holds.
    auto ordered_last = [&](py::handle p) {
        py::object name = p.attr(K("name"));
        if (!PyUnicode_Check(name.ptr())) return false;
        for (auto k : keywords) {
            if (pyl::contains(name, k)) return true;
        }
        return false;
    };
    auto exit_parts = [&](bool last, py::list &run) {
        if (!(self.attr(K("exception_handled")).ptr() == Py_False && pyl::truth(ctx))) return;
        for (auto p : ctx)
            if (ordered_last(p) == last) run.append(p.attr(K("post_context"))());
    };

    py::list run;
    exit_parts(false, run);
    for (auto p : self.attr(K("post_processors"))) run.append(p);
    exit_parts(true, run);

    if (PyList_GET_SIZE(run.ptr())) {
        py::tuple no_exception = py::make_tuple(py::none(), py::none(), py::none());
        for (auto p : run) self.attr(K("_handle_exit"))(p, in_list(ctx, p) ? no_exception : py::tuple());
    }
    return self.attr(K("final_result"));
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

    auto runner = std::make_shared<Runner>(g);

    pyl::ClassBuilder ph(g, "ProcessorHandler");
    ph.method("__init__", "self, section", [g](const pyl::Args &a) {
        collect(g, a[0], a[1]);
        return py::none();
    });
    ph.method("log_message", "self, processor, msg", [logger](const pyl::Args &a) {
        bool quiet = pyl::truth(a[1].attr("parameters").attr("get")("suppress_logs"));
        logger.get().attr(quiet ? "debug" : "info")(a[2]);
        return py::none();
    });
    ph.method("start", "self", [g, runner](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr(g.key("final_result")) = py::none();
        // a list of its own: the stage runs what was collected at its start
        py::list run;
        for (auto p : self.attr(g.key("ctx_processors"))) run.append(p);
        for (auto p : self.attr(g.key("pre_processors"))) run.append(p);
        py::tuple no_args;
        for (auto p : run) runner->run(self, p, no_args, Stage::Pre);
        return self.attr(g.key("final_result"));
    });
    ph.method(
        "exception", "self, type_, value, traceback",
        [g](const pyl::Args &a) { return exception_stage(g, a[0], a[1], a[2], a[3]); }, kExceptionDoc);
    ph.method(
        "stop", "self", [g](const pyl::Args &a) { return post_stage(g, a[0]); }, kStopDoc);
    ph.method("_handle_exit", "self, processor, args", [runner](const pyl::Args &a) {
        py::tuple args = py::tuple(a[2]);
        return runner->run(a[0], a[1], args, Stage::Exit);
    });
    ph.build();
}
