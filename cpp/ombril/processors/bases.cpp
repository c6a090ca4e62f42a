// tarnis.ombril.processors.bases: the processor item, a test item of its
// own that runs before, after or around a section, and the base class that
// scripts derive their class-based context processors from.
#include "pyl.hpp"

#include <utility>

namespace {

constexpr const char *kContextDoc =
    "Base class for context processors: users inherit from it when they\n"
    "create their context-based processor classes, with the pre part in\n"
    "__enter__ and the post part in __exit__.";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key index{*this, "index"}, section{*this, "section"}, uid{*this, "uid"}, parent{*this, "parent"},
        returned{*this, "returned"}, result{*this, "result"}, steps{*this, "steps"}, Steps{*this, "Steps"},
        cfg{*this, "cfg"}, get{*this, "get"}, report{*this, "report"}, report_attr{*this, "__report__"},
        parameters{*this, "parameters"}, internal{*this, "internal"}, update{*this, "update"},
        processor{*this, "processor"}, init{*this, "__init__"}, context_type{*this, "__context_type__"},
        name{*this, "name"}, pre_call{*this, "_pre_call"}, enter{*this, "__enter__"}, exit{*this, "__exit__"},
        TestItem{*this, "TestItem"}, uid_format{*this, "%s-%d"}, report_option{*this, "ombril.processors.report"};
    pyl::Ref steps_kw{*this};     // (parent,)
    pyl::Ref internal_kw{*this};  // (section, processor, steps)
};

// "<kind>-<index>": the index goes through %d, so 2.9 reads 2 and a text
// index is a TypeError.
py::object processor_uid(State &st, py::handle self) {
    py::tuple values = py::make_tuple(py::getattr(self, st.context_type), py::getattr(self, st.index));
    return pyl::steal(PyUnicode_Format(st.uid_format.ptr(), values.ptr()));
}

py::object base_init(State &st, const pyl::Args &a) {
    py::handle self = a[0], index = a[1], section = a[2];
    py::dict fixed;
    fixed[st.uid] = py::none();
    fixed[st.parent] = section;
    pyl::call(py::getattr(pyl::super_of(a, self), st.init), py::tuple(), pyl::merge_kwargs("__init__", {fixed, a.kwargs()}));

    py::setattr(self, st.index, index);
    py::setattr(self, st.uid, processor_uid(st, self));
    py::setattr(self, st.returned, Py_None);
    // no result until a run of the processor gives one: reporters tell an
    // item that never ran from one that passed
    py::setattr(self, st.result, Py_None);
    py::object steps = pyl::vcall_kw(py::getattr(st.global(st.steps), st.Steps), st.steps_kw, self);
    py::setattr(self, st.steps, steps);

    // Presence decides, not truth: a class saying __report__ = False wins
    // over a configured True.
    py::object report = pyl::vcall_method(st.global(st.cfg), st.get, st.report_option, Py_False);
    if (pyl::has_attr(self, st.report)) report = py::getattr(self, st.report);
    if (pyl::has_attr(self, st.report_attr)) report = py::getattr(self, st.report_attr);
    py::setattr(self, st.report, report);
    if (!pyl::truth(report)) py::setattr(steps, st.report, Py_False);

    // Weak, so that a processor function holding its arguments keeps none
    // of the items alive.
    py::object update = py::getattr(py::getattr(py::getattr(self, st.parameters), st.internal), st.update);
    py::object section_proxy = pyl::weakproxy(py::getattr(self, st.parent));
    pyl::vcall_kw(update, st.internal_kw, section_proxy, pyl::weakproxy(self), pyl::weakproxy(steps));
    return py::none();
}

py::object context_init(State &st, const pyl::Args &a) {
    py::handle self = a[0], index = a[1], section = a[2], name = a[3];
    py::setattr(self, st.name,
                pyl::truth(name) ? py::reinterpret_borrow<py::object>(name)
                                 : py::object(self.attr("__class__").attr("__name__")));
    py::dict kw;
    kw[st.index] = index;
    kw[st.section] = section;
    for (auto kv : a.kwargs()) kw[kv.first] = kv.second;
    pyl::call(py::getattr(pyl::super_of(a, self), st.init), py::tuple(), kw);
    py::setattr(self, st.section, section);
    py::setattr(self, st.pre_call, Py_True);
    return py::none();
}

