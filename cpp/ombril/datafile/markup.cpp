// tarnis.ombril.datafile.markup: DatafileMarkupProcessor, the markup
// processor of test datafiles.  A reference whose path begins with
// "testbed" is answered from the testbed the processor was built with;
// every other reference, and every reference while no usable testbed is at
// hand, goes to the topology loader's processor this one extends.
#include "pylayer.hpp"

namespace {

constexpr const char *kModuleDoc = "Markup processing for clean YAML files.";
constexpr const char *kClassDoc =
    "Markup processor of test datafiles: references to the testbed\n"
    "(%{testbed.devices.R1.os}, the bare %{testbed}) are answered from the\n"
    "testbed given as `testbed=`; all others are the base processor's.";
constexpr const char *kInitDoc =
    "Build the base processor with every argument but `testbed`, then keep\n"
    "`testbed` (None when none is given).";
constexpr const char *kHandlerDoc =
    "Handle one reference markup `match` found in the text `data`: a\n"
    "testbed reference gives `data` with the markup replaced by the text of\n"
    "the value it names; any other goes to the base handler.  `index` names\n"
    "where `data` stands, for the MarkupError of a failed lookup.";

constexpr const char *kErrorFormat = "Caught error while processing testbed markups: \nIndex: %s\nMarkup: %s\n";

// The names the handler reads, as keys made once.
#define MARKUP_KEYS(X)                                                                                           \
    X(testbed) X(raw_config) X(group) X(span) X(startswith) X(replace) X(join) X(format) X(match_reference_markup) \
        X(p_reference_markup) X(chainattrget) X(utils) X(TestbedMarkupProcessor) X(MarkupError) X(__init__) X(super)

struct State {
    pyl::Globals g;
    pyl::ClassCell cls;  // DatafileMarkupProcessor, for super() in __init__
#define MARKUP_KEY_MEMBER(n) py::handle n;
    MARKUP_KEYS(MARKUP_KEY_MEMBER)
#undef MARKUP_KEY_MEMBER
    py::object root;         // "testbed": the root of the references answered here
    py::object root_dot;     // "testbed.": the same as the first step of a longer path
    py::object root_format;  // "testbed.{}": a nested reference rooted at the testbed
    py::object dot, empty, zero, two, one;
    py::object base_kw;  // the keywords the base handler is called with

