// tarnis.ombril.reporter.default: the standalone reporter tree.  It keeps
// the outcome of every reported item of a run in memory, as nested detail
// records ({"name", "result", "sections"}), and counts the results of the
// containers on its root; at the end of the run `log_summary` logs the
// detailed-results tree and the summary table.  It sends nothing anywhere
// while the run goes on.
#include "pylayer.hpp"

#include <string>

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

#define DEFAULT_KEYS(X)                                                                                            \
    X(summary) X(section_details) X(section) X(parent) X(uid) X(result) X(result_rollup) X(num) X(name)           \
    X(processor_type) X(__context_type__) X(sections) X(append) X(add_child) X(keys) X(total) X(success_rate)     \
    X(info) X(upper) X(format) X(sect) X(max_len) X(ResultCounter) X(Passed) X(banner) X(str_shortener)           \
    X(TreeNode) X(logger) X(RESULT_ROW) X(build_tree) X(Testcase) X(CommonSetup) X(CommonCleanup)                 \
    X(StandaloneReporter) X(SATestscriptReporter) X(SACommonSetupReporter) X(SACommonCleanupReporter)            \
    X(SATestcaseReporter) X(SASectionReporter) X(SASubsectionReporter) X(SAProcessorReporter) X(SAStepReporter)

// Everything the module's functions use: interned names made once, the
// module's namespace (globals are read from it at each call, so that tests
// can patch them) and the texts of the summary.
struct State {
    pyl::Globals g;
#define DEFAULT_KEY_MEMBER(n) py::handle n;
    DEFAULT_KEYS(DEFAULT_KEY_MEMBER)
#undef DEFAULT_KEY_MEMBER
    py::handle step_name, processor_name, count_row, rate_row, number_of, heading, separator;
    py::handle no_results, detailed_results, summary_title, total_number, rate_name, root_text;
    py::object parent_kw, sect_kw, row_kw, count_kw;  // keyword names of the calls made here

    explicit State(pyl::Globals globals) : g(std::move(globals)) {
#define DEFAULT_KEY_INIT(n) n = g.key(#n);
        DEFAULT_KEYS(DEFAULT_KEY_INIT)
#undef DEFAULT_KEY_INIT
        step_name = g.key("Step {sect.index}: {sect.name}");
        processor_name = g.key("%s-%d %s");
        count_row = g.key(" {name:<58}{num:>20} ");
        rate_row = g.key(" {name:<58}{num:>19.1f}% ");
        number_of = g.key("Number of {}");
        // " ", the column title left-aligned in 70, "RESULT" centred in 10, " "
        std::string title = "SECTIONS/TESTCASES";
        heading = g.key((" " + title + std::string(70 - title.size(), ' ') + "  RESULT  " + " ").c_str());
        separator = g.key(std::string(kSeparatorWidth, '-').c_str());
        no_results = g.key("No Results To Show");
        detailed_results = g.key("Detailed Results");
        summary_title = g.key("Summary");
        total_number = g.key("Total Number");
        rate_name = g.key("Success Rate");
        root_text = g.key(".");
        parent_kw = py::make_tuple(parent);
        sect_kw = py::make_tuple(sect);
        row_kw = py::make_tuple(name, result, max_len);
        count_kw = py::make_tuple(name, num);
    }
};
using StateP = std::shared_ptr<const State>;

// `Class(section, parent=reporter)`, the class read from the module.
py::object make_reporter(const State &st, py::handle cls_name, py::handle section, py::handle reporter) {
    return pyl::vcall_kw(st.g[cls_name], st.parent_kw, section, reporter);
}

// What a recording reporter is: its record's name and whether it counts.
enum class Kind { Container, Section, Step };

py::object record_name(const State &st, py::handle item, Kind kind) {
    if (kind == Kind::Step) return pyl::vcall_kw(py::getattr(st.step_name, st.format), st.sect_kw, item);
    return py::str(py::getattr(item, st.uid));
}

py::dict record(const State &st, py::handle name, py::handle result, py::handle sections) {
    py::dict r;
    r[st.name] = name;
    r[st.result] = result;
    r[st.sections] = sections;
    return r;
}

// summary[key] += 1, through the counter's own item access.
void count(const State &st, py::handle reporter, py::handle key) {
    py::object summary = py::getattr(reporter, st.summary);
    PyObject *old = PyObject_GetItem(summary.ptr(), key.ptr());
    if (!old) pyl::throw_current();
    PyObject *sum = PyNumber_Add(old, py::int_(1).ptr());
    Py_DECREF(old);
    if (!sum) pyl::throw_current();
    int r = PyObject_SetItem(summary.ptr(), key.ptr(), sum);
    Py_DECREF(sum);
    if (r < 0) pyl::throw_current();
}

