// tarnis.ombril.processors.bases: the processor item, a test item of its
// own that runs before, after or around a section, and the base class that
// scripts derive their class-based context processors from.
#include "pylayer.hpp"

namespace {

constexpr const char *kContextDoc =
    "Base class for context processors: users inherit from it when they\n"
    "create their context-based processor classes, with the pre part in\n"
    "__enter__ and the post part in __exit__.";

// The names a processor's construction reads, as keys made once.
#define BASES_KEYS(X)                                                                                           \
    X(index) X(section) X(uid) X(parent) X(returned) X(result) X(steps) X(Steps) X(cfg) X(get) X(report) X(__report__)    \
    X(parameters) X(internal) X(update) X(processor) X(__init__) X(super) X(__context_type__)

struct Keys {
#define BASES_KEY_MEMBER(n) py::handle n;
    BASES_KEYS(BASES_KEY_MEMBER)
#undef BASES_KEY_MEMBER
    py::handle uid_format, report_option;
    py::object steps_kw, internal_kw;  // (parent,), (section, processor, steps)
    explicit Keys(const pyl::Globals &g) {
#define BASES_KEY_INIT(n) n = g.key(#n);
        BASES_KEYS(BASES_KEY_INIT)
#undef BASES_KEY_INIT
        uid_format = g.key("%s-%d");
        report_option = g.key("ombril.processors.report");
        steps_kw = py::make_tuple(parent);
        internal_kw = py::make_tuple(section, processor, steps);
    }
};

// "<kind>-<index>": the index goes through %d, so 2.9 reads 2 and a text
// index is a TypeError.
py::str processor_uid(const Keys &k, py::handle self) {
    py::object kind = py::getattr(self, k.__context_type__);
    py::object index = py::getattr(self, k.index);
    py::tuple values = py::make_tuple(kind, index);
    PyObject *r = PyUnicode_Format(k.uid_format.ptr(), values.ptr());
    if (!r) pyl::throw_current();
    return py::reinterpret_steal<py::str>(r);
}

void base_init(const pyl::Globals &g, const Keys &k, const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0], index = a[1], section = a[2];
    py::dict fixed;
    fixed[k.uid] = py::none();
    fixed[k.parent] = section;
    pyl::call(pyl::super_attr(cls, self, k.super, k.__init__), py::tuple(),
              pyl::merge_kwargs("__init__", {fixed, a.kwargs()}));

    py::setattr(self, k.index, index);
    py::setattr(self, k.uid, processor_uid(k, self));
    py::setattr(self, k.returned, Py_None);
    // no result until a run of the processor gives one: reporters tell an
    // item that never ran from one that passed
    py::setattr(self, k.result, Py_None);
    py::object steps = pyl::vcall_kw(py::getattr(g[k.steps], k.Steps), k.steps_kw, self);
    py::setattr(self, k.steps, steps);

    // Presence decides, not truth: a class saying __report__ = False wins
    // over a configured True.
    py::object report = pyl::vcall_method(g[k.cfg], k.get, k.report_option, Py_False);
    if (pyl::has_attr(self, k.report)) report = py::getattr(self, k.report);
    if (pyl::has_attr(self, k.__report__)) report = py::getattr(self, k.__report__);
    py::setattr(self, k.report, report);
    if (!pyl::truth(report)) py::setattr(steps, k.report, Py_False);

    // Weak, so that a processor function holding its arguments keeps none
    // of the items alive.
    py::object update = py::getattr(py::getattr(py::getattr(self, k.parameters), k.internal), k.update);
    py::object section_proxy = pyl::weakproxy(py::getattr(self, k.parent));
    pyl::vcall_kw(update, k.internal_kw, section_proxy, pyl::weakproxy(self), pyl::weakproxy(steps));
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
    auto keys = std::make_shared<Keys>(g);
    bp.method("__init__", "self, *, index, section, **kwargs", [g, keys, cls = bp.cell()](const pyl::Args &a) {
        base_init(g, *keys, cls, a);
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
    cp.method("post_context", "self", [keys](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("__context_type__") = "PostContextProcessor";
        self.attr("uid") = processor_uid(*keys, self);
        self.attr("result") = py::none();
        self.attr("_pre_call") = false;
        return py::reinterpret_borrow<py::object>(self);
    });
    cp.build();
}
