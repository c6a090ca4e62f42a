// tarnis.ombril.testcase: Testcase, the container class a script derives once
// for each of its testcases.  Holding, iterating and running the sections is
// the container base's; a testcase adds its kind, its groups, its type and
// its text form.
#include "pylayer.hpp"

namespace {

constexpr const char *kModuleDoc = "The testcase container.";
constexpr const char *kClassDoc =
    "A testcase: a setup section, test sections and a cleanup section.\n"
    "`groups` (a class attribute, or an empty list of its own) names the\n"
    "groups the executer's group filter decides it by.";
constexpr const char *kInitDoc =
    "Build the container with every argument given, then set `groups` and\n"
    "`testcase_type`.";

py::object init(const pyl::ClassCell &cls, const pyl::Args &a) {
    py::handle self = a[0];
    pyl::call(pyl::super_attr(cls, self, "__init__"), a.varargs(), a.kwargs());
    // a `groups` found through the instance is kept as that very object
    py::object groups = pyl::attr_or(self, "groups", py::handle());
    self.attr("groups") = groups ? groups : py::list();
    self.attr("testcase_type") = py::str("ombril");
    return py::none();
}

}  // namespace

PYBIND11_MODULE(testcase, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("logging", py::module_::import("logging"));
    pyl::import_into(g, "tarnis.ombril.container", "TestContainer");
    pyl::make_logger(g);
    g.set("__ombril_infra__", py::bool_(true));

    pyl::ClassBuilder cb(g, "Testcase", py::make_tuple(g["TestContainer"]), {}, kClassDoc);
    cb.attr("__context_type__", py::str("Testcase"));
    cb.method(
        "__init__", "self, *args, **kwargs", [cls = cb.cell()](const pyl::Args &a) { return init(cls, a); },
        kInitDoc);
    cb.method("__str__", "self", [](const pyl::Args &a) -> py::object {
        return pyl::percent_format("testcase %s", py::make_tuple(a[0].attr("uid")));
    });
    cb.build();
}
