// tarnis.ombril.signals: the exceptions by which running code ends a section,
// a step or a processor at once and hands its result to whoever runs it.
// They derive from BaseException so that a script's `except Exception`
// lets them pass on to the executer.
#include "support.hpp"

namespace {

constexpr const char *kInternalDoc =
    "Internal signalling: raised so that running code ends and an immediate\n"
    "result can be collected.  Derives from BaseException so that an\n"
    "`except Exception` in a script does not catch it.";
constexpr const char *kResultDoc = "Signals an immediate result to the executer.";
constexpr const char *kTerminateDoc =
    "Signals step termination to the executer; not to be used for anything else.";

constexpr const char *kRolledResultDoc =
    "The `result` attribute of items and steps: reads come straight from\n"
    "the instance dict (no __get__, no call); an assignment stores the\n"
    "result and, while roll-up is on, folds it into the parent's with `+`.\n"
    "\n"
    "A parent that has not been given a result yet (it still reads the shared\n"
    "`Passed`) takes the child's kind as it is, so that a container of only\n"
    "skipped sections reads skipped rather than passed.  The owner's __init__\n"
    "must store the first value.";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key result{*this, "result"}, result_rollup{*this, "result_rollup"}, parent{*this, "parent"},
        dict{*this, "__dict__"}, Passed{*this, "Passed"};
    pyl::Ref rolled_result{*this};  // the RolledResult class
    // the result objects' own work (clone, roll-up), done here for theirs
    support::Results result_ops{*this};
    // RolledResult.__set__ as made here, and the class as it was last found
    // to hold it; an item class as its `result` was last found (borrowed)
    pyl::Key set{*this, "__set__"};
    pyl::Ref own_set{*this};
    pyl::ClassVersion own_set_checked;
    // what roll-up reads of an item and its parent, straight from their
    // dicts while their classes allow it, and the names it reads, in its order
    pyl::InstanceReads item_reads{*this};
    py::handle roll_reads[3] = {result_rollup, parent, result};
};

// Whether `item.result = value` runs RolledResult.__set__ as made here:
// the item's class assigns attributes the standard way, `result` along its
// __mro__ is a RolledResult, and that class's __set__ is still its own.
bool rolls_here(State &st, py::handle item) {
    if (Py_TYPE(item.ptr())->tp_setattro != PyObject_GenericSetAttr) return false;
    // what the class holds as `result`, as roll-up's reads found it while
    // the class is unchanged (none for a class whose lookup is its own:
    // the assignment then goes the standard way)
    PyObject *found = st.item_reads.class_member(item, st.roll_reads, 2);
    if (!found) return false;
    // the descriptor's own class may be another since it was found
    auto *rolled = reinterpret_cast<PyTypeObject *>(st.rolled_result.ptr());
    return Py_TYPE(found) == rolled && st.own_set_checked.holds_for_instances(st.rolled_result, st.set, [&] {
        return pyl::detail::mro_item(rolled, st.set.ptr()) == st.own_set.ptr();
    });
}

// RolledResult.__set__(self, item, value)
void roll_up(State &st, py::handle item, py::handle value) {
    const auto &reads = st.roll_reads;
    py::object attrs = st.item_reads.dict(item, reads);
    if (!attrs) attrs = py::getattr(item, st.dict);
    if (PyObject_SetItem(attrs.ptr(), st.result.ptr(), value.ptr()) < 0) pyl::throw_current();
    if (value.is_none() || !pyl::truth(st.item_reads.get(item, reads, 0))) return;
    py::object parent = st.item_reads.get(item, reads, 1);
    if (parent.is_none()) return;
    py::object current = st.item_reads.get_opt(parent, reads, 2);
    py::object rolled;
    // a parent without a result of its own (none yet, a passed one, or one
    // the script deleted, which reads this descriptor) takes a clone
    if (!current || current.is_none() || current.is(st.global(st.Passed)) ||
        Py_TYPE(current.ptr()) == reinterpret_cast<PyTypeObject *>(st.rolled_result.ptr()))
        rolled = st.result_ops.clone(value);
    else
        rolled = st.result_ops.add(current, value);
    // the parent's assignment, run here while it is this one
    if (rolls_here(st, parent)) {
        // a level of the call it stands for, as that call counts it
        pyl::RecursionGuard level(" while calling a Python object");
        roll_up(st, parent, rolled);
    } else {
        py::setattr(parent, st.result, rolled);
    }
}

// The roll-up of an assigned result, which the item base and the steps
// bind.
void define_rolled_result(State &st, pyl::HarnessNames<State> &names) {
    pyl::ClassBuilder<State> cb(st, "RolledResult", py::make_tuple(pyl::builtin("object")), {}, kRolledResultDoc);
    cb.attr("__slots__", py::tuple());
    cb.method("__set__", "self, item, value", [](State &st, const pyl::Call &c) -> py::object {
        pyl::Taken a(c, 3);
        roll_up(st, a[1], a[2]);
        return py::none();
    });
    st.rolled_result = cb.build(false);
    st.own_set = pyl::type_namespace(st.rolled_result)[st.set];
    names.add("RolledResult", st.rolled_result);
}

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
    py::object result = st.result_ops.clone(self.attr("result"), reason, data);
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
    pyl::steal(pyl::internals::pdb_command_loop(debugger.ptr()));
    debugger.attr("forget")();
    return py::none();
}

}  // namespace

PYL_MODULE(signals, State, m, st) {
    pyl::import_module(st, "sys");
    pyl::import_module(st, "pdb");
    pyl::import_into(st, "tarnis.ombril.utils", "format_filter_exception");
    pyl::import_names(st, "tarnis.results", {"Failed", "Passed", "Aborted", "Blocked", "Skipped", "Errored", "Passx"});
    st.result_ops.load();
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

    // what the item base and the steps bind of this module, as
    // `__ombril_harness__`: the roll-up of an assigned result
    pyl::HarnessNames<State> names(st);
    define_rolled_result(st, names);
    names.bind();
}
