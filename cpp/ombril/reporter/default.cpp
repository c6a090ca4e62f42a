// tarnis.ombril.reporter.default: the standalone reporter tree.  It keeps
// the outcome of every reported item of a run in memory, as nested detail
// records ({"name", "result", "sections"}), and counts the results of the
// containers on its root; at the end of the run `log_summary` logs the
// detailed-results tree and the summary table.  It sends nothing anywhere
// while the run goes on.  The report driver, the report entry every item
// runs in, is in default_driver.hpp.
#include "../support.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char *kModuleDoc = "The standalone reporter tree and its results summary.";
constexpr const char *kRootDoc =
    "Root of the standalone tree: `summary` counts the results of the\n"
    "containers, `section_details` holds their detail records.";
constexpr const char *kScriptDoc = "Reporter of the test script: its containers' records go to the root.";
constexpr const char *kCommonSetupDoc = "Reporter of a common setup: records and counts it.";
constexpr const char *kCommonCleanupDoc = "Reporter of a common cleanup: records and counts it.";
constexpr const char *kTestcaseDoc = "Reporter of a testcase: records and counts it.";
constexpr const char *kSectionDoc = "Reporter of a section of a testcase.";
constexpr const char *kSubsectionDoc = "Reporter of a subsection of a common setup or cleanup.";
constexpr const char *kProcessorDoc = "Reporter of one run of a processor item.";
constexpr const char *kStepDoc = "Reporter of a step.";
constexpr const char *kBuildTreeDoc =
    "Add the row of one detail record, and those of all its descendants,\n"
    "under parent_node; rows below level 2 stay at level 2.";
constexpr const char *kLogSummaryDoc = "Log the detailed-results tree and the summary of the run.";

constexpr const char *kStopParams = "self, exc_type=None, exc_value=None, traceback=None";

// A detailed-results row is 80 characters wide at every level: the tree
// indents each level by four.
constexpr int kSeparatorWidth = 80;
constexpr int kInfo = 20;  // the level of every line of the summary