py::object recording_stop(const State &st, py::handle self, Kind kind) {
    py::object details = py::getattr(py::getattr(self, st.parent), st.section_details);
    py::object item = py::getattr(self, st.section);
    py::object name = record_name(st, item, kind);
    pyl::vcall_method(details, st.append,
                      record(st, name, py::getattr(item, st.result), py::getattr(self, st.section_details)));
    if (kind != Kind::Container) return py::none();
    // An attempt whose result a retry discarded keeps its record but is not
    // counted: a retried container counts once, by its last attempt.
    if (!pyl::truth(pyl::attr_or(item, st.result_rollup, Py_True))) return py::none();
    count(st, self, py::str(py::getattr(item, st.result)));
    return py::none();
}

py::object processor_stop(const State &st, py::handle self) {
    py::object item = py::getattr(self, st.section);
    // a processor that settled nothing shows as passed
    py::object result = py::getattr(item, st.result);
    if (result.is_none()) result = st.g[st.Passed];
    // class-based context processors have no processor_type: their kind
    // names them instead
    py::object type = pyl::attr_or(item, st.processor_type, py::handle());
    if (!type) type = py::getattr(item, st.__context_type__);
    py::tuple values = py::make_tuple(type, py::getattr(self, st.num), py::getattr(item, st.name));
    PyObject *name = PyUnicode_Format(st.processor_name.ptr(), values.ptr());
    if (!name) pyl::throw_current();
    py::object details = py::getattr(py::getattr(self, st.parent), st.section_details);
    pyl::vcall_method(details, st.append,
                      record(st, py::reinterpret_steal<py::object>(name), result, py::list()));
    return py::none();
}

py::object script_child(const State &st, py::handle self, py::handle section) {
    std::pair<py::handle, py::handle> kinds[] = {{st.Testcase, st.SATestcaseReporter},
                                                 {st.CommonSetup, st.SACommonSetupReporter},
                                                 {st.CommonCleanup, st.SACommonCleanupReporter}};
    for (auto &k : kinds)
        if (pyl::isinstance(section, st.g[k.first])) return make_reporter(st, k.second, section, self);
    return py::none();
}

void build_tree(const State &st, py::handle section, py::handle parent_node, py::handle level) {
    py::object max_len = py::int_(66) - py::int_(4) * py::reinterpret_borrow<py::object>(level);
    py::object name = pyl::vcall(st.g[st.str_shortener], section[st.name], max_len);
    py::object result = pyl::vcall_method(py::str(section[st.result]), st.upper);
    py::object row = pyl::vcall_kw(py::getattr(st.g[st.RESULT_ROW], st.format), st.row_kw, name, result, max_len);
    py::object node = pyl::vcall(st.g[st.TreeNode], row);
    pyl::vcall_method(parent_node, st.add_child, node);
    py::object sections = section[st.sections];
    if (pyl::compare(level, py::int_(2), Py_LT)) {
        py::object deeper = py::reinterpret_borrow<py::object>(level) + py::int_(1);
        for (auto child : sections) build_tree(st, child, node, deeper);
    } else {
        // deeper records are not nested further: they follow as siblings
        for (auto child : sections) build_tree(st, child, parent_node, level);
    }
}

py::object log_summary(const State &st, py::handle self) {
    py::object logger = st.g[st.logger];
    auto info = [&](py::handle text) { pyl::vcall_method(logger, st.info, text); };
    auto banner = [&](py::handle text) { return pyl::vcall(st.g[st.banner], text); };

    py::object details = py::getattr(self, st.section_details);
    if (!pyl::truth(details)) {
        info(banner(st.no_results));
        return py::none();
    }
    info(banner(st.detailed_results));
    info(st.heading);
    info(st.separator);
    py::object root = pyl::vcall(st.g[st.TreeNode], st.root_text);
    py::object tree_builder = st.g[st.build_tree];
    for (auto rec : details) pyl::vcall(tree_builder, rec, root);
    info(py::str(root));

    info(banner(st.summary_title));
    py::object summary = py::getattr(self, st.summary);
    py::object count_format = py::getattr(st.count_row, st.format);
    py::object keys = pyl::vcall(pyl::builtin("sorted"), pyl::vcall_method(summary, st.keys));
    for (auto key : keys) {
        py::object name = pyl::vcall(py::getattr(st.number_of, st.format), pyl::vcall_method(key, st.upper));
        PyObject *num = PyObject_GetItem(summary.ptr(), key.ptr());
        if (!num) pyl::throw_current();
        info(pyl::vcall_kw(count_format, st.count_kw, name, py::reinterpret_steal<py::object>(num)));
    }
    info(pyl::vcall_kw(count_format, st.count_kw, st.total_number, py::getattr(summary, st.total)));
    info(pyl::vcall_kw(py::getattr(st.rate_row, st.format), st.count_kw, st.rate_name,
                       py::getattr(summary, st.success_rate)));
    info(st.separator);
    return py::none();
}

