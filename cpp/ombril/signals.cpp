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

constexpr const char *kRolledResultDoc =
    "The `result` attribute of items and steps: reads come straight from\n"
    "the instance dict (no __get__, no call); an assignment stores the\n"
    "result and, while roll-up is on, folds it into the parent's with `+`.\n"
    "\n"
    "A parent that has not been given a result yet (it still reads the shared\n"
    "`Passed`) takes the child's kind as it is, so that a container of only\n"
    "skipped sections reads skipped rather than passed.  The owner's __init__\n"
    "must store the first value.";

constexpr const char *kResultTextDoc = "The result's text form: its `value`, the lower-case name.";
constexpr const char *kResultCloneDoc =
    "A new result of this kind; None keeps this result's reason/data.";
constexpr const char *kResultAddDoc =
    "Roll-up: a new result, a copy of the dominant of the two (the\n"
    "stronger in the results module's `_RANK`); 0 or None gives a copy.";
constexpr const char *kResultRaddDoc = "`0 + result`, as sums over results start: a copy of the result.";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key result{*this, "result"}, result_rollup{*this, "result_rollup"}, parent{*this, "parent"},
        clone{*this, "clone"}, dict{*this, "__dict__"}, Passed{*this, "Passed"};
    // the result objects' operations
    pyl::Key value{*this, "value"}, reason{*this, "reason"}, data{*this, "data"}, TestResult{*this, "TestResult"},
        rank{*this, "_RANK"};
    pyl::Ref rolled_result{*this};  // the RolledResult class
    // the result operations as made here, bound by the results module
    pyl::Key add{*this, "__add__"};
    pyl::Ref own_clone{*this}, own_add{*this};
    pyl::ClassVersion own_add_checked;  // the result class as its __add__ was last found our own
    // RolledResult.__set__ as made here, and the class as it was last found
    // to hold it; an item class as its `result` was last found (borrowed)
    pyl::Key set{*this, "__set__"};
    pyl::Ref own_set{*this};
    pyl::ClassVersion own_set_checked;
    // what roll-up reads of an item and its parent, straight from their
    // dicts while their classes allow it, and the names it reads, in its order
    pyl::InstanceReads item_reads{*this};
    py::handle roll_reads[3] = {result_rollup, parent, result};
    pyl::Ref zero{*this};           // 0
    // TestResult and its dominance order, as the results module made them;
    // the class's slot members
    pyl::Ref result_class{*this}, rank_order{*this}, value_member{*this}, reason_member{*this}, data_member{*this};
    // the class as its slot members were last found in place
    pyl::ClassVersion result_version;
};

// ---------------------------------------------------------- result objects
//
// The text form, clone and roll-up of the results module's TestResult, which
// binds them, with the dominance order the module keeps (`_RANK`).  Results
// are read and made several times for every item: while the class still
// holds the slot members it was made with (checked again only once it has
// changed), an object of exactly that class has its members read and written
// through them.

// How one call reads and makes results: the slot members are checked once,
// when first used, unless the class is unchanged since they last were.
class Results {
public:
    explicit Results(State &st) : st_(st) {}

    bool is_result(py::handle obj) const { return exact(obj) || pyl::isinstance(obj, st_.result_class); }
    py::object value(py::handle obj) { return get(obj, st_.value, st_.value_member); }
    py::object reason(py::handle obj) { return get(obj, st_.reason, st_.reason_member); }
    py::object data(py::handle obj) { return get(obj, st_.data, st_.data_member); }

    // object.__new__(TestResult) given its members
    py::object make(py::handle value, py::handle reason, py::handle data) {
        auto *type = reinterpret_cast<PyTypeObject *>(st_.result_class.ptr());
        py::tuple none;
        py::object made = pyl::steal(PyBaseObject_Type.tp_new(type, none.ptr(), nullptr));
        set(made, st_.value, st_.value_member, value);
        set(made, st_.reason, st_.reason_member, reason);
        set(made, st_.data, st_.data_member, data);
        return made;
    }

private:
    bool exact(py::handle obj) const {
        return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(st_.result_class.ptr());
    }
    bool direct() {
        if (checked_) return direct_;
        checked_ = true;
        py::handle cls = st_.result_class;
        if (st_.result_version.unchanged(cls)) return direct_ = true;
        unsigned int tag = pyl::ClassVersion::of(cls);
        direct_ = pyl::slot_in_place(cls, st_.value, st_.value_member) &&
                  pyl::slot_in_place(cls, st_.reason, st_.reason_member) &&
                  pyl::slot_in_place(cls, st_.data, st_.data_member);
        st_.result_version.seen(direct_ ? tag : 0);
        return direct_;
    }
    py::object get(py::handle obj, const pyl::Key &name, const pyl::Ref &member) {
        if (exact(obj) && direct()) return pyl::slot_get(member, obj);
        return py::getattr(obj, name);
    }
    void set(py::handle obj, const pyl::Key &name, const pyl::Ref &member, py::handle value) {
        if (direct()) pyl::slot_set(member, obj, value);
        else py::setattr(obj, name, value);
    }

    State &st_;
    bool checked_ = false, direct_ = false;
};