// Everything the module's functions use: interned names made once and the
// keyword-name tuples of the calls made here.  Globals are read from the
// module's namespace at each call, so that tests can patch them.
struct State : pyl::State {
    using pyl::State::State;
    // reporter and item attributes
    pyl::Key summary{*this, "summary"}, section_details{*this, "section_details"}, section{*this, "section"},
        parent{*this, "parent"}, uid{*this, "uid"}, result{*this, "result"}, result_rollup{*this, "result_rollup"},
        num{*this, "num"}, name{*this, "name"}, processor_type{*this, "processor_type"},
        context_type{*this, "__context_type__"}, sections{*this, "sections"}, append{*this, "append"},
        add_child{*this, "add_child"}, keys{*this, "keys"}, total{*this, "total"},
        success_rate{*this, "success_rate"}, upper{*this, "upper"}, format{*this, "format"},
        sect{*this, "sect"}, max_len{*this, "max_len"};
    // module globals, read at each use
    pyl::Key ResultCounter{*this, "ResultCounter"}, Passed{*this, "Passed"}, banner{*this, "banner"},
        str_shortener{*this, "str_shortener"}, TreeNode{*this, "TreeNode"}, RESULT_ROW{*this, "RESULT_ROW"},
        build_tree{*this, "build_tree"}, Testcase{*this, "Testcase"}, CommonSetup{*this, "CommonSetup"},
        CommonCleanup{*this, "CommonCleanup"}, testcase_module{*this, "tarnis.ombril.testcase"},
        commons_module{*this, "tarnis.ombril.commons"}, SATestscriptReporter{*this, "SATestscriptReporter"},
        SACommonSetupReporter{*this, "SACommonSetupReporter"},
        SACommonCleanupReporter{*this, "SACommonCleanupReporter"}, SATestcaseReporter{*this, "SATestcaseReporter"},
        SASectionReporter{*this, "SASectionReporter"}, SASubsectionReporter{*this, "SASubsectionReporter"},
        SAProcessorReporter{*this, "SAProcessorReporter"}, SAStepReporter{*this, "SAStepReporter"};
    // texts
    pyl::Key step_name{*this, "Step {sect.index}: {sect.name}"}, processor_name{*this, "%s-%d %s"},
        count_row{*this, " {name:<58}{num:>20} "}, rate_row{*this, " {name:<58}{num:>19.1f}% "},
        number_of{*this, "Number of {}"}, no_results{*this, "No Results To Show"},
        detailed_results{*this, "Detailed Results"}, summary_title{*this, "Summary"},
        total_number{*this, "Total Number"}, rate_name{*this, "Success Rate"}, root_text{*this, "."};
    // the driver
    pyl::Key _calls{*this, "_calls"}, _learn{*this, "_learn"}, _open{*this, "_open"}, logger_key{*this, "logger"},
        get{*this, "get"}, start{*this, "start"}, stop{*this, "stop"}, index{*this, "index"},
        dict_attr{*this, "__dict__"}, pop{*this, "pop"}, bases_module{*this, "tarnis.ombril.processors.bases"},
        BaseProcessor{*this, "BaseProcessor"}, processor{*this, "processor"}, child{*this, "child"},
        reporter{*this, "reporter"}, exception{*this, "exception"}, init{*this, "__init__"},
        getattribute{*this, "__getattribute__"}, BaseSectionReporter{*this, "BaseSectionReporter"},
        class_name{*this, "__name__"},
        could_not_start{*this, "Could not start reporting %s"}, could_not_stop{*this, "Could not stop reporting %s"};
    pyl::Ref base_names{*this};  // the reporter base's namespace
    pyl::Ref own_reporter_init{*this};  // the reporter base's constructor, as made here
    pyl::ClassVersion reporter_checked;  // the reporter class last found to be made by it
    pyl::SpecialMemo reporter_found;     // what an item's class holds as `reporter`
    // per recording class made here (as kRecording lists them): (class,
    // start, stop, child, processor or None) as the class was made
    pyl::Ref recording{*this};
    PyObject *recording_class[6] = {};       // the classes of `recording`, in its order (compared only)
    pyl::ClassVersion recording_checked[6];  // each class as its members were last found its own
    pyl::Ref own_result_row{*this};  // the text RESULT_ROW is bound to
    pyl::Ref max_width{*this}, level_step{*this}, deepest{*this}, one{*this};  // 66, 4, 2, 1
    pyl::Ref heading{*this};    // the column titles, 82 characters
    pyl::Ref separator{*this};  // 80 "-"
    pyl::Ref parent_kw{*this};  // (parent,)
    pyl::Ref sect_kw{*this};    // (sect,)
    pyl::Ref row_kw{*this};     // (name, result, max_len)
    pyl::Ref count_kw{*this};   // (name, num)
    // what the driver reads of items and of reporters, straight from their
    // dicts while their classes allow it
    pyl::InstanceReads item_reads{*this};
    pyl::InstanceReads reporter_reads{*this};
    support::Results result_ops{*this};  // the result objects' text form, done here for theirs
};

using py::getattr;

// An item attribute the driver reads: parent, reporter, uid, result.
enum ItemAttr { kItemParent, kItemReporter, kItemUid, kItemResult };
py::object item_attr(State &st, py::handle item, ItemAttr which) {
    const py::handle names[] = {st.parent, st.reporter, st.uid, st.result};
    return st.item_reads.get(item, names, which);
}
// A reporter attribute the driver reads: parent, section, section_details.
enum ReporterAttr { kParent, kSection, kSectionDetails };
py::object reporter_attr(State &st, py::handle reporter, ReporterAttr which) {
    const py::handle names[] = {st.parent, st.section, st.section_details};
    return st.reporter_reads.get(reporter, names, which);
}

