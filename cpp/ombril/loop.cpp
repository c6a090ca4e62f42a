// tarnis.ombril.loop: the loop protocol.  `loop(...)` stores a looper on a
// function or class under `__loop__`; a looper yields one Iteration(uid,
// parameters) per run of its target, computed only when asked for.
#include "pylayer.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr const char *kModuleDoc = "Loop protocol: loop decorator, default looper and iteration records.";
constexpr const char *kLooperDoc =
    "Builds iterations from a stream of uids, argument names with one row of\n"
    "values per iteration, and keyword arguments holding a stream of values\n"
    "each.  Missing values take `filler`; a missing uid is generated from the\n"
    "parameters.  Callable sources are called at the start of every pass.";
constexpr const char *kDecoratorDoc =
    "loop(*args, generator=DefaultLooper, **kwargs): applied to a function or\n"
    "class, sets its `__loop__` to generator(*args, loopee=target, **kwargs).";

// next(it), or an empty handle once it is exhausted.
py::object next_of(py::handle it) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v && PyErr_Occurred()) pyl::throw_current();
    return py::reinterpret_steal<py::object>(v);
}

py::object iter_of(py::handle obj) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) pyl::throw_current();
    return py::reinterpret_steal<py::object>(it);
}

// The source as a pass sees it: called when callable.
py::object evaluate(py::handle source) {
    if (PyCallable_Check(source.ptr())) return py::reinterpret_borrow<py::object>(source)();
    return py::reinterpret_borrow<py::object>(source);
}

// One stream of a walk: its next value, or an empty object once exhausted.
using Stream = std::function<py::object()>;

Stream stream_of(py::handle iterable) {
    py::object it = iter_of(iterable);
    return [it]() { return next_of(it); };
}

// itertools.zip_longest: an exhausted stream gives `fill` and is not asked
// again; the walk ends as soon as the last live stream is exhausted.
class ZipLongest {
public:
    ZipLongest() = default;
    ZipLongest(std::vector<Stream> streams, py::object fill)
        : streams_(std::move(streams)), live_(streams_.size(), true), fill_(std::move(fill)), active_(streams_.size()) {}

    // The next row as a tuple; empty at the end of the walk.
    py::object next() {
        if (active_ == 0) return py::object();
        py::tuple row(streams_.size());
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (live_[i]) {
                py::object v = streams_[i]();
                if (v) {
                    row[i] = std::move(v);
                    continue;
                }
                live_[i] = false;
                streams_[i] = Stream();
                if (--active_ == 0) return py::object();
            }
            row[i] = fill_;
        }
        return std::move(row);
    }

private:
    std::vector<Stream> streams_;
    std::vector<bool> live_;
    py::object fill_;
    size_t active_ = 0;
};

// One pass over a DefaultLooper.  Like a generator body, nothing runs before
// the first request, and an error or the end finishes the pass for good.
class LoopPass {
public:
    LoopPass(pyl::Globals g, py::object looper) : g_(std::move(g)), looper_(std::move(looper)) {}

    py::object next() {
        if (finished_) throw py::stop_iteration();
        try {
            if (!started_) {
                started_ = true;
                start();
            }
            py::object item = step();
            if (!item) {
                finish();
                throw py::stop_iteration();
            }
            return item;
        } catch (py::error_already_set &) {
            finish();
            throw;
        }
    }

private:
    void start() {
        py::object uids = evaluate(looper_.attr("uids"));
        py::object args = evaluate(looper_.attr("args"));
        py::object argvs = evaluate(looper_.attr("argvs"));
        py::dict kwargs;
        for (auto kv : py::dict(looper_.attr("kwargs"))) kwargs[kv.first] = evaluate(kv.second);

        names_ = py::list(args);
        nargs_ = names_.size();
        for (auto kv : kwargs) names_.append(kv.first);
        nkw_ = kwargs.size();

        filler_ = looper_.attr("filler");
        std::vector<Stream> values;
        for (auto kv : kwargs) values.push_back(stream_of(kv.second));
        auto kwargvs = std::make_shared<ZipLongest>(std::move(values), filler_);

        default_uids_ = pyl::type_of(uids).is(g_["itertools"].attr("repeat"));
        walk_ = ZipLongest({stream_of(uids), stream_of(argvs), [kwargvs]() { return kwargvs->next(); }}, py::tuple());
    }

