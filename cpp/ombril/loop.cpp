// tarnis.ombril.loop: the loop protocol.  `loop(...)` stores a looper on a
// function or class under `__loop__`; a looper yields one Iteration(uid,
// parameters) per run of its target, computed only when asked for.
#include "marks.hpp"

#include <string>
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

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key uids{*this, "uids"}, args{*this, "args"}, argvs{*this, "argvs"}, kwargs{*this, "kwargs"},
        filler{*this, "filler"}, prefix{*this, "prefix"}, uid_generator{*this, "uid_generator"},
        Iteration{*this, "Iteration"}, itertools{*this, "itertools"}, repeat{*this, "repeat"},
        generator{*this, "generator"}, loopee{*this, "loopee"}, name{*this, "__name__"};
    marks::Mark mark{*this, "__loop__", "loopable"};
    pyl::Ref iteration_kw{*this};  // (uid, parameters)
    pyl::Ref pass_type{*this}, zip_type{*this};
};

// next(it), or an empty object once it is exhausted.
py::object next_of(py::handle it) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v && PyErr_Occurred()) pyl::throw_current();
    return py::reinterpret_steal<py::object>(v);
}

py::object iter_of(py::handle obj) { return pyl::steal(PyObject_GetIter(obj.ptr())); }

// The source as a pass sees it: called when callable.
py::object evaluate(py::handle source) {
    if (PyCallable_Check(source.ptr())) return pyl::vcall(source);
    return py::reinterpret_borrow<py::object>(source);
}

// itertools.zip_longest over iterators: an exhausted one gives `fill` and is
// not asked again; the walk ends as soon as the last live one is exhausted.
class ZipLongest {
public:
    ZipLongest(std::vector<py::object> streams, py::object fill)
        : streams_(std::move(streams)), fill_(std::move(fill)), active_(streams_.size()) {}
    template <class F> void refs(F &&visit) {
        for (auto &s : streams_) visit(s);
        visit(fill_);
    }

    // The next row as a tuple; empty at the end of the walk.
    py::object next(State &) {
        if (active_ == 0 || !fill_) return py::object();
        py::tuple row(streams_.size());
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i]) {
                py::object stream = streams_[i];
                py::object v = next_of(stream);
                if (v) {
                    row[i] = std::move(v);
                    continue;
                }
                streams_[i] = py::object();
                if (--active_ == 0) return py::object();
            }
            row[i] = fill_;
        }
        return std::move(row);
    }

private:
    std::vector<py::object> streams_;  // an exhausted one is dropped
    py::object fill_;
    size_t active_;
};

// One pass over a DefaultLooper.  Like a generator body, nothing runs before
// the first request, and an error or the end finishes the pass for good (a
// generator type of the layer).
class LoopPass {
public:
    explicit LoopPass(py::object looper) : looper_(std::move(looper)) {}
    template <class F> void refs(F &&visit) {
        visit(looper_);
        visit(names_);
        visit(filler_);
        visit(walk_);
    }

    py::object next(State &st) {
        if (!walk_) start(st);
        return step(st);
    }

private:
    void start(State &st) {
        py::object uids = evaluate(py::getattr(looper_, st.uids));
        py::object args = evaluate(py::getattr(looper_, st.args));
        py::object argvs = evaluate(py::getattr(looper_, st.argvs));
        py::dict kwargs;
        // a source called here may change the looper's own mapping
        for (auto kv : pyl::items(py::getattr(looper_, st.kwargs)))
            kwargs[PyTuple_GET_ITEM(kv.ptr(), 0)] = evaluate(PyTuple_GET_ITEM(kv.ptr(), 1));

        py::list names(args);
        nargs_ = names.size();
        for (auto kv : kwargs) names.append(kv.first);
        nkw_ = kwargs.size();
        names_ = names;

        filler_ = py::getattr(looper_, st.filler);
        std::vector<py::object> values;
        for (auto kv : kwargs) values.push_back(iter_of(kv.second));
        py::object kwargvs = pyl::make_native<ZipLongest>(st.zip_type, std::move(values), filler_);

        default_uids_ = pyl::type_of(uids).is(py::getattr(st.global(st.itertools), st.repeat));
        std::vector<py::object> streams{iter_of(uids), iter_of(argvs), kwargvs};
        walk_ = pyl::make_native<ZipLongest>(st.zip_type, std::move(streams), py::tuple());
    }

    // The next Iteration; empty at the end of the pass.
    py::object step(State &st) {
        py::object got = next_of(walk_);
        if (!got) return py::object();
        py::object uid = got[py::int_(0)];
        py::tuple argv(py::object(got[py::int_(1)]));
        py::tuple kwargv(py::object(got[py::int_(2)]));

        if (pyl::eq(uid, py::tuple())) return py::object();  // a finite uid stream ran out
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
            parameters[py::handle(PyList_GET_ITEM(names_.ptr(), static_cast<Py_ssize_t>(i)))] = value;
        }

