// tarnis.ombril.retry: the retry protocol.  `retry(...)` stores on a section
// function or testcase class, under `__retry__`, a looper whose iterations
// are the allowed retries; `should_retry` tells the executer whether an item
// that has run is to be run again.
#include "pylayer.hpp"

namespace {

constexpr const char *kModuleDoc = "Retry protocol: retry decorator, retry looper and retry decision.";
constexpr const char *kLooperDoc =
    "A looper over the retries of a function or class, carrying the number of\n"
    "retries and the wait between them.";
constexpr const char *kDecoratorDoc =
    "retry(retries=3, retry_wait=10, **kwargs): applied to a function or class,\n"
    "sets its `__retry__` to a RetryLooper with one iteration per retry.";
constexpr const char *kShouldRetryDoc = "Whether the item that has just run is to be retried.";

void define_looper(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "RetryLooper", py::make_tuple(g["DefaultLooper"]), {}, kLooperDoc);
    cb.method("__init__",
              "self, uids=None, *, loopee=None, args=None, argvs=None, filler=None, retries=None, retry_wait=None, "
              "**kwargs",
              [cls = cb.cell()](const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  py::dict kwargs;
                  kwargs["loopee"] = a["loopee"];
                  kwargs["args"] = a["args"];
                  kwargs["argvs"] = a["argvs"];
                  kwargs["filler"] = a["filler"];
                  for (auto kv : a.kwargs()) kwargs[kv.first] = kv.second;
                  pyl::call(pyl::super_attr(cls, self, "__init__"), py::make_tuple(a["uids"]), kwargs);
                  self.attr("retries") = a["retries"];
                  self.attr("retry_wait") = a["retry_wait"];
                  return py::none();
              });
    cb.method("get_retry_data", "self", [](const pyl::Args &a) -> py::object {
        py::dict data;
        data["retries"] = a[0].attr("retries");
        data["retry_wait"] = a[0].attr("retry_wait");
        return data;
    });
    cb.build();
}

// The uid prefix of a retried target: its name, else its uid, else "".
py::object retry_prefix(py::handle func) {
    if (func.is_none()) return pyl::type_of(func).attr("__name__");
    py::object name = pyl::attr_or(func, "__name__", py::handle());
    if (name && pyl::truth(name)) return name;
    py::object uid = pyl::attr_or(func, "uid", py::handle());
    if (uid) return uid;
    return py::str("");
}

void define_decorator(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "RetryDecorator", py::make_tuple(pyl::builtin("object")), {}, kDecoratorDoc);
    cb.method("__init__", "self, retries=3, retry_wait=10, *args, **kwargs", [g](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("retries") = a["retries"];
        self.attr("retry_wait") = a["retry_wait"];
        self.attr("generator") = g["RetryLooper"];
        self.attr("args") = a.varargs();
        self.attr("kwargs") = a.kwargs();
        return py::none();
    });
    cb.method("__call__", "self, func", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object func = a["func"];
        self.attr("prefix") = retry_prefix(func);
        py::object uids = self.attr("retry_uids")(self.attr("prefix"), self.attr("retries"));

        py::object generator = self.attr("generator");
        py::object args = self.attr("args");
        py::dict named;
        named["uids"] = uids;
        named["loopee"] = func;
        named["retries"] = self.attr("retries");
        named["retry_wait"] = self.attr("retry_wait");
        py::object stored = self.attr("kwargs");
        py::dict kwargs = pyl::merge_kwargs(pyl::text(pyl::attr_or(generator, "__qualname__", py::str("generator"))),
                                            {named, PyDict_Check(stored.ptr()) ? stored : py::dict(stored)});
        func.attr("__retry__") = pyl::call(generator, py::tuple(args), kwargs);
        return func;
    });
    cb.staticmethod("retry_uids", "prefix, retries", [g](const pyl::Args &a) -> py::object {
        py::object suffix = g["RETRY_SUFFIX"];
        PyObject *shown = PyObject_Format(a["prefix"].ptr(), nullptr);
        if (!shown) pyl::throw_current();
        py::str head = py::reinterpret_steal<py::str>(shown) + py::str(" ");
        py::list uids;
        for (py::handle n : pyl::builtin("range")(a["retries"])) uids.append(head + py::str(suffix.attr("format")(n + py::int_(1))));
        return uids;
    });
    cb.build();
}