    // The next Iteration; empty at the end of the pass.
    py::object step() {
        py::object got = walk_.next();
        if (!got) return py::object();
        py::object uid = got[py::int_(0)];
        py::tuple argv(py::object(got[py::int_(1)]));
        py::tuple kwargv(py::object(got[py::int_(2)]));

        if (uid.equal(py::tuple())) return py::object();  // a finite uid stream ran out
        if (argv.empty() && kwargv.empty() && default_uids_) return py::object();  // rows and values ran out

        // A row longer than the names would hand its surplus values to the
        // keyword loop arguments: refuse it rather than mismatch silently.
        if (argv.size() > nargs_ && nkw_ > 0)
            pyl::raise(PyExc_ValueError, "argument row " + pyl::text(py::repr(argv)) + " has " +
                                             std::to_string(argv.size()) + " values for " + std::to_string(nargs_) +
                                             " argument names");

        // names paired with the row, then the keyword values, filler-padded;
        // a repeated name keeps its first place and takes the later value
        py::dict parameters;
        for (size_t i = 0; i < nargs_ + nkw_; ++i) {
            py::object value;
            if (i < nargs_) value = i < argv.size() ? py::object(argv[i]) : filler_;
            else value = i - nargs_ < kwargv.size() ? py::object(kwargv[i - nargs_]) : filler_;
            parameters[names_[i]] = value;
        }

        if (uid.is_none()) uid = looper_.attr("uid_generator")(looper_.attr("prefix"), parameters);
        py::dict fields;
        fields["uid"] = uid;
        fields["parameters"] = parameters;
        return pyl::call(g_["Iteration"], py::tuple(), fields);
    }

    void finish() {
        finished_ = true;
        looper_ = py::object();
        names_ = py::list();
        filler_ = py::object();
        walk_ = ZipLongest();
    }

    pyl::Globals g_;
    py::object looper_;
    bool started_ = false, finished_ = false, default_uids_ = false;
    py::list names_;
    size_t nargs_ = 0, nkw_ = 0;
    py::object filler_;
    ZipLongest walk_;
};

// "prefix[k1=v1,k2=v2]" over the sorted names; whitespace in values becomes
// "_", a callable value shows as its name followed by "()".
py::object uid_generator(py::handle prefix, py::handle parameters) {
    PyObject *keys = PySequence_List(parameters.ptr());
    if (!keys) pyl::throw_current();
    py::list sorted = py::reinterpret_steal<py::list>(keys);
    if (PyList_Sort(sorted.ptr()) < 0) pyl::throw_current();
    py::str underscore("_");
    py::list entries;
    for (py::handle key : sorted) {
        py::object value = parameters[key];
        py::str shown;
        if (PyCallable_Check(value.ptr())) {
            shown = py::str(py::str(value.attr("__name__")) + py::str("()"));
        } else {
            PyObject *parts = PyUnicode_Split(py::str(value).ptr(), nullptr, -1);
            if (!parts) pyl::throw_current();
            PyObject *joined = PyUnicode_Join(underscore.ptr(), parts);
            Py_DECREF(parts);
            if (!joined) pyl::throw_current();
            shown = py::reinterpret_steal<py::str>(joined);
        }
        entries.append(py::str(key) + py::str("=") + shown);
    }
    py::object inner = py::str("[") + py::str(",").attr("join")(entries) + py::str("]");
    PyObject *uid = PyNumber_Add(prefix.ptr(), inner.ptr());
    if (!uid) pyl::throw_current();
    return py::reinterpret_steal<py::object>(uid);
}