// The result methods, static so that a script can end a processor from the
// class as well: each raises its processor signal, read from this module's
// namespace at each call; made by the item base's one factory of result
// methods.
void add_result_methods(State &st, pyl::ClassBuilder<State> &cb) {
    py::object factory = pyl::import_from("tarnis.ombril.base", "result_method");
    py::handle signals = st.module();
    for (const char *kind : {"aborted", "blocked", "errored", "failed", "passed", "passx", "skipped"})
        cb.add(kind, pyl::builtin("staticmethod")(factory("BaseProcessor", kind, "Processor%sSignal",
                                                          py::arg("signals_module") = signals,
                                                          py::arg("goto") = false,
                                                          py::arg("module") = st.module_name())));
}

}  // namespace

PYL_MODULE(bases, State, m, st) {
    pyl::import_module(st, "weakref");
    pyl::import_into(st, "tarnis.ombril", "utils");
    pyl::import_names(st, "tarnis.ombril.base", {"TestItem", "TestableMeta"});
    pyl::import_into(st, "tarnis.ombril", "steps");
    pyl::import_into(st, "tarnis.ombril.processors.exceptions", "InapplicableSection");
    pyl::import_names(st, "tarnis.ombril.processors.signals",
                      {"ProcessorAbortedSignal", "ProcessorBlockedSignal", "ProcessorErroredSignal",
                       "ProcessorFailedSignal", "ProcessorPassedSignal", "ProcessorPassxSignal",
                       "ProcessorResultSignal", "ProcessorSkippedSignal"});
    pyl::import_into(st, "tarnis.configuration", "configuration", "cfg");
    st.set_global("__ombril_infra__", py::bool_(true));
    st.steps_kw = py::make_tuple(st.parent.get());
    st.internal_kw = py::make_tuple(st.section.get(), st.processor.get(), st.steps.get());

    pyl::ClassBuilder<State> bp(st, "BaseProcessor", py::make_tuple(st.global(st.TestItem)), {}, "BaseProcessor");
    bp.attr("__context_type__", py::str("Processor"));
    // A processor's result is its own verdict: assigning it must not roll
    // into the section it serves (the handler decides what reaches it).
    bp.attr("result_rollup", py::bool_(false));
    bp.method("__init__", "self, *, index, section, **kwargs", base_init);
    add_result_methods(st, bp);
    // The item base's own hooks, not the object's: on a context processor
    // those are the pre and post parts.
    bp.method("start_report", "self", [](State &st, const pyl::Args &a) -> py::object {
        pyl::vcall(py::getattr(st.global(st.TestItem), st.enter), a[0]);
        return py::none();
    });
    bp.method("stop_report", "self, exc_type=None, exc_value=None, exc_traceback=None",
              [](State &st, const pyl::Args &a) -> py::object {
                  pyl::vcall(py::getattr(st.global(st.TestItem), st.exit), a[0], a[1], a[2], a[3]);
                  return py::none();
              });
    py::object base_processor = bp.build();

    pyl::ClassBuilder<State> cp(st, "BaseContextProcessor", py::make_tuple(base_processor), st.global("TestableMeta"),
                                kContextDoc);
    cp.attr("__context_type__", py::str("PreContextProcessor"));
    cp.method("__init__", "self, index, section, name=None, **kwargs", context_init);
    cp.method("__call__", "self, *args, **kwargs", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        pyl::vcall_method(py::getattr(self, st.parameters), st.update, a.kwargs());
        if (pyl::truth(py::getattr(self, st.pre_call))) return pyl::vcall_method(self, st.enter);
        return pyl::call(py::getattr(self, st.exit), a.varargs());
    });
    cp.method("__enter__", "self", [](State &, const pyl::Args &) -> py::object { return py::none(); });
    cp.method("__exit__", "self, exc_type, exc_value, exc_traceback",
              [](State &, const pyl::Args &) -> py::object { return py::none(); });
    cp.method("post_context", "self", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::setattr(self, st.context_type, py::str("PostContextProcessor"));
        py::setattr(self, st.uid, processor_uid(st, self));
        py::setattr(self, st.result, Py_None);
        py::setattr(self, st.pre_call, Py_False);
        return py::reinterpret_borrow<py::object>(self);
    });
    cp.build();
}
