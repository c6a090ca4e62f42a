// tarnis.ombril.reporter.omreport: the reporter tree of a run whose results
// go to a report client.  The root (`OMReporter`) holds the client, the task
// identifier, the details handler and the marker-file folder; the task
// reporter reports the script as the task and the section reporters every
// item below it; each stopped item leaves a task-result marker file.
#include "pylayer.hpp"

namespace {

constexpr const char *kModuleDoc = "Reporter tree sending task and section records to a report client.";
constexpr const char *kRootDoc =
    "Root of the report-client tree: holds the report client, the task's\n"
    "run-information folder and identifier, the details handler and the\n"
    "marker-file folder.  Every attribute it lacks is the client's.";
constexpr const char *kTaskDoc = "Reports the test script to the report client as the task.";
constexpr const char *kSectionDoc = "Reports one item below the test script to the report client.";
constexpr const char *kDetailsDoc = "Sends the message of every warning or error logged during a task to the report client.";

// Every name the module reads or writes, as keys made once.
#define OMREPORT_KEYS(X)                                                                                          \
    X(client) X(runinfo_dir) X(task_id) X(detail_handler) X(taskresultsDir) X(section) X(parent) X(tasklog)        \
    X(flush) X(logfile) X(source) X(source_hash) X(module) X(__doc__) X(datafile) X(script_type) X(parameters)     \
    X(items) X(local) X(get) X(start_task) X(stop_task) X(get_section) X(start_section) X(stop_section)            \
    X(add_detail) X(detail) X(idlist) X(uid) X(full) X(list) X(name) X(location) X(__context_type__) X(__name__)   \
    X(ledra_uid) X(testdata) X(testcase_signature) X(testcase_type) X(description) X(continue_) X(result)          \
    X(result_rollup) X(returned) X(addHandler) X(removeHandler) X(getLogger) X(getMessage) X(handleError)          \
    X(taskresults) X(id) X(xref) X(file) X(line) X(type) X(testscript) X(testscript_hash) X(datafile_hash)         \
    X(data_hash) X(path) X(basename) X(splitext) X(join) X(pathconf) X(PC_NAME_MAX) X(dump) X(write) X(close)      \
    X(sha256) X(hexdigest) X(update) X(level) X(WARNING) X(__init__) X(super) X(represent_str) X(Source)          \
    X(BaseContextProcessor) X(os) X(yaml) X(logging) X(cfg) X(managed_handlers) X(get_max_file_length)            \
    X(repr_data) X(get_git_info) X(hashlib) X(open) X(REPORT_PARAMS) X(REPORT_GIT_INFO) X(TRUNC_STR)               \
    X(TaskReporter) X(SectionReporter) X(OMReportDetails)

// The module's state: its namespace, every key, and the tuples of keyword
// names its calls pass.  Built once at module init; function bodies capture
// only this.
struct State {
    pyl::Globals g;
#define OMREPORT_KEY_MEMBER(n) py::handle n;
    OMREPORT_KEYS(OMREPORT_KEY_MEMBER)
#undef OMREPORT_KEY_MEMBER
    py::handle versions[4];
    py::handle slash, dash, dot, append_mode, empty, base_module, bases_module;
    py::object nul;                             // "\0", which a key made from C text cannot hold
    py::object parent_kw, detail_kw, level_kw;  // ("parent",), ("detail",), ("level",)
    pyl::ClassCell details_cell;                // OMReportDetails, for super()

    explicit State(const pyl::Globals &globals) : g(globals) {
#define OMREPORT_KEY_INIT(n) n = g.key(#n);
        OMREPORT_KEYS(OMREPORT_KEY_INIT)
#undef OMREPORT_KEY_INIT
        const char *names[] = {"swversion", "hwversion", "fwversion", "tstversion"};
        for (int i = 0; i < 4; ++i) versions[i] = g.key(names[i]);
        slash = g.key("/");
        dash = g.key("-");
        nul = py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize("", 1));
        if (!nul) pyl::throw_current();
        dot = g.key(".");
        append_mode = g.key("a");
        empty = g.key("");
        base_module = g.key("tarnis.ombril.base");
        bases_module = g.key("tarnis.ombril.processors.bases");
        parent_kw = py::make_tuple(parent);
        detail_kw = py::make_tuple(detail);
        level_kw = py::make_tuple(level);
    }
};
using StateP = std::shared_ptr<State>;

