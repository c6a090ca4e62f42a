// tarnis.ombril.signals: the exceptions by which running code ends a section,
// a step or a processor at once and hands its result to whoever runs it.
// They derive from BaseException so that a script's `except Exception`
// lets them pass on to the executer.
#include "pyl.hpp"

namespace {

constexpr const char *kInternalDoc =
    "Internal signalling: raised so that running code ends and an immediate\n"
    "result can be collected.  Derives from BaseException so that an\n"
    "`except Exception` in a script does not catch it.";
constexpr const char *kResultDoc = "Signals an immediate result to the executer.";
constexpr const char *kTerminateDoc =
    "Signals step termination to the executer; not to be used for anything else.";

struct State : pyl::State {
    using pyl::State::State;
};

// The text of the caught exception appended to a signal's reason.
py::object exception_text(State &st, py::handle from_exception, const py::str &stored) {
    try {
        py::object exc_type = pyl::type_of(from_exception);
        py::object tb = from_exception.attr("__traceback__");
        return st.global("format_filter_exception")(py::arg("exc_type") = exc_type,
                                                      py::arg("exc_value") = from_exception, py::arg("tb") = tb);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return PyUnicode_GET_LENGTH(stored.ptr()) ? py::object(stored) : py::object(py::str(""));
    }
}

py::object signal_init(State &st, const pyl::Args &a) {
    py::handle self = a[0], reason = a[1], goto_ = a[2], from_exception = a[3], data = a[4];
    // the class's shared constant; the abstract classes raise here
    py::object result = self.attr("result").attr("clone")(py::arg("reason") = reason, py::arg("data") = data);
    self.attr("result") = result;
    self.attr("goto") = goto_;
    py::str stored = py::str(from_exception);
    self.attr("from_exception") = stored;
    if (!pyl::truth(from_exception)) return py::none();

    py::str exc_stack = py::str(exception_text(st, from_exception, stored));
    py::str text = pyl::truth(reason) ? py::str("{reason}\n\nException:\n{exc_stack}")
                                            .format(py::arg("reason") = py::str(reason), py::arg("exc_stack") = exc_stack)
                                      : py::str("\nException:\n{exc_stack}").format(py::arg("exc_stack") = exc_stack);
    result.attr("reason") = text;
    return py::none();
}

py::object post_mortem(State &st, const pyl::Args &a) {
    py::object result = a[0].attr("result");
    if (pyl::ne(result, st.global("Errored")) && pyl::ne(result, st.global("Failed"))) return py::none();
    py::object debugger = st.global("pdb").attr("Pdb")();
    debugger.attr("reset")();
    py::object tb = st.global("sys").attr("exc_info")()[py::int_(2)];
    if (pyl::truth(debugger.attr("setup")(py::none(), tb))) {
        debugger.attr("forget")();
        return py::none();
    }
    py::object stack = debugger.attr("stack");
    debugger.attr("print_stack_entry")(stack[debugger.attr("curindex")]);
    debugger.attr("onecmd")("up");
    debugger.attr("_cmdloop")();
    debugger.attr("forget")();
    return py::none();
}

}  // namespace

PYL_MODULE(signals, State, m, st) {
    pyl::import_module(st, "sys");
    pyl::import_module(st, "pdb");
    pyl::import_into(st, "tarnis.ombril.utils", "format_filter_exception");
    for (const char *name : {"Failed", "Passed", "Aborted", "Blocked", "Skipped", "Errored", "Passx"})
        pyl::import_into(st, "tarnis.results", name);
    st.set_global("__ombril_infra__", py::bool_(true));

    py::object base_exception = pyl::builtin("BaseException");
    py::object internal =
        pyl::ClassBuilder<State>(st, "OmbrilInternalSignals", py::make_tuple(base_exception), {}, kInternalDoc).build();

    pyl::ClassBuilder<State> rs(st, "ResultSignal", py::make_tuple(internal), {}, kResultDoc);
    rs.property("result", [](State &, const pyl::Args &) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        pyl::throw_current();
    });
    rs.method("__init__", "self, reason=None, goto=None, from_exception=None, data=None", signal_init);
    rs.method("post_mortem", "self", post_mortem);
    py::object result_signal = rs.build();

    const char *kinds[] = {"Passed", "Errored", "Failed", "Blocked", "Aborted", "Passx", "Skipped"};
    for (const char *k : kinds)
        pyl::ClassBuilder<State>(st, std::string("Ombril") + k + "Signal", py::make_tuple(result_signal))
            .attr("result", st.global(k))
            .build();

    py::object step_signal = pyl::ClassBuilder<State>(st, "StepSignal", py::make_tuple(result_signal)).build();
    for (const char *k : kinds)
        pyl::ClassBuilder<State>(st, std::string("OmbrilStep") + k + "Signal", py::make_tuple(step_signal))
            .attr("result", st.global(k))
            .build();

    pyl::ClassBuilder<State>(st, "TerminateStepSignal", py::make_tuple(internal), {}, kTerminateDoc).build();
}
