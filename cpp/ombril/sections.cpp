// tarnis.ombril.sections: the section classes, and the decorators by which a
// script marks the methods of its containers as sections.  Marking wraps
// nothing: it records the section class on the function (`__testcls__`).
//
// It also runs what it marks: finding and building a container's sections,
// and running each item through the executer inside its report entry, with
// what escapes settled at the item (the container base and the run-time
// guard bind these private functions; the running is in sections_run.hpp).
#include "pyl.hpp"

#include <optional>
#include <string>
#include <utility>

namespace {

constexpr const char *kModuleDoc = "Section classes and the decorators that mark a container's methods as sections.";
constexpr const char *kSectionsDoc =
    "The container's sections, built as they are asked for: every method\n"
    "marked with a section class (`__testcls__`), in the order the class\n"
    "bodies define them (base classes first), once per iteration when it\n"
    "carries a loop.  What cannot be made (a method whose marks cannot be\n"
    "read, a section that cannot be built or is no plain function, a loop\n"
    "that fails to produce its next iteration) gives a stand-in section that\n"
    "ends errored with the error as its reason; the others follow.";
constexpr const char *kRunDoc =
    "Run each section of the container, as iterating it gives them, through\n"
    "the package's executer inside its report entry; count each finished\n"
    "section's settled result into the container's `section_results`.";
constexpr const char *kExecuteDoc =
    "Run `item` through `executer` inside its report entry; what the\n"
    "executer lets through is settled here, at the item (`parent` is the\n"
    "item it runs in), before the item's end line is written and the entry\n"
    "closes, both with the settled result.";
constexpr const char *kIterateDoc =
    "Iterate `iterable`; when producing the next value fails (a loop source\n"
    "that raises, a set changed while it is iterated), yield\n"
    "`failed(error_text)` once and stop.";
constexpr const char *kTextDoc =
    "str(obj), or a stand-in naming its type when the object cannot say\n"
    "what it is (a script's __str__ may raise anything).";
constexpr const char *kExceptionResultDoc =
    "(result, line): `kind.clone(reason=..., data={'traceback': ...})` for an\n"
    "exception that left the executer, with the executer's reason for an\n"
    "exception, \"Caught an exception while executing <what>\", the\n"
    "traceback `formatter(exc_type, exc, tb)` gives, and the log line (the\n"
    "reason, a colon, a line break and the traceback).";
constexpr const char *kCountedDoc =
    "The text of the item's settled result, or None for an attempt whose\n"
    "result a retry replaced (it counts for nothing); 'none' when the result\n"
    "cannot be read.";
constexpr const char *kTallyDoc =
    "Count the settled result of a finished item into `results` (result\n"
    "text -> count), unless it does not count.";

struct Kind {
    const char *cls;         // section class, the decorator's default
    const char *decorator;   // decorator name
    const char *loop_form;   // its loop form, or nullptr
    const char *message;     // TypeError text for a wrong class_
    const char *doc;
    const char *loop_doc;
};

// The subsection text has no blank between "Got" and the quote.
constexpr Kind kKinds[] = {
    {"Subsection", "subsection", "subsection_loop", "class_ argument must be a subclass of Subsection. Got'%s'",
     "Mark a method of a common setup or cleanup container as a subsection.\n"
     "Applied bare, or called with `class_` (a subclass of Subsection) first.",
     "Mark a method as a subsection and loop it over the loop keywords given."},
    {"SetupSection", "setup", nullptr, "class_ argument must be a subclass of SetupSection. Got '%s'",
     "Mark a method of a testcase as its setup section.\n"
     "Applied bare, or called with `class_` (a subclass of SetupSection) first.",
     nullptr},
    {"TestSection", "test", "test_loop", "class_ argument must be a subclass of TestSection. Got '%s'",
     "Mark a method of a testcase as a test section.\n"
     "Applied bare, or called with `class_` (a subclass of TestSection) first.",
     "Mark a method as a test section and loop it over the loop keywords given."},
    {"CleanupSection", "cleanup", nullptr, "class_ argument must be a subclass of CleanupSection. Got '%s'",
     "Mark a method of a testcase as its cleanup section.\n"
     "Applied bare, or called with `class_` (a subclass of CleanupSection) first.",
     nullptr},
};

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key uid{*this, "uid"}, functools{*this, "functools"}, partial{*this, "partial"}, loop{*this, "loop"},
        testcls{*this, "__testcls__"}, init{*this, "__init__"};
    // the run of a container's sections
    pyl::Key loop_mark{*this, "__loop__"}, retry_mark{*this, "__retry__"}, mro{*this, "__mro__"},
        code{*this, "__code__"}, co_flags{*this, "co_flags"}, function{*this, "function"},
        parameters{*this, "parameters"}, source{*this, "source"}, result{*this, "result"},
        result_rollup{*this, "result_rollup"}, retry_data{*this, "__retry_data__"}, enter{*this, "__enter__"},
        exit{*this, "__exit__"}, execute{*this, "execute"}, executer{*this, "executer"},
        section_results{*this, "section_results"}, discovery_failed{*this, "_discovery_failed"},
        name_attr{*this, "__name__"}, lower{*this, "lower"}, none_text{*this, "none"},
        unprintable{*this, "<unprintable %s>"}, unprintable_bare{*this, "<unprintable>"};
    // what the run reads of the harness at call time
    pyl::Key package{*this, "tarnis.ombril"}, guard{*this, "tarnis.ombril.runtime.guard"},
        container{*this, "tarnis.ombril.container"}, error_text{*this, "error_text"}, escaped{*this, "escaped"},
        section_stand_in{*this, "section_stand_in"}, loop_failure_reason{*this, "loop_failure_reason"},
        run_section{*this, "_run_section"}, run_retried{*this, "_run_retried"},
        pause{*this, "tarnis.ombril.utils.pause"}, implementation{*this, "tarnis.ombril.executer.implementation"},
        harness_names{*this, "__ombril_harness__"}, execute_settled{*this, "execute_settled"};
    pyl::Ref Iterable{*this};       // collections.abc.Iterable
    pyl::Ref parent_kw{*this};      // (parent,)
    pyl::Ref iteration_kw{*this};   // (uid, parameters, parent)
    pyl::Ref stand_in_kw{*this};    // (source,)
    pyl::Ref sections_type{*this};  // a container's sections, as they are built
    pyl::Ref guarded_type{*this};   // an iteration that turns a failure into a stand-in
    // the executer module's harness as last found, and its execute_settled
    pyl::Ref executer_harness{*this}, execute_settled_fn{*this};
    pyl::SpecialMemo enter_found, exit_found;  // an item's __enter__ and __exit__
    pyl::InstanceReads counted_reads{*this};  // what counting a finished item reads of it
    bool marks_own = false;  // neither mark is a name of the function types' own
    pyl::Ref own_section_init{*this};    // the section base's constructor
    pyl::ClassVersion section_checked;  // the section class last found to create its instances plainly
};