// LAYER: getattr(obj, name) that tells a missing attribute apart without
// raising, while any other error of the lookup propagates (hasattr's rule).
std::optional<py::object> lookup(py::handle obj, py::handle key) {
    PyObject *out = nullptr;
    int found = pyl::detail::lookup_attr(obj.ptr(), key.ptr(), &out);
    if (found < 0) pyl::throw_current();
    if (!found) return std::nullopt;
    return py::reinterpret_steal<py::object>(out);
}

// LAYER: `f(**record)`.
py::object call_with(py::handle f, const py::dict &record) { return pyl::call(f, py::tuple(), record); }

// LAYER: `text.replace(old, new)` on a str.
py::object replace(py::handle text, py::handle old, py::handle repl) {
    PyObject *r = PyUnicode_Replace(text.ptr(), old.ptr(), repl.ptr(), -1);
    if (!r) pyl::throw_current();
    return py::reinterpret_steal<py::object>(r);
}

// LAYER: `isinstance(x, str)`.
bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()); }

py::str str_of(py::handle h) { return py::str(h); }

void flush_tasklog(const State &st) {
    pyl::vcall_method(py::getattr(st.g[st.managed_handlers], st.tasklog), st.flush);
}

bool git_info_wanted(const State &st) {
    return pyl::truth(pyl::vcall_method(st.g[st.cfg], st.get, st.g[st.REPORT_GIT_INFO], Py_True));
}

// `repr_data({name: value for name, value in mapping.items() if name in
// REPORT_PARAMS})`, or nothing when an AttributeError arises on the way.
std::optional<py::object> report_params(const State &st, const std::function<py::object()> &mapping) {
    try {
        py::object wanted = st.g[st.REPORT_PARAMS];
        py::dict kept;
        py::object pairs = pyl::vcall_method(mapping(), st.items);
        for (auto pair : py::iter(pairs)) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pyl::builtin("tuple")(pair));
            if (kv.size() != 2) pyl::raise(PyExc_ValueError, "a parameter item is not a name and a value");
            if (pyl::contains(wanted, kv[0])) kept[kv[0]] = kv[1];
        }
        return pyl::vcall(st.g[st.repr_data], kept);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return std::nullopt;
    }
}

// ------------------------------------------------------------ marker files

// Bytes of a text as the file system encodes it: what its limits count.
Py_ssize_t fs_size(py::handle text) {
    PyObject *b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) pyl::throw_current();
    Py_ssize_t n = PyBytes_GET_SIZE(b);
    Py_DECREF(b);
    return n;
}

// The longest beginning of `text` whose encoded form has at most `room`
// bytes: cut between characters, never inside one.
py::object cut_to(py::handle text, Py_ssize_t room) {
    Py_ssize_t lo = 0, hi = PyUnicode_GET_LENGTH(text.ptr());
    auto prefix = [&](Py_ssize_t n) {
        PyObject *s = PyUnicode_Substring(text.ptr(), 0, n);
        if (!s) pyl::throw_current();
        return py::reinterpret_steal<py::object>(s);
    };
    if (room <= 0) return prefix(0);
    while (lo < hi) {  // greatest n with fs_size(prefix(n)) <= room
        Py_ssize_t mid = (lo + hi + 1) / 2;
        if (fs_size(prefix(mid)) <= room) lo = mid;
        else hi = mid - 1;
    }
    return prefix(lo);
}

// The first 8 hexadecimal digits of the SHA-256 of a text: what keeps two
// shortened names apart when their beginnings are the same.
py::object short_hash(const State &st, py::handle text) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) pyl::throw_current();
    py::object data = py::reinterpret_steal<py::object>(b);
    py::object digest = pyl::vcall_method(pyl::vcall(py::getattr(st.g[st.hashlib], st.sha256), data), st.hexdigest);
    PyObject *s = PyUnicode_Substring(digest.ptr(), 0, 8);
    if (!s) pyl::throw_current();
    return py::reinterpret_steal<py::object>(s);
}