// BaseSectionReporter.__init__(self, section, parent=None)
void reporter_init(State &st, py::handle self, py::handle section, py::handle parent) {
    py::setattr(self, st.section, section);
    py::setattr(self, st.parent, parent);
}

// `Class(section, parent=reporter)`, the class read from the module.
py::object make_reporter(State &st, const pyl::Key &cls_name, py::handle section, py::handle reporter) {
    py::object cls = st.global(cls_name);
    py::object made = pyl::new_own_instance(cls, st.init, st.own_reporter_init, st.reporter_checked);
    if (!made) return pyl::vcall_kw(cls, st.parent_kw, section, reporter);
    reporter_init(st, made, section, reporter);
    return made;
}

// What a recording reporter reports: how its record is named, whether it
// counts.
enum class Kind { Container, Section, Step };

py::object record_name(State &st, py::handle item, Kind kind) {
    if (kind == Kind::Step) return pyl::vcall_kw(getattr(st.step_name, st.format), st.sect_kw, item);
    // a plain text: the record keeps nothing of the item
    return pyl::steal(PyObject_Str(item_attr(st, item, kItemUid).ptr()));
}

py::object record(State &st, py::handle name, py::handle result, py::handle sections) {
    py::object r = pyl::steal(PyDict_New());
    if (PyDict_SetItem(r.ptr(), st.name.ptr(), name.ptr()) < 0 ||
        PyDict_SetItem(r.ptr(), st.result.ptr(), result.ptr()) < 0 ||
        PyDict_SetItem(r.ptr(), st.sections.ptr(), sections.ptr()) < 0)
        pyl::throw_current();
    return r;
}

// details.append(rec)
void file_record(State &st, py::handle details, py::handle rec) {
    if (PyList_CheckExact(details.ptr())) {
        if (PyList_Append(details.ptr(), rec.ptr()) < 0) pyl::throw_current();
        return;
    }
    pyl::vcall_method(details, st.append, rec);
}

// summary[key] += 1, through the counter's own item access.
void count(State &st, py::handle reporter, py::handle key) {
    py::object summary = getattr(reporter, st.summary);
    py::object sum = pyl::steal(PyObject_GetItem(summary.ptr(), key.ptr())) + py::int_(1);
    if (PyObject_SetItem(summary.ptr(), key.ptr(), sum.ptr()) < 0) pyl::throw_current();
}

// The records of this reporter's children: its own list only.  A reporter
// whose start never ran has none; looking the name up the parents would
// file the parent's own list inside itself.
py::object own_records(State &st, py::handle self) {
    PyObject *mine = PyObject_GenericGetAttr(self.ptr(), st.section_details.ptr());
    if (mine) return pyl::steal(mine);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
    PyErr_Clear();
    return py::list();
}

py::object recording_stop(State &st, py::handle self, Kind kind) {
    py::object details = reporter_attr(st, reporter_attr(st, self, kParent), kSectionDetails);
    py::object item = reporter_attr(st, self, kSection);
    py::object name = record_name(st, item, kind);
    file_record(st, details, record(st, name, item_attr(st, item, kItemResult), own_records(st, self)));
    if (kind != Kind::Container) return py::none();
    // An attempt whose result a retry discarded keeps its record but is not
    // counted: a retried container counts once, by its last attempt.
    if (!pyl::truth(pyl::attr_or(item, st.result_rollup, Py_True))) return py::none();
    count(st, self, py::str(getattr(item, st.result)));
    return py::none();
}

py::object processor_stop(State &st, py::handle self) {
    py::object item = getattr(self, st.section);
    // a processor that settled nothing shows as passed
    py::object result = getattr(item, st.result);
    if (result.is_none()) result = st.global(st.Passed);
    // class-based context processors have no processor_type: their kind
    // names them instead
    py::object type = pyl::getattr_opt(item, st.processor_type);
    if (!type) type = getattr(item, st.context_type);
    py::tuple values = py::make_tuple(type, getattr(self, st.num), getattr(item, st.name));
    py::object name = pyl::steal(PyUnicode_Format(st.processor_name.ptr(), values.ptr()));
    py::object details = getattr(getattr(self, st.parent), st.section_details);
    file_record(st, details, record(st, name, result, py::list()));
    return py::none();
}

