// A test-only module that exercises the shared layer from Python.
#include "pylayer.hpp"

PYBIND11_MODULE(_layer_probe, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    g.set("FACTOR", py::int_(2));
    pyl::make_logger(g);

    // def scale(value, *, by=None): value * (by or FACTOR), FACTOR read per call
    pyl::def(g, "scale", "value, *, by=None", [g](const pyl::Args &a) -> py::object {
        py::object by = a["by"].is_none() ? g["FACTOR"] : a["by"];
        return a["value"] * by;
    });
    // def spread(a, b=1, *rest, key, **extra): everything it bound
    pyl::def(g, "spread", "a, b=1, *rest, key, **extra", [](const pyl::Args &a) -> py::object {
        return py::make_tuple(a["a"], a["b"], a["rest"], a["key"], a["extra"]);
    });
    // make_class(metaclass, bases): a class built through the metaclass
    pyl::def(g, "make_class", "metaclass, bases=()", [g](const pyl::Args &a) -> py::object {
        pyl::ClassBuilder cb(g, "Probe", py::tuple(a["bases"]), a["metaclass"].is_none() ? py::object() : a["metaclass"],
                             "A probe class.", "Outer.Probe");
        cb.attr("kind", py::str("probe"));
        cb.method("__init__", "self, name, *, size=1", [](const pyl::Args &b) {
            b[0].attr("name") = b["name"];
            b[0].attr("size") = b["size"];
            return py::none();
        });
        cb.method("describe", "self", [](const pyl::Args &b) {
            return py::str("{} x{}").format(b[0].attr("name"), b[0].attr("size"));
        });
        cb.staticmethod("twice", "x", [](const pyl::Args &b) { return b[0] * py::int_(2); });
        cb.classmethod("make", "cls, name", [](const pyl::Args &b) { return b[0](b[1]); });
        cb.property(
            "label", [](const pyl::Args &b) { return b[0].attr("name"); },
            [](const pyl::Args &b) {
                b[0].attr("name") = b[1];
                return py::none();
            });
        return cb.build(false);
    });
    // handled_by(exc, fn): calls fn() while exc is the exception being handled
    pyl::def(g, "handled_by", "exc, fn", [](const pyl::Args &a) -> py::object {
        py::object exc = a["exc"];
        pyl::Handling h(pyl::ExcInfo::of(exc));
        return a["fn"]();
    });
    // reraise(fn): calls fn(); an exception it raises leaves as the same object
    pyl::def(g, "reraise_from", "fn", [](const pyl::Args &a) -> py::object {
        try {
            return a["fn"]();
        } catch (py::error_already_set &e) {
            pyl::ExcInfo info(e);
            pyl::reraise(info.value);
        }
    });
    pyl::def(g, "import_from", "module, name", [](const pyl::Args &a) {
        return pyl::import_from(pyl::text(a[0]), pyl::text(a[1]));
    });
    pyl::def(g, "log_lazy", "msg, arg", [g](const pyl::Args &a) {
        pyl::Logger(g).info(pyl::text(a[0]).c_str(), a[1]);
        return py::none();
    });
}