// A part of a file name that can only name a file inside the folder: no
// "/" and no NUL.
py::object name_part(const State &st, py::handle text) {
    return replace(replace(text, st.slash, st.dash), st.nul, st.dash);
}

// The task part: besides, a leading "." (a hidden or relative name) becomes
// "-".  A task identifier that is not text stays as it is, for the name's
// join to refuse.
py::object task_part(const State &st, py::handle task_id) {
    if (!is_text(task_id)) return py::reinterpret_borrow<py::object>(task_id);
    py::object part = name_part(st, task_id);
    if (PyUnicode_GET_LENGTH(part.ptr()) && PyUnicode_READ_CHAR(part.ptr(), 0) == '.') {
        PyObject *rest = PyUnicode_Substring(part.ptr(), 1, PyUnicode_GET_LENGTH(part.ptr()));
        if (!rest) pyl::throw_current();
        part = py::reinterpret_steal<py::object>(PyUnicode_Concat(st.dash.ptr(), rest));
        Py_DECREF(rest);
        if (!part) pyl::throw_current();
    }
    return part;
}

py::object dotted(const State &st, std::initializer_list<py::handle> parts) {
    py::list l;
    for (auto p : parts) l.append(p);
    PyObject *r = PyUnicode_Join(st.dot.ptr(), l.ptr());
    if (!r) pyl::throw_current();
    return py::reinterpret_steal<py::object>(r);
}

// The file system's limit for one file name in the folder.
Py_ssize_t name_max(const State &st, py::handle folder) {
    try {
        return pyl::vcall(py::getattr(st.g[st.os], st.pathconf), folder, st.PC_NAME_MAX).cast<Py_ssize_t>();
    } catch (py::error_already_set &e) {
        // a missing folder fails below, where the file is opened
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return 255;
    }
}

void write_marker(const State &st, py::handle filename, py::handle content) {
    py::object f = pyl::vcall(st.g[st.open], filename, st.append_mode);
    pyl::try_finally([&] { if (content) pyl::vcall_method(f, st.write, content); },
                     [&] { pyl::vcall_method(f, st.close); });
}

void taskresults(const State &st, py::handle self, py::handle section) {
    py::object uid = py::getattr(section, st.uid);
    // a common container's uid is plain text, its own full uid
    std::optional<py::object> full = lookup(uid, st.full);
    py::object full_text = str_of(full ? *full : uid);
    py::object uid_part = name_part(st, full_text);
    py::object folder = py::getattr(self, st.taskresultsDir);
    py::object task = task_part(st, py::getattr(self, st.task_id));
    py::object osmod = st.g[st.os];
    py::object path_join = py::getattr(py::getattr(osmod, st.path), st.join);

    py::object name = dotted(st, {task, uid_part, name_part(st, str_of(py::getattr(section, st.result)))});
    py::object max_length = pyl::vcall(st.g[st.get_max_file_length], folder);
    // what is left for the name: by the limit of the whole path, and by the
    // file system's limit for one name
    Py_ssize_t limit = max_length.cast<Py_ssize_t>() - fs_size(folder);
    limit = std::min(limit, name_max(st, folder));
    if (fs_size(name) <= limit) {
        write_marker(st, pyl::vcall(path_join, folder, name), py::handle());
        return;
    }

    // Shortened: task, the uid's beginning, its hash, the marker and the
    // result, one byte short of the limit.
    py::object trunc = st.g[st.TRUNC_STR];
    py::object tail = dotted(st, {st.empty, short_hash(st, full_text), trunc,
                                  name_part(st, str_of(py::getattr(section, st.result)))});
    Py_ssize_t target = limit - 1;
    Py_ssize_t room = target - fs_size(task) - 1 - fs_size(tail);
    if (room < 0 && is_text(task)) {
        // the task part is too long on its own: its beginning and its own
        // hash, where that is shorter
        py::object task_hash = short_hash(st, task);
        py::object kept = cut_to(task, target - 1 - fs_size(tail) - 1 - fs_size(task_hash));
        py::object shorter = PyUnicode_GET_LENGTH(kept.ptr()) ? dotted(st, {kept, task_hash}) : task_hash;
        if (fs_size(shorter) < fs_size(task)) task = shorter;
        room = 0;
    }
    name = dotted(st, {task, cut_to(uid_part, room)});
    name = py::reinterpret_steal<py::object>(PyUnicode_Concat(name.ptr(), tail.ptr()));
    if (!name) pyl::throw_current();
    py::object filename = pyl::vcall(path_join, folder, name);
    py::dict content;
    content[st.uid] = uid_part;
    content[st.result] = py::getattr(section, st.result);
    // dumped before the file is opened: a failing dump leaves no file, or
    // the file as it was
    py::object text = pyl::vcall(py::getattr(st.g[st.yaml], st.dump), content);
    write_marker(st, filename, text);
}