        if (uid.is_none())
            uid = pyl::vcall_method(looper_, st.uid_generator, py::getattr(looper_, st.prefix), parameters);
        return pyl::vcall_kw(st.global(st.Iteration), st.iteration_kw, uid, parameters);
    }

    py::object looper_;
    py::object names_, filler_, walk_;
    bool default_uids_ = false;
    size_t nargs_ = 0, nkw_ = 0;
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
    PyObject *joined = PyUnicode_Join(py::str(",").ptr(), entries.ptr());
    if (!joined) pyl::throw_current();
    py::object inner = py::str("[") + py::reinterpret_steal<py::str>(joined) + py::str("]");
    PyObject *uid = PyNumber_Add(prefix.ptr(), inner.ptr());
    if (!uid) pyl::throw_current();
    return py::reinterpret_steal<py::object>(uid);
}

void define_looper(State &st) {
    pyl::ClassBuilder<State> cb(st, "DefaultLooper", py::make_tuple(pyl::builtin("object")), {}, kLooperDoc);
    cb.method("__init__", "self, uids=None, *, loopee=None, args=None, argvs=None, filler=None, **kwargs",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  py::object uids = a[1], loopee = a[2], args = a[3], argvs = a[4];
                  py::dict kwargs = a.kwargs();
                  if (uids.is_none() && args.is_none() && argvs.is_none() && kwargs.empty())
                      pyl::raise(PyExc_TypeError, "Must provide an argument to loop on.");
                  py::setattr(self, st.uids,
                              pyl::truth(uids) ? uids : pyl::vcall(py::getattr(st.global(st.itertools), st.repeat), Py_None));
                  py::setattr(self, st.args, pyl::truth(args) ? args : py::tuple());
                  py::setattr(self, st.argvs, pyl::truth(argvs) ? argvs : py::tuple());
                  py::setattr(self, st.filler, a[5]);
                  py::setattr(self, st.kwargs, kwargs);
                  py::object prefix;
                  if (loopee.is_none()) prefix = py::str("iteration");
                  else prefix = pyl::attr_or(loopee, st.name, py::handle());
                  if (!prefix) prefix = py::getattr(pyl::type_of(loopee), st.name);
                  py::setattr(self, st.prefix, prefix);
                  return py::none();
              });
    cb.method("__iter__", "self", [](State &st, const pyl::Args &a) -> py::object {
        return pyl::make_native<LoopPass>(st.pass_type, py::reinterpret_borrow<py::object>(a[0]));
    });
    cb.staticmethod("uid_generator", "prefix, parameters",
                    [](State &, const pyl::Args &a) { return uid_generator(a[0], a[1]); });
    cb.build();
}

void define_decorator(State &st) {
    pyl::ClassBuilder<State> cb(st, "LoopDecorator", py::make_tuple(pyl::builtin("object")), {}, kDecoratorDoc);
    cb.method("__init__", "self, *args, generator=DefaultLooper, **kwargs",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  py::setattr(self, st.args, a.varargs());
                  py::setattr(self, st.kwargs, a.kwargs());
                  py::setattr(self, st.generator, a[2]);
                  return py::none();
              });
    cb.method("__call__", "self, target", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        py::object target = a[1];
        py::object generator = py::getattr(self, st.generator);
        py::object args = py::getattr(self, st.args);
        if (!PyTuple_Check(args.ptr())) args = py::tuple(args);
        py::object stored = py::getattr(self, st.kwargs);
        py::dict loopee;
        loopee[st.loopee] = target;
        py::dict kwargs = pyl::merge_kwargs(pyl::text(pyl::attr_or(generator, "__qualname__", py::str("generator"))),
                                            {loopee, PyDict_Check(stored.ptr()) ? stored : py::dict(stored)});
        py::setattr(target, st.mark.attr, pyl::call(generator, args, kwargs));
        return target;
    });
    cb.classmethod("mark", "cls, obj, *args, **kwargs", [](State &, const pyl::Args &a) -> py::object {
        py::object obj = a[1];
        if (pyl::isinstance(obj, reinterpret_cast<PyObject *>(&PyMethod_Type))) obj = obj.attr("__func__");
        pyl::call(a[0], a.varargs(), a.kwargs())(obj);
        return py::none();
    });
    cb.build();
}

}  // namespace

PYL_MODULE(loop, State, m, st) {
    m.doc() = kModuleDoc;

    // the types of a pass and of its walk; a pass's kept out of the
    // module's public names
    st.pass_type = pyl::native_type<State, LoopPass>(st, "looper_pass", pyl::NativeKind::Generator);
    st.zip_type = pyl::native_type<State, ZipLongest>(st, "zip_longest", pyl::NativeKind::Iterator);
    st.set_global("__looper_pass__", st.pass_type);
    st.iteration_kw = py::make_tuple(py::str("uid"), py::str("parameters"));

    pyl::import_module(st, "logging");
    pyl::import_module(st, "inspect");
    pyl::import_module(st, "itertools");
    pyl::import_into(st, "collections", "namedtuple");
    pyl::import_into(st, "collections.abc", "Iterable");
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::make_logger(st);

    st.set_global("Iteration", st.global("namedtuple")("Iteration", py::make_tuple("uid", "parameters"),
                                                        py::arg("module") = st.module_name()));
    define_looper(st);
    define_decorator(st);

    marks::define(st, "get_iterations");

    st.set_global("loop", st.global("LoopDecorator"));
}