py::object result_clone(State &st, py::handle self, py::handle reason, py::handle data) {
    Results r(st);
    py::object value = r.value(self);
    if (!pyl::contains(st.rank_order, value))
        pyl::raise(PyExc_ValueError, pyl::text(pyl::percent_format("unknown result %r", py::make_tuple(value))));
    return r.make(value, reason.is_none() ? r.reason(self) : py::reinterpret_borrow<py::object>(reason),
                  data.is_none() ? r.data(self) : py::reinterpret_borrow<py::object>(data));
}

// `0 + result` or `result + 0` (None alike): a copy; anything else is not
// for results.
py::object add_zero(State &st, py::handle self, py::handle other) {
    if (pyl::eq(other, st.zero) || other.is_none()) return pyl::vcall_method(self, st.clone);
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

py::object result_add(State &st, py::handle self, py::handle other) {
    Results r(st);
    if (!r.is_result(other)) return add_zero(st, self, other);
    py::handle rank = st.rank_order;
    py::object kind = r.value(self), their_kind = r.value(other);
    py::object mine = pyl::steal(PyObject_GetItem(rank.ptr(), kind.ptr()));
    // the usual sum of two results of one kind: the same text looked up
    // again in the plain rank dict gives the same int, which is >= itself
    bool same_rank = their_kind.is(kind) && PyUnicode_CheckExact(kind.ptr()) && PyDict_CheckExact(rank.ptr()) &&
                     PyLong_CheckExact(mine.ptr());
    py::handle winner = self;
    if (!same_rank) {
        py::object theirs = pyl::steal(PyObject_GetItem(rank.ptr(), their_kind.ptr()));
        if (!pyl::compare(mine, theirs, Py_GE)) winner = other;
    }
    return r.make(r.value(winner), r.reason(winner), r.data(winner));
}

void define_result_operations(State &st, pyl::HarnessNames<State> &names) {
    py::object results = py::module_::import("tarnis.results");
    st.zero = py::int_(0);
    st.result_class = py::getattr(results, st.TestResult);
    if (!PyType_Check(st.result_class.ptr())) pyl::raise(PyExc_TypeError, "tarnis.results.TestResult is no class");
    st.rank_order = py::getattr(results, st.rank);
    auto member = [&](pyl::Ref &into, const pyl::Key &name) {
        PyObject *found = PyDict_GetItemWithError(pyl::type_namespace(st.result_class).ptr(), name.ptr());
        if (!found && PyErr_Occurred()) pyl::throw_current();
        if (found && Py_TYPE(found)->tp_descr_get && Py_TYPE(found)->tp_descr_set)
            into = py::reinterpret_borrow<py::object>(found);
    };
    member(st.value_member, st.value);
    member(st.reason_member, st.reason);
    member(st.data_member, st.data);
    names.def(
        "result_text", "self",
        [](State &st, const pyl::Call &c) -> py::object {
            Results r(st);
            return r.value(pyl::Taken(c, 1)[0]);
        },
        kResultTextDoc, "TestResult.__str__");
    names.def(
        "result_clone", "self, reason=None, data=None",
        [](State &st, const pyl::Call &c) -> py::object {
            // the roll-up's clone() of a constant
            if (c.plain(1)) return result_clone(st, c[0], Py_None, Py_None);
            pyl::Args a = c.bind();
            return result_clone(st, a[0], a[1], a[2]);
        },
        kResultCloneDoc, "TestResult.clone");
    names.def(
        "result_add", "self, other",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 2);
            return result_add(st, a[0], a[1]);
        },
        kResultAddDoc, "TestResult.__add__");
    names.def(
        "result_radd", "self, other",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 2);
            return add_zero(st, a[0], a[1]);
        },
        kResultRaddDoc, "TestResult.__radd__");
}

// Whether `a + b` is result_add(a, b): two results of exactly the class
// whose `__add__` is still the one made here.
bool own_sum(State &st, py::handle a, py::handle b) {
    PyTypeObject *type = Py_TYPE(a.ptr());
    return type == reinterpret_cast<PyTypeObject *>(st.result_class.ptr()) && Py_TYPE(b.ptr()) == type &&
           st.own_add_checked.holds_for_instances(st.result_class, st.add,
                                    [&] { return pyl::is_own_class_member(st.result_class, st.add, st.own_add); });
}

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
    // the script deleted, which reads this descriptor) takes a clone; the
    // result operations run here while they are the results' own
    if (!current || current.is_none() || current.is(st.global(st.Passed)) ||
        Py_TYPE(current.ptr()) == reinterpret_cast<PyTypeObject *>(st.rolled_result.ptr()))
        rolled = pyl::is_own(value, st.clone, st.own_clone) ? result_clone(st, value, Py_None, Py_None)
                                                           : pyl::vcall_method(value, st.clone);
    else if (own_sum(st, current, value))
        rolled = result_add(st, current, value);
    else
        rolled = pyl::steal(PyNumber_Add(current.ptr(), value.ptr()));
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
    pyl::steal(pyl::internals::pdb_command_loop(debugger.ptr()));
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

    // what the harness binds of this module, as `__ombril_harness__`: the
    // result objects' operations, the roll-up of an assigned result
    pyl::HarnessNames<State> names(st);
    define_result_operations(st, names);
    define_rolled_result(st, names);
    names.bind();
    py::object harness = st.global("__ombril_harness__");
    st.own_clone = harness.attr("result_clone");
    st.own_add = harness.attr("result_add");
}
