// tarnis.ombril.retry: the retry protocol.  `retry(...)` stores on a section
// function or testcase class, under `__retry__`, a looper whose iterations
// are the allowed retries; `should_retry` tells the executer whether an item
// that has run is to be run again.
#include "marks.hpp"
#include "support.hpp"

namespace {

constexpr const char *kModuleDoc = "Retry protocol: retry decorator, retry looper and retry decision.";
constexpr const char *kLooperDoc =
    "A looper over the retries of a function or class, carrying the number of\n"
    "retries and the wait between them.";
constexpr const char *kDecoratorDoc =
    "retry(retries=3, retry_wait=10, **kwargs): applied to a function or class,\n"
    "sets its `__retry__` to a RetryLooper with one iteration per retry.";
constexpr const char *kShouldRetryDoc = "Whether the item that has just run is to be retried.";

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key result{*this, "result"}, name{*this, "__name__"}, uid{*this, "uid"},
        context_type{*this, "__context_type__"}, lower{*this, "lower"}, get{*this, "get"},
        testcases{*this, "testcases"}, sections{*this, "sections"}, section_results{*this, "section_results"},
        retry_cli{*this, "retry_cli"}, retry{*this, "__retry__"}, retry_data{*this, "__retry_data__"},
        retries{*this, "retries"}, retry_wait{*this, "retry_wait"}, iteration{*this, "iteration"},
        failed{*this, "failed"}, passed{*this, "passed"}, passx{*this, "passx"}, testcase{*this, "testcase"},
        empty{*this, ""}, init{*this, "__init__"}, loopee{*this, "loopee"}, args{*this, "args"},
        argvs{*this, "argvs"}, filler{*this, "filler"}, uids{*this, "uids"}, kwargs{*this, "kwargs"},
        generator{*this, "generator"}, prefix{*this, "prefix"}, retry_uids{*this, "retry_uids"},
        RetryLooper{*this, "RetryLooper"}, RETRY_SUFFIX{*this, "RETRY_SUFFIX"}, obj{*this, "obj"},
        retry_data_kw{*this, "retry_data"};
    marks::Mark mark{*this, "__retry__", "retryable"};
    // what the retry decision reads of an item first, straight from its dict
    // while its class allows it
    pyl::InstanceReads item_reads{*this};
    support::Results result_ops{*this};  // the result objects' text form, done here for theirs
};

// getattr(obj, name, default) for the item's result, __name__, uid and
// __context_type__ (0..3); empty for a missing one without a default.
py::object item_attr(State &st, py::handle obj, int which, py::handle dflt = py::handle()) {
    const py::handle names[] = {st.result, st.name, st.uid, st.context_type};
    py::object v = st.item_reads.get_opt(obj, names, static_cast<size_t>(which));
    return v || !dflt ? v : py::reinterpret_borrow<py::object>(dflt);
}

void define_looper(State &st) {
    pyl::ClassBuilder<State> cb(st, "RetryLooper", py::make_tuple(st.global("DefaultLooper")), {}, kLooperDoc);
    cb.method("__init__",
              "self, uids=None, *, loopee=None, args=None, argvs=None, filler=None, retries=None, retry_wait=None, "
              "**kwargs",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  py::dict kwargs;
                  kwargs[st.loopee] = a[2];
                  kwargs[st.args] = a[3];
                  kwargs[st.argvs] = a[4];
                  kwargs[st.filler] = a[5];
                  for (auto kv : a.kwargs()) kwargs[kv.first] = kv.second;
                  pyl::call(py::getattr(pyl::super_of(a, self), st.init), py::make_tuple(a[1]), kwargs);
                  py::setattr(self, st.retries, a[6]);
                  py::setattr(self, st.retry_wait, a[7]);
                  return py::none();
              });
    cb.method("get_retry_data", "self", [](State &st, const pyl::Args &a) -> py::object {
        py::dict data;
        data[st.retries] = py::getattr(a[0], st.retries);
        data[st.retry_wait] = py::getattr(a[0], st.retry_wait);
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

void define_decorator(State &st) {
    pyl::ClassBuilder<State> cb(st, "RetryDecorator", py::make_tuple(pyl::builtin("object")), {}, kDecoratorDoc);
    cb.method("__init__", "self, retries=3, retry_wait=10, *args, **kwargs",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  py::setattr(self, st.retries, a[1]);
                  py::setattr(self, st.retry_wait, a[2]);
                  py::setattr(self, st.generator, st.global(st.RetryLooper));
                  py::setattr(self, st.args, a.varargs());
                  py::setattr(self, st.kwargs, a.kwargs());
                  return py::none();
              });
    cb.method("__call__", "self, func", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object func = a[1];
        py::setattr(self, st.prefix, retry_prefix(func));
        py::object uids =
            pyl::vcall_method(self, st.retry_uids, py::getattr(self, st.prefix), py::getattr(self, st.retries));

        py::object generator = py::getattr(self, st.generator);
        py::object args = py::getattr(self, st.args);
        py::dict named;
        named[st.uids] = uids;
        named[st.loopee] = func;
        named[st.retries] = py::getattr(self, st.retries);
        named[st.retry_wait] = py::getattr(self, st.retry_wait);
        py::object stored = py::getattr(self, st.kwargs);
        py::dict kwargs = pyl::merge_kwargs(pyl::text(pyl::attr_or(generator, "__qualname__", py::str("generator"))),
                                            {named, PyDict_Check(stored.ptr()) ? stored : py::dict(stored)});
        py::setattr(func, st.retry, pyl::call(generator, py::tuple(args), kwargs));
        return func;
    });
    cb.staticmethod("retry_uids", "prefix, retries", [](State &st, const pyl::Args &a) -> py::object {
        py::object suffix = st.global(st.RETRY_SUFFIX);
        py::str head = py::str(pyl::steal(PyObject_Format(a[0].ptr(), nullptr))) + py::str(" ");
        py::list uids;
        for (py::handle n : pyl::builtin("range")(a[1]))
            uids.append(head + py::str(suffix.attr("format")(n + py::int_(1))));
        return uids;
    });
    cb.build();
}

