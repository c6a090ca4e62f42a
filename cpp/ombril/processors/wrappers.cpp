// tarnis.ombril.processors.wrappers: processor items around the plain
// functions and generator functions that scripts write as processors.
#include "pylayer.hpp"

namespace {

void func_init(const pyl::Globals &g, const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0], func = a["func"];
    py::object name = a["name"];
    if (!pyl::truth(name)) name = pyl::attr_or(self, "name", py::none());
    if (!pyl::truth(name)) name = pyl::attr_or(func, "__processor_name__", py::none());
    if (!pyl::truth(name)) name = g["utils"].attr("getname")(func);

    // Before the base constructor, which settles the item's reporting.
    if (pyl::has_attr(func, "__report__")) self.attr("report") = func.attr("__report__");

    py::object description =
        pyl::has_attr(func, "description") ? func.attr("description") : pyl::attr_or(func, "__doc__", py::none());
    py::dict fixed;
    fixed["index"] = a["index"];
    fixed["name"] = name;
    fixed["description"] = description;
    fixed["section"] = a["section"];
    pyl::call(pyl::super_attr(cls, self, "__init__"), py::tuple(), pyl::merge_kwargs("__init__", {fixed, a.kwargs()}));

    self.attr("processor") = func;
    self.attr("source") = g["Source"](func, pyl::builtin("object"));
    self.attr("pargs") = a.varargs();
}

// Call the wrapped function with the stored positional arguments, those
// given, and by name whatever it asks for of the item's parameters.
py::object func_call(py::handle self, py::handle args, py::handle parameters) {
    py::object params = self.attr("parameters");
    params.attr("update")(parameters);
    py::object pargs = py::reinterpret_borrow<py::object>(self.attr("pargs")) + py::reinterpret_borrow<py::object>(args);
    py::object bound = self.attr("apply_parameters")(self.attr("processor"), params, py::arg("pargs") = pargs);
    py::object returned = bound();
    self.attr("returned") = returned;
    return returned;
}

py::object exception_call(const pyl::Globals &g, const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0], exc_type = a[1], exc_value = a[2], exc_tb = a[3];
    py::object func = self.attr("processor");
    py::object spec = g["utils"].attr("getfullargspec")(func);
    py::object none = py::none();
    // (section, exc_type, exc_value, exc_traceback) by position, or by name
    // through the item's parameters.
    bool positional = (py::len(spec.attr("args")) == 4 || pyl::compare(spec.attr("varargs"), none, Py_NE)) &&
                      py::len(spec.attr("kwonlyargs")) == 0 && pyl::compare(spec.attr("varkw"), none, Py_EQ);
    py::object returned;
    if (positional) {
        returned = func(self.attr("parent"), exc_type, exc_value, exc_tb);
    } else {
        returned = pyl::super_attr(cls, self, "__call__")(py::arg("exc_type") = exc_type,
                                                          py::arg("exc_value") = exc_value,
                                                          py::arg("exc_traceback") = exc_tb);
    }
    self.attr("returned") = returned;
    return returned;
}

void generator_init(const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0];
    py::object parameters = a["parameters"];
    // A fresh mapping per item: a shared default would carry one item's
    // arguments into the next.
    if (parameters.is_none()) parameters = py::dict();
    py::dict kw;
    kw["func"] = a["func"];
    kw["index"] = a["index"];
    kw["section"] = a["section"];
    kw["name"] = a["name"];
    kw["report"] = a["report"];
    kw["parameters"] = parameters;
    pyl::call(pyl::super_attr(cls, self, "__init__"), a.varargs(), kw);
    self.attr("_pre_call") = true;
    self.attr("parameters").attr("update")(a.kwargs());
}

py::object generator_call(const pyl::Globals &g, const pyl::Args &a) {
    py::handle self = a[0];
    if (!pyl::truth(self.attr("_pre_call"))) return pyl::call(self.attr("gen").attr("__exit__"), a.varargs());
    py::object params = self.attr("parameters");
    params.attr("update")(a.kwargs());
    py::object pargs = py::reinterpret_borrow<py::object>(self.attr("pargs")) + a.varargs();
    py::object factory = g["contextmanager"](self.attr("processor"));
    py::object gen = self.attr("apply_parameters")(factory, params, py::arg("pargs") = pargs)();
    // Kept before entering, so that a generator failing at its first yield
    // still gets its post part.
    self.attr("gen") = gen;
    return gen.attr("__enter__")();
}

py::object generator_post_context(py::handle self) {
    if (!pyl::has_attr(self, "gen"))
        pyl::raise(PyExc_RuntimeError, "Must run PreContextProcessor before PostContextProcessor");
    self.attr("__context_type__") = "PostContextProcessor";
    self.attr("uid") = pyl::percent_format("%s-%d", py::make_tuple(self.attr("__context_type__"), self.attr("index")));
    self.attr("result") = py::none();
    self.attr("_pre_call") = false;
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

PYBIND11_MODULE(wrappers, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    pyl::import_into(g, "contextlib", "contextmanager");
    pyl::import_into(g, "tarnis.ombril", "utils");
    pyl::import_into(g, "tarnis.ombril.processors.bases", "BaseProcessor");
    pyl::import_into(g, "tarnis.ombril.base", "Source");
    g.set("__ombril_infra__", py::bool_(true));

    pyl::ClassBuilder fp(g, "BaseFuncProcessor", py::make_tuple(g["BaseProcessor"]));
    fp.attr("processor_type", py::str("Processor"));
    fp.method("__init__", "self, *args, func, index, section, name=None, **kwargs",
              [g, cls = fp.cell()](const pyl::Args &a) {
                  func_init(g, cls, a);
                  return py::none();
              });
    fp.method("__call__", "self, *args, **parameters",
              [](const pyl::Args &a) { return func_call(a[0], a.varargs(), a.kwargs()); });
    py::object func_processor = fp.build();

    pyl::ClassBuilder(g, "PreProcessor", py::make_tuple(func_processor))
        .attr("__context_type__", py::str("PreProcessor"))
        .build();
    pyl::ClassBuilder(g, "PostProcessor", py::make_tuple(func_processor))
        .attr("__context_type__", py::str("PostProcessor"))
        .build();

    pyl::ClassBuilder ep(g, "ExceptionProcessor", py::make_tuple(func_processor));
    ep.attr("__context_type__", py::str("ExceptionProcessor"));
    ep.method("__call__", "self, exc_type, exc_value, exc_traceback, **parameters",
              [g, cls = ep.cell()](const pyl::Args &a) { return exception_call(g, cls, a); });
    ep.build();

    pyl::ClassBuilder gp(g, "GeneratorContextProcessor", py::make_tuple(func_processor));
    gp.attr("__context_type__", py::str("PreContextProcessor"));
    gp.method("__init__",
              "self, *args, func, index, section, name=None, report=None, parameters=None, **kwargs",
              [cls = gp.cell()](const pyl::Args &a) {
                  generator_init(cls, a);
                  return py::none();
              });
    gp.method("__call__", "self, *args, **kwargs", [g](const pyl::Args &a) { return generator_call(g, a); });
    gp.method("post_context", "self", [](const pyl::Args &a) { return generator_post_context(a[0]); });
    gp.build();
}
