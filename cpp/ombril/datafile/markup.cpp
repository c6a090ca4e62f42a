// tarnis.ombril.datafile.markup: DatafileMarkupProcessor, the markup
// processor of test datafiles.  A reference whose path begins with
// "testbed" is answered from the testbed the processor was built with;
// every other reference, and every reference while no usable testbed is at
// hand, goes to the topology loader's processor this one extends.
#include "pyl.hpp"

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

struct State : pyl::State {
    using pyl::State::State;
    pyl::Key testbed{*this, "testbed"};
    pyl::Key raw_config{*this, "raw_config"};
    pyl::Key group{*this, "group"};
    pyl::Key span{*this, "span"};
    pyl::Key startswith{*this, "startswith"};
    pyl::Key replace{*this, "replace"};
    pyl::Key join{*this, "join"};
    pyl::Key format{*this, "format"};
    pyl::Key match_reference_markup{*this, "match_reference_markup"};
    pyl::Key p_reference_markup{*this, "p_reference_markup"};
    pyl::Key chainattrget{*this, "chainattrget"};
    pyl::Key text_of{*this, "text_of"};
    pyl::Key utils{*this, "utils"};
    pyl::Key TestbedMarkupProcessor{*this, "TestbedMarkupProcessor"};
    pyl::Key MarkupError{*this, "MarkupError"};
    pyl::Key __init__{*this, "__init__"};
    pyl::Ref root{*this};         // "testbed": the root of the references answered here
    pyl::Ref root_dot{*this};     // "testbed.": the same as the first step of a longer path
    pyl::Ref root_format{*this};  // "testbed.{}": a nested reference rooted at the testbed
    pyl::Ref dot{*this};
    pyl::Ref empty{*this};
    pyl::Ref zero{*this};
    pyl::Ref one{*this};
    pyl::Ref two{*this};
    pyl::Ref base_kw{*this};  // the keywords the base handler is called with
};

// text[start:stop]
py::object slice(py::handle text, Py_ssize_t start, Py_ssize_t stop) {
    return pyl::steal(PySequence_GetSlice(text.ptr(), start, stop));
}

// match.span(group) as two positions
std::pair<Py_ssize_t, Py_ssize_t> span(State &st, py::handle match, py::handle group) {
    py::object s = pyl::vcall_method(match, st.span, group);
    return {py::cast<Py_ssize_t>(pyl::steal(PySequence_GetItem(s.ptr(), 0))),
            py::cast<Py_ssize_t>(pyl::steal(PySequence_GetItem(s.ptr(), 1)))};
}

// Whether the reference is answered here: a path rooted at "testbed" while
// the processor holds a testbed with a raw configuration.
bool answered_here(State &st, py::handle self, py::handle path) {
    if (!pyl::truth(pyl::vcall_method(path, st.startswith, st.root))) return false;
    py::object testbed = py::getattr(self, st.testbed);
    if (!pyl::truth(testbed)) return false;
    return pyl::truth(pyl::attr_or(testbed, st.raw_config, Py_None));
}

// The value a testbed reference names; a failed lookup is a MarkupError
// with the KeyError as its cause.
py::object look_up(State &st, py::handle self, py::handle match, py::handle index) {
    py::object stripped = pyl::vcall_method(pyl::vcall_method(match, st.group, st.two), st.replace, st.root_dot,
                                            st.empty, st.one);
    try {
        py::object testbed = py::getattr(self, st.testbed);
        py::object chainattrget = py::getattr(st.global(st.utils), st.chainattrget);
        if (pyl::eq(stripped, st.root))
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
            error = pyl::vcall(st.global(st.MarkupError), message);
        }
        pyl::raise_from(error, cause);
    }
}

// Whether the processor's search is still the base processor's, which
// takes the position to search from: a long value text full of references
// is then searched once, not once more for what is left after each.
bool searches_from(State &st, py::handle self) {
    py::object found = pyl::getattr_opt(self, st.match_reference_markup);
    if (!found || !PyMethod_Check(found.ptr()) || PyMethod_Self(found.ptr()) != self.ptr()) return false;
    py::object base = pyl::getattr_opt(st.global(st.TestbedMarkupProcessor), st.match_reference_markup);
    return base && PyMethod_Function(found.ptr()) == base.ptr();
}