// The container classes are read from their modules at each call: the item
// base loads this module before them.
py::object script_child(State &st, py::handle self, py::handle section) {
    struct {
        const pyl::Key &module, &cls, &reporter;
    } kinds[] = {{st.testcase_module, st.Testcase, st.SATestcaseReporter},
                 {st.commons_module, st.CommonSetup, st.SACommonSetupReporter},
                 {st.commons_module, st.CommonCleanup, st.SACommonCleanupReporter}};
    for (auto &k : kinds)
        if (pyl::isinstance(st, section, st.from_loaded(k.module, k.cls)))
            return make_reporter(st, k.reporter, section, self);
    return py::none();
}

// RESULT_ROW filled with the row's name, result and width.  While the
// module's RESULT_ROW is still its own text and the values are texts, the
// row that format would give is built directly: `name` left-aligned and
// padded to `max_len`, then `result` right-aligned in 10.
py::object result_row(State &st, py::handle name, py::handle result, py::handle max_len) {
    py::object format = st.global(st.RESULT_ROW);
    if (format.ptr() == st.own_result_row.ptr() && PyUnicode_CheckExact(name.ptr()) &&
        PyUnicode_CheckExact(result.ptr()) && PyLong_CheckExact(max_len.ptr())) {
        Py_ssize_t width = PyLong_AsSsize_t(max_len.ptr());
        if (width == -1 && PyErr_Occurred()) pyl::throw_current();
        if (width >= 0) {
            Py_ssize_t pad = std::max<Py_ssize_t>(0, width - PyUnicode_GET_LENGTH(name.ptr())) +
                             std::max<Py_ssize_t>(0, 10 - PyUnicode_GET_LENGTH(result.ptr()));
            py::object spaces = pyl::steal(PyUnicode_New(pad, 127));
            std::memset(PyUnicode_1BYTE_DATA(spaces.ptr()), ' ', static_cast<size_t>(pad));
            py::object head = pyl::steal(PyUnicode_Concat(name.ptr(), spaces.ptr()));
            return pyl::steal(PyUnicode_Concat(head.ptr(), result.ptr()));
        }
    }
    PyObject *args[] = {format.ptr(), name.ptr(), result.ptr(), max_len.ptr()};
    return pyl::steal(
        PyObject_VectorcallMethod(st.format.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.row_kw.ptr()));
}

// Draws `top` and the records below it, depth first, with a stack of its
// own: steps can nest thousands deep, and a script can make a record hold
// itself (a record met again is drawn once).
void build_tree(State &st, py::handle top, py::handle top_parent, py::handle top_level) {
    struct Pending {
        py::object section, parent_node, level;
    };
    std::vector<Pending> todo;
    todo.push_back({py::reinterpret_borrow<py::object>(top), py::reinterpret_borrow<py::object>(top_parent),
                    py::reinterpret_borrow<py::object>(top_level)});
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> drawn;  // kept alive, so that no address is reused
    while (!todo.empty()) {
        Pending p = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(p.section.ptr()).second) continue;
        drawn.push_back(p.section);
        py::object max_len = pyl::steal(PyNumber_Subtract(
            st.max_width.ptr(), pyl::steal(PyNumber_Multiply(st.level_step.ptr(), p.level.ptr())).ptr()));
        py::object name = pyl::vcall(st.global(st.str_shortener),
                                     pyl::steal(PyObject_GetItem(p.section.ptr(), st.name.ptr())), max_len);
        py::object text = st.result_ops.text(pyl::steal(PyObject_GetItem(p.section.ptr(), st.result.ptr())));
        py::object result = pyl::vcall_method(text, st.upper);
        py::object node = pyl::vcall(st.global(st.TreeNode), result_row(st, name, result, max_len));
        pyl::vcall_method(p.parent_node, st.add_child, node);
        py::tuple sections = pyl::as_tuple(pyl::steal(PyObject_GetItem(p.section.ptr(), st.sections.ptr())));
        // deeper records are not nested further: they follow as siblings
        bool nest = pyl::compare(p.level, st.deepest, Py_LT);
        py::object under = nest ? node : p.parent_node;
        py::object level = nest ? pyl::steal(PyNumber_Add(p.level.ptr(), st.one.ptr())) : p.level;
        // the first child is drawn first
        for (Py_ssize_t i = PyTuple_GET_SIZE(sections.ptr()); i-- > 0;)
            todo.push_back({py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(sections.ptr(), i)), under, level});
    }
}

