// A test-only module that exercises the shared layer from Python.
#include "pyl.hpp"

namespace {

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key FACTOR{*this, "FACTOR"};
    pyl::Key name{*this, "name"};
    pyl::Key size{*this, "size"};
    pyl::Ref countdown_type{*this};
    pyl::Key a{*this, "a"}, b{*this, "b"};
    pyl::InstanceReads reads{*this};  // of `a` and `b`
};

// A countdown over a source: next() pulls one value of the source per step,
// so a source that calls next() on the countdown re-enters it.
class Countdown {
public:
    Countdown(py::object source, long n) : source_(std::move(source)), n_(n) {}
    template <class F> void refs(F &&visit) { visit(source_); }
    py::object next(State &) {
        if (n_ <= 0 || !source_) return py::object();
        --n_;
        PyObject *v = PyIter_Next(source_.ptr());
        if (!v && PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_steal<py::object>(v);
    }

private:
    py::object source_;
    long n_;
};

// pair(first, second=None), bound with its parameters deduced
py::object pair(State &, py::handle first, py::handle second) { return py::make_tuple(first, second); }
bool truthful(State &, py::handle obj) { return pyl::truth(obj); }
void nothing(State &) {}

}  // namespace

PYL_MODULE(_layer_probe, State, m, st) {
    st.set_global("FACTOR", py::int_(2));
    // whether records are made lighter than the package makes them (not in
    // the public-API build): what reaches a handler differs in cost only
    st.set_global("LIGHT_RECORDS", py::bool_(pyl::internals::kLogRecordLayout));
    pyl::make_logger(st);

    // def scale(value, *, by=None): value * (by or FACTOR), FACTOR read per call
    pyl::def(st, "scale", "value, *, by=None", [](State &st, const pyl::Args &a) -> py::object {
        py::object by = a["by"].is_none() ? st.global(st.FACTOR) : a["by"];
        return a["value"] * by;
    });
    // def spread(a, b=1, *rest, key, **extra): everything it bound
    pyl::def(st, "spread", "a, b=1, *rest, key, **extra", [](State &, const pyl::Args &a) -> py::object {
        return py::make_tuple(a["a"], a["b"], a["rest"], a["key"], a["extra"]);
    });
    // defaults of every form a parameter list gives them, as Python reads them
    pyl::def(st, "defaults", R"(a=3, b=-1, c='x, y', d="q", e=(), f=[], g={}, h=len, i=FACTOR, j=1 + 1, k='a\'b', l=0)",
             [](State &, const pyl::Args &a) -> py::object {
                 py::list out;
                 for (const char *n : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) out.append(a[n]);
                 return std::move(out);
             });
    // make_class(metaclass, bases): a class built through the metaclass
    pyl::def(st, "make_class", "metaclass, bases=()", [](State &st, const pyl::Args &a) -> py::object {
        pyl::ClassBuilder<State> cb(st, "Probe", py::tuple(a["bases"]),
                                    a["metaclass"].is_none() ? py::object() : a["metaclass"], "A probe class.",
                                    "Outer.Probe");
        cb.attr("kind", py::str("probe"));
        cb.method("__init__", "self, name, *, size=1", [](State &st, const pyl::Args &b) -> py::object {
            py::setattr(b[0], st.name, b["name"]);
            py::setattr(b[0], st.size, b["size"]);
            return py::none();
        });
        cb.method("describe", "self", [](State &, const pyl::Args &b) -> py::object {
            return py::str("{} x{}").format(b[0].attr("name"), b[0].attr("size"));
        });
        cb.staticmethod("twice", "x", [](State &, const pyl::Args &b) -> py::object { return b[0] * py::int_(2); });
        cb.classmethod("make", "cls, name", [](State &, const pyl::Args &b) -> py::object { return b[0](b[1]); });
        cb.property(
            "label", [](State &, const pyl::Args &b) -> py::object { return b[0].attr("name"); },
            [](State &, const pyl::Args &b) -> py::object {
                b[0].attr("name") = b[1];
                return py::none();
            });
        // zero-argument super: the base's describe, or a plain text
        cb.method("base_repr", "self", [](State &, const pyl::Args &b) -> py::object {
            return py::repr(pyl::super_of(b, b[0]).attr("__repr__")());
        });
        return cb.build(false);
    });
    // handled_by(exc, fn): calls fn() while exc is the exception being handled
    pyl::def(st, "handled_by", "exc, fn", [](State &, const pyl::Args &a) -> py::object {
        pyl::Handling h(pyl::ExcInfo::of(a["exc"]));
        return a["fn"]();
    });
    // reraise_from(fn): calls fn(); an exception it raises leaves as the same object
    pyl::def(st, "reraise_from", "fn", [](State &, const pyl::Args &a) -> py::object {
        try {
            return a["fn"]();
        } catch (py::error_already_set &e) {
            pyl::ExcInfo info(e);
            pyl::reraise(info.value);
        }
    });
    // attr_or(obj, name, default): getattr with a default, by the layer's lookup
    pyl::def(st, "attr_or", "obj, name, default", [](State &, const pyl::Args &a) -> py::object {
        return pyl::attr_or(a[0], py::str(a[1]), a[2]);
    });
    // is_own_class_member(cls, name, mine): whether cls.name finds `mine`
    pyl::def(st, "is_own_class_member", "cls, name, mine", [](State &, const pyl::Args &a) -> py::object {
        return py::bool_(pyl::is_own_class_member(a[0], py::str(a[1]), a[2]));
    });
    // gc_clear(obj): what the collector does to an object of a cycle it frees
    pyl::def(st, "gc_clear", "obj", [](State &, const pyl::Args &a) -> py::object {
        inquiry clear = Py_TYPE(a[0].ptr())->tp_clear;
        if (clear) clear(a[0].ptr());
        return py::none();
    });
    pyl::def(st, "isinstance", "obj, cls", [](State &st, const pyl::Args &a) -> py::object {
        return py::bool_(pyl::isinstance(st, a[0], a[1]));
    });
    pyl::def(st, "import_from", "module, name", [](State &, const pyl::Args &a) -> py::object {
        return pyl::import_from(pyl::text(a[0]), pyl::text(a[1]));
    });
    pyl::def(st, "log_lazy", "msg, arg", [](State &st, const pyl::Args &a) -> py::object {
        pyl::log(st).info(pyl::text(a[0]).c_str(), a[1]);
        return py::none();
    });
    // keeper(obj): a function object that keeps `obj` and returns it
    pyl::def(st, "keeper", "obj", [](State &st, const pyl::Args &a) -> py::object {
        return pyl::function(
            st, "keeper.<locals>.kept", "", [](State &, const pyl::Args &b) -> py::object {
                return py::reinterpret_borrow<py::object>(b.held());
            },
            nullptr, a["obj"]);
    });
    // finally_runs(kind, closing): raises a C++ exception of `kind` inside a
    // try_finally whose closing calls `closing`
    pyl::def(st, "finally_runs", "kind, closing", [](State &, const pyl::Args &a) -> py::object {
        std::string kind = pyl::text(a["kind"]);
        py::object closing = a["closing"];
        pyl::try_finally(
            [&] {
                if (kind == "std") throw std::out_of_range("out of range in C++");
                if (kind == "alloc") throw std::bad_alloc();
                if (kind == "python") pyl::raise(PyExc_KeyError, "k");
                if (kind == "other") throw 42;
            },
            [&] { closing(); });
        return py::none();
    });
    // keys_everywhere(): a Key goes wherever the binding library takes an object
    pyl::def(st, "keys_everywhere", "", [](State &st, const pyl::Args &) -> py::object {
        py::list l;
        l.append(st.name);
        py::dict d;
        d[st.size] = st.name;
        return py::make_tuple(l, d, d.contains(st.size), py::make_tuple(st.FACTOR));
    });
    // instance_read(obj, name, default): obj.a or obj.b by InstanceReads,
    // with a default for a missing name when one is given
    pyl::def(st, "instance_read", "obj, name, *default", [](State &st, const pyl::Args &a) -> py::object {
        const py::handle names[] = {st.a, st.b};
        size_t i = pyl::text(a[1]) == "a" ? 0 : 1;
        if (a.varargs().empty()) return st.reads.get(a[0], names, i);
        py::object v = st.reads.get_opt(a[0], names, i);
        return v ? v : py::object(a.varargs()[0]);
    });
    // instance_dict(obj): the dict InstanceReads reads, or None
    pyl::def(st, "instance_dict", "obj", [](State &st, const pyl::Args &a) -> py::object {
        const py::handle names[] = {st.a, st.b};
        py::object d = st.reads.dict(a[0], names);
        return d ? d : py::none();
    });
    pyl::def<&pair>(st, "pair", "first, second=None");
    pyl::def<&truthful>(st, "truthful", "obj");
    pyl::def<&nothing>(st, "nothing", "");
    // bind_mismatched(): pair bound with a parameter list of another length
    pyl::def(st, "bind_mismatched", "",
             [](State &st, const pyl::Args &) { return pyl::function<&pair>(st, "pair", "first"); });
    // import_names(): `from os.path import join, basename` into the namespace
    pyl::def(st, "import_names", "", [](State &st, const pyl::Args &) -> py::object {
        pyl::import_names(st, "os.path", {"join", "basename"});
        return py::none();
    });
    st.countdown_type = pyl::native_type<State, Countdown>(st, "countdown", pyl::NativeKind::Iterator);
    // countdown(source, n): an iterator that takes n values of iter(source)
    pyl::def(st, "countdown", "source, n", [](State &st, const pyl::Args &a) -> py::object {
        return pyl::make_native<Countdown>(st.countdown_type, pyl::steal(PyObject_GetIter(a["source"].ptr())),
                                           a["n"].cast<long>());
    });
}
