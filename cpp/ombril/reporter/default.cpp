// tarnis.ombril.reporter.default: the standalone reporter tree.  It keeps
// the outcome of every reported item of a run in memory, as nested detail
// records ({"name", "result", "sections"}), and counts the results of the
// containers on its root; at the end of the run `log_summary` logs the
// detailed-results tree and the summary table.  It sends nothing anywhere
// while the run goes on.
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

// ---------------------------------------------------------------- the driver
//
// The report entries items run in (the reporter base binds these): the entry
// of an item asks the reporter of the item's parent for the item's reporter,
// keeps it on the item as `reporter` while the item runs and starts it;
// closing it stops the reporter and drops it from the item.  The reporter
// base's module keeps what the driver shares: the entries now open (`_open`,
// outermost first), how the reporters of a class take their calls
// (`_calls`, worked out by `_learn`) and the logger of reporting failures,
// all read at each call.

// A name of the reporter base's module.
py::object base_global(State &st, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(st.base_names.ptr(), name.ptr());  // borrowed
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name.ptr());
        pyl::throw_current();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Whether ordinary lookup on `obj` may find `name`: its own dict or a class
// along its type's __mro__ has it.
bool holds(State &st, py::handle obj, py::handle name) {
    py::object dict = getattr(obj, st.dict_attr);
    if (pyl::contains(dict, name)) return true;
    return pyl::detail::mro_item(Py_TYPE(obj.ptr()), name.ptr()) != nullptr;
}

// BaseSectionReporter.__getattr__(self, name): reached only for what
// ordinary lookup did not find.  The parents are asked one by one, each
// without its own __getattr__, and `parent` is read from the instance dict:
// a reporter that has none (a bare copy) or a chain that comes back on
// itself raises AttributeError rather than asking itself again.  Every
// reporter below a root reads the root's attributes here, several times per
// item.
py::object reporter_getattr(State &st, py::handle self, py::handle name) {
    py::object node = py::reinterpret_borrow<py::object>(self);
    std::vector<PyObject *> visited;
    while (true) {
        visited.push_back(node.ptr());
        py::object dict = getattr(node, st.dict_attr);
        py::object parent;
        if (PyDict_CheckExact(dict.ptr())) {
            PyObject *found = PyDict_GetItemWithError(dict.ptr(), st.parent.ptr());  // borrowed
            if (!found && PyErr_Occurred()) pyl::throw_current();
            parent = py::reinterpret_borrow<py::object>(found ? found : Py_None);
        } else {
            parent = pyl::vcall_method(dict, st.get, st.parent);
        }
        if (parent.is_none() ||
            std::find(visited.begin(), visited.end(), parent.ptr()) != visited.end())
            break;
        // the root answers as it answers anyone
        if (!pyl::isinstance(parent, base_global(st, st.BaseSectionReporter))) return getattr(parent, name);
        // a parent that holds nothing of the name is passed over without the
        // error its ordinary lookup would make
        if (holds(st, parent, name)) {
            if (PyObject *found = PyObject_GenericGetAttr(parent.ptr(), name.ptr())) return pyl::steal(found);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
            PyErr_Clear();
        }
        node = parent;
    }
    py::object type_name = getattr(pyl::type_of(self), st.class_name);
    PyErr_Format(PyExc_AttributeError, "%R object has no attribute %R", type_name.ptr(), name.ptr());
    pyl::throw_current();
}

// How the driver calls the reporter, from what the reporter base keeps for
// its class (worked out by `_learn` when it keeps nothing yet): `which` 0,
// whether its start requires an argument; 1, whether its stop takes the
// exception triple.
bool call_shape(State &st, py::handle reporter, Py_ssize_t which) {
    py::object known = base_global(st, st._calls);
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(reporter.ptr()));
    py::object calls;
    if (PyDict_CheckExact(known.ptr())) {
        PyObject *v = PyDict_GetItemWithError(known.ptr(), cls.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        // the usual entry, as `_learn` makes it
        if (v && PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2 && PyBool_Check(PyTuple_GET_ITEM(v, which)))
            return PyTuple_GET_ITEM(v, which) == Py_True;
        if (v) calls = py::reinterpret_borrow<py::object>(v);
    } else {
        calls = pyl::vcall_method(known, st.get, cls);
    }
    if (!calls || !pyl::truth(calls)) calls = pyl::vcall(base_global(st, st._learn), reporter);
    return pyl::truth(pyl::steal(PySequence_GetItem(calls.ptr(), which)));
}