// "<prefix> %s" % (uid,): the item's text in log lines, which the executer
// makes twice for every section.  The function holds its prefix: "%s" % (x,)
// is str(x), and a text whose str() is the text type's own is its own text.
py::object text_form(State &st, const std::string &qualname, const char *prefix) {
    return pyl::function(
        st, qualname, "self",
        [](State &st, const pyl::Call &c) -> py::object {
            py::object self = c.plain(1) ? py::reinterpret_borrow<py::object>(c[0]) : c.bind()[0];
            py::object uid = py::getattr(self, st.uid);
            PyObject *u = uid.ptr();
            if (!(PyUnicode_Check(u) && Py_TYPE(u)->tp_str == PyUnicode_Type.tp_str))
                uid = pyl::steal(PyObject_Str(u));
            return pyl::steal(PyUnicode_Concat(c.held().ptr(), uid.ptr()));
        },
        nullptr, py::str(prefix));
}

void define_classes(State &st) {
    py::object test_function = st.global("TestFunction");
    pyl::ClassBuilder<State>(st, "Subsection", py::make_tuple(test_function), {},
                             "A section of a common setup or common cleanup container.")
        .attr("__context_type__", py::str("Subsection"))
        .add("__str__", text_form(st, "Subsection.__str__", "subsection "))
        .build();
    py::object testcase_section =
        pyl::ClassBuilder<State>(st, "TestcaseSection", py::make_tuple(test_function), {},
                                 "The common base of the sections of a testcase.")
            .add("__str__", text_form(st, "TestcaseSection.__str__", "section "))
            .build();
    const char *kinds[][2] = {{"SetupSection", "The setup section of a testcase."},
                              {"TestSection", "A test section of a testcase."},
                              {"CleanupSection", "The cleanup section of a testcase."}};
    for (auto &k : kinds)
        pyl::ClassBuilder<State>(st, k[0], py::make_tuple(testcase_section), {}, k[1])
            .attr("__context_type__", py::str(k[0]))
            .build();
}

