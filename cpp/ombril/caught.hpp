// The result an exception gives the item or processor it left: the one
// place that turns a caught exception into a result, for the executer, the
// processor handler and the run-time guard (through the sections module's
// `exception_result`).
#pragma once

#include "pyl.hpp"

namespace caught {

// `kind.clone(reason=reason, data={"traceback": tb})` with `tb` the
// formatter's text of the exception, and the log line: the reason, a colon,
// a line break and that text.
struct Outcome {
    py::object result;
    py::str line;
};

inline Outcome exception_result(py::handle formatter, const pyl::ExcInfo &info, py::handle kind, py::handle reason) {
    py::object filtered_tb = pyl::vcall(formatter, info.type, info.value, info.tb);
    py::dict data;
    data["traceback"] = filtered_tb;
    py::object result = kind.attr("clone")(py::arg("reason") = reason, py::arg("data") = data);
    return {result, py::str(reason) + py::str(":\n") + py::str(filtered_tb)};
}

// "Caught an assertion failure while executing <what>" or "Caught an
// exception while executing <what>".
inline py::str reason_for(bool assertion, py::handle what) {
    return pyl::percent_format(assertion ? "Caught an assertion failure while executing %s"
                                         : "Caught an exception while executing %s",
                               py::make_tuple(py::str(what)));
}

inline py::str reason_for(const pyl::ExcInfo &info, py::handle what) {
    return reason_for(info.matches(PyExc_AssertionError), what);
}

}  // namespace caught