// A recording reporter's class: start binds a new list for its children's
// records, stop files its own record with its parent.
void define_recording(const StateP &st, const char *cls, const char *doc, Kind kind,
                      py::handle State::*child_cls, bool has_processor) {
    pyl::ClassBuilder cb(st->g, cls, py::make_tuple(st->g["BaseSectionReporter"]), {}, doc);
    cb.method("start", "self", [st](const pyl::Args &a) {
        py::setattr(a[0], st->section_details, py::list());
        return py::none();
    });
    cb.method("stop", kStopParams, [st, kind](const pyl::Args &a) { return recording_stop(*st, a[0], kind); });
    if (has_processor)
        cb.method("processor", "self, section", [st](const pyl::Args &a) {
            return make_reporter(*st, st->SAProcessorReporter, a[1], a[0]);
        });
    cb.method("child", "self, section",
              [st, child_cls](const pyl::Args &a) { return make_reporter(*st, (*st).*child_cls, a[1], a[0]); });
    cb.build();
}

}  // namespace

PYBIND11_MODULE(default, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("logging", py::module_::import("logging"));
    pyl::import_into(g, "tarnis.ombril.testcase", "Testcase");
    pyl::import_into(g, "tarnis.ombril.commons", "CommonSetup");
    pyl::import_into(g, "tarnis.ombril.commons", "CommonCleanup");
    pyl::import_into(g, "tarnis.results", "ResultCounter");
    pyl::import_into(g, "tarnis.results", "Passed");
    pyl::import_into(g, "tarnis.log.utils", "banner");
    pyl::import_into(g, "tarnis.log.utils", "str_shortener");
    pyl::import_into(g, "tarnis.datastructures", "TreeNode");
    pyl::import_into(g, "tarnis.ombril.reporter.base", "BaseRootReporter");
    pyl::import_into(g, "tarnis.ombril.reporter.base", "BaseSectionReporter");

    g.set("RESULT_ROW", py::str("{name:<{max_len}s}{result:>10s}"));
    pyl::make_logger(g);
    g.set("__ombril_infra__", py::bool_(true));

    auto st = std::make_shared<const State>(g);

    pyl::def(
        g, "build_tree", "section, parent_node, level=0",
        [st](const pyl::Args &a) {
            build_tree(*st, a[0], a[1], a[2]);
            return py::none();
        },
        kBuildTreeDoc);

    pyl::ClassBuilder root(g, "StandaloneReporter", py::make_tuple(g["BaseRootReporter"]), {}, kRootDoc);
    // the base's constructor is not run: the root keeps all its state here
    root.method("__init__", "self", [st](const pyl::Args &a) {
        py::setattr(a[0], st->summary, pyl::vcall(st->g[st->ResultCounter]));
        py::setattr(a[0], st->section_details, py::list());
        return py::none();
    });
    root.method(
        "log_summary", "self", [st](const pyl::Args &a) { return log_summary(*st, a[0]); }, kLogSummaryDoc);
    root.method("child", "self, section", [st](const pyl::Args &a) {
        return make_reporter(*st, st->SATestscriptReporter, a[1], a[0]);
    });
    root.build();

    pyl::ClassBuilder script(g, "SATestscriptReporter", py::make_tuple(g["BaseSectionReporter"]), {}, kScriptDoc);
    script.method("start", "self", [](const pyl::Args &) { return py::none(); });
    script.method("stop", kStopParams, [](const pyl::Args &) { return py::none(); });
    script.method("child", "self, section", [st](const pyl::Args &a) { return script_child(*st, a[0], a[1]); });
    script.build();

    define_recording(st, "SACommonSetupReporter", kCommonSetupDoc, Kind::Container, &State::SASubsectionReporter, true);
    define_recording(st, "SACommonCleanupReporter", kCommonCleanupDoc, Kind::Container,
                     &State::SASubsectionReporter, true);
    define_recording(st, "SATestcaseReporter", kTestcaseDoc, Kind::Container, &State::SASectionReporter, true);
    define_recording(st, "SASectionReporter", kSectionDoc, Kind::Section, &State::SAStepReporter, true);
    define_recording(st, "SASubsectionReporter", kSubsectionDoc, Kind::Section, &State::SAStepReporter, true);

    pyl::ClassBuilder proc(g, "SAProcessorReporter", py::make_tuple(g["BaseSectionReporter"]), {}, kProcessorDoc);
    // the type is taken from the item when the record is made
    proc.method("start", "self, num, processor_type=None", [st](const pyl::Args &a) {
        py::setattr(a[0], st->num, a[1]);
        return py::none();
    });
    proc.method("stop", "self", [st](const pyl::Args &a) { return processor_stop(*st, a[0]); });
    proc.build();

    define_recording(st, "SAStepReporter", kStepDoc, Kind::Step, &State::SAStepReporter, false);
}