// `reporter.start()`, or `reporter.start(item.index)` when its start requires
// an argument (the number of a processor's run).
void start_reporter(State &st, py::handle reporter, py::handle item) {
    if (call_shape(st, reporter, 0))
        pyl::vcall_method(reporter, st.start, py::getattr(item, st.index));
    else if (own_recording(st, reporter, Start) >= 0)
        start_recording(st, reporter);
    else
        pyl::vcall_method(reporter, st.start);
}

// `reporter.stop` with the exception triple, or with nothing when it takes
// no argument.
void stop_reporter(State &st, py::handle reporter, py::handle type, py::handle value, py::handle tb) {
    bool triple = call_shape(st, reporter, 1);
    // the standalone reporters' own stop takes either call
    int own = own_recording(st, reporter, Stop);
    if (own >= 0)
        recording_stop(st, reporter, kRecording[own].kind);
    else if (triple)
        pyl::vcall_method(reporter, st.stop, type, value, tb);
    else
        pyl::vcall_method(reporter, st.stop);
}

// item.__dict__.pop(name, None)
py::object pop_attribute(State &st, py::handle item, py::handle name) {
    PyTypeObject *type = Py_TYPE(item.ptr());
    py::object in_class =
        name.ptr() == st.reporter.ptr() ? st.reporter_found.find(item, name) : pyl::special_method(item, name);
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
        (!in_class || !Py_TYPE(in_class.ptr())->tp_descr_set)) {
        // nothing stands in front of the item's own attribute: taken off
        // its dict, where the item holds one (its class reading that dict
        // first), else read and taken off without making the item's
        // __dict__
        const py::handle names[] = {st.parent, st.reporter, st.uid, st.result};
        if (py::object attrs = st.item_reads.dict(item, names)) {
            PyObject *v = PyDict_GetItemWithError(attrs.ptr(), name.ptr());  // borrowed
            if (v) {
                py::object value = py::reinterpret_borrow<py::object>(v);
                if (PyDict_DelItem(attrs.ptr(), name.ptr()) < 0) pyl::throw_current();
                return value;
            }
            if (PyErr_Occurred()) pyl::throw_current();
        }
        py::object value = pyl::steal(PyObject_GetAttr(item.ptr(), name.ptr()));
        if (PyObject_DelAttr(item.ptr(), name.ptr()) == 0) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
        PyErr_Clear();
        return py::none();
    }
    py::object attrs = py::getattr(item, st.dict_attr);
    if (!PyDict_CheckExact(attrs.ptr())) return pyl::vcall_method(attrs, st.pop, name, Py_None);
    PyObject *v = PyDict_GetItemWithError(attrs.ptr(), name.ptr());  // borrowed
    if (!v) {
        if (PyErr_Occurred()) pyl::throw_current();
        return py::none();
    }
    py::object value = py::reinterpret_borrow<py::object>(v);
    if (PyDict_DelItem(attrs.ptr(), name.ptr()) < 0) pyl::throw_current();
    return value;
}

// The last open entry is `item`.
bool last_open_is(py::handle open, py::handle item) {
    Py_ssize_t n = PyObject_Length(open.ptr());
    if (n < 0) pyl::throw_current();
    if (n == 0) return false;
    return pyl::steal(PySequence_GetItem(open.ptr(), n - 1)).ptr() == item.ptr();
}

void pop_last(State &st, py::handle open) {
    if (PyList_CheckExact(open.ptr())) {
        if (PyList_SetSlice(open.ptr(), PyList_GET_SIZE(open.ptr()) - 1, PyList_GET_SIZE(open.ptr()), nullptr) < 0)
            pyl::throw_current();
        return;
    }
    pyl::vcall_method(open, st.pop);
}