// the decorator of kind I: test the class first, then mark, or hand back a
// partial
template <size_t I> py::object decorate(State &st, const pyl::Args &a) {
    const Kind &k = kKinds[I];
    py::object function = a[0], class_ = a[1];
    int r = PyObject_IsSubclass(class_.ptr(), st.global(k.cls).ptr());
    if (r < 0) pyl::throw_current();
    if (!r) {
        PyErr_SetObject(PyExc_TypeError, pyl::percent_format(k.message, py::make_tuple(class_)).ptr());
        pyl::throw_current();
    }
    if (pyl::truth(function)) {
        py::setattr(function, st.testcls, class_);
        return function;
    }
    return py::getattr(st.global(st.functools), st.partial)(st.global(k.decorator), py::arg("class_") = class_);
}

// its loop form: mark through the decorator, then attach the loop
template <size_t I> py::object decorate_loop(State &st, const pyl::Args &a) {
    const Kind &k = kKinds[I];
    py::object function = a[0], class_ = a[1];
    py::dict kwargs = a.kwargs();
    if (pyl::truth(function)) {
        py::object marked = st.global(k.decorator)(function, class_);
        py::object looper = pyl::call(st.global(st.loop), py::tuple(), kwargs);
        return looper(marked);
    }
    py::dict bound;
    bound["class_"] = class_;
    for (auto kv : kwargs) bound[kv.first] = kv.second;
    return pyl::call(py::getattr(st.global(st.functools), st.partial), py::make_tuple(st.global(k.loop_form)), bound);
}

// each loop form is bound as an attribute of its decorator once both exist
template <size_t I> void define_kind(State &st) {
    const Kind &k = kKinds[I];
    py::object defaults = py::make_tuple(py::none(), st.global(k.cls));
    py::object decorator =
        pyl::def(st, k.decorator, (std::string("function=None, class_=") + k.cls).c_str(), decorate<I>, k.doc);
    decorator.attr("__defaults__") = defaults;
    if (!k.loop_form) return;
    py::object loop_form = pyl::def(st, k.loop_form, (std::string("function=None, class_=") + k.cls + ", **kwargs").c_str(),
                                    decorate_loop<I>, k.loop_doc);
    loop_form.attr("__defaults__") = defaults;
    decorator.attr("loop") = loop_form;
}

// ------------------------------------------------------------------ the run
//
// What a script does never ends the run here: a failure of one item becomes
// an errored stand-in (made by the harness's guard module, read at call
// time) and the next item follows.  Only the exit jump (SystemExit) and a
// keyboard interrupt go through.

bool run_ender(const py::error_already_set &e) {
    return e.matches(PyExc_SystemExit) || e.matches(PyExc_KeyboardInterrupt);
}

// A function of the harness's guard module (or another harness module),
// read when called: the module is loaded after this one.
py::object harness(py::handle module, py::handle name) { return pyl::import_from_loaded(module, name); }

// guard.error_text(type, value, traceback) of the exception being handled.
py::object error_text(State &st, const pyl::ExcInfo &info) {
    return pyl::vcall(harness(st.guard, st.error_text), info.type, info.value, info.tb);
}

// str(obj), or a stand-in naming its type when the object cannot say what it
// is (a script's __str__ may raise anything but the run enders).
py::object text(State &st, py::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (s) return py::reinterpret_steal<py::object>(s);
    py::error_already_set e;
    if (run_ender(e)) throw e;
    try {
        py::object name = py::getattr(pyl::type_of(obj), st.name_attr);
        return pyl::steal(PyUnicode_Format(st.unprintable.ptr(), py::make_tuple(name).ptr()));
    } catch (py::error_already_set &) {
        return py::reinterpret_borrow<py::object>(st.unprintable_bare);
    }
}

// ------------------------------------------------- iterating what a script gives

// An iteration over what a script provides (a loop source, a container's
// sections): when producing the next value fails, it gives the stand-in
// that `fail(error text)` makes, once, and stops.  `iter()` is asked at the
// first request, as a generator's body starts there; a run ender, a failure
// or the end finishes it for good.
struct Guarded {
    py::object iterable, iterator;
    bool started = false, done = false;

