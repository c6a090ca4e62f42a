// tarnis.ombril.processors.wrappers: processor items around the plain
// functions and generator functions that scripts write as processors.
#include "pylayer.hpp"

namespace {

// The names a function processor's construction and call read, as keys
// made once.
#define WRAPPERS_KEYS(X)                                                                                        \
    X(name) X(__processor_name__) X(utils) X(getname) X(report) X(__report__) X(description) X(__doc__)        \
    X(index) X(section) X(processor) X(source) X(Source) X(object) X(pargs) X(parameters) X(update)            \
    X(apply_parameters) X(returned) X(__init__) X(super)

struct Keys {
#define WRAPPERS_KEY_MEMBER(n) py::handle n;
    WRAPPERS_KEYS(WRAPPERS_KEY_MEMBER)
#undef WRAPPERS_KEY_MEMBER
    py::object pargs_kw;  // (pargs,)
    explicit Keys(const pyl::Globals &g) {
#define WRAPPERS_KEY_INIT(n) n = g.key(#n);
        WRAPPERS_KEYS(WRAPPERS_KEY_INIT)
#undef WRAPPERS_KEY_INIT
        pargs_kw = py::make_tuple(pargs);
    }
};

void func_init(const pyl::Globals &g, const Keys &k, const pyl::ClassCell &cls, const pyl::Args &a) {
    // self, *args, func, index, section, name=None, **kwargs
    py::handle self = a[0], func = a[2];
    py::object name = a[5];
    if (!pyl::truth(name)) name = pyl::attr_or(self, k.name, Py_None);
    if (!pyl::truth(name)) name = pyl::attr_or(func, k.__processor_name__, Py_None);
    if (!pyl::truth(name)) name = pyl::vcall(py::getattr(g[k.utils], k.getname), func);

    // Before the base constructor, which settles the item's reporting.
    if (pyl::has_attr(func, k.__report__)) py::setattr(self, k.report, py::getattr(func, k.__report__));

    py::object description = pyl::has_attr(func, k.description) ? py::getattr(func, k.description)
                                                                 : pyl::attr_or(func, k.__doc__, Py_None);
    py::dict fixed;
    fixed[k.index] = a[3];
    fixed[k.name] = name;
    fixed[k.description] = description;
    fixed[k.section] = a[4];
    pyl::call(pyl::super_attr(cls, self, k.super, k.__init__), py::tuple(),
              pyl::merge_kwargs("__init__", {fixed, a.kwargs()}));

    py::setattr(self, k.processor, func);
    PyObject *object = PyDict_GetItemWithError(PyEval_GetBuiltins(), k.object.ptr());  // borrowed
    if (!object) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.object.ptr());
        pyl::throw_current();
    }
    py::setattr(self, k.source, pyl::vcall(g[k.Source], func, object));
    py::setattr(self, k.pargs, a.varargs());
}

// Call the wrapped function with the stored positional arguments, those
// given, and by name whatever it asks for of the item's parameters.
py::object func_call(const Keys &k, py::handle self, py::handle args, py::handle parameters) {
    py::object params = py::getattr(self, k.parameters);
    pyl::vcall_method(params, k.update, parameters);
    py::object stored = py::getattr(self, k.pargs);
    PyObject *joined = PyNumber_Add(stored.ptr(), args.ptr());
    if (!joined) pyl::throw_current();
    py::object pargs = py::reinterpret_steal<py::object>(joined);
    py::object apply = py::getattr(self, k.apply_parameters);
    py::object bound = pyl::vcall_kw(apply, k.pargs_kw, py::getattr(self, k.processor), params, pargs);
    py::object returned = pyl::vcall(bound);
    py::setattr(self, k.returned, returned);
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
    auto keys = std::make_shared<Keys>(g);
    fp.method("__init__", "self, *args, func, index, section, name=None, **kwargs",
              [g, keys, cls = fp.cell()](const pyl::Args &a) {
                  func_init(g, *keys, cls, a);
                  return py::none();
              });
    fp.method("__call__", "self, *args, **parameters",
              [keys](const pyl::Args &a) { return func_call(*keys, a[0], a.varargs(), a.kwargs()); });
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