void define_looper(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "DefaultLooper", py::make_tuple(pyl::builtin("object")), {}, kLooperDoc);
    cb.method("__init__", "self, uids=None, *, loopee=None, args=None, argvs=None, filler=None, **kwargs",
              [g](const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  py::object uids = a["uids"], loopee = a["loopee"], args = a["args"], argvs = a["argvs"];
                  py::dict kwargs = a.kwargs();
                  if (uids.is_none() && args.is_none() && argvs.is_none() && kwargs.empty())
                      pyl::raise(PyExc_TypeError, "Must provide an argument to loop on.");
                  self.attr("uids") = pyl::truth(uids) ? uids : g["itertools"].attr("repeat")(py::none());
                  self.attr("args") = pyl::truth(args) ? args : py::tuple();
                  self.attr("argvs") = pyl::truth(argvs) ? argvs : py::tuple();
                  self.attr("filler") = a["filler"];
                  self.attr("kwargs") = kwargs;
                  py::object prefix;
                  if (loopee.is_none()) prefix = py::str("iteration");
                  else prefix = pyl::attr_or(loopee, "__name__", py::handle());
                  if (!prefix) prefix = pyl::type_of(loopee).attr("__name__");
                  self.attr("prefix") = prefix;
                  return py::none();
              });
    cb.method("__iter__", "self", [g](const pyl::Args &a) -> py::object {
        return py::cast(LoopPass(g, py::reinterpret_borrow<py::object>(a[0])));
    });
    cb.staticmethod("uid_generator", "prefix, parameters",
                    [](const pyl::Args &a) { return uid_generator(a["prefix"], a["parameters"]); });
    cb.build();
}

void define_decorator(const pyl::Globals &g) {
    pyl::ClassBuilder cb(g, "LoopDecorator", py::make_tuple(pyl::builtin("object")), {}, kDecoratorDoc);
    cb.method("__init__", "self, *args, generator=DefaultLooper, **kwargs", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("args") = a.varargs();
        self.attr("kwargs") = a.kwargs();
        self.attr("generator") = a["generator"];
        return py::none();
    });
    cb.method("__call__", "self, target", [](const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object target = a["target"];
        py::object generator = self.attr("generator");
        py::object args = self.attr("args");
        if (!PyTuple_Check(args.ptr())) args = py::tuple(args);
        py::object stored = self.attr("kwargs");
        py::dict loopee;
        loopee["loopee"] = target;
        py::dict kwargs = pyl::merge_kwargs(pyl::text(pyl::attr_or(generator, "__qualname__", py::str("generator"))),
                                            {loopee, PyDict_Check(stored.ptr()) ? stored : py::dict(stored)});
        target.attr("__loop__") = pyl::call(generator, args, kwargs);
        return target;
    });
    cb.classmethod("mark", "cls, obj, *args, **kwargs", [](const pyl::Args &a) -> py::object {
        py::object obj = a["obj"];
        if (pyl::isinstance(obj, reinterpret_cast<PyObject *>(&PyMethod_Type))) obj = obj.attr("__func__");
        pyl::call(a["cls"], a.varargs(), a.kwargs())(obj);
        return py::none();
    });
    cb.build();
}

}  // namespace

PYBIND11_MODULE(loop, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    // the type of a pass; kept out of the module's public names
    py::class_<LoopPass>(m, "looper_pass", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LoopPass::next);
    m.attr("__looper_pass__") = m.attr("looper_pass");
    py::delattr(m, "looper_pass");

    g.set("logging", py::module_::import("logging"));
    g.set("inspect", py::module_::import("inspect"));
    g.set("itertools", py::module_::import("itertools"));
    pyl::import_into(g, "collections", "namedtuple");
    pyl::import_into(g, "collections.abc", "Iterable");
    g.set("__ombril_infra__", py::bool_(true));
    pyl::make_logger(g);

    g.set("Iteration", g["namedtuple"]("Iteration", py::make_tuple("uid", "parameters"),
                                       py::arg("module") = g.module_name()));
    define_looper(g);
    define_decorator(g);

    pyl::def(g, "loopable", "obj", [g](const pyl::Args &a) -> py::object {
        py::object looper = pyl::attr_or(a["obj"], "__loop__", py::none());
        return py::bool_(pyl::isinstance(looper, g["Iterable"]));
    });
    pyl::def(g, "get_iterations", "obj", [g](const pyl::Args &a) -> py::object {
        py::handle obj = a["obj"];
        if (!pyl::truth(g["loopable"](obj)))
            pyl::raise(PyExc_TypeError, "object '" + pyl::text(obj) + "' is not loopable");
        return iter_of(obj.attr("__loop__"));
    });

    g.set("loop", g["LoopDecorator"]);
}