// Open the report entry of `item`: ask `above`, the reporter of the item's
// parent, for the item's reporter (`processor` for a processor item,
// `child` for any other), keep it on the item as `reporter` and start it.
// A reporter that fails is logged and leaves the item unreported: reporting
// never ends a run.
void open_entry(State &st, py::handle item, py::handle above) {
    try {
        // no processor item exists before the processors are loaded
        py::object base = st.loaded_attr(st.bases_module, st.BaseProcessor);
        if (!base) {
            PyObject *bases = PyDict_GetItemWithError(PyImport_GetModuleDict(), st.bases_module.ptr());  // borrowed
            if (!bases && PyErr_Occurred()) pyl::throw_current();
            if (bases && bases != Py_None) base = py::getattr(bases, st.BaseProcessor);  // its own error
        }
        bool processor = base && pyl::isinstance(st, item, base);
        py::handle call = processor ? st.processor : st.child;
        int own = own_recording(st, above, processor ? Processor : Child);
        py::object reporter =
            own >= 0
                ? make_reporter(st, processor ? st.SAProcessorReporter : st.*kRecording[own].child, item, above)
                : pyl::vcall_method(above, call, item);
        if (reporter.is_none()) return;
        py::setattr(item, st.reporter, reporter);
        py::object open = base_global(st, st._open);
        if (PyList_CheckExact(open.ptr())) {
            if (PyList_Append(open.ptr(), item.ptr()) < 0) pyl::throw_current();
        } else {
            pyl::vcall_method(open, st.append, item);
        }
        start_reporter(st, reporter, item);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        pyl::ExcInfo info = pyl::ExcInfo::current_in_caller();
        pyl::Handling handling(info);
        pyl::vcall_method(base_global(st, st.logger_key), st.exception, st.could_not_start, item);
        // the entry was the last one opened, if it was opened at all
        if (!pop_attribute(st, item, st.reporter).is_none()) {
            py::object open = base_global(st, st._open);
            if (last_open_is(open, item)) pop_last(st, open);
        }
    }
}

// Close the report entry of `item`, given the exception that ended it: the
// entries opened inside it and still open first, innermost first, then its
// own.  Each reporter is dropped from its item and stopped.
void close_entry(State &st, py::handle item, py::handle type, py::handle value, py::handle tb) {
    py::object open = base_global(st, st._open);
    auto stop = [&](py::handle each) {
        py::object reporter = pop_attribute(st, each, st.reporter);
        if (reporter.is_none()) return;
        try {
            stop_reporter(st, reporter, type, value, tb);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            pyl::ExcInfo info = pyl::ExcInfo::current_in_caller();
            pyl::Handling handling(info);
            pyl::vcall_method(base_global(st, st.logger_key), st.exception, st.could_not_stop, each);
        }
    };
    // the usual entry: the last one opened
    if (last_open_is(open, item)) {
        pop_last(st, open);
        stop(item);
        return;
    }
    py::list closing;
    closing.append(item);
    Py_ssize_t n = PyObject_Length(open.ptr());
    if (n < 0) pyl::throw_current();
    for (Py_ssize_t index = n - 1; index >= 0; --index) {
        if (pyl::steal(PySequence_GetItem(open.ptr(), index)).ptr() != item.ptr()) continue;
        // innermost first, the item itself last
        py::object inside = pyl::steal(PySequence_GetSlice(open.ptr(), index, PY_SSIZE_T_MAX));
        closing = py::list();
        for (Py_ssize_t i = PyObject_Length(inside.ptr()) - 1; i >= 0; --i)
            closing.append(pyl::steal(PySequence_GetItem(inside.ptr(), i)));
        if (PySequence_DelSlice(open.ptr(), index, PY_SSIZE_T_MAX) < 0) pyl::throw_current();
        break;
    }
    for (auto each : closing) stop(each);
}

