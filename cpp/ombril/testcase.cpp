// tarnis.ombril.testcase: Testcase, the container class a script derives once
// for each of its testcases.  Holding, iterating and running the sections is
// the container base's; a testcase adds its kind, its groups, its type and
// its text form.
#include "pyl.hpp"

namespace {

constexpr const char *kModuleDoc = "The testcase container.";
constexpr const char *kClassDoc =
    "A testcase: a setup section, test sections and a cleanup section.\n"
    "`groups` (a class attribute, or an empty list of its own) names the\n"
    "groups the executer's group filter decides it by.";
constexpr const char *kInitDoc =
    "Build the container with every argument given, then set `groups` and\n"
    "`testcase_type`.";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key init{*this, "__init__"}, groups{*this, "groups"}, testcase_type{*this, "testcase_type"},
        uid{*this, "uid"};
    // texts made once, not at each testcase
    pyl::Key ombril{*this, "ombril"}, text_format{*this, "testcase %s"};
};

py::object init(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    pyl::call(py::getattr(pyl::super_of(a, self), st.init), a.varargs(), a.kwargs());
    // a `groups` found through the instance is kept as that very object
    py::object groups = pyl::attr_or(self, st.groups, py::handle());
    py::setattr(self, st.groups, groups ? groups : py::list());
    py::setattr(self, st.testcase_type, st.ombril);
    return py::none();
}

}  // namespace

PYL_MODULE(testcase, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_into(st, "tarnis.ombril.container", "TestContainer");
    pyl::make_logger(st);
    st.set_global("__ombril_infra__", py::bool_(true));

    pyl::ClassBuilder<State> cb(st, "Testcase", py::make_tuple(st.global("TestContainer")), {}, kClassDoc);
    cb.attr("__context_type__", py::str("Testcase"));
    cb.method("__init__", "self, *args, **kwargs", init, kInitDoc);
    cb.method("__str__", "self", [](State &st, const pyl::Args &a) -> py::object {
        py::tuple values = py::make_tuple(py::getattr(a[0], st.uid));
        return pyl::steal(PyUnicode_Format(st.text_format.ptr(), values.ptr()));
    });
    cb.build();
}