    explicit Guarded(py::object source) : iterable(std::move(source)) {}
    template <class F> void refs(F &&visit) {
        visit(iterable);
        visit(iterator);
    }

    template <class Fail> py::object next(State &st, Fail &&fail) {
        if (done) return py::object();
        if (!started) {
            started = true;
            PyObject *it = PyObject_GetIter(iterable.ptr());
            iterable = py::object();
            if (!it) return failure(st, fail);
            iterator = py::reinterpret_steal<py::object>(it);
        }
        PyObject *value = PyIter_Next(iterator.ptr());
        if (value) return py::reinterpret_steal<py::object>(value);
        if (PyErr_Occurred()) return failure(st, fail);
        finish();
        return py::object();
    }

    void finish() {
        done = true;
        iterable = iterator = py::object();
    }

private:
    template <class Fail> py::object failure(State &st, Fail &&fail) {
        py::error_already_set e;
        finish();
        if (run_ender(e)) throw e;
        pyl::ExcInfo info(e);
        pyl::Handling handling(info);
        return fail(error_text(st, info));
    }
};

// `guard.iterate(iterable, failed)`: the iteration above with a stand-in
// made by the callable `failed`.
struct GuardedIteration {
    Guarded guarded;
    py::object failed;
    GuardedIteration(py::object iterable, py::object fail) : guarded(std::move(iterable)), failed(std::move(fail)) {}
    template <class F> void refs(F &&visit) {
        guarded.refs(visit);
        visit(failed);
    }
    py::object next(State &st) {
        py::object got = guarded.next(st, [&](py::handle traceback_text) { return pyl::vcall(failed, traceback_text); });
        if (guarded.done) failed = py::object();
        return got;
    }
};

// ------------------------------------------------------------ finding sections

// code flags of functions whose call does not run their body, in the order
// they are named
constexpr std::pair<int, const char *> kNotPlain[] = {
    {CO_COROUTINE, "a coroutine function"},
    {CO_ITERABLE_COROUTINE, "a generator-based coroutine"},
    {CO_ASYNC_GENERATOR, "an asynchronous generator function"},
    {CO_GENERATOR, "a generator function"},
};

// None for a plain function; else what it is, whose call would hand back an
// object in place of running the section.  A wrapper is taken as it is: a
// plain function wrapping a coroutine function may well run it.
py::object plain_problem(State &st, py::handle function) {
    py::handle target = PyMethod_Check(function.ptr()) ? PyMethod_GET_FUNCTION(function.ptr()) : function.ptr();
    long mask = 0;
    for (auto &k : kNotPlain) mask |= k.first;
    long value;
    if (Py_IS_TYPE(target.ptr(), &PyFunction_Type) &&
        PyCode_Check(pyl::internals::function_code(target.ptr()))) {
        // a plain function's code and flags, as its attributes give them
        // (built-in types: nothing can stand in front of either)
        if (pyl::internals::code_flags(pyl::internals::function_code(target.ptr()), &value) < 0)
            pyl::throw_current();
        value &= mask;
    } else {
        py::object code = pyl::attr_or(target, st.code, Py_None);
        py::object flags = pyl::attr_or(code, st.co_flags, py::handle());
        if (!flags || !PyLong_CheckExact(flags.ptr())) return py::none();
        // the flags that matter, of an int of any size
        value = PyLong_AsLong(pyl::steal(PyNumber_And(flags.ptr(), py::int_(mask).ptr())).ptr());
    }
    for (auto &k : kNotPlain)
        if (value & k.first) return py::str(k.second);
    return py::none();
}

// What a marked name of the container's class really is when it is a
// static or a class method: its kind and the wrapper that holds the marks.
std::pair<const char *, py::object> wrapper_kind(State &st, py::handle container, py::handle name) {
    py::object mro = py::getattr(pyl::type_of(container), st.mro);
    for (auto klass : pyl::as_tuple(mro)) {
        if (!PyType_Check(klass.ptr())) continue;
        PyObject *member = PyDict_GetItemWithError(pyl::type_namespace(klass).ptr(), name.ptr());  // borrowed
        if (!member) {
            if (PyErr_Occurred()) pyl::throw_current();
            continue;
        }
        py::object found = py::reinterpret_borrow<py::object>(member);
        if (PyObject_TypeCheck(member, &PyStaticMethod_Type)) return {"a static method", found};
        if (PyObject_TypeCheck(member, &PyClassMethod_Type)) return {"a class method", found};
        return {nullptr, py::object()};
    }
    return {nullptr, py::object()};
}