constexpr const char *kOpenEntryDoc =
    "Open the report entry of `item`: ask `above`, the reporter of the item's\n"
    "parent, for the item's reporter (`processor` for a processor item,\n"
    "`child` for any other), keep it on the item as `reporter` and start it.\n"
    "A reporter that fails is logged and leaves the item unreported:\n"
    "reporting never ends a run.";
constexpr const char *kCloseEntryDoc =
    "Close the report entry of `item`, given the exception that ended it:\n"
    "the entries opened inside it and still open first, innermost first,\n"
    "then its own.  Each reporter is dropped from its item and stopped.";
constexpr const char *kEnterDoc =
    "Open the item's report entry under the reporter of its parent, if that\n"
    "has one; an item without a reporter above runs unreported.";
constexpr const char *kExitDoc = "Close the item's report entry, if it has one open.";
constexpr const char *kStartReporterDoc =
    "`reporter.start()`, or `reporter.start(item.index)` when its start\n"
    "requires an argument (the number of a processor's run).";
constexpr const char *kStopReporterDoc =
    "`reporter.stop` with the exception triple, or with nothing when it\n"
    "takes no argument.";

constexpr const char *kReporterGetattrDoc =
    "What ordinary lookup did not find: the first parent up the chain that holds `name`, or the root's.";

constexpr const char *kReporterInitDoc = "The reporter of `section`, made by its parent's reporter `parent`.";

// What the reporter base and the item base bind of this module, as
// `__ombril_harness__`.
void define_driver(State &st) {
    st.base_names = pyl::steal(PyObject_GetAttrString(
        py::module_::import("tarnis.ombril.reporter.base").ptr(), "__dict__"));
    pyl::HarnessNames<State> names(st);
    names.def<&open_entry>("open_entry", "item, above", kOpenEntryDoc);
    names.def<&close_entry>("close_entry", "item, exc_type=None, exc_value=None, traceback=None", kCloseEntryDoc);
    names.def(
        "enter", "self",
        [](State &st, const pyl::Call &c) -> py::object {
            py::object self = py::reinterpret_borrow<py::object>(pyl::Taken(c, 1)[0]);
            const py::handle names[] = {st.parent, st.reporter, st.uid, st.result};
            py::object above = st.item_reads.get_opt(item_attr(st, self, kItemParent), names, kItemReporter);
            if (!above) above = py::none();
            if (!above.is_none()) open_entry(st, self, above);
            return self;
        },
        kEnterDoc, "TestItem.__enter__");
    names.def(
        "exit", "self, exc_type, exc_value, exc_traceback",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 4);
            if (!item_attr(st, a[0], kItemReporter).is_none()) close_entry(st, a[0], a[1], a[2], a[3]);
            return py::none();
        },
        kExitDoc, "TestItem.__exit__");
    names.def(
        "start_reporter", "reporter, item",
        [](State &st, const pyl::Args &a) -> py::object {
            start_reporter(st, a[0], a[1]);
            return py::none();
        },
        kStartReporterDoc);
    names.def(
        "stop_reporter", "reporter, exc_type=None, exc_value=None, traceback=None",
        [](State &st, const pyl::Args &a) -> py::object {
            stop_reporter(st, a[0], a[1], a[2], a[3]);
            return py::none();
        },
        kStopReporterDoc);
    names.def(
        "reporter_init", "self, section, parent=None",
        [](State &st, const pyl::Call &c) -> py::object {
            // as a reporter makes its children's: Class(section, parent=self)
            if (c.positional_then(2, {st.parent})) {
                reporter_init(st, c[0], c[1], c[2]);
                return py::none();
            }
            pyl::Args a = c.bind();
            reporter_init(st, a[0], a[1], a[2]);
            return py::none();
        },
        kReporterInitDoc, "BaseSectionReporter.__init__");
    names.def(
        "reporter_getattr", "self, name",
        [](State &st, const pyl::Call &c) -> py::object {
            pyl::Taken a(c, 2);
            return reporter_getattr(st, a[0], a[1]);
        },
        kReporterGetattrDoc, "BaseSectionReporter.__getattr__");
    names.bind();
    st.own_reporter_init = st.global("__ombril_harness__").attr("reporter_init");
}

}  // namespace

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
