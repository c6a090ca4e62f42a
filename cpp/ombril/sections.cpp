// tarnis.ombril.sections: the section classes, and the decorators by which a
// script marks the methods of its containers as sections.  Marking wraps
// nothing: it records the section class on the function (`__testcls__`).
#include "pylayer.hpp"

#include <string>

namespace {

constexpr const char *kModuleDoc = "Section classes and the decorators that mark a container's methods as sections.";

struct Kind {
    const char *cls;         // section class, the decorator's default
    const char *decorator;   // decorator name
    const char *loop_form;   // its loop form, or nullptr
    const char *message;     // TypeError text for a wrong class_
    const char *doc;
    const char *loop_doc;
};

// The subsection text has no blank between "Got" and the quote.
const Kind kKinds[] = {
    {"Subsection", "subsection", "subsection_loop", "class_ argument must be a subclass of Subsection. Got'%s'",
     "Mark a method of a common setup or cleanup container as a subsection.\n"
     "Applied bare, or called with `class_` (a subclass of Subsection) first.",
     "Mark a method as a subsection and loop it over the loop keywords given."},
    {"SetupSection", "setup", nullptr, "class_ argument must be a subclass of SetupSection. Got '%s'",
     "Mark a method of a testcase as its setup section.\n"
     "Applied bare, or called with `class_` (a subclass of SetupSection) first.",
     nullptr},
    {"TestSection", "test", "test_loop", "class_ argument must be a subclass of TestSection. Got '%s'",
     "Mark a method of a testcase as a test section.\n"
     "Applied bare, or called with `class_` (a subclass of TestSection) first.",
     "Mark a method as a test section and loop it over the loop keywords given."},
    {"CleanupSection", "cleanup", nullptr, "class_ argument must be a subclass of CleanupSection. Got '%s'",
     "Mark a method of a testcase as its cleanup section.\n"
     "Applied bare, or called with `class_` (a subclass of CleanupSection) first.",
     nullptr},
};

// "<prefix> %s" % (uid,): the item's text in log lines, which the executer
// writes twice for every section.  Called with the item alone, as str()
// calls it, it reads the uid by a name made once; any other call binds
// through the generic binder.
py::object text_form(const pyl::Globals &g, const std::string &qualname, const char *format) {
    py::object fmt = py::str(format);
    py::object uid = py::reinterpret_borrow<py::object>(g.key("uid"));
    return pyl::make_binding_function(
        g, qualname, "self",
        [fmt, uid](const pyl::Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames) -> py::object {
            py::object self;
            if (!kwnames && nargs == 1) {
                self = py::reinterpret_borrow<py::object>(args[0]);
            } else {
                pyl::Args a(sig, sig.bind(args, nargs, kwnames));
                self = a[0];
            }
            PyObject *value = PyObject_GetAttr(self.ptr(), uid.ptr());
            if (!value) pyl::throw_current();
            py::tuple operands = py::make_tuple(py::reinterpret_steal<py::object>(value));
            PyObject *text = PyUnicode_Format(fmt.ptr(), operands.ptr());
            if (!text) pyl::throw_current();
            return py::reinterpret_steal<py::object>(text);
        });
}

void define_classes(const pyl::Globals &g) {
    py::object test_function = g["TestFunction"];
    pyl::ClassBuilder(g, "Subsection", py::make_tuple(test_function), {},
                      "A section of a common setup or common cleanup container.")
        .attr("__context_type__", py::str("Subsection"))
        .add("__str__", text_form(g, "Subsection.__str__", "subsection %s"))
        .build();
    py::object testcase_section =
        pyl::ClassBuilder(g, "TestcaseSection", py::make_tuple(test_function), {},
                          "The common base of the sections of a testcase.")
            .add("__str__", text_form(g, "TestcaseSection.__str__", "section %s"))
            .build();
    const char *kinds[][2] = {{"SetupSection", "The setup section of a testcase."},
                              {"TestSection", "A test section of a testcase."},
                              {"CleanupSection", "The cleanup section of a testcase."}};
    for (auto &k : kinds)
        pyl::ClassBuilder(g, k[0], py::make_tuple(testcase_section), {}, k[1])
            .attr("__context_type__", py::str(k[0]))
            .build();
}

// the decorator: test the class first, then mark, or hand back a partial
void define_decorator(const pyl::Globals &g, const Kind &k) {
    std::string params = std::string("function=None, class_=") + k.cls;
    py::object f = pyl::def(
        g, k.decorator, params,
        [g, k](const pyl::Args &a) -> py::object {
            py::object function = a["function"], class_ = a["class_"];
            int r = PyObject_IsSubclass(class_.ptr(), g[k.cls].ptr());
            if (r < 0) pyl::throw_current();
            if (!r) {
                py::str msg = pyl::percent_format(k.message, py::make_tuple(class_));
                PyErr_SetObject(PyExc_TypeError, msg.ptr());
                pyl::throw_current();
            }
            if (pyl::truth(function)) {
                function.attr("__testcls__") = class_;
                return function;
            }
            return g["functools"].attr("partial")(g[k.decorator], py::arg("class_") = class_);
        },
        k.doc);
    f.attr("__defaults__") = py::make_tuple(py::none(), g[k.cls]);
}

// the loop form: mark through the decorator, then attach the loop
void define_loop_form(const pyl::Globals &g, const Kind &k) {
    std::string params = std::string("function=None, class_=") + k.cls + ", **kwargs";
    py::object f = pyl::def(
        g, k.loop_form, params,
        [g, k](const pyl::Args &a) -> py::object {
            py::object function = a["function"], class_ = a["class_"];
            py::dict kwargs = a.kwargs();
            if (pyl::truth(function)) {
                py::object marked = g[k.decorator](function, class_);
                py::object looper = pyl::call(g["loop"], py::tuple(), kwargs);
                return looper(marked);
            }
            py::dict bound;
            bound["class_"] = class_;
            for (auto kv : kwargs) bound[kv.first] = kv.second;
            return pyl::call(g["functools"].attr("partial"), py::make_tuple(g[k.loop_form]), bound);
        },
        k.loop_doc);
    f.attr("__defaults__") = py::make_tuple(py::none(), g[k.cls]);
}

}  // namespace

PYBIND11_MODULE(sections, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("logging", py::module_::import("logging"));
    g.set("functools", py::module_::import("functools"));
    pyl::import_into(g, "tarnis.ombril.function", "TestFunction");
    pyl::import_into(g, "tarnis.ombril.exceptions", "MultiSectionError");
    pyl::import_into(g, "tarnis.ombril.loop", "loop");
    pyl::make_logger(g);
    g.set("__ombril_infra__", py::bool_(true));

    define_classes(g);

    // each loop form is bound as an attribute of its decorator once both exist
    for (const Kind &k : kKinds) {
        define_decorator(g, k);
        if (k.loop_form) {
            define_loop_form(g, k);
            g[k.decorator].attr("loop") = g[k.loop_form];
        }
    }
}
