// tarnis.ombril.processors.skips: skip a section or a container always, or
// on a condition judged each time the item is about to run.
#include "pylayer.hpp"

namespace {

enum class Kind { Always, If, Unless };

// The skip pre-processor: a function of no arguments answering
// (first, reason); a first item that is False skips the item.
py::object make_skip(const pyl::Globals &g, const std::string &qualname, Kind kind, py::object condition,
                     py::object reason) {
    return pyl::make_function(g, qualname, "", [kind, condition, reason](const pyl::Args &) {
        py::object first;
        switch (kind) {
            case Kind::Always: first = py::bool_(false); break;
            // judged at each run: a condition may change after decoration
            case Kind::If: first = py::bool_(!pyl::truth(condition)); break;
            case Kind::Unless: first = condition; break;
        }
        return py::make_tuple(first, reason);
    });
}

struct Form {
    const char *name;     // decorator form
    const char *affix;    // affix form
    const char *params;   // decorator parameters
    const char *aparams;  // affix parameters
    Kind kind;
};

}  // namespace

PYBIND11_MODULE(skips, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    g.set("__ombril_infra__", py::bool_(true));
    pyl::import_into(g, "tarnis.ombril.processors.decorator", "ProcessorDecorator");

    const Form forms[] = {
        {"skipIf", "skipIf_affix", "condition, reason='skipIf condition == True'",
         "section, condition, reason='skipIf condition == True', *args, **kwargs", Kind::If},
        {"skip", "skip_affix", "reason='skip decorator'", "section, reason='skip decorator', *args, **kwargs",
         Kind::Always},
        {"skipUnless", "skipUnless_affix", "condition, reason='skipUnless condition == False'",
         "section, condition, reason='skipUnless condition == False', *args, **kwargs", Kind::Unless},
    };

    for (const Form &f : forms) {
        std::string name = f.name, qualname = name + ".<locals>." + name;
        Kind kind = f.kind;
        pyl::def(g, f.name, f.params, [g, qualname, kind](const pyl::Args &a) {
            py::object condition = kind == Kind::Always ? py::none() : a["condition"];
            py::object skip = make_skip(g, qualname, kind, condition, a["reason"]);
            return g["ProcessorDecorator"].attr("pre")(skip);
        });
    }
    for (const Form &f : {forms[1], forms[0], forms[2]}) {
        std::string qualname = std::string(f.affix) + ".<locals>." + f.name;
        Kind kind = f.kind;
        pyl::def(g, f.affix, f.aparams, [g, qualname, kind](const pyl::Args &a) {
            // further arguments are accepted and ignored
            py::object condition = kind == Kind::Always ? py::none() : a["condition"];
            py::object skip = make_skip(g, qualname, kind, condition, a["reason"]);
            py::list pre;
            pre.append(skip);
            return g["ProcessorDecorator"].attr("affix")(a["section"], py::arg("pre") = pre);
        });
    }
    for (const Form &f : forms) g[f.name].attr("affix") = g[f.affix];
}
