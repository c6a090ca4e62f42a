// tarnis.ombril.sections: the section classes, and the decorators by which a
// script marks the methods of its containers as sections.  Marking wraps
// nothing: it records the section class on the function (`__testcls__`).
#include "pyl.hpp"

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
constexpr Kind kKinds[] = {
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

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key uid{*this, "uid"}, functools{*this, "functools"}, partial{*this, "partial"}, loop{*this, "loop"},
        testcls{*this, "__testcls__"};
};

// "<prefix> %s" % (uid,): the item's text in log lines, which the executer
// writes twice for every section.  The function holds its format.
py::object text_form(State &st, const std::string &qualname, const char *format) {
    return pyl::function(
        st, qualname, "self",
        [](State &st, const pyl::Call &c) -> py::object {
            py::object self = c.plain(1) ? py::reinterpret_borrow<py::object>(c[0]) : c.bind()[0];
            py::tuple operands = py::make_tuple(py::getattr(self, st.uid));
            return pyl::steal(PyUnicode_Format(c.held().ptr(), operands.ptr()));
        },
        nullptr, py::str(format));
}

void define_classes(State &st) {
    py::object test_function = st.global("TestFunction");
    pyl::ClassBuilder<State>(st, "Subsection", py::make_tuple(test_function), {},
                             "A section of a common setup or common cleanup container.")
        .attr("__context_type__", py::str("Subsection"))
        .add("__str__", text_form(st, "Subsection.__str__", "subsection %s"))
        .build();
    py::object testcase_section =
        pyl::ClassBuilder<State>(st, "TestcaseSection", py::make_tuple(test_function), {},
                                 "The common base of the sections of a testcase.")
            .add("__str__", text_form(st, "TestcaseSection.__str__", "section %s"))
            .build();
    const char *kinds[][2] = {{"SetupSection", "The setup section of a testcase."},
                              {"TestSection", "A test section of a testcase."},
                              {"CleanupSection", "The cleanup section of a testcase."}};
    for (auto &k : kinds)
        pyl::ClassBuilder<State>(st, k[0], py::make_tuple(testcase_section), {}, k[1])
            .attr("__context_type__", py::str(k[0]))
            .build();
}

// the decorator of kind I: test the class first, then mark, or hand back a
// partial
template <size_t I> py::object decorate(State &st, const pyl::Args &a) {
    const Kind &k = kKinds[I];
    py::object function = a[0], class_ = a[1];
    int r = PyObject_IsSubclass(class_.ptr(), st.global(k.cls).ptr());
    if (r < 0) pyl::throw_current();
    if (!r) {
        PyErr_SetObject(PyExc_TypeError, pyl::percent_format(k.message, py::make_tuple(class_)).ptr());
        pyl::throw_current();
    }
    if (pyl::truth(function)) {
        py::setattr(function, st.testcls, class_);
        return function;
    }
    return py::getattr(st.global(st.functools), st.partial)(st.global(k.decorator), py::arg("class_") = class_);
}

// its loop form: mark through the decorator, then attach the loop
template <size_t I> py::object decorate_loop(State &st, const pyl::Args &a) {
    const Kind &k = kKinds[I];
    py::object function = a[0], class_ = a[1];
    py::dict kwargs = a.kwargs();
    if (pyl::truth(function)) {
        py::object marked = st.global(k.decorator)(function, class_);
        py::object looper = pyl::call(st.global(st.loop), py::tuple(), kwargs);
        return looper(marked);
    }
    py::dict bound;
    bound["class_"] = class_;
    for (auto kv : kwargs) bound[kv.first] = kv.second;
    return pyl::call(py::getattr(st.global(st.functools), st.partial), py::make_tuple(st.global(k.loop_form)), bound);
}

// each loop form is bound as an attribute of its decorator once both exist
template <size_t I> void define_kind(State &st) {
    const Kind &k = kKinds[I];
    py::object defaults = py::make_tuple(py::none(), st.global(k.cls));
    py::object decorator =
        pyl::def(st, k.decorator, (std::string("function=None, class_=") + k.cls).c_str(), decorate<I>, k.doc);
    decorator.attr("__defaults__") = defaults;
    if (!k.loop_form) return;
    py::object loop_form = pyl::def(st, k.loop_form, (std::string("function=None, class_=") + k.cls + ", **kwargs").c_str(),
                                    decorate_loop<I>, k.loop_doc);
    loop_form.attr("__defaults__") = defaults;
    decorator.attr("loop") = loop_form;
}

}  // namespace

PYL_MODULE(sections, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_module(st, "functools");
    pyl::import_into(st, "tarnis.ombril.function", "TestFunction");
    pyl::import_into(st, "tarnis.ombril.exceptions", "MultiSectionError");
    pyl::import_into(st, "tarnis.ombril.loop", "loop");
    pyl::make_logger(st);
    st.set_global("__ombril_infra__", py::bool_(true));

    define_classes(st);
    define_kind<0>(st);
    define_kind<1>(st);
    define_kind<2>(st);
    define_kind<3>(st);
}