py::object log_summary(State &st, py::handle self) {
    pyl::Log log = pyl::log(st);
    // each line is made only when its logging call will write it: the tree
    // of a long run is most of the summary's cost
    auto info = [&](auto line) {
        if (log.enabled_for(kInfo)) log.write(kInfo, line());
    };
    auto banner = [&st](py::handle text) { return [&st, text] { return pyl::vcall(st.global(st.banner), text); }; };
    auto fixed = [](py::handle text) { return [text] { return py::reinterpret_borrow<py::object>(text); }; };

    py::object details = getattr(self, st.section_details);
    if (!pyl::truth(details)) {
        info(banner(st.no_results));
        return py::none();
    }
    info(banner(st.detailed_results));
    info(fixed(st.heading));
    info(fixed(st.separator));
    info([&] {
        py::object root = pyl::vcall(st.global(st.TreeNode), st.root_text);
        py::object tree_builder = st.global(st.build_tree);
        for (auto rec : details) pyl::vcall(tree_builder, rec, root);
        return py::str(root);
    });

    info(banner(st.summary_title));
    py::object summary = getattr(self, st.summary);
    py::object keys = pyl::vcall(pyl::builtin("sorted"), pyl::vcall_method(summary, st.keys));
    auto count_row = [&](py::handle name, py::handle num) {
        return pyl::vcall_kw(getattr(st.count_row, st.format), st.count_kw, name, num);
    };
    for (auto key : keys)
        info([&] {
            py::object name = pyl::vcall(getattr(st.number_of, st.format), pyl::vcall_method(key, st.upper));
            return count_row(name, pyl::steal(PyObject_GetItem(summary.ptr(), key.ptr())));
        });
    info([&] { return count_row(st.total_number, getattr(summary, st.total)); });
    info([&] {
        return pyl::vcall_kw(getattr(st.rate_row, st.format), st.count_kw, st.rate_name,
                             getattr(summary, st.success_rate));
    });
    info(fixed(st.separator));
    return py::none();
}

// The methods of the recording reporters, one instance per kind and per
// class of child: `start` binds a new list for the records of the
// reporter's children, `stop` files its own record with its parent.
// (The driver's calls are taken straight from the call; any other goes
// through the signature.)
void start_recording(State &st, py::handle self) { py::setattr(self, st.section_details, py::list()); }
py::object recording_start(State &st, const pyl::Call &c) {
    start_recording(st, pyl::Taken(c, 1)[0]);
    return py::none();
}
// stop(self, exc_type=None, exc_value=None, traceback=None): the exception is
// not recorded
template <Kind K> py::object stop_method(State &st, const pyl::Call &c) {
    if (!c.kwnames() && c.nargs() >= 1 && c.nargs() <= 4) return recording_stop(st, c[0], K);
    return recording_stop(st, c.bind()[0], K);
}
template <pyl::Key State::*Cls> py::object factory(State &st, const pyl::Call &c) {
    pyl::Taken a(c, 2);
    return make_reporter(st, st.*Cls, a[1], a[0]);
}

