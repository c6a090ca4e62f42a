// tarnis.ombril.processors.wrappers: processor items around the plain
// functions and generator functions that scripts write as processors.
#include "pyl.hpp"

namespace {

// Holds the attribute and global names used below, made once per module. Globals such as `utils`,
// `Source` and `contextmanager` are looked up by these names at each call, so a replacement in the
// module's namespace takes effect on the next one.
struct State : pyl::State {
    using pyl::State::State;
    pyl::Key name{*this, "name"}, processor_name{*this, "__processor_name__"}, utils{*this, "utils"},
        getname{*this, "getname"}, report{*this, "report"}, report_attr{*this, "__report__"},
        description{*this, "description"}, doc{*this, "__doc__"}, index{*this, "index"}, section{*this, "section"},
        processor{*this, "processor"}, source{*this, "source"}, Source{*this, "Source"}, object{*this, "object"},
        pargs{*this, "pargs"}, parameters{*this, "parameters"}, update{*this, "update"},
        apply_parameters{*this, "apply_parameters"}, returned{*this, "returned"}, init{*this, "__init__"},
        call{*this, "__call__"}, func{*this, "func"}, parent{*this, "parent"}, pre_call{*this, "_pre_call"},
        gen{*this, "gen"}, enter{*this, "__enter__"}, exit{*this, "__exit__"},
        contextmanager{*this, "contextmanager"}, getfullargspec{*this, "getfullargspec"},
        context_type{*this, "__context_type__"}, uid{*this, "uid"}, result{*this, "result"};
    // Both tuples are filled when the module is set up and name the trailing arguments of a call,
    // so a call made with `pargs_kw` passes its last argument as `pargs=`.
    pyl::Ref pargs_kw{*this};  // (pargs,)
    pyl::Ref exc_kw{*this};    // (exc_type, exc_value, exc_traceback)
};

py::object func_init(State &st, const pyl::Args &a) {
    // self, *args, func, index, section, name=None, **kwargs
    py::handle self = a[0], func = a[2];
    // The first true candidate wins: the given name, the item's own `name`, the function's
    // `__processor_name__`, then `utils.getname(func)`. These are truth tests, so an empty name
    // falls through just as None does.
    py::object name = a[5];
    if (!pyl::truth(name)) name = pyl::attr_or(self, st.name, Py_None);
    if (!pyl::truth(name)) name = pyl::attr_or(func, st.processor_name, Py_None);
    if (!pyl::truth(name)) name = pyl::vcall(py::getattr(st.global(st.utils), st.getname), func);

    // Before the base constructor, which settles the item's reporting.
    if (pyl::has_attr(func, st.report_attr)) py::setattr(self, st.report, py::getattr(func, st.report_attr));

    // Presence decides here, not truth: a function whose `description` is None or empty keeps that
    // value, and its docstring is read only when the attribute is absent.
    py::object description = pyl::has_attr(func, st.description) ? py::getattr(func, st.description)
                                                                  : pyl::attr_or(func, st.doc, Py_None);
    py::dict fixed;
    fixed[st.index] = a[3];
    fixed[st.name] = name;
    fixed[st.description] = description;
    fixed[st.section] = a[4];
    // The signature has already taken `index`, `name` and `section` out of the extra keywords, so
    // `description` is the one key that both mappings can hold.
    pyl::call(py::getattr(pyl::super_of(a, self), st.init), py::tuple(), pyl::merge_kwargs("__init__", {fixed, a.kwargs()}));

    // What `func_call` needs later: the function to run and the positional arguments to put before
    // those of each call.
    py::setattr(self, st.processor, func);
    py::setattr(self, st.source, pyl::vcall(st.global(st.Source), func, st.global(st.object)));
    py::setattr(self, st.pargs, a.varargs());
    return py::none();
}

// Call the wrapped function with the stored positional arguments, those
// given, and by name whatever it asks for of the item's parameters.
py::object func_call(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    py::object params = py::getattr(self, st.parameters);
    // This updates the mapping in place, and a keyword given to the call replaces a parameter of
    // the same name.
    pyl::vcall_method(params, st.update, a.kwargs());
    py::object stored = py::getattr(self, st.pargs);
    // Stored arguments come first: an item made with (1, 2) and called with (3,) passes (1, 2, 3).
    py::object pargs = pyl::steal(PyNumber_Add(stored.ptr(), a.varargs().ptr()));
    py::object apply = py::getattr(self, st.apply_parameters);
    // `apply_parameters` gives back a callable that already holds its arguments, hence the call
    // without any on the next line.
    py::object bound = pyl::vcall_kw(apply, st.pargs_kw, py::getattr(self, st.processor), params, pargs);
    py::object returned = pyl::vcall(bound);
    // Reached only when the function returns; if it raises, `returned` is left as it was.
    py::setattr(self, st.returned, returned);
    return returned;
}

py::object exception_call(State &st, const pyl::Args &a) {
    py::handle self = a[0], exc_type = a[1], exc_value = a[2], exc_tb = a[3];
    py::object func = py::getattr(self, st.processor);
    // The signature picks the calling style. `f(section, t, v, tb)` has four arguments and `f(*a)`
    // has varargs, so both are called by position. `f(exc_value)`, or any function with
    // keyword-only arguments or `**kw`, is called by name.
    py::object spec = pyl::vcall(py::getattr(st.global(st.utils), st.getfullargspec), func);
    py::object none = py::none();
    // (section, exc_type, exc_value, exc_traceback) by position, or by name
    // through the item's parameters.
    bool positional = (py::len(spec.attr("args")) == 4 || pyl::ne(spec.attr("varargs"), none)) &&
                      py::len(spec.attr("kwonlyargs")) == 0 && pyl::eq(spec.attr("varkw"), none);
    py::object returned;
    if (positional)
        returned = pyl::vcall(func, py::getattr(self, st.parent), exc_type, exc_value, exc_tb);
    else
        returned = pyl::vcall_kw(py::getattr(pyl::super_of(a, self), st.call), st.exc_kw, exc_type, exc_value, exc_tb);
    // The named route has already stored this through `func_call`; the positional route calls the
    // function directly and relies on this line.
    py::setattr(self, st.returned, returned);
    return returned;
}

py::object generator_init(State &st, const pyl::Args &a) {
    // self, *args, func, index, section, name=None, report=None, parameters=None, **kwargs
    py::handle self = a[0];
    py::object parameters = a[7];
    // A fresh mapping per item: a shared default would carry one item's
    // arguments into the next.
    if (parameters.is_none()) parameters = py::dict();
    // `func_init` has no `report` or `parameters` of its own, so both pass through its extra
    // keywords to the base constructor.
    py::dict kw;
    kw[st.func] = a[2];
    kw[st.index] = a[3];
    kw[st.section] = a[4];
    kw[st.name] = a[5];
    kw[st.report] = a[6];
    kw[st.parameters] = parameters;
    pyl::call(py::getattr(pyl::super_of(a, self), st.init), a.varargs(), kw);
    py::setattr(self, st.pre_call, Py_True);
    // Extra keywords become arguments for the generator function, unlike in `func_init`, which
    // hands them to the base constructor. They override equal keys in `parameters`.
    pyl::vcall_method(py::getattr(self, st.parameters), st.update, a.kwargs());
    return py::none();
}

// One item serves both halves of the generator. While `_pre_call` is true, a call runs the
// function up to its yield; after `post_context`, a call resumes it through `__exit__`, whose
// positional arguments are the exception type, value and traceback.
py::object generator_call(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    if (!pyl::truth(py::getattr(self, st.pre_call)))
        return pyl::call(py::getattr(py::getattr(self, st.gen), st.exit), a.varargs());
    py::object params = py::getattr(self, st.parameters);
    pyl::vcall_method(params, st.update, a.kwargs());
    py::object pargs = pyl::steal(PyNumber_Add(py::getattr(self, st.pargs).ptr(), a.varargs().ptr()));
    py::object factory = pyl::vcall(st.global(st.contextmanager), py::getattr(self, st.processor));
    // The inner call binds the arguments and the outer one creates the context manager. None of
    // the generator's body has run yet; that starts with `__enter__`.
    py::object gen =
        pyl::vcall(pyl::vcall_kw(py::getattr(self, st.apply_parameters), st.pargs_kw, factory, params, pargs));
    // Kept before entering, so that a generator failing at its first yield
    // still gets its post part.
    py::setattr(self, st.gen, gen);
    // The answer is the value the generator yields.
    return pyl::vcall_method(gen, st.enter);
}

// Turns this same item into its post part and returns it, not a copy, because the suspended
// generator lives on it.
py::object generator_post_context(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    // `gen` exists only once a pre call has got as far as creating the context manager.
    if (!pyl::has_attr(self, st.gen))
        pyl::raise(PyExc_RuntimeError, "Must run PreContextProcessor before PostContextProcessor");
    py::setattr(self, st.context_type, py::str("PostContextProcessor"));
    // Built from the context type set just above, so the order matters: index 3 gives
    // "PostContextProcessor-3", distinct from the pre part's type.
    py::setattr(self, st.uid,
                pyl::percent_format("%s-%d", py::make_tuple(py::getattr(self, st.context_type),
                                                            py::getattr(self, st.index))));
    // Clears the result left by the pre part, so that the post part starts without one.
    py::setattr(self, st.result, Py_None);
    // From here on, calling the item leaves the context instead of entering a new one.
    py::setattr(self, st.pre_call, Py_False);
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

PYL_MODULE(wrappers, State, m, st) {
    pyl::import_into(st, "contextlib", "contextmanager");
    pyl::import_into(st, "tarnis.ombril", "utils");
    pyl::import_into(st, "tarnis.ombril.processors.bases", "BaseProcessor");
    pyl::import_into(st, "tarnis.ombril.base", "Source");
    st.set_global("__ombril_infra__", py::bool_(true));
    st.pargs_kw = py::make_tuple(st.pargs.get());
    st.exc_kw = py::make_tuple(py::str("exc_type"), py::str("exc_value"), py::str("exc_traceback"));

    // The base class is read from the module's namespace, so its import above has to come first.
    pyl::ClassBuilder<State> fp(st, "BaseFuncProcessor", py::make_tuple(st.global("BaseProcessor")));
    fp.attr("processor_type", py::str("Processor"));
    fp.method("__init__", "self, *args, func, index, section, name=None, **kwargs", func_init);
    fp.method("__call__", "self, *args, **parameters", func_call);
    py::object func_processor = fp.build();

    // This class and the next add only their context type; construction and calling come from
    // `BaseFuncProcessor`.
    pyl::ClassBuilder<State>(st, "PreProcessor", py::make_tuple(func_processor))
        .attr("__context_type__", py::str("PreProcessor"))
        .build();
    pyl::ClassBuilder<State>(st, "PostProcessor", py::make_tuple(func_processor))
        .attr("__context_type__", py::str("PostProcessor"))
        .build();

    pyl::ClassBuilder<State> ep(st, "ExceptionProcessor", py::make_tuple(func_processor));
    ep.attr("__context_type__", py::str("ExceptionProcessor"));
    ep.method("__call__", "self, exc_type, exc_value, exc_traceback, **parameters", exception_call);
    ep.build();

    pyl::ClassBuilder<State> gp(st, "GeneratorContextProcessor", py::make_tuple(func_processor));
    // The class-level value describes the pre part. `post_context` sets the attribute on the
    // instance, so other items of the class keep this one.
    gp.attr("__context_type__", py::str("PreContextProcessor"));
    gp.method("__init__", "self, *args, func, index, section, name=None, report=None, parameters=None, **kwargs",
              generator_init);
    gp.method("__call__", "self, *args, **kwargs", generator_call);
    gp.method("post_context", "self", generator_post_context);
    gp.build();
}