// The value text with each reference markup in it rooted at the testbed,
// in its own place: the value came from the testbed, so its references are
// relative to it.  One already rooted there is left as it is, and no text
// outside a markup is touched.
py::object reroot(State &st, py::handle self, py::object text) {
    Py_ssize_t length = PyObject_Length(text.ptr());
    if (length < 0) pyl::throw_current();
    bool from = searches_from(st, self);
    py::list pieces;
    Py_ssize_t pos = 0;
    while (pos < length) {
        py::object found;
        Py_ssize_t at = 0;  // where the text searched starts
        if (from) {
            found = pyl::vcall_method(self, st.match_reference_markup, text, py::int_(pos));
        } else {
            found = pyl::vcall_method(self, st.match_reference_markup, pos ? slice(text, pos, length) : text);
            at = pos;
        }
        if (!pyl::truth(found)) break;
        auto whole = span(st, found, st.zero);
        auto path_at = span(st, found, st.two);
        whole.first += at - pos, whole.second += at - pos, path_at.first += at - pos, path_at.second += at - pos;
        if (whole.second <= 0) break;  // an empty match would never move on
        py::object path = pyl::vcall_method(found, st.group, st.two);
        pieces.append(slice(text, pos, pos + whole.first));
        bool rooted = pyl::eq(path, st.root) || pyl::truth(pyl::vcall_method(path, st.startswith, st.root_dot));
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

py::object p_reference_markup(State &st, const pyl::Args &a) {
    py::handle self = a[0], match = a[1], data = a[2], index = a[3], locations = a[4];
    if (!pyl::truth(match)) return py::none();
    py::object path = pyl::vcall_method(match, st.group, st.two);
    if (!answered_here(st, self, path)) {
        py::object base = py::getattr(st.global(st.TestbedMarkupProcessor), st.p_reference_markup);
        return pyl::vcall_kw(base, st.base_kw, self, match, data, index, locations);
    }
    py::object value = look_up(st, self, match, index);
    // a value's text form measured before it is made: a testbed can hold
    // an alias bomb whose text takes gigabytes (TextTooLarge, which the
    // base processor says of the reference)
    py::object text = PyUnicode_Check(value.ptr())
                          ? value
                          : pyl::vcall(py::getattr(st.global(st.utils), st.text_of), value);
    text = reroot(st, self, text);
    auto whole = span(st, match, st.zero);
    py::object piece = slice(data, whole.first, whole.second);
    return pyl::vcall_method(data, st.replace, piece, text);
}

py::object init(State &st, const pyl::Args &a) {
    // self, *args, testbed=None, **argv
    py::handle self = a[0];
    pyl::call(py::getattr(pyl::super_of(a, self), st.__init__), a.varargs(), a.kwargs());
    py::setattr(self, st.testbed, a[2]);
    return py::none();
}

}  // namespace

PYL_MODULE(markup, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_into(st, "tarnis.utils", "utils");
    pyl::import_into(st, "tarnis.topology.loader.markup", "TestbedMarkupProcessor");
    pyl::import_into(st, "tarnis.utils.yaml.exceptions", "MarkupError");

    st.root = py::str("testbed");
    st.root_dot = py::str("testbed.");
    st.root_format = py::str("testbed.{}");
    st.dot = py::str(".");
    st.empty = py::str("");
    st.zero = py::int_(0);
    st.one = py::int_(1);
    st.two = py::int_(2);
    st.base_kw = py::make_tuple("match", "data", "index", "locations");

    pyl::ClassBuilder<State> cb(st, "DatafileMarkupProcessor", py::make_tuple(st.global("TestbedMarkupProcessor")), {},
                                kClassDoc);
    cb.method("__init__", "self, *args, testbed=None, **argv", &init, kInitDoc);
    cb.method("p_reference_markup", "self, match, data, index, locations=None", &p_reference_markup, kHandlerDoc);
    cb.build();
}