// Where a section's marks are read: a bound method reads every name its
// type lacks on its function, so read there directly.
py::handle marks_of(py::handle function) {
    return PyMethod_Check(function.ptr()) ? PyMethod_GET_FUNCTION(function.ptr()) : function.ptr();
}

// The names of the container's marked methods, in the order the class bodies
// define them (base classes first), each once.  `found` is filled with what
// the class's lookup of each name finds (its most derived definition, marked
// or not), name by name, when every class along the __mro__ is a class.
py::list marked_names(State &st, py::handle container, py::list &found) {
    py::object mro = py::getattr(pyl::type_of(container), st.mro);
    // marked name -> its most derived definition so far
    py::dict seen;
    bool all_classes = true;
    py::list names;
    py::tuple classes = pyl::as_tuple(mro);
    for (Py_ssize_t i = PyTuple_GET_SIZE(classes.ptr()) - 1; i >= 0; --i) {
        PyObject *klass = PyTuple_GET_ITEM(classes.ptr(), i);
        // a namespace that cannot change and marks nothing
        if (klass == reinterpret_cast<PyObject *>(&PyBaseObject_Type)) continue;
        py::object dict;
        if (PyType_Check(klass)) {
            dict = pyl::type_namespace(klass);
        } else {
            all_classes = false;
            // vars() of what a class's __mro__ should not hold
            dict = pyl::steal(PyDict_New());
            if (PyDict_Merge(dict.ptr(), pyl::steal(PyObject_GetAttrString(klass, "__dict__")).ptr(), 1) < 0)
                pyl::throw_current();
        }
        // reading a mark may run code that changes the namespace: it is
        // walked as the dict's own iteration walks it
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(dict.ptr());
        PyObject *key, *value;
        while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
            py::object name = py::reinterpret_borrow<py::object>(key);
            py::object held = py::reinterpret_borrow<py::object>(value);
            int known = PyDict_Contains(seen.ptr(), name.ptr());
            if (known < 0) pyl::throw_current();
            if (known) {
                if (PyDict_SetItem(seen.ptr(), name.ptr(), held.ptr()) < 0) pyl::throw_current();
                continue;
            }
            py::object mark = pyl::getattr_opt(held, st.testcls);
            if (PyDict_GET_SIZE(dict.ptr()) != size)
                pyl::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!mark || mark.is_none()) continue;
            if (PyDict_SetItem(seen.ptr(), name.ptr(), held.ptr()) < 0) pyl::throw_current();
            names.append(name);
        }
    }
    if (!all_classes) return names;
    Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    py::list defs(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *def = PyDict_GetItemWithError(seen.ptr(), PyList_GET_ITEM(names.ptr(), i));  // borrowed
        if (!def) pyl::throw_current();
        Py_INCREF(def);
        PyList_SET_ITEM(defs.ptr(), i, def);
    }
    found = std::move(defs);
    return names;
}

// A stand-in section that ends errored with `reason` when run.
py::object stand_in(State &st, py::handle container, py::handle testcls, py::handle uid, py::handle reason,
                    py::handle marks) {
    py::object make = harness(st.guard, st.section_stand_in);
    if (!marks) return pyl::vcall(make, container, testcls, uid, reason);
    py::object source = pyl::attr_or(marks, st.source, Py_None);
    return pyl::vcall_kw(make, st.stand_in_kw, container, testcls, uid, reason, source);
}

// The sections of one container, built one at a time as they are asked for:
// every method marked with a section class, once per iteration when it
// carries a loop (the most derived definition decides; an unmarked override
// drops it).  What cannot be made does not end the iteration: a method whose
// marks cannot be read, a section that cannot be built or is no plain
// function, and a loop that fails to produce its next iteration each give a
// stand-in that ends errored with the error as its reason.
class Sections {
public:
    explicit Sections(py::object container) : container_(std::move(container)) {}
    template <class F> void refs(F &&visit) {
        visit(container_);
        visit(names_);
        visit(found_);
        visit(function_);
        visit(marks_);
        visit(testcls_);
        visit(problem_);
        visit(name_);
        if (loop_) loop_->refs(visit);
    }

