// tarnis.ombril.processors.bases: the processor item, a test item of its
// own that runs before, after or around a section, and the base class that
// scripts derive their class-based context processors from.
#include "pylayer.hpp"

namespace {

constexpr const char *kContextDoc =
    "Base class for context processors: users inherit from it when they\n"
    "create their context-based processor classes, with the pre part in\n"
    "__enter__ and the post part in __exit__.";

// "<kind>-<index>": the index goes through %d, so 2.9 reads 2 and a text
// index is a TypeError.
py::str processor_uid(py::handle self) {
    return pyl::percent_format("%s-%d", py::make_tuple(self.attr("__context_type__"), self.attr("index")));
}

void base_init(const pyl::Globals &g, const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0], index = a["index"], section = a["section"];
    py::dict fixed;
    fixed["uid"] = py::none();
    fixed["parent"] = section;
    pyl::call(pyl::super_attr(cls, self, "__init__"), py::tuple(),
              pyl::merge_kwargs("__init__", {fixed, a.kwargs()}));

    self.attr("index") = index;
    self.attr("uid") = processor_uid(self);
    self.attr("returned") = py::none();
    py::object steps = g["steps"].attr("Steps")(py::arg("parent") = self);
    self.attr("steps") = steps;

    // Presence decides, not truth: a class saying __report__ = False wins
    // over a configured True.
    py::object report = g["cfg"].attr("get")("ombril.processors.report", false);
    if (pyl::has_attr(self, "report")) report = self.attr("report");
    if (pyl::has_attr(self, "__report__")) report = self.attr("__report__");
    self.attr("report") = report;
    if (!pyl::truth(report)) steps.attr("report") = false;

    // Weak, so that a processor function holding its arguments keeps none
    // of the items alive.
    self.attr("parameters")
        .attr("internal")
        .attr("update")(py::arg("section") = pyl::weakproxy(self.attr("parent")),
                        py::arg("processor") = pyl::weakproxy(self), py::arg("steps") = pyl::weakproxy(steps));
}

void context_init(const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0], index = a[1], section = a[2], name = a[3];
    self.attr("name") = pyl::truth(name) ? py::reinterpret_borrow<py::object>(name)
                                         : py::object(self.attr("__class__").attr("__name__"));
    py::dict kw;
    kw["index"] = index;
    kw["section"] = section;
    for (auto kv : a.kwargs()) kw[kv.first] = kv.second;
    pyl::call(pyl::super_attr(cls, self, "__init__"), py::tuple(), kw);
    self.attr("section") = section;
    self.attr("_pre_call") = true;
}

}  // namespace

PYBIND11_MODULE(bases, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    g.set("weakref", py::module_::import("weakref"));
    pyl::import_into(g, "tarnis.ombril", "utils");
    pyl::import_into(g, "tarnis.ombril.base", "TestItem");
    pyl::import_into(g, "tarnis.ombril.base", "TestableMeta");
    pyl::import_into(g, "tarnis.ombril", "steps");
    pyl::import_into(g, "tarnis.ombril.processors.exceptions", "InapplicableSection");
    for (const char *name : {"ProcessorAbortedSignal", "ProcessorBlockedSignal", "ProcessorErroredSignal",
                             "ProcessorFailedSignal", "ProcessorPassedSignal", "ProcessorPassxSignal",
                             "ProcessorResultSignal", "ProcessorSkippedSignal"})
        pyl::import_into(g, "tarnis.ombril.processors.signals", name);
    pyl::import_into(g, "tarnis.configuration", "configuration", "cfg");
    g.set("__ombril_infra__", py::bool_(true));

    pyl::ClassBuilder bp(g, "BaseProcessor", py::make_tuple(g["TestItem"]), {}, "BaseProcessor");
    bp.attr("__context_type__", py::str("Processor"));
    // A processor's result is its own verdict: assigning it must not roll
    // into the section it serves (the handler decides what reaches it).
    bp.attr("result_rollup", py::bool_(false));
    bp.method("__init__", "self, *, index, section, **kwargs", [g, cls = bp.cell()](const pyl::Args &a) {
        base_init(g, cls, a);
        return py::none();
    });
    // Static, so that a script can end a processor from the class as well.
    const char *results[][2] = {{"aborted", "ProcessorAbortedSignal"}, {"blocked", "ProcessorBlockedSignal"},
                                {"errored", "ProcessorErroredSignal"}, {"failed", "ProcessorFailedSignal"},
                                {"passed", "ProcessorPassedSignal"},   {"passx", "ProcessorPassxSignal"},
                                {"skipped", "ProcessorSkippedSignal"}};
    for (auto &r : results) {
        std::string signal = r[1];
        bp.staticmethod(r[0], "reason=None, *, data=None, from_exception=None", [g, signal](const pyl::Args &a) {
            pyl::raise_object(g[signal.c_str()](a[0], py::arg("data") = a[1], py::arg("from_exception") = a[2]));
            return py::none();
        });
    }
    // The item base's own hooks, not the object's: on a context processor
    // those are the pre and post parts.
    bp.method("start_report", "self", [g](const pyl::Args &a) {
        g["TestItem"].attr("__enter__")(a[0]);
        return py::none();
    });
    bp.method("stop_report", "self, exc_type=None, exc_value=None, exc_traceback=None", [g](const pyl::Args &a) {
        g["TestItem"].attr("__exit__")(a[0], a[1], a[2], a[3]);
        return py::none();
    });
    py::object base_processor = bp.build();

    pyl::ClassBuilder cp(g, "BaseContextProcessor", py::make_tuple(base_processor), g["TestableMeta"], kContextDoc);
    cp.attr("__context_type__", py::str("PreContextProcessor"));
    cp.method("__init__", "self, index, section, name=None, **kwargs", [cls = cp.cell()](const pyl::Args &a) {
        context_init(cls, a);
        return py::none();
    });
    cp.method("__call__", "self, *args, **kwargs", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("parameters").attr("update")(a.kwargs());
        if (pyl::truth(self.attr("_pre_call"))) return self.attr("__enter__")();
        return pyl::call(self.attr("__exit__"), a.varargs());
    });
    cp.method("__enter__", "self", [](const pyl::Args &) { return py::none(); });
    cp.method("__exit__", "self, exc_type, exc_value, exc_traceback", [](const pyl::Args &) { return py::none(); });
    cp.method("post_context", "self", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("__context_type__") = "PostContextProcessor";
        self.attr("uid") = processor_uid(self);
        self.attr("result") = py::none();
        self.attr("_pre_call") = false;
        return py::reinterpret_borrow<py::object>(self);
    });
    cp.build();
}
