// tarnis.ombril.processors.skips: skip a section or a container always, or
// on a condition judged each time the item is about to run.
#include "pyl.hpp"

#include <string>

namespace {

enum class Kind { Always, If, Unless };

struct Form {
    const char *name;     // decorator form
    const char *affix;    // affix form
    const char *params;   // decorator parameters
    const char *aparams;  // affix parameters
    Kind kind;
};

constexpr Form kForms[] = {
    {"skipIf", "skipIf_affix", "condition, reason='skipIf condition == True'",
     "section, condition, reason='skipIf condition == True', *args, **kwargs", Kind::If},
    {"skip", "skip_affix", "reason='skip decorator'", "section, reason='skip decorator', *args, **kwargs",
     Kind::Always},
    {"skipUnless", "skipUnless_affix", "condition, reason='skipUnless condition == False'",
     "section, condition, reason='skipUnless condition == False', *args, **kwargs", Kind::Unless},
};

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key ProcessorDecorator{*this, "ProcessorDecorator"}, pre{*this, "pre"}, affix{*this, "affix"};
    pyl::Ref pre_kw{*this};  // (pre,)
};

// The skip pre-processor: a function of no arguments answering
// (first, reason); a first item that is False skips the item.  It holds
// (condition, reason).
template <Kind K> py::object judge(State &, const pyl::Args &a) {
    py::tuple held = py::reinterpret_borrow<py::tuple>(a.held());
    py::object first;
    switch (K) {
        case Kind::Always: first = py::bool_(false); break;
        // judged at each run: a condition may change after decoration
        case Kind::If: first = py::bool_(!pyl::truth(held[0])); break;
        case Kind::Unless: first = held[0]; break;
    }
    return py::make_tuple(first, held[1]);
}

template <size_t I> py::object make_skip(State &st, const std::string &qualname, const pyl::Args &a, int reason) {
    constexpr Kind kind = kForms[I].kind;
    py::object condition = kind == Kind::Always ? py::none() : a[reason - 1];
    return pyl::function(st, qualname, "", judge<kind>, nullptr, py::make_tuple(condition, a[reason]));
}

// skip(reason), skipIf(condition, reason), skipUnless(condition, reason)
template <size_t I> py::object decorate(State &st, const pyl::Args &a) {
    const Form &f = kForms[I];
    py::object skip = make_skip<I>(st, std::string(f.name) + ".<locals>." + f.name, a, f.kind == Kind::Always ? 0 : 1);
    return pyl::vcall_method(st.global(st.ProcessorDecorator), st.pre, skip);
}

// their affix forms, taking the section first; further arguments are
// accepted and ignored
template <size_t I> py::object affix(State &st, const pyl::Args &a) {
    const Form &f = kForms[I];
    py::object skip = make_skip<I>(st, std::string(f.affix) + ".<locals>." + f.name, a, f.kind == Kind::Always ? 1 : 2);
    py::list pre;
    pre.append(skip);
    return pyl::vcall_kw(py::getattr(st.global(st.ProcessorDecorator), st.affix), st.pre_kw, a[0], pre);
}

template <size_t I> void define_form(State &st) {
    py::object decorator = pyl::def(st, kForms[I].name, kForms[I].params, decorate<I>);
    decorator.attr("affix") = pyl::function(st, kForms[I].affix, kForms[I].aparams, affix<I>);
}

}  // namespace

PYL_MODULE(skips, State, m, st) {
    st.set_global("__ombril_infra__", py::bool_(true));
    pyl::import_into(st, "tarnis.ombril.processors.decorator", "ProcessorDecorator");
    st.pre_kw = py::make_tuple(st.pre.get());

    define_form<0>(st);
    define_form<1>(st);
    define_form<2>(st);
    // the affix forms are module functions too, skip's first
    for (size_t i : {1, 0, 2}) st.set_global(kForms[i].affix, st.global(kForms[i].name).attr("affix"));
}