    // (a generator type of the layer: its end or an error finishes it)
    py::object next(State &st) { return step(st); }

private:
    py::object step(State &st) {
        if (!names_) {
            // the class as its namespaces were walked: unchanged since while
            // it keeps this tag
            PyTypeObject *cls = Py_TYPE(container_.ptr());
            unsigned int tag = pyl::ClassVersion::of(reinterpret_cast<PyObject *>(cls));
            names_ = marked_names(st, container_, found_);
            if (tag && pyl::ClassVersion::of(reinterpret_cast<PyObject *>(cls)) == tag) {
                walked_ = cls;
                walked_tag_ = tag;
            }
        }
        while (true) {
            if (loop_) {
                py::object iteration = loop_->next(st, [&](py::handle traceback_text) {
                    py::object loop = pyl::percent_format("loop %s", py::make_tuple(name_));
                    py::object reason = pyl::vcall(harness(st.guard, st.loop_failure_reason), loop, traceback_text);
                    return stand_in(st, container_, testcls_, name_, reason, marks_);
                });
                if (iteration) {
                    // the stand-in for a failed iteration ends the loop
                    if (loop_->done) return iteration;
                    return build(st, iteration);
                }
                loop_.reset();
            }
            if (index_ >= PyList_GET_SIZE(names_.ptr())) return py::object();
            name_ = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names_.ptr(), index_++));
            py::object looper;
            const char *wrapped = nullptr;  // a static or class method's kind
            try {
                function_ = method();
                marks_ = py::reinterpret_borrow<py::object>(marks_of(function_));
                testcls_ = mark(st, st.testcls);
                if (testcls_.is_none()) {
                    // a static or class method keeps its mark on its
                    // wrapper, which the class's attribute hides: it cannot
                    // run as a section, and must not vanish either
                    auto wrapper = wrapper_kind(st, container_, name_);
                    if (!wrapper.first) continue;
                    wrapped = wrapper.first;
                    marks_ = std::move(wrapper.second);
                    testcls_ = pyl::attr_or(marks_, st.testcls, Py_None);
                    if (testcls_.is_none()) continue;
                }
                looper = mark(st, st.loop_mark);
                if (!looper.is_none() && !pyl::isinstance(looper, st.Iterable)) looper = py::none();
            } catch (py::error_already_set &e) {
                if (run_ender(e)) throw;
                return could_not(st, e, "Could not read section %s:\n%s", Py_None, py::handle());
            }
            problem_ = wrapped ? py::str(wrapped) : plain_problem(st, marks_);
            if (looper.is_none()) return build(st, py::handle());
            loop_.emplace(std::move(looper));
        }
    }

    // The stand-in for the current method, for the error `e` being handled:
    // `format` filled with the method's name and the error's text.
    py::object could_not(State &st, const py::error_already_set &e, const char *format, py::handle testcls,
                         py::handle marks) {
        pyl::ExcInfo info(e);
        pyl::Handling handling(info);
        py::object reason = pyl::percent_format(format, py::make_tuple(name_, error_text(st, info)));
        return stand_in(st, container_, testcls, name_, reason, marks);
    }

    // The section of the current method (of one iteration of its loop).
    py::object build(State &st, py::handle iteration) {
        py::object section;
        try {
            if (!iteration) {
                // the class's call, without its lookups while creating an
                // instance is the plain one and __init__ the section base's
                section = pyl::new_own_instance(testcls_, st.init, st.own_section_init, st.section_checked);
                if (section)
                    pyl::vcall_kw(st.own_section_init, st.parent_kw, section, function_, container_);
                else
                    section = pyl::vcall_kw(testcls_, st.parent_kw, function_, container_);
            } else {
                section = pyl::vcall_kw(testcls_, st.iteration_kw, function_, py::getattr(iteration, st.uid),
                                        py::getattr(iteration, st.parameters), container_);
            }
        } catch (py::error_already_set &e) {
            if (run_ender(e)) throw;
            return could_not(st, e, "Could not build section %s:\n%s", testcls_, marks_);
        }
        if (problem_.is_none()) return section;
        py::object uid = py::getattr(section, st.uid);
        py::object reason = pyl::percent_format("Sections must be plain functions: %s is %s",
                                                py::make_tuple(text(st, name_), problem_));
        return stand_in(st, container_, testcls_, uid, reason, marks_);
    }

    // getattr(marks, name, None)
    py::object mark(State &st, py::handle name) {
        py::object found = st.marks_own ? pyl::function_attr_opt(marks_, name) : pyl::getattr_opt(marks_, name);
        return found ? found : py::none();
    }

    // container.name for the current name: the bound method made here when
    // the lookup would make it from the definition found while walking the
    // class (still unchanged, looking attributes up the standard way, the
    // definition a plain function the container's own __dict__ does not hide)
    py::object method() {
        PyTypeObject *cls = Py_TYPE(container_.ptr());
        if (cls == walked_ && PyList_GET_SIZE(found_.ptr()) == PyList_GET_SIZE(names_.ptr()) &&
            pyl::ClassVersion::of(reinterpret_cast<PyObject *>(cls)) == walked_tag_ &&
            cls->tp_getattro == PyObject_GenericGetAttr) {
            // names_ and found_ side by side
            PyObject *def = PyList_GET_ITEM(found_.ptr(), index_ - 1);
            if (Py_IS_TYPE(def, &PyFunction_Type) && !pyl::instance_holds(container_, name_))
                return pyl::steal(PyMethod_New(def, container_.ptr()));
        }
        return py::getattr(container_, name_);
    }

    py::object container_, names_, function_, marks_, testcls_, problem_, name_;
    py::list found_;                      // what the class's lookup finds, name by name
    PyTypeObject *walked_ = nullptr;      // the class walked (compared only)
    unsigned int walked_tag_ = 0;         // its tag then
    std::optional<Guarded> loop_;
    Py_ssize_t index_ = 0;
};

}  // namespace