// ------------------------------------------------------------ task reporter

void task_start(const State &st, py::handle self) {
    flush_tasklog(st);
    py::object script = py::getattr(self, st.section);
    py::object hash = st.g[st.source_hash];
    py::object source = py::getattr(script, st.source);
    py::setattr(script, st.source_hash, pyl::vcall(hash, source));

    py::object ospath = py::getattr(st.g[st.os], st.path);
    py::dict record;
    record[st.id] = py::getattr(self, st.task_id);
    py::object base = pyl::vcall(py::getattr(ospath, st.basename), source);
    record[st.name] = py::reinterpret_borrow<py::tuple>(pyl::vcall(py::getattr(ospath, st.splitext), base))[0];
    record[st.logfile] = py::getattr(self, st.logfile);
    record[st.testscript] = source;
    py::object doc = py::getattr(py::getattr(script, st.module), st.__doc__);
    if (pyl::truth(doc)) record[st.description] = str_of(doc);
    py::object script_hash = py::getattr(script, st.source_hash);
    if (pyl::truth(script_hash)) record[st.testscript_hash] = script_hash;
    if (auto datafile = lookup(script, st.datafile); datafile && pyl::truth(*datafile)) {
        if (is_text(*datafile)) record[st.datafile] = *datafile;
        record[st.datafile_hash] = pyl::vcall(hash, *datafile);
    }
    if (git_info_wanted(st)) {
        py::object git = pyl::vcall(st.g[st.get_git_info], source, py::getattr(script, st.source_hash));
        if (pyl::truth(git)) record[st.xref] = git;
    }
    py::object script_type = pyl::attr_or(script, st.script_type, Py_None);
    if (pyl::truth(script_type)) record[st.script_type] = script_type;
    call_with(py::getattr(py::getattr(self, st.client), st.start_task), record);
    py::object root_logger = pyl::vcall(py::getattr(st.g[st.logging], st.getLogger));
    pyl::vcall_method(root_logger, st.addHandler, py::getattr(self, st.detail_handler));
}

void task_stop(const State &st, py::handle self) {
    flush_tasklog(st);
    py::object script = py::getattr(self, st.section);
    py::dict record;
    if (auto params = report_params(st, [&] { return py::getattr(script, st.parameters); }))
        record[st.parameters] = *params;
    // the handler comes off even when the client fails: later warnings must
    // not reach a finished task's client
    pyl::try_finally([&] { call_with(py::getattr(py::getattr(self, st.client), st.stop_task), record); },
                     [&] {
                         py::object root_logger = pyl::vcall(py::getattr(st.g[st.logging], st.getLogger));
                         pyl::vcall_method(root_logger, st.removeHandler, py::getattr(self, st.detail_handler));
                     });
}

// --------------------------------------------------------- section reporter