// `mapping.get(key, default)`.  A plain dict is read without a call, and a
// missing key there gives null, so that the default is made only where it
// is used; any other mapping is asked with the default itself.
template <class Default> py::object lookup(State &st, py::handle mapping, py::handle key, Default make_default) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // the usual empty options hold nothing, whatever the key
        if (PyDict_GET_SIZE(mapping.ptr()) == 0) return py::object();
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_borrow<py::object>(v);
    }
    return pyl::vcall_method(mapping, st.get, key, make_default());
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
py::object should_retry(State &st, py::handle obj, py::handle retry_data_arg, py::handle skip_results,
                        py::handle kwargs) {
    py::object retry_data = py::reinterpret_borrow<py::object>(retry_data_arg);
    if (retry_data.is_none()) retry_data = py::dict();

    py::object result = item_attr(st, obj, 0);
    py::object section_result;
    if (result) {
        section_result = st.result_ops.text(result);
    } else {
        section_result = py::reinterpret_borrow<py::object>(st.empty);
    }
    py::object section_name = item_attr(st, obj, 1, st.empty);
    py::object section_uid = item_attr(st, obj, 2, st.empty);
    py::object kind = item_attr(st, obj, 3, st.empty);
    // a plain text lowers without fail: only then is it left for later
    py::object section_type = PyUnicode_CheckExact(kind.ptr()) ? py::object() : pyl::vcall_method(kind, st.lower);
    py::object section_info = lookup(st, retry_data, st.testcases, [] { return py::dict(); });
    py::object sections = lookup(st, retry_data, st.sections, [] { return py::list(); });
    py::list section_type_list;
    if (sections)
        for (py::handle entry : sections) section_type_list.append(pyl::vcall_method(entry, st.lower));
    auto failed_only = [&st] {
        py::list failed;
        failed.append(st.failed.get());
        return failed;
    };
    py::object section_results_list = lookup(st, retry_data, st.section_results, failed_only);
    py::object retry_cli;
    if (kwargs) {
        PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), st.retry_cli.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        retry_cli = py::reinterpret_borrow<py::object>(v);
    }
    // `section_result in section_results_list`, the default being ["failed"]
    auto listed = [&]() {
        if (section_results_list) return pyl::contains(section_results_list, section_result);
        if (PyUnicode_CheckExact(section_result.ptr())) return text_is(section_result, st.failed);
        return pyl::contains(failed_only(), section_result);
    };

    const bool skipping = pyl::truth(skip_results);
    if (!skipping && (text_is(section_result, st.passed) || text_is(section_result, st.passx))) return py::bool_(false);

    if (skipping && pyl::truth(retry_data)) {
        if (!retry_cli || !pyl::truth(retry_cli)) return py::bool_(true);
        if (section_info && pyl::truth(section_info)) {
            // a named item is selected by its name or its uid, an unnamed one
            // by its uid
            if (pyl::truth(section_name) && pyl::contains(section_info, section_name)) return py::bool_(true);
            return py::bool_(pyl::contains(section_info, section_uid));
        }
        if (!section_type) section_type = pyl::vcall_method(kind, st.lower);
        if (!section_type_list.empty()) return py::bool_(pyl::contains(section_type_list, section_type));
        if (listed()) return py::bool_(true);
        if (section_type.equal(st.testcase)) return py::bool_(true);
    }

    py::object retries = py::int_(0);
    if (pyl::has_attr(obj, st.retry)) retries = py::getattr(py::getattr(obj, st.retry), st.retries);
    if (!pyl::has_attr(obj, st.retry_data)) return py::bool_(false);
    py::object bookkeeping = py::getattr(obj, st.retry_data);
    py::object allowed = lookup(st, bookkeeping, st.retries, [&retries] { return retries; });
    if (allowed) retries = allowed;
    py::object iteration = lookup(st, bookkeeping, st.iteration, [] { return py::int_(0); });
    if (!iteration) iteration = py::int_(0);
    if (!listed()) return py::bool_(false);
    return py::bool_(iteration < retries);
}

}  // namespace

PYL_MODULE(retry, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_into(st, "collections.abc", "Iterable");
    pyl::import_into(st, "tarnis.ombril.loop", "DefaultLooper");
    st.result_ops.load();
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);

    st.set_global("RETRY_SUFFIX", py::str("[Retry {}]"));
    st.set_global("RETRY_PATTERN", py::str("\\s*\\[Retry \\d+\\]"));

    define_looper(st);
    define_decorator(st);

    marks::define(st, "get_retry_iterations");
    pyl::def(
        st, "should_retry", "obj, retry_data=None, skip_results=None, **kwargs",
        [](State &st, const pyl::Call &c) -> py::object {
            // the item and its retry data, by position
            if (c.plain(2) || c.keywords({st.obj, st.retry_data_kw}))
                return should_retry(st, c[0], c[1], Py_None, py::handle());
            pyl::Args a = c.bind();
            return should_retry(st, a[0], a[1], a[2], a[3]);
        },
        kShouldRetryDoc);

    st.set_global("retry", st.global("RetryDecorator"));
}
