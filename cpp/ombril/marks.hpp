// The protocol the loop and retry modules share: an object is marked with a
// looper under an attribute of its own (`__loop__`, `__retry__`) and runs
// once per iteration of it.  Each module offers the pair of public functions
// over its attribute (`loopable` and `get_iterations`, `retryable` and
// `get_retry_iterations`).
#pragma once

#include "pyl.hpp"

namespace marks {

// What a module keeps for its pair: the member `mark` of its State.
struct Mark {
    // `word`: the name of the test function, and what the getter's error
    // says an object is not
    Mark(pyl::State &st, const char *attr, const char *word)
        : attr(st, attr), test(st, word), Iterable(st, "Iterable"), word(word) {}
    pyl::Key attr, test, Iterable;
    const char *word;
};

// `getattr(obj, attr, None)` is an Iterable (the module's global)
template <class S> bool marked(S &st, py::handle obj) {
    py::object looper = pyl::attr_or(obj, st.mark.attr, py::none());
    return pyl::isinstance(looper, st.global(st.mark.Iterable));
}

// `iter(obj.<attr>)`, once the module's test function (as its global names
// it now) says the object is marked; else TypeError "object '<obj>' is not
// <word>"
template <class S> py::object iterations(S &st, py::handle obj) {
    if (!pyl::truth(pyl::vcall(st.global(st.mark.test), obj)))
        pyl::raise(PyExc_TypeError, "object '" + pyl::text(obj) + "' is not " + st.mark.word);
    return pyl::steal(PyObject_GetIter(py::getattr(obj, st.mark.attr).ptr()));
}

// The pair, as the module's functions named after the mark's word and `getter`.
template <class S> void define(S &st, const char *getter) {
    pyl::def<&marked<S>>(st, st.mark.word, "obj");
    pyl::def<&iterations<S>>(st, getter, "obj");
}

}  // namespace marks