// The recording classes: what each records, the class of its children's
// reporters, whether it has a `processor` of its own.
struct Recording {
    const char *name, *doc;
    Kind kind;
    pyl::Key State::*child;
    bool has_processor;
};
constexpr Recording kRecording[] = {
    {"SACommonSetupReporter", kCommonSetupDoc, Kind::Container, &State::SASubsectionReporter, true},
    {"SACommonCleanupReporter", kCommonCleanupDoc, Kind::Container, &State::SASubsectionReporter, true},
    {"SATestcaseReporter", kTestcaseDoc, Kind::Container, &State::SASectionReporter, true},
    {"SASectionReporter", kSectionDoc, Kind::Section, &State::SAStepReporter, true},
    {"SASubsectionReporter", kSubsectionDoc, Kind::Section, &State::SAStepReporter, true},
    {"SAStepReporter", kStepDoc, Kind::Step, &State::SAStepReporter, false},
};
constexpr int kRecordings = sizeof(kRecording) / sizeof(kRecording[0]);

// Adds (class, start, stop, child, processor or None), as made, to `made`.
template <int I> void define_recording(State &st, py::list &made) {
    constexpr const Recording &r = kRecording[I];
    pyl::ClassBuilder<State> cb(st, r.name, py::make_tuple(st.global("BaseSectionReporter")), {}, r.doc);
    cb.method("start", "self", &recording_start);
    cb.method("stop", kStopParams, &stop_method<r.kind>);
    if (r.has_processor) cb.method("processor", "self, section", &factory<&State::SAProcessorReporter>);
    cb.method("child", "self, section", &factory<r.child>);
    py::object cls = cb.build();
    py::object ns = pyl::type_namespace(cls);
    auto member = [&](py::handle name) {
        PyObject *v = PyDict_GetItemWithError(ns.ptr(), name.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_borrow<py::object>(v ? v : Py_None);
    };
    made.append(py::make_tuple(cls, member(st.start), member(st.stop), member(st.child), member(st.processor)));
}

// The members of the recording classes the driver calls, as `recording`
// holds them.
enum Member { Start = 1, Stop, Child, Processor };

// Which recording class made here `reporter` is an instance of, while the
// members the driver calls are still that class's own (instances look
// attributes up as object does; start, stop, child and processor are the
// ones made here; checked again once the class has changed) and the
// reporter's own __dict__ holds nothing in front of `member`: then the
// driver's call of it runs its body here, as the method call would.  -1
// otherwise.
int own_recording(State &st, py::handle reporter, Member member) {
    if (!st.recording) return -1;
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(reporter.ptr()));
    for (int i = 0; i < kRecordings; ++i) {
        if (st.recording_class[i] != cls) continue;
        PyObject *own = PyTuple_GET_ITEM(st.recording.ptr(), i);
        py::handle names[] = {py::handle(), st.start, st.stop, st.child, st.processor};
        bool held = st.recording_checked[i].holds_for_instances(cls, st.start, [&] {
            if (!pyl::plain_attribute_lookup(cls, st.getattribute)) return false;
            for (int j = Start; j <= Processor; ++j) {
                PyObject *mine = PyTuple_GET_ITEM(own, j);
                if (mine != Py_None && !pyl::is_own_class_member(cls, names[j], mine)) return false;
            }
            return true;
        });
        PyObject *mine = PyTuple_GET_ITEM(own, member);
        return held && mine != Py_None && !pyl::instance_holds(reporter, names[member]) ? i : -1;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- the driver
#include "default_driver.hpp"

PYL_MODULE(default, State, m, st) {
    m.doc() = kModuleDoc;

    pyl::import_module(st, "logging");
    pyl::import_names(st, "tarnis.results", {"ResultCounter", "Passed"});
    st.result_ops.load();
    pyl::import_names(st, "tarnis.log.utils", {"banner", "str_shortener"});
    pyl::import_into(st, "tarnis.datastructures", "TreeNode");
    pyl::import_names(st, "tarnis.ombril.reporter.base", {"BaseRootReporter", "BaseSectionReporter"});

    st.own_result_row = py::str("{name:<{max_len}s}{result:>10s}");
    st.set_global("RESULT_ROW", st.own_result_row);
    st.max_width = py::int_(66);
    st.level_step = py::int_(4);
    st.deepest = py::int_(2);
    st.one = py::int_(1);
    pyl::make_logger(st);
    st.set_global("__ombril_infra__", py::bool_(true));

    // " ", the column title left-aligned in 70, "RESULT" centred in 10, " "
    std::string title = "SECTIONS/TESTCASES";
    st.heading = py::str(" " + title + std::string(70 - title.size(), ' ') + "  RESULT  " + " ");
    st.separator = py::str(std::string(kSeparatorWidth, '-'));
    st.parent_kw = py::make_tuple(st.parent.get());
    st.sect_kw = py::make_tuple(st.sect.get());
    st.row_kw = py::make_tuple(st.name.get(), st.result.get(), st.max_len.get());
    st.count_kw = py::make_tuple(st.name.get(), st.num.get());

    pyl::def(
        st, "build_tree", "section, parent_node, level=0",
        [](State &st, const pyl::Args &a) -> py::object {
            build_tree(st, a[0], a[1], a[2]);
            return py::none();
        },
        kBuildTreeDoc);

    pyl::ClassBuilder<State> root(st, "StandaloneReporter", py::make_tuple(st.global("BaseRootReporter")), {},
                                  kRootDoc);
    // the base's constructor is not run: the root keeps all its state here
    root.method("__init__", "self", [](State &st, const pyl::Args &a) -> py::object {
        py::setattr(a[0], st.summary, pyl::vcall(st.global(st.ResultCounter)));
        py::setattr(a[0], st.section_details, py::list());
        return py::none();
    });
    root.method(
        "log_summary", "self", [](State &st, const pyl::Args &a) { return log_summary(st, a[0]); }, kLogSummaryDoc);
    root.method("child", "self, section", &factory<&State::SATestscriptReporter>);
    root.build();

    pyl::ClassBuilder<State> script(st, "SATestscriptReporter", py::make_tuple(st.global("BaseSectionReporter")),
                                    {}, kScriptDoc);
    script.method("start", "self", [](State &, const pyl::Call &c) -> py::object {
        if (!c.plain(1)) c.bind();
        return py::none();
    });
    script.method("stop", kStopParams, [](State &, const pyl::Call &c) -> py::object {
        if (c.kwnames() || c.nargs() < 1 || c.nargs() > 4) c.bind();
        return py::none();
    });
    script.method("child", "self, section",
                  [](State &st, const pyl::Args &a) { return script_child(st, a[0], a[1]); });
    script.build();

    py::list recording;
    define_recording<0>(st, recording);
    define_recording<1>(st, recording);
    define_recording<2>(st, recording);
    define_recording<3>(st, recording);
    define_recording<4>(st, recording);

    pyl::ClassBuilder<State> proc(st, "SAProcessorReporter", py::make_tuple(st.global("BaseSectionReporter")), {},
                                  kProcessorDoc);
    // the type is taken from the item when the record is made
    proc.method("start", "self, num, processor_type=None", [](State &st, const pyl::Args &a) -> py::object {
        py::setattr(a[0], st.num, a[1]);
        return py::none();
    });
    proc.method("stop", "self", [](State &st, const pyl::Args &a) { return processor_stop(st, a[0]); });
    proc.build();

    define_recording<5>(st, recording);
    st.recording = py::tuple(recording);
    for (int i = 0; i < kRecordings; ++i)
        st.recording_class[i] = PyTuple_GET_ITEM(PyTuple_GET_ITEM(st.recording.ptr(), i), 0);

    define_driver(st);
}