// The retry decision.  Every working value is computed before any answer,
// so that a faulty item or option fails the call whatever the answer.
py::object should_retry(const pyl::Args &a) {
    py::handle obj = a["obj"];
    py::object retry_data = a["retry_data"];
    py::object skip_results = a["skip_results"];
    if (retry_data.is_none()) retry_data = py::dict();

    py::object result = pyl::attr_or(obj, "result", py::handle());
    py::str section_result = result ? py::str(result) : py::str("");
    py::object section_name = pyl::attr_or(obj, "__name__", py::str(""));
    py::object section_uid = pyl::attr_or(obj, "uid", py::str(""));
    py::object section_type = pyl::attr_or(obj, "__context_type__", py::str("")).attr("lower")();
    py::object section_info = retry_data.attr("get")("testcases", py::dict());
    py::list section_type_list;
    for (py::handle kind : retry_data.attr("get")("sections", py::list())) section_type_list.append(kind.attr("lower")());
    py::list default_results;
    default_results.append("failed");
    py::object section_results_list = retry_data.attr("get")("section_results", default_results);
    py::object retry_cli = a.kwargs().contains("retry_cli") ? py::object(a.kwargs()["retry_cli"]) : py::none();

    const bool skipping = pyl::truth(skip_results);
    if (!skipping && (section_result.equal(py::str("passed")) || section_result.equal(py::str("passx"))))
        return py::bool_(false);

    if (skipping && pyl::truth(retry_data)) {
        if (!pyl::truth(retry_cli)) return py::bool_(true);
        if (pyl::truth(section_info)) {
            // a named item is selected by its name or its uid, an unnamed one
            // by its uid
            if (pyl::truth(section_name) && pyl::contains(section_info, section_name)) return py::bool_(true);
            return py::bool_(pyl::contains(section_info, section_uid));
        }
        if (!section_type_list.empty()) return py::bool_(pyl::contains(section_type_list, section_type));
        if (pyl::contains(section_results_list, section_result)) return py::bool_(true);
        if (section_type.equal(py::str("testcase"))) return py::bool_(true);
    }

    py::object retries = py::int_(0);
    if (pyl::has_attr(obj, "__retry__")) retries = obj.attr("__retry__").attr("retries");
    if (!pyl::has_attr(obj, "__retry_data__")) return py::bool_(false);
    py::object bookkeeping = obj.attr("__retry_data__");
    retries = bookkeeping.attr("get")("retries", retries);
    py::object iteration = bookkeeping.attr("get")("iteration", 0);
    if (!pyl::contains(section_results_list, section_result)) return py::bool_(false);
    return py::bool_(iteration < retries);
}

}  // namespace

PYBIND11_MODULE(retry, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("logging", py::module_::import("logging"));
    pyl::import_into(g, "collections.abc", "Iterable");
    pyl::import_into(g, "tarnis.ombril.loop", "DefaultLooper");
    g.set("__ombril_infra__", py::bool_(true));
    pyl::make_logger(g);

    g.set("RETRY_SUFFIX", py::str("[Retry {}]"));
    g.set("RETRY_PATTERN", py::str("\\s*\\[Retry \\d+\\]"));

    define_looper(g);
    define_decorator(g);

    pyl::def(g, "retryable", "obj", [g](const pyl::Args &a) -> py::object {
        py::object looper = pyl::attr_or(a["obj"], "__retry__", py::none());
        return py::bool_(pyl::isinstance(looper, g["Iterable"]));
    });
    pyl::def(g, "get_retry_iterations", "obj", [g](const pyl::Args &a) -> py::object {
        py::handle obj = a["obj"];
        if (!pyl::truth(g["retryable"](obj)))
            pyl::raise(PyExc_TypeError, "object '" + pyl::text(obj) + "' is not retryable");
        PyObject *it = PyObject_GetIter(obj.attr("__retry__").ptr());
        if (!it) pyl::throw_current();
        return py::reinterpret_steal<py::object>(it);
    });
    pyl::def(g, "should_retry", "obj, retry_data=None, skip_results=None, **kwargs", should_retry, kShouldRetryDoc);

    g.set("retry", g["RetryDecorator"]);
}
