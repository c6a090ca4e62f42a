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

// The names the decision reads, as keys made once.
#define RETRY_KEYS(X)                                                                                          \
    X(obj) X(retry_data) X(result) X(__name__) X(uid) X(__context_type__) X(lower) X(get) X(testcases)        \
    X(sections) X(section_results) X(retry_cli) X(__retry__) X(__retry_data__) X(retries) X(iteration)       \
    X(failed) X(passed) X(passx) X(testcase)

struct Keys {
#define RETRY_KEY_MEMBER(n) py::handle n;
    RETRY_KEYS(RETRY_KEY_MEMBER)
#undef RETRY_KEY_MEMBER
    py::handle empty;
    explicit Keys(const pyl::Globals &g) {
#define RETRY_KEY_INIT(n) n = g.key(#n);
        RETRY_KEYS(RETRY_KEY_INIT)
#undef RETRY_KEY_INIT
        empty = g.key("");
    }
};

// `mapping.get(key, default)`.  A plain dict is read without a call, and a
// missing key there gives null, so that the default is made only where it
// is used; any other mapping is asked with the default itself.
template <class Default> py::object lookup(py::handle mapping, py::handle key, const Keys &k, Default make_default) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_borrow<py::object>(v);
    }
    return pyl::vcall_method(mapping, k.get, key, make_default());
}

// `text == "<ascii>"` for the result text.
bool text_is(py::handle text, py::handle ascii) {
    if (!PyUnicode_CheckExact(text.ptr())) return pyl::compare(text, ascii, Py_EQ);
    return text.ptr() == ascii.ptr() || PyUnicode_Compare(text.ptr(), ascii.ptr()) == 0;
}

// The retry decision.  Every working value is computed before any answer,
// so that a faulty item or option fails the call whatever the answer; a
// value that cannot fail and that only the options decide on (a plain kind
// text lowered, the default lists) is made when it is used.
py::object should_retry(const Keys &k, py::handle obj, py::handle retry_data_arg, py::handle skip_results,
                        py::handle kwargs) {
    py::object retry_data = py::reinterpret_borrow<py::object>(retry_data_arg);
    if (retry_data.is_none()) retry_data = py::dict();

    py::object result = pyl::attr_or(obj, k.result, py::handle());
    py::object section_result;
    if (result) {
        PyObject *r = PyObject_Str(result.ptr());
        if (!r) pyl::throw_current();
        section_result = py::reinterpret_steal<py::object>(r);
    } else {
        section_result = py::reinterpret_borrow<py::object>(k.empty);
    }
    py::object section_name = pyl::attr_or(obj, k.__name__, k.empty);
    py::object section_uid = pyl::attr_or(obj, k.uid, k.empty);
    py::object kind = pyl::attr_or(obj, k.__context_type__, k.empty);
    // a plain text lowers without fail: only then is it left for later
    py::object section_type = PyUnicode_CheckExact(kind.ptr()) ? py::object() : pyl::vcall_method(kind, k.lower);
    py::object section_info = lookup(retry_data, k.testcases, k, [] { return py::dict(); });
    py::object sections = lookup(retry_data, k.sections, k, [] { return py::list(); });
    py::list section_type_list;
    if (sections)
        for (py::handle entry : sections) section_type_list.append(pyl::vcall_method(entry, k.lower));
    auto failed_only = [&k] {
        py::list failed;
        failed.append(k.failed);
        return failed;
    };
    py::object section_results_list = lookup(retry_data, k.section_results, k, failed_only);
    py::object retry_cli;
    if (kwargs) {
        PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), k.retry_cli.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        retry_cli = py::reinterpret_borrow<py::object>(v);
    }
    // `section_result in section_results_list`, the default being ["failed"]
    auto listed = [&]() {
        if (section_results_list) return pyl::contains(section_results_list, section_result);
        if (PyUnicode_CheckExact(section_result.ptr())) return text_is(section_result, k.failed);
        return pyl::contains(failed_only(), section_result);
    };

    const bool skipping = pyl::truth(skip_results);
    if (!skipping && (text_is(section_result, k.passed) || text_is(section_result, k.passx))) return py::bool_(false);

    if (skipping && pyl::truth(retry_data)) {
        if (!retry_cli || !pyl::truth(retry_cli)) return py::bool_(true);
        if (section_info && pyl::truth(section_info)) {
            // a named item is selected by its name or its uid, an unnamed one
            // by its uid
            if (pyl::truth(section_name) && pyl::contains(section_info, section_name)) return py::bool_(true);
            return py::bool_(pyl::contains(section_info, section_uid));
        }
        if (!section_type) section_type = pyl::vcall_method(kind, k.lower);
        if (!section_type_list.empty()) return py::bool_(pyl::contains(section_type_list, section_type));
        if (listed()) return py::bool_(true);
        if (section_type.equal(k.testcase)) return py::bool_(true);
    }

    py::object retries = py::int_(0);
    if (pyl::has_attr(obj, k.__retry__)) retries = py::getattr(py::getattr(obj, k.__retry__), k.retries);
    if (!pyl::has_attr(obj, k.__retry_data__)) return py::bool_(false);
    py::object bookkeeping = py::getattr(obj, k.__retry_data__);
    py::object allowed = lookup(bookkeeping, k.retries, k, [&retries] { return retries; });
    if (allowed) retries = allowed;
    py::object iteration = lookup(bookkeeping, k.iteration, k, [] { return py::int_(0); });
    if (!iteration) iteration = py::int_(0);
    if (!listed()) return py::bool_(false);
    return py::bool_(iteration < retries);
}

// The executer's call, by the keywords obj and retry_data alone, is taken
// without the general argument binding.
py::object should_retry_call(const Keys &k, const pyl::Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    if (nargs == 0 && kwnames && PyTuple_GET_SIZE(kwnames) == 2) {
        PyObject *first = PyTuple_GET_ITEM(kwnames, 0), *second = PyTuple_GET_ITEM(kwnames, 1);
        if (first == k.obj.ptr() && second == k.retry_data.ptr())
            return should_retry(k, args[0], args[1], Py_None, py::handle());
        if (first == k.retry_data.ptr() && second == k.obj.ptr())
            return should_retry(k, args[1], args[0], Py_None, py::handle());
    }
    pyl::Args a(sig, sig.bind(args, nargs, kwnames));
    return should_retry(k, a[0], a[1], a[2], a[3]);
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
    auto keys = std::make_shared<Keys>(g);
    g.set("should_retry", pyl::make_binding_function(
                              g, "should_retry", "obj, retry_data=None, skip_results=None, **kwargs",
                              [keys](const pyl::Signature &sig, PyObject *const *args, Py_ssize_t n, PyObject *kw) {
                                  return should_retry_call(*keys, sig, args, n, kw);
                              },
                              kShouldRetryDoc));

    g.set("retry", g["RetryDecorator"]);
}