    explicit State(const pyl::Globals &globals) : g(globals) {
#define MARKUP_KEY_INIT(n) n = g.key(#n);
        MARKUP_KEYS(MARKUP_KEY_INIT)
#undef MARKUP_KEY_INIT
        root = py::str("testbed");
        root_dot = py::str("testbed.");
        root_format = py::str("testbed.{}");
        dot = py::str(".");
        empty = py::str("");
        zero = py::int_(0);
        one = py::int_(1);
        two = py::int_(2);
        base_kw = py::make_tuple("match", "data", "index", "locations");
    }
};
using StatePtr = std::shared_ptr<State>;

// LAYER: `raise exc from cause` while `cause` is the exception being handled:
// `exc.__cause__` is `cause` (and the context is not shown), `__context__`
// is `cause` as the interpreter chains it.
[[noreturn]] void raise_from(py::handle exc, const pyl::ExcInfo &cause) {
    pyl::Handling handling(cause);
    Py_INCREF(cause.value.ptr());
    PyException_SetCause(exc.ptr(), cause.value.ptr());  // steals; sets __suppress_context__
    pyl::raise_object(exc);
}

py::object slice(py::handle text, Py_ssize_t start, Py_ssize_t stop) {
    PyObject *r = PySequence_GetSlice(text.ptr(), start, stop);
    if (!r) pyl::throw_current();
    return py::reinterpret_steal<py::object>(r);
}

std::pair<Py_ssize_t, Py_ssize_t> span(const State &st, py::handle match, py::handle group) {
    py::object s = pyl::vcall_method(match, st.span, group);
    return {py::cast<Py_ssize_t>(s[py::int_(0)]), py::cast<Py_ssize_t>(s[py::int_(1)])};
}

// Step 3 of the handler: is this reference answered from the testbed?
bool answered_here(const State &st, py::handle self, py::handle path) {
    if (!pyl::truth(pyl::vcall_method(path, st.startswith, st.root))) return false;
    py::object testbed = py::getattr(self, st.testbed);
    if (!pyl::truth(testbed)) return false;
    return pyl::truth(pyl::attr_or(testbed, st.raw_config, Py_None));
}

// The value a testbed reference names; a failed lookup is a MarkupError
// with the KeyError as its cause.
py::object look_up(const State &st, py::handle self, py::handle match, py::handle index) {
    py::object stripped = pyl::vcall_method(pyl::vcall_method(match, st.group, st.two), st.replace, st.root_dot,
                                            st.empty, st.one);
    try {
        py::object testbed = py::getattr(self, st.testbed);
        py::object chainattrget = py::getattr(st.g[st.utils], st.chainattrget);
        if (pyl::compare(stripped, st.root, Py_EQ))
            return pyl::vcall(chainattrget, py::getattr(testbed, st.raw_config), py::none());
        return pyl::vcall(chainattrget, testbed, stripped);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        pyl::ExcInfo cause(e);
        py::object error;
        {
            // what goes wrong while the message is built chains to the
            // KeyError, as inside an except clause
            pyl::Handling handling(cause);
            py::object where = pyl::vcall_method(st.dot, st.join, index);
            py::object markup = pyl::vcall_method(match, st.group, st.zero);
            py::str message = pyl::percent_format(kErrorFormat, py::make_tuple(where, markup));
            error = pyl::vcall(st.g[st.MarkupError], message);
        }
        raise_from(error, cause);
    }
}

// The value text with each reference markup in it rooted at the testbed,
// in its own place: the value came from the testbed, so its references are
// relative to it.  One already rooted there is left as it is, and no text
// outside a markup is touched.
py::object reroot(const State &st, py::handle self, py::object text) {
    Py_ssize_t length = PyObject_Length(text.ptr());
    if (length < 0) pyl::throw_current();
    py::list pieces;
    Py_ssize_t pos = 0;
    while (pos < length) {
        py::object rest = pos ? slice(text, pos, length) : text;
        py::object found = pyl::vcall_method(self, st.match_reference_markup, rest);
        if (!pyl::truth(found)) break;
        auto whole = span(st, found, st.zero);
        auto path_at = span(st, found, st.two);
        if (whole.second <= 0) break;  // an empty match would never move on
        py::object path = pyl::vcall_method(found, st.group, st.two);
        pieces.append(slice(text, pos, pos + whole.first));
        bool rooted = pyl::compare(path, st.root, Py_EQ) || pyl::truth(pyl::vcall_method(path, st.startswith, st.root_dot));
        if (rooted) {
            pieces.append(slice(text, pos + whole.first, pos + whole.second));
        } else {
            pieces.append(slice(text, pos + whole.first, pos + path_at.first));
            pieces.append(pyl::vcall_method(st.root_format, st.format, path));
            pieces.append(slice(text, pos + path_at.second, pos + whole.second));
        }
        pos += whole.second;
    }
    if (pos == 0) return text;
    pieces.append(slice(text, pos, length));
    return pyl::vcall_method(st.empty, st.join, pieces);
}

py::object p_reference_markup(const State &st, const pyl::Args &a) {
    py::handle self = a[0], match = a[1], data = a[2], index = a[3], locations = a[4];
    if (!pyl::truth(match)) return py::none();
    py::object path = pyl::vcall_method(match, st.group, st.two);
    if (!answered_here(st, self, path)) {
        py::object base = py::getattr(st.g[st.TestbedMarkupProcessor], st.p_reference_markup);
        return pyl::vcall_kw(base, st.base_kw, self, match, data, index, locations);
    }
    py::object value = look_up(st, self, match, index);
    py::object text;
    if (PyUnicode_Check(value.ptr())) {
        text = value;
    } else {
        PyObject *s = PyObject_Str(value.ptr());
        if (!s) pyl::throw_current();
        text = py::reinterpret_steal<py::object>(s);
    }
    text = reroot(st, self, text);
    auto whole = span(st, match, st.zero);
    py::object piece = slice(data, whole.first, whole.second);
    return pyl::vcall_method(data, st.replace, piece, text);
}

py::object init(const State &st, const pyl::Args &a) {
    // self, *args, testbed=None, **argv
    py::handle self = a[0];
    pyl::call(pyl::super_attr(st.cls, self, st.super, st.__init__), a.varargs(), a.kwargs());
    py::setattr(self, st.testbed, a[2]);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(markup, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    pyl::import_into(g, "tarnis.utils", "utils");
    pyl::import_into(g, "tarnis.topology.loader.markup", "TestbedMarkupProcessor");
    pyl::import_into(g, "tarnis.utils.yaml.exceptions", "MarkupError");

    auto st = std::make_shared<State>(g);
    pyl::ClassBuilder cb(g, "DatafileMarkupProcessor", py::make_tuple(g["TestbedMarkupProcessor"]), {}, kClassDoc);
    st->cls = cb.cell();
    cb.method(
        "__init__", "self, *args, testbed=None, **argv", [st](const pyl::Args &a) { return init(*st, a); },
        kInitDoc);
    cb.method(
        "p_reference_markup", "self, match, data, index, locations=None",
        [st](const pyl::Args &a) { return p_reference_markup(*st, a); }, kHandlerDoc);
    cb.build();
}