// The item's source; a class-based context processor has none of its own
// and reports where its class is defined.
py::object item_source(const State &st, py::handle section) {
    if (auto source = lookup(section, st.source)) return *source;
    py::object context_base = pyl::import_from_loaded(st.bases_module, st.BaseContextProcessor);
    if (!pyl::isinstance(section, context_base)) return py::getattr(section, st.source);  // its AttributeError
    return pyl::vcall(pyl::import_from_loaded(st.base_module, st.Source), pyl::type_of(section));
}

void section_start(const State &st, py::handle self) {
    flush_tasklog(st);
    py::object section = py::getattr(self, st.section);
    py::object client = py::getattr(self, st.client);
    py::object hash = st.g[st.source_hash];

    py::object found = pyl::vcall(py::getattr(client, st.get_section));
    py::object idlist = pyl::vcall_method(found, st.get, st.idlist, py::list());
    py::object uid = py::getattr(section, st.uid);
    if (pyl::truth(idlist)) {
        py::list own;
        own.append(str_of(uid));
        PyObject *ids = PyNumber_Add(idlist.ptr(), own.ptr());
        if (!ids) pyl::throw_current();
        py::object id_path = py::reinterpret_steal<py::object>(ids);
        // a plain-text uid (a common container's) takes no id path
        if (lookup(uid, st.full)) py::setattr(uid, st.list, id_path);
    }

    py::dict record;
    record[st.id] = str_of(uid);
    py::object source = item_source(st, section);
    py::dict xref;
    xref[st.file] = py::getattr(source, st.name);
    xref[st.line] = py::getattr(source, st.location);
    record[st.xref] = xref;
    record[st.logfile] = py::getattr(self, st.logfile);
    py::object type = py::getattr(section, st.__context_type__);
    if (!pyl::truth(type)) type = py::getattr(pyl::type_of(section), st.__name__);
    record[st.type] = type;

    if (pyl::compare(py::getattr(pyl::type_of(source), st.__name__), st.Source, Py_EQ)) {
        py::object own_hash = pyl::vcall(hash, section);
        if (pyl::truth(own_hash)) py::setattr(source, st.source_hash, own_hash);
    }
    std::optional<py::object> source_hash = lookup(source, st.source_hash);
    if (source_hash) xref[st.source_hash] = *source_hash;
    if (auto ledra_uid = lookup(section, st.ledra_uid)) record[st.ledra_uid] = *ledra_uid;
    std::optional<py::object> data_hash;
    if (auto testdata = lookup(section, st.testdata)) {
        data_hash = pyl::vcall(hash, *testdata);
        record[st.data_hash] = *data_hash;
    }
    if (pyl::compare(type, py::str("Testcase"), Py_EQ)) {
        // a missing or falsy hash (None) counts as empty text
        py::object a = source_hash && pyl::truth(*source_hash) ? *source_hash : py::reinterpret_borrow<py::object>(st.empty);
        py::object b = data_hash && pyl::truth(*data_hash) ? *data_hash : py::reinterpret_borrow<py::object>(st.empty);
        PyObject *joined = PyNumber_Add(a.ptr(), b.ptr());
        if (!joined) pyl::throw_current();
        py::object text = py::reinterpret_steal<py::object>(joined);
        if (pyl::truth(text)) {
            py::object signature = pyl::vcall(hash, text);
            record[st.testcase_signature] = signature;
            py::setattr(section, st.testcase_signature, signature);
        }
    }
    if (git_info_wanted(st)) {
        py::object get_git_info = st.g[st.get_git_info];
        py::object name = py::getattr(source, st.name);
        py::object git = source_hash ? pyl::vcall(get_git_info, name, py::getattr(source, st.source_hash))
                                     : pyl::vcall(get_git_info, name);
        if (pyl::truth(git)) pyl::vcall_method(xref, st.update, git);
    }
    for (py::handle key : {st.testcase_type, st.name}) {
        py::object value = pyl::attr_or(section, key, Py_None);
        if (pyl::truth(value)) record[key] = value;
    }
    py::object description = pyl::attr_or(section, st.description, Py_None);
    if (pyl::truth(description)) record[st.description] = str_of(description);
    py::object continue_ = pyl::attr_or(section, st.continue_, Py_None);
    if (!continue_.is_none()) record[st.continue_] = continue_;
    call_with(py::getattr(client, st.start_section), record);
}

