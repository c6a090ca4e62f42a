// tarnis.ombril.processors.decorator: how scripts attach processors to a
// section or a container, and how the handler reads them back.
#include "pylayer.hpp"
#include "reading.hpp"

namespace {

using reading::is_method;

// A shortcut `pre`, `post` or `exception`: optionally names its one
// processor, then makes a decorator object holding the processors as that
// kind.
py::object shortcut(const char *kind, const pyl::Args &a) {
    py::handle cls = a[0];
    py::tuple processors = a.varargs();
    py::handle name = a["name"];
    if (pyl::truth(name)) {
        if (processors.size() != 1) pyl::raise(PyExc_TypeError, "Cannot apply a processor name to multiple processors");
        processors[0].attr("__processor_name__") = name;
    }
    py::dict kw;
    kw[kind] = processors;
    return pyl::call(cls, py::tuple(), kw);
}

py::object add(const pyl::Args &a) {
    py::handle cls = a[0], section = a[1];
    py::dict kwargs = a.kwargs();
    if (!pyl::has_attr(section, "__processors__")) return pyl::call(cls.attr("affix"), py::make_tuple(section), kwargs);
    // An inherited store is copied first, so that the base keeps its own.
    if (!pyl::contains(section.attr("__dict__"), py::str("__processors__")))
        section.attr("__processors__") = section.attr("__processors__").attr("copy")();
    return pyl::call(section.attr("__processors__").attr("extend"), py::tuple(), kwargs);
}

py::object context(const pyl::Globals &g, const pyl::Args &a) {
    py::object func = a[0], name = a[1];
    py::object factory = pyl::make_function(
        g, "ProcessorDecorator.context.<locals>.context_processor", "*args, section, **kwargs",
        [g, func, name](const pyl::Args &f) {
            py::dict fixed;
            fixed["func"] = func;
            fixed["section"] = f["section"];
            fixed["name"] = name;
            return pyl::call(g["GeneratorContextProcessor"], f.varargs(),
                             pyl::merge_kwargs("GeneratorContextProcessor", {fixed, f.kwargs()}));
        });
    // As a def: the signature shown is the wrapped generator function's.
    py::delattr(factory, "__signature__");
    return g["functools"].attr("wraps")(func)(factory);
}

}  // namespace

PYBIND11_MODULE(decorator, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    g.set("inspect", py::module_::import("inspect"));
    g.set("functools", py::module_::import("functools"));
    pyl::import_into(g, "tarnis.ombril.processors.wrappers", "GeneratorContextProcessor");
    pyl::import_into(g, "tarnis.ombril.processors.store", "ProcessorStore");
    pyl::import_into(g, "tarnis.ombril", "utils");
    g.set("__ombril_infra__", py::bool_(true));

    g.set("PRE", py::str("pre"));
    g.set("POST", py::str("post"));
    g.set("EXCEPTION", py::str("exception"));
    g.set("CONTEXT_PROCESSORS", py::str("context"));

    pyl::ClassBuilder pd(g, "ProcessorDecorator");
    pd.method("__init__", "self, *processors, pre=None, post=None, exception=None", [g](const pyl::Args &a) {
        a[0].attr("store") = g["ProcessorStore"](py::arg("context") = a.varargs(), py::arg("pre") = a["pre"],
                                                 py::arg("post") = a["post"], py::arg("exception") = a["exception"]);
        return py::none();
    });
    pd.method("__call__", "self, section", [](const pyl::Args &a) {
        a[1].attr("__processors__") = a[0].attr("store");
        return a[1];
    });
    pd.classmethod("pre", "cls, *processors, name=None", [](const pyl::Args &a) { return shortcut("pre", a); });
    pd.classmethod("post", "cls, *processors, name=None", [](const pyl::Args &a) { return shortcut("post", a); });
    pd.classmethod("exception", "cls, *processors, name=None",
                   [](const pyl::Args &a) { return shortcut("exception", a); });
    pd.classmethod("affix", "cls, section, context=(), **kwargs", [](const pyl::Args &a) {
        py::object section = a[1];
        // A bound method takes no attributes: attach to its function, for
        // every instance of the class.
        if (is_method(section)) section = section.attr("__func__");
        py::object decorator = pyl::call(a[0], py::tuple(a[2]), a.kwargs());
        return decorator(section);
    });
    pd.classmethod("add", "cls, section, **kwargs", [](const pyl::Args &a) { return add(a); });
    auto reader = std::make_shared<reading::Reader>(g);
    pd.classmethod("get", "cls, section, type_=CONTEXT_PROCESSORS, incl_globals=False",
                   [reader](const pyl::Args &a) { return reader->get(a[0], a[1], a[2], a[3]); });
    pd.staticmethod("context", "func, name=None", [g](const pyl::Args &a) { return context(g, a); });
    pd.staticmethod("report", "func", [](const pyl::Args &a) {
        a[0].attr("__report__") = true;
        return a[0];
    });
    pd.staticmethod("noreport", "func", [](const pyl::Args &a) {
        a[0].attr("__report__") = false;
        return a[0];
    });
    py::object cls = pd.build();
    reader->set_own_get(cls);

    g.set("_global_processors", g["ProcessorStore"]());

    pyl::def(g, "discover_global_processors", "module", [g](const pyl::Args &a) {
        py::object found;
        try {
            found = a[0].attr("global_processors");
        } catch (py::error_already_set &e) {
            // an attribute that fails for any reason counts as absent
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::object store = g["_global_processors"];
        if (found && PyDict_Check(found.ptr())) store.attr("update")(found);
        return store;
    });
}