// ------------------------------------------------------------- running items
#include "sections_run.hpp"

namespace {

// What the harness binds of this module (the container base, the run-time
// guard), as `__ombril_harness__`.
void define_run(State &st) {
    pyl::HarnessNames<State> harness(st);
    st.Iterable = pyl::import_from("collections.abc", "Iterable");
    st.parent_kw = py::make_tuple(pyl::intern("parent"));
    st.iteration_kw = py::make_tuple(st.uid.get(), st.parameters.get(), pyl::intern("parent"));
    st.stand_in_kw = py::make_tuple(st.source.get());
    st.sections_type = pyl::native_type<State, Sections>(st, "sections", pyl::NativeKind::Generator);
    st.guarded_type = pyl::native_type<State, GuardedIteration>(st, "iterate", pyl::NativeKind::Iterator);

    harness.def(
        "sections", "container",
        [](State &st, const pyl::Args &a) -> py::object {
            return pyl::make_native<Sections>(st.sections_type, py::object(a[0]));
        },
        kSectionsDoc);
    harness.def<&run_container>("run", "container", kRunDoc);
    harness.def<&execute_item>("execute", "executer, item, parent", kExecuteDoc);
    harness.def(
        "iterate", "iterable, failed",
        [](State &st, const pyl::Args &a) -> py::object {
            return pyl::make_native<GuardedIteration>(st.guarded_type, py::object(a[0]), py::object(a[1]));
        },
        kIterateDoc);
    harness.def(
        "text", "obj", [](State &st, const pyl::Args &a) { return text(st, a[0]); }, kTextDoc);
    harness.def(
        "exception_result", "formatter, exc_type, exc, tb, kind, what",
        [](State &, const pyl::Args &a) -> py::object {
            return escape_result(a[0], pyl::ExcInfo(a[1], a[2], a[3]), a[4], a[5]);
        },
        kExceptionResultDoc);
    harness.def(
        "counted_result", "item", [](State &st, const pyl::Args &a) { return counted_result(st, a[0]); },
        kCountedDoc);
    harness.def<&tally>("tally", "results, item", kTallyDoc);
    harness.bind();
}

}  // namespace

PYL_MODULE(sections, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_module(st, "functools");
    pyl::import_into(st, "tarnis.ombril.function", "TestFunction");
    pyl::import_into(st, "tarnis.ombril.exceptions", "MultiSectionError");
    pyl::import_into(st, "tarnis.ombril.loop", "loop");
    pyl::make_logger(st);
    st.set_global("__ombril_infra__", py::bool_(true));

    st.marks_own = !pyl::function_types_define(st.testcls) && !pyl::function_types_define(st.loop_mark);
    define_classes(st);
    define_kind<0>(st);
    define_kind<1>(st);
    define_kind<2>(st);
    define_kind<3>(st);
    define_run(st);
    st.own_section_init = py::getattr(st.global("TestFunction"), st.init);
}