void section_stop(const State &st, py::handle self) {
    flush_tasklog(st);
    py::object section = py::getattr(self, st.section);
    py::dict record;
    record[st.id] = str_of(py::getattr(section, st.uid));
    record[st.result] = py::getattr(section, st.result);
    record[st.result_rollup] = pyl::attr_or(section, st.result_rollup, Py_True);
    if (auto params = report_params(
            st, [&] { return py::getattr(py::getattr(section, st.parameters), st.local); }))
        record[st.parameters] = *params;
    py::object name = pyl::attr_or(section, st.name, Py_None);
    if (pyl::truth(name)) record[st.name] = name;
    py::object description = pyl::attr_or(section, st.description, Py_None);
    if (pyl::truth(description)) record[st.description] = str_of(description);
    py::object returned = pyl::attr_or(section, st.returned, Py_None);
    if (!returned.is_none()) record[st.returned] = pyl::vcall(st.g[st.repr_data], returned);
    for (py::handle key : st.versions)
        if (auto value = lookup(section, key)) record[key] = str_of(*value);
    call_with(py::getattr(py::getattr(self, st.client), st.stop_section), record);
    pyl::vcall(py::getattr(self, st.taskresults), section);
}

// ------------------------------------------------------------ classes

py::object make_child(const State &st, py::handle cls_name, py::handle self, py::handle section) {
    return pyl::vcall_kw(st.g[cls_name], st.parent_kw, section, self);
}

void define_root(const StateP &st) {
    const pyl::Globals &g = st->g;
    pyl::ClassBuilder cb(g, "OMReporter", py::make_tuple(g["BaseRootReporter"]), {}, kRootDoc);
    cb.method("__init__", "self, client, runinfo_dir, task_id", [st](const pyl::Args &a) {
        py::handle self = a[0];
        // the client first: every other name falls through to it
        py::setattr(self, st->client, a[1]);
        py::setattr(self, st->runinfo_dir, a[2]);
        py::setattr(self, st->task_id, a[3]);
        py::setattr(self, st->detail_handler, pyl::vcall(st->g[st->OMReportDetails], a[1]));
        py::object join = py::getattr(py::getattr(st->g[st->os], st->path), st->join);
        py::setattr(self, st->taskresultsDir,
                    pyl::vcall(join, py::getattr(self, st->runinfo_dir), py::str("taskresults/")));
        return py::none();
    });
    cb.method("__getattr__", "self, name", [st](const pyl::Args &a) -> py::object {
        py::handle self = a[0], name = a[1];
        // read without this method: a reporter made without its constructor
        // (a copy) has no client, and asking must not come back here
        PyObject *client = PyObject_GenericGetAttr(self.ptr(), st->client.ptr());
        if (!client) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                         name.ptr());
            pyl::throw_current();
        }
        return py::getattr(py::reinterpret_steal<py::object>(client), name);
    });
    cb.property("logfile", [st](const pyl::Args &) -> py::object {
        return py::getattr(py::getattr(st->g[st->managed_handlers], st->tasklog), st->logfile);
    });
    cb.method("taskresults", "self, section", [st](const pyl::Args &a) {
        taskresults(*st, a[0], a[1]);
        return py::none();
    });
    cb.method("child", "self, section",
              [st](const pyl::Args &a) { return make_child(*st, st->TaskReporter, a[0], a[1]); });
    cb.build();
}

// The task reporter and the section reporter: `start`, `stop` and `child`,
// whose children are section reporters.
using ReportStep = void (*)(const State &, py::handle);
void define_reporter(const StateP &st, const char *name, const char *doc, ReportStep start, ReportStep stop) {
    const pyl::Globals &g = st->g;
    pyl::ClassBuilder cb(g, name, py::make_tuple(g["BaseSectionReporter"]), {}, doc);
    cb.method("start", "self", [st, start](const pyl::Args &a) {
        start(*st, a[0]);
        return py::none();
    });
    cb.method("stop", "self, exc_type=None, exc_value=None, traceback=None", [st, stop](const pyl::Args &a) {
        stop(*st, a[0]);
        return py::none();
    });
    cb.method("child", "self, section",
              [st](const pyl::Args &a) { return make_child(*st, st->SectionReporter, a[0], a[1]); });
    cb.build();
}

void define_details(const StateP &st) {
    const pyl::Globals &g = st->g;
    pyl::ClassBuilder cb(g, "OMReportDetails", py::make_tuple(g["logging"].attr("Handler")), {}, kDetailsDoc);
    st->details_cell = cb.cell();
    cb.method("__init__", "self, client", [st](const pyl::Args &a) {
        py::handle self = a[0];
        py::setattr(self, st->client, a[1]);
        py::object warning = py::getattr(st->g[st->logging], st->WARNING);
        pyl::vcall_kw(pyl::super_attr(st->details_cell, self, st->super, st->__init__), st->level_kw, warning);
        return py::none();
    });
    cb.method("emit", "self, record", [st](const pyl::Args &a) {
        py::handle self = a[0], record = a[1];
        try {
            py::object message = pyl::vcall_method(record, st->getMessage);
            py::object add_detail = py::getattr(py::getattr(self, st->client), st->add_detail);
            pyl::vcall_kw(add_detail, st->detail_kw, message);
        } catch (py::error_already_set &e) {
            // an error of the client is the logging system's to report, not
            // the code's that logged; an interrupt goes on
            if (!e.matches(PyExc_Exception)) throw;
            pyl::ExcInfo info(e);
            pyl::Handling handling(info);
            pyl::vcall_method(self, st->handleError, record);
        }
        return py::none();
    });
    cb.build();
}

// Results dump as their text, so that every marker file reads back with a
// safe YAML loader.
void register_result_representer(const StateP &st) {
    py::object yaml = st->g[st->yaml];
    py::object represent = pyl::make_function(
        st->g, "represent_result", "dumper, result", [st](const pyl::Args &a) {
            return pyl::vcall_method(a[0], st->represent_str, str_of(a[1]));
        });
    py::object result_type = pyl::import_from("tarnis.results", "TestResult");
    for (const char *dumper : {"Dumper", "SafeDumper"})
        yaml.attr("add_multi_representer")(result_type, represent, py::arg("Dumper") = yaml.attr(dumper));
}

}  // namespace

PYBIND11_MODULE(omreport, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    g.set("os", py::module_::import("os"));
    g.set("yaml", py::module_::import("yaml"));
    g.set("logging", py::module_::import("logging"));
    pyl::import_into(g, "tarnis.configuration", "configuration", "cfg");
    pyl::import_into(g, "tarnis.log", "managed_handlers");
    pyl::import_into(g, "tarnis.log.utils", "get_max_file_length");
    pyl::import_into(g, "tarnis.utils.utils", "repr_data");
    pyl::import_into(g, "tarnis.reporter.utils", "source_hash");
    pyl::import_into(g, "tarnis.reporter.utils", "get_git_info");
    pyl::import_into(g, "tarnis.ombril.reporter.base", "BaseRootReporter");
    pyl::import_into(g, "tarnis.ombril.reporter.base", "BaseSectionReporter");
    // the hash that keeps shortened marker-file names apart
    g.set("hashlib", py::module_::import("hashlib"));
    pyl::make_logger(g);
    g.set("__ombril_infra__", py::bool_(true));
    g.set("TRUNC_STR", py::str("(truncated)"));
    py::list params;
    params.append("ledra");
    params.append("ledra_folder");
    g.set("REPORT_PARAMS", params);
    g.set("REPORT_GIT_INFO", py::str("report.git_info"));

    auto st = std::make_shared<State>(g);
    define_root(st);
    define_reporter(st, "TaskReporter", kTaskDoc, task_start, task_stop);
    define_reporter(st, "SectionReporter", kSectionDoc, section_start, section_stop);
    define_details(st);
    register_result_representer(st);
}
