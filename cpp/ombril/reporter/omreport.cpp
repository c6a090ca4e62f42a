// tarnis.ombril.reporter.omreport: the reporter tree of a run whose results
// go to a report client.  The root (`OMReporter`) holds the client, the task
// identifier, the details handler and the marker-file folder; the task
// reporter reports the script as the task and the section reporters every
// item below it; each stopped item leaves a task-result marker file.
#include "pyl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr const char *kRootDoc =
    "Root of the report-client tree: holds the report client, the task's\n"
    "run-information folder and identifier, the details handler and the\n"
    "marker-file folder.  Every attribute it lacks is the client's.";
constexpr const char *kTaskDoc = "Reports the test script to the report client as the task.";
constexpr const char *kSectionDoc = "Reports one item below the test script to the report client.";
constexpr const char *kDetailsDoc = "Sends the message of every warning or error logged during a task to the report client.";

struct State : pyl::State {
    using pyl::State::State;
    // attributes of reporters, items and sources
    pyl::Key client{*this, "client"}, runinfo_dir{*this, "runinfo_dir"}, task_id{*this, "task_id"},
        detail_handler{*this, "detail_handler"}, taskresultsDir{*this, "taskresultsDir"}, section{*this, "section"},
        parent{*this, "parent"}, tasklog{*this, "tasklog"}, flush{*this, "flush"}, logfile{*this, "logfile"},
        source{*this, "source"}, source_hash{*this, "source_hash"}, module{*this, "module"}, doc{*this, "__doc__"},
        datafile{*this, "datafile"}, script_type{*this, "script_type"}, parameters{*this, "parameters"},
        items{*this, "items"}, local{*this, "local"}, get{*this, "get"}, uid{*this, "uid"}, full{*this, "full"},
        list{*this, "list"}, name{*this, "name"}, location{*this, "location"},
        context_type{*this, "__context_type__"}, class_name{*this, "__name__"}, ledra_uid{*this, "ledra_uid"},
        testdata{*this, "testdata"}, testcase_signature{*this, "testcase_signature"},
        testcase_type{*this, "testcase_type"}, description{*this, "description"}, continue_{*this, "continue_"},
        result{*this, "result"}, result_rollup{*this, "result_rollup"}, returned{*this, "returned"},
        taskresults{*this, "taskresults"}, reason{*this, "reason"}, marker_dir{*this, "_marker_dir"};
    pyl::Key swversion{*this, "swversion"}, hwversion{*this, "hwversion"}, fwversion{*this, "fwversion"},
        tstversion{*this, "tstversion"};
    // the report client's operations and record keys
    pyl::Key start_task{*this, "start_task"}, stop_task{*this, "stop_task"}, get_section{*this, "get_section"},
        start_section{*this, "start_section"}, stop_section{*this, "stop_section"}, add_detail{*this, "add_detail"},
        detail{*this, "detail"}, idlist{*this, "idlist"}, id{*this, "id"}, xref{*this, "xref"}, file{*this, "file"},
        line{*this, "line"}, type{*this, "type"}, testscript{*this, "testscript"},
        testscript_hash{*this, "testscript_hash"}, datafile_hash{*this, "datafile_hash"},
        data_hash{*this, "data_hash"};
    // what the calls use of other modules
    pyl::Key path{*this, "path"}, basename{*this, "basename"}, splitext{*this, "splitext"}, join{*this, "join"},
        pathconf{*this, "pathconf"}, PC_NAME_MAX{*this, "PC_NAME_MAX"}, dump{*this, "dump"},
        sha256{*this, "sha256"}, hexdigest{*this, "hexdigest"}, update{*this, "update"},
        level{*this, "level"}, WARNING{*this, "WARNING"}, init{*this, "__init__"}, addHandler{*this, "addHandler"},
        removeHandler{*this, "removeHandler"}, getLogger{*this, "getLogger"}, getMessage{*this, "getMessage"},
        handleError{*this, "handleError"}, represent_str{*this, "represent_str"}, Source{*this, "Source"},
        BaseContextProcessor{*this, "BaseContextProcessor"}, BaseProcessor{*this, "BaseProcessor"},
        base_module{*this, "tarnis.ombril.base"}, results_module{*this, "tarnis.results"}, Passed{*this, "Passed"},
        bases_module{*this, "tarnis.ombril.processors.bases"}, Testcase{*this, "Testcase"};
    // module globals, read at each use
    pyl::Key os{*this, "os"}, yaml{*this, "yaml"}, logging{*this, "logging"}, cfg{*this, "cfg"},
        managed_handlers{*this, "managed_handlers"}, get_max_file_length{*this, "get_max_file_length"},
        repr_data{*this, "repr_data"}, source_hash_fn{*this, "source_hash"}, get_git_info{*this, "get_git_info"},
        hashlib{*this, "hashlib"}, REPORT_PARAMS{*this, "REPORT_PARAMS"},
        REPORT_GIT_INFO{*this, "REPORT_GIT_INFO"}, TRUNC_STR{*this, "TRUNC_STR"},
        TaskReporter{*this, "TaskReporter"}, SectionReporter{*this, "SectionReporter"},
        OMReportDetails{*this, "OMReportDetails"};
    // texts of file names
    pyl::Key slash{*this, "/"}, dash{*this, "-"}, dot{*this, "."}, empty{*this, ""},
        newline{*this, "\n"}, carriage_return{*this, "\r"}, taskresults_folder{*this, "taskresults/"};
    pyl::Ref nul{*this};        // "\0", which a key made from C text cannot hold
    pyl::Ref parent_kw{*this};  // ("parent",)
    pyl::Ref detail_kw{*this};  // ("detail",)
    pyl::Ref level_kw{*this};   // ("level",)
    // the marker folder whose file name limit was asked last, and that limit
    pyl::Ref name_max_folder{*this};
    Py_ssize_t name_limit = 0;
};

using py::getattr;
using py::setattr;
using Step = void (*)(State &, py::handle);

// `f(**record)`: every record goes to the client as keyword arguments.
py::object call_with(py::handle f, const py::dict &record) { return pyl::call(f, py::tuple(), record); }

// `text.replace(old, new)` on a str.
py::object replace(py::handle text, py::handle old, py::handle repl) {
    return pyl::steal(PyUnicode_Replace(text.ptr(), old.ptr(), repl.ptr(), -1));
}

bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()); }

py::object str_of(py::handle h) { return py::str(h); }

// `a + b`
py::object add(py::handle a, py::handle b) { return pyl::steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::object root_logger(State &st) { return pyl::vcall(getattr(st.global(st.logging), st.getLogger)); }

void flush_tasklog(State &st) { pyl::vcall_method(getattr(st.global(st.managed_handlers), st.tasklog), st.flush); }

bool git_info_wanted(State &st) {
    return pyl::truth(pyl::vcall_method(st.global(st.cfg), st.get, st.global(st.REPORT_GIT_INFO), Py_True));
}

// `repr_data({name: value for name, value in mapping.items() if name in
// REPORT_PARAMS})` of the mapping that `read` gives; empty when an
// AttributeError arises on the way.
template <class Read> py::object report_params(State &st, Read &&read) {
    try {
        py::object wanted = st.global(st.REPORT_PARAMS);
        py::dict kept;
        for (auto pair : py::iter(pyl::vcall_method(read(), st.items))) {
            py::tuple kv = pyl::as_tuple(pair);
            if (kv.size() != 2) pyl::raise(PyExc_ValueError, "a parameter item is not a name and a value");
            if (pyl::contains(wanted, kv[0])) kept[kv[0]] = kv[1];
        }
        return pyl::vcall(st.global(st.repr_data), kept);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

// ------------------------------------------------------------ marker files

// Bytes of a text as the file system encodes it: what its limits count.
Py_ssize_t fs_size(py::handle text) { return PyBytes_GET_SIZE(pyl::steal(PyUnicode_EncodeFSDefault(text.ptr())).ptr()); }

// The longest beginning of `text` whose encoded form has at most `room`
// bytes: cut between characters, never inside one.
py::object cut_to(py::handle text, Py_ssize_t room) {
    auto prefix = [&](Py_ssize_t n) { return pyl::steal(PyUnicode_Substring(text.ptr(), 0, n)); };
    Py_ssize_t lo = 0, hi = room <= 0 ? 0 : PyUnicode_GET_LENGTH(text.ptr());
    while (lo < hi) {  // the greatest n whose beginning fits
        Py_ssize_t mid = (lo + hi + 1) / 2;
        if (fs_size(prefix(mid)) <= room) lo = mid;
        else hi = mid - 1;
    }
    return prefix(lo);
}

// The first 8 hexadecimal digits of the SHA-256 of a text: what keeps two
// shortened names apart when their beginnings are the same.
py::object short_hash(State &st, py::handle text) {
    py::object data = pyl::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    py::object digest = pyl::vcall_method(pyl::vcall(getattr(st.global(st.hashlib), st.sha256), data), st.hexdigest);
    return pyl::steal(PyUnicode_Substring(digest.ptr(), 0, 8));
}

// The text with each lone surrogate (which no file system encoding takes
// as it is) replaced by "-".
py::object without_surrogates(py::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (PyUnicode_KIND(text.ptr()) == PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::object>(text);
    auto lone = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    Py_ssize_t i = 0;
    while (i < n && !lone(PyUnicode_READ_CHAR(text.ptr(), i))) ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(text);
    py::object copy = pyl::steal(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(text.ptr())));
    if (PyUnicode_CopyCharacters(copy.ptr(), 0, text.ptr(), 0, n) < 0) pyl::throw_current();
    for (; i < n; ++i)
        if (lone(PyUnicode_READ_CHAR(copy.ptr(), i)) && PyUnicode_WriteChar(copy.ptr(), i, '-') < 0)
            pyl::throw_current();
    return copy;
}

// A part of a file name that can only name a file inside the folder: no
// "/" and no NUL; one line: no line breaks, which would split it in a
// listing of the folder; and encodable: no lone surrogate.
py::object name_part(State &st, py::handle text) {
    py::object part = replace(replace(text, st.slash, st.dash), st.nul, st.dash);
    return without_surrogates(replace(replace(part, st.newline, st.dash), st.carriage_return, st.dash));
}

// The task part: besides, a leading "." (a hidden or relative name) becomes
// "-".  A task identifier that is not text stays as it is, for the name's
// join to refuse.
py::object task_part(State &st, py::handle task_id) {
    if (!is_text(task_id)) return py::reinterpret_borrow<py::object>(task_id);
    py::object part = name_part(st, task_id);
    Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
    if (n && PyUnicode_READ_CHAR(part.ptr(), 0) == '.')
        part = add(st.dash, pyl::steal(PyUnicode_Substring(part.ptr(), 1, n)));
    return part;
}

py::object dotted(State &st, std::initializer_list<py::handle> parts) {
    py::list l;
    for (auto p : parts) l.append(p);
    return pyl::steal(PyUnicode_Join(st.dot.ptr(), l.ptr()));
}

// The file system's limit for one file name in the folder, asked once for
// the folder a run writes its markers to.
Py_ssize_t name_max(State &st, py::handle folder) {
    bool plain_text = PyUnicode_CheckExact(folder.ptr());
    if (plain_text && st.name_max_folder && pyl::eq(st.name_max_folder, folder)) return st.name_limit;
    try {
        Py_ssize_t limit =
            pyl::vcall(getattr(st.global(st.os), st.pathconf), folder, st.PC_NAME_MAX).cast<Py_ssize_t>();
        if (plain_text) {
            st.name_max_folder = py::reinterpret_borrow<py::object>(folder);
            st.name_limit = limit;
        }
        return limit;
    } catch (py::error_already_set &e) {
        // a missing folder fails below, where the file is opened
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return 255;
    }
}

// An OSError for the last system call, naming `path`.
[[noreturn]] void os_error(py::handle path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    pyl::throw_current();
}

py::object fs_path(py::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) pyl::throw_current();
    return pyl::steal(encoded);
}

// The marker folder opened, never through a link: its own name, as a
// trailing "/" would follow a link there.
int open_folder(py::handle folder) {
    py::object dir = fs_path(folder);
    std::string dir_path(PyBytes_AS_STRING(dir.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(dir.ptr())));
    while (dir_path.size() > 1 && dir_path.back() == '/') dir_path.pop_back();
    int dir_fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) os_error(folder);
    return dir_fd;
}

void close_folder(PyObject *capsule) {
    void *fd = PyCapsule_GetPointer(capsule, nullptr);
    if (fd) close(static_cast<int>(reinterpret_cast<intptr_t>(fd)) - 1);
    else PyErr_Clear();
}

// The descriptor of the marker folder the root reporter `self` opened for
// `folder` (plain text), kept on it as (folder, descriptor) while the run
// writes there: no folder is opened again for every marker.  -1 when none.
int kept_folder(State &st, py::handle self, py::handle folder) {
    if (!PyUnicode_CheckExact(folder.ptr())) return -1;
    PyObject *kept = PyObject_GenericGetAttr(self.ptr(), st.marker_dir.ptr());
    if (!kept) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
        PyErr_Clear();
        return -1;
    }
    py::object held = pyl::steal(kept);
    if (!PyTuple_CheckExact(kept) || PyTuple_GET_SIZE(kept) != 2 || !PyCapsule_CheckExact(PyTuple_GET_ITEM(kept, 1)) ||
        !pyl::eq(PyTuple_GET_ITEM(kept, 0), folder))
        return -1;
    void *fd = PyCapsule_GetPointer(PyTuple_GET_ITEM(kept, 1), nullptr);
    if (!fd) pyl::throw_current();
    return static_cast<int>(reinterpret_cast<intptr_t>(fd)) - 1;
}

// Keeps `dir_fd`, the folder `folder` opened, on `self` for the next
// markers; it is closed with what holds it.  Nothing is kept for a folder
// that is not plain text.
void keep_folder(State &st, py::handle self, py::handle folder, int dir_fd) {
    if (!PyUnicode_CheckExact(folder.ptr())) {
        close(dir_fd);
        return;
    }
    PyObject *capsule = PyCapsule_New(reinterpret_cast<void *>(static_cast<intptr_t>(dir_fd) + 1), nullptr, close_folder);
    if (!capsule) {
        close(dir_fd);
        pyl::throw_current();
    }
    py::object held = pyl::steal(capsule);
    py::object kept = py::make_tuple(folder, held);
    if (PyObject_GenericSetAttr(self.ptr(), st.marker_dir.ptr(), kept.ptr()) < 0) pyl::throw_current();
}

// Append `content` (or nothing) to the marker file `name` of `folder`,
// creating it.  Neither the folder nor the file is reached through a link:
// a link put in place of either is refused, so nothing is written outside
// the folder.  The folder is opened once for the root reporter `self`.
void write_marker(State &st, py::handle self, py::handle folder, py::handle name, py::handle filename,
                  py::handle content) {
    py::object text;
    if (content) text = pyl::steal(PyUnicode_AsUTF8String(content.ptr()));
    py::object file = fs_path(name);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1, opened_errno = 0;
    int dir_fd = kept_folder(st, self, folder);
    if (dir_fd >= 0) {
        fd = openat(dir_fd, PyBytes_AS_STRING(file.ptr()), flags, 0666);
        opened_errno = errno;
        // a kept folder that is gone: the folder's name is asked again, as
        // for the first marker
        if (fd < 0 && opened_errno == ENOENT) {
            if (PyObject_GenericSetAttr(self.ptr(), st.marker_dir.ptr(), nullptr) < 0) pyl::throw_current();
            dir_fd = -1;
        }
    }
    if (dir_fd < 0) {
        dir_fd = open_folder(folder);
        fd = openat(dir_fd, PyBytes_AS_STRING(file.ptr()), flags, 0666);
        opened_errno = errno;
        try {
            keep_folder(st, self, folder, dir_fd);
        } catch (...) {
            if (fd >= 0) close(fd);
            throw;
        }
    }
    if (fd < 0) {
        errno = opened_errno;
        os_error(filename);
    }
    const char *at = text ? PyBytes_AS_STRING(text.ptr()) : nullptr;
    Py_ssize_t left = text ? PyBytes_GET_SIZE(text.ptr()) : 0;
    while (left > 0) {
        ssize_t n = write(fd, at, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) {
                    close(fd);
                    pyl::throw_current();
                }
                continue;
            }
            int written_errno = errno;
            close(fd);
            errno = written_errno;
            os_error(filename);
        }
        at += n;
        left -= n;
    }
    if (close(fd) < 0 && errno != EINTR) os_error(filename);
}

bool is_processor(State &st, py::handle item) {
    // no processor item exists before the processors are loaded
    py::object base = st.loaded_attr(st.bases_module, st.BaseProcessor);
    return base && pyl::isinstance(item, base);
}

// The item's result as its record and marker carry it: a processor that
// settled nothing passed (as the log and the standalone tree say).
py::object reported_result(State &st, py::handle item) {
    py::object result = getattr(item, st.result);
    if (result.is_none() && is_processor(st, item)) return st.from_loaded(st.results_module, st.Passed);
    return result;
}

void taskresults(State &st, py::handle self, py::handle section) {
    py::object uid = getattr(section, st.uid);
    // a common container's uid is plain text, its own full uid
    py::object full = pyl::getattr_opt(uid, st.full);
    py::object full_text = str_of(full ? full : uid);
    py::object uid_part = name_part(st, full_text);
    py::object folder = getattr(self, st.taskresultsDir);
    py::object task = task_part(st, getattr(self, st.task_id));
    py::object path_join = getattr(getattr(st.global(st.os), st.path), st.join);

    py::object name = dotted(st, {task, uid_part, name_part(st, str_of(reported_result(st, section)))});
    py::object max_length = pyl::vcall(st.global(st.get_max_file_length), folder);
    // what is left for the name: by the limit of the whole path, and by the
    // file system's limit for one name
    Py_ssize_t limit = std::min(max_length.cast<Py_ssize_t>() - fs_size(folder), name_max(st, folder));
    if (fs_size(name) <= limit) {
        write_marker(st, self, folder, name, pyl::vcall(path_join, folder, name), py::handle());
        return;
    }

    // Shortened: task, the uid's beginning, its hash, the marker and the
    // result, one byte short of the limit.
    py::object tail = dotted(st, {st.empty, short_hash(st, full_text), st.global(st.TRUNC_STR),
                                  name_part(st, str_of(reported_result(st, section)))});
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
    name = add(dotted(st, {task, cut_to(uid_part, room)}), tail);
    py::object filename = pyl::vcall(path_join, folder, name);
    py::dict content;
    content[st.uid] = uid_part;
    content[st.result] = reported_result(st, section);
    // dumped before the file is opened: a failing dump leaves no file, or
    // the file as it was
    py::object text = pyl::vcall(getattr(st.global(st.yaml), st.dump), content);
    write_marker(st, self, folder, name, filename, text);
}

// ------------------------------------------------------------ task reporter

void task_start(State &st, py::handle self) {
    flush_tasklog(st);
    py::object script = getattr(self, st.section);
    py::object hash = st.global(st.source_hash_fn);
    py::object source = getattr(script, st.source);
    setattr(script, st.source_hash, pyl::vcall(hash, source));

    py::object ospath = getattr(st.global(st.os), st.path);
    py::dict record;
    record[st.id] = getattr(self, st.task_id);
    py::object base = pyl::vcall(getattr(ospath, st.basename), source);
    record[st.name] = pyl::as_tuple(pyl::vcall(getattr(ospath, st.splitext), base))[0];
    record[st.logfile] = getattr(self, st.logfile);
    record[st.testscript] = source;
    py::object doc = getattr(getattr(script, st.module), st.doc);
    if (pyl::truth(doc)) record[st.description] = str_of(doc);
    py::object script_hash = getattr(script, st.source_hash);
    if (pyl::truth(script_hash)) record[st.testscript_hash] = script_hash;
    py::object datafile = pyl::getattr_opt(script, st.datafile);
    if (datafile && pyl::truth(datafile)) {
        if (is_text(datafile)) record[st.datafile] = datafile;
        record[st.datafile_hash] = pyl::vcall(hash, datafile);
    }
    if (git_info_wanted(st)) {
        py::object git = pyl::vcall(st.global(st.get_git_info), source, getattr(script, st.source_hash));
        if (pyl::truth(git)) record[st.xref] = git;
    }
    py::object script_type = pyl::attr_or(script, st.script_type, Py_None);
    if (pyl::truth(script_type)) record[st.script_type] = script_type;
    call_with(getattr(getattr(self, st.client), st.start_task), record);
    pyl::vcall_method(root_logger(st), st.addHandler, getattr(self, st.detail_handler));
}

void task_stop(State &st, py::handle self) {
    // the handler comes off whatever part of the stop fails: later warnings
    // must not reach a finished task's client
    pyl::try_finally(
        [&] {
            flush_tasklog(st);
            py::object script = getattr(self, st.section);
            py::dict record;
            py::object params = report_params(st, [&] { return getattr(script, st.parameters); });
            if (params) record[st.parameters] = params;
            call_with(getattr(getattr(self, st.client), st.stop_task), record);
        },
        [&] { pyl::vcall_method(root_logger(st), st.removeHandler, getattr(self, st.detail_handler)); });
}

// --------------------------------------------------------- section reporter

// The item's source; a class-based context processor has none of its own
// and reports where its class is defined.
py::object item_source(State &st, py::handle section) {
    if (py::object source = pyl::getattr_opt(section, st.source)) return source;
    py::object context_base = pyl::import_from_loaded(st.bases_module, st.BaseContextProcessor);
    if (!pyl::isinstance(section, context_base)) return getattr(section, st.source);  // its AttributeError
    return pyl::vcall(pyl::import_from_loaded(st.base_module, st.Source), pyl::type_of(section));
}

// A missing or falsy hash (None) counts as empty text.
py::object hash_text(State &st, const py::object &hash) {
    return hash && pyl::truth(hash) ? hash : py::reinterpret_borrow<py::object>(st.empty.get());
}

void section_start(State &st, py::handle self) {
    flush_tasklog(st);
    py::object section = getattr(self, st.section);
    py::object client = getattr(self, st.client);
    py::object hash = st.global(st.source_hash_fn);

    py::object found = pyl::vcall(getattr(client, st.get_section));
    py::object idlist = pyl::vcall_method(found, st.get, st.idlist, py::list());
    py::object uid = getattr(section, st.uid);
    if (pyl::truth(idlist)) {
        py::list own;
        own.append(str_of(uid));
        py::object id_path = add(idlist, own);
        // a plain-text uid (a common container's) takes no id path
        if (pyl::getattr_opt(uid, st.full)) setattr(uid, st.list, id_path);
    }

    py::dict record;
    record[st.id] = str_of(uid);
    py::object source = item_source(st, section);
    py::dict xref;
    xref[st.file] = getattr(source, st.name);
    xref[st.line] = getattr(source, st.location);
    record[st.xref] = xref;
    record[st.logfile] = getattr(self, st.logfile);
    py::object type = getattr(section, st.context_type);
    if (!pyl::truth(type)) type = getattr(pyl::type_of(section), st.class_name);
    record[st.type] = type;

    if (pyl::eq(getattr(pyl::type_of(source), st.class_name), st.Source)) {
        py::object own_hash = pyl::vcall(hash, section);
        if (pyl::truth(own_hash)) setattr(source, st.source_hash, own_hash);
    }
    py::object source_hash = pyl::getattr_opt(source, st.source_hash);
    if (source_hash) xref[st.source_hash] = source_hash;
    if (py::object ledra_uid = pyl::getattr_opt(section, st.ledra_uid)) record[st.ledra_uid] = ledra_uid;
    py::object data_hash;
    if (py::object testdata = pyl::getattr_opt(section, st.testdata)) {
        data_hash = pyl::vcall(hash, testdata);
        record[st.data_hash] = data_hash;
    }
    if (pyl::eq(type, st.Testcase)) {
        py::object text = add(hash_text(st, source_hash), hash_text(st, data_hash));
        if (pyl::truth(text)) {
            py::object signature = pyl::vcall(hash, text);
            record[st.testcase_signature] = signature;
            setattr(section, st.testcase_signature, signature);
        }
    }
    if (git_info_wanted(st)) {
        py::object get_git_info = st.global(st.get_git_info);
        py::object file = getattr(source, st.name);
        py::object git = source_hash ? pyl::vcall(get_git_info, file, getattr(source, st.source_hash))
                                     : pyl::vcall(get_git_info, file);
        if (pyl::truth(git)) pyl::vcall_method(xref, st.update, git);
    }
    for (py::handle key : {st.testcase_type.get(), st.name.get()}) {
        py::object value = pyl::attr_or(section, key, Py_None);
        if (pyl::truth(value)) record[key] = value;
    }
    py::object description = pyl::attr_or(section, st.description, Py_None);
    if (pyl::truth(description)) record[st.description] = str_of(description);
    py::object continue_ = pyl::attr_or(section, st.continue_, Py_None);
    if (!continue_.is_none()) record[st.continue_] = continue_;
    call_with(getattr(client, st.start_section), record);
}

void section_stop(State &st, py::handle self) {
    flush_tasklog(st);
    py::object section = getattr(self, st.section);
    py::dict record;
    record[st.id] = str_of(getattr(section, st.uid));
    py::object result = reported_result(st, section);
    record[st.result] = result;
    // A processor's own flag keeps its result out of the item it serves;
    // what its record says is whether that item's result counts, false
    // only for an attempt a retry discarded (as it stands now: a report
    // client that can wait for the item's stop learns the last word there).
    py::object rollup_of = is_processor(st, section) ? getattr(getattr(self, st.parent), st.section)
                                                    : py::reinterpret_borrow<py::object>(section);
    record[st.result_rollup] = pyl::attr_or(rollup_of, st.result_rollup, Py_True);
    py::object params = report_params(st, [&] { return getattr(getattr(section, st.parameters), st.local); });
    if (params) record[st.parameters] = params;
    py::object name = pyl::attr_or(section, st.name, Py_None);
    if (pyl::truth(name)) record[st.name] = name;
    py::object description = pyl::attr_or(section, st.description, Py_None);
    if (pyl::truth(description)) record[st.description] = str_of(description);
    py::object returned = pyl::attr_or(section, st.returned, Py_None);
    if (!returned.is_none()) record[st.returned] = pyl::vcall(st.global(st.repr_data), returned);
    for (py::handle key : {st.swversion.get(), st.hwversion.get(), st.fwversion.get(), st.tstversion.get()})
        if (py::object value = pyl::getattr_opt(section, key)) record[key] = str_of(value);
    py::object reason = pyl::getattr_opt(result, st.reason);
    if (reason && !reason.is_none()) {
        if (!is_text(reason)) reason = str_of(reason);
        if (pyl::truth(reason)) record[st.reason] = reason;
    }
    call_with(getattr(getattr(self, st.client), st.stop_section), record);
    pyl::vcall(getattr(self, st.taskresults), section);
}

// ------------------------------------------------------------ classes

py::object make_child(State &st, py::handle cls_name, py::handle self, py::handle section) {
    return pyl::vcall_kw(st.global(cls_name), st.parent_kw, section, self);
}

void define_root(State &st) {
    pyl::ClassBuilder<State> cb(st, "OMReporter", py::make_tuple(st.global("BaseRootReporter")), {}, kRootDoc);
    cb.method("__init__", "self, client, runinfo_dir, task_id", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        // the client first: every other name falls through to it
        setattr(self, st.client, a[1]);
        setattr(self, st.runinfo_dir, a[2]);
        setattr(self, st.task_id, a[3]);
        setattr(self, st.detail_handler, pyl::vcall(st.global(st.OMReportDetails), a[1]));
        py::object join = getattr(getattr(st.global(st.os), st.path), st.join);
        setattr(self, st.taskresultsDir, pyl::vcall(join, getattr(self, st.runinfo_dir), st.taskresults_folder));
        return py::none();
    });
    cb.method("__getattr__", "self, name", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0], name = a[1];
        // read without this method: a reporter made without its constructor
        // (a copy) has no client, and asking must not come back here
        PyObject *client = PyObject_GenericGetAttr(self.ptr(), st.client.ptr());
        if (!client) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyl::throw_current();
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                         name.ptr());
            pyl::throw_current();
        }
        return getattr(py::reinterpret_steal<py::object>(client), name);
    });
    cb.property("logfile", [](State &st, const pyl::Args &) -> py::object {
        return getattr(getattr(st.global(st.managed_handlers), st.tasklog), st.logfile);
    });
    cb.method("taskresults", "self, section", [](State &st, const pyl::Args &a) -> py::object {
        taskresults(st, a[0], a[1]);
        return py::none();
    });
    cb.method("child", "self, section", [](State &st, const pyl::Args &a) -> py::object {
        return make_child(st, st.TaskReporter, a[0], a[1]);
    });
    cb.build();
}

// The task reporter and the section reporter: `start`, `stop` and `child`,
// whose children are section reporters.
template <Step Start, Step Stop> void define_reporter(State &st, const char *name, const char *doc) {
    pyl::ClassBuilder<State> cb(st, name, py::make_tuple(st.global("BaseSectionReporter")), {}, doc);
    cb.method("start", "self", [](State &st, const pyl::Args &a) -> py::object {
        Start(st, a[0]);
        return py::none();
    });
    cb.method("stop", "self, exc_type=None, exc_value=None, traceback=None",
              [](State &st, const pyl::Args &a) -> py::object {
                  Stop(st, a[0]);
                  return py::none();
              });
    cb.method("child", "self, section", [](State &st, const pyl::Args &a) -> py::object {
        return make_child(st, st.SectionReporter, a[0], a[1]);
    });
    cb.build();
}

void define_details(State &st) {
    pyl::ClassBuilder<State> cb(st, "OMReportDetails", py::make_tuple(st.global("logging").attr("Handler")), {},
                                kDetailsDoc);
    cb.method("__init__", "self, client", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0];
        setattr(self, st.client, a[1]);
        py::object warning = getattr(st.global(st.logging), st.WARNING);
        pyl::vcall_kw(getattr(pyl::super_of(a, self), st.init), st.level_kw, warning);
        return py::none();
    });
    cb.method("emit", "self, record", [](State &st, const pyl::Args &a) -> py::object {
        py::handle self = a[0], record = a[1];
        try {
            py::object message = pyl::vcall_method(record, st.getMessage);
            py::object add_detail = getattr(getattr(self, st.client), st.add_detail);
            pyl::vcall_kw(add_detail, st.detail_kw, message);
        } catch (py::error_already_set &e) {
            // an error of the client is the logging system's to report, not
            // the code's that logged; an interrupt goes on
            if (!e.matches(PyExc_Exception)) throw;
            pyl::ExcInfo info(e);
            pyl::Handling handling(info);
            pyl::vcall_method(self, st.handleError, record);
        }
        return py::none();
    });
    cb.build();
}

// Results dump as their text, so that every marker file reads back with a
// safe YAML loader.
void register_result_representer(State &st) {
    py::object yaml = st.global(st.yaml);
    py::object represent = pyl::function(st, "represent_result", "dumper, result",
                                         [](State &st, const pyl::Args &a) -> py::object {
                                             return pyl::vcall_method(a[0], st.represent_str, str_of(a[1]));
                                         });
    py::object result_type = pyl::import_from("tarnis.results", "TestResult");
    for (const char *dumper : {"Dumper", "SafeDumper"})
        yaml.attr("add_multi_representer")(result_type, represent, py::arg("Dumper") = yaml.attr(dumper));
}

}  // namespace

PYL_MODULE(omreport, State, m, st) {
    m.doc() = "Reporter tree sending task and section records to a report client.";
    pyl::import_module(st, "os");
    pyl::import_module(st, "yaml");
    pyl::import_module(st, "logging");
    pyl::import_into(st, "tarnis.configuration", "configuration", "cfg");
    pyl::import_into(st, "tarnis.log", "managed_handlers");
    pyl::import_into(st, "tarnis.log.utils", "get_max_file_length");
    pyl::import_into(st, "tarnis.utils.utils", "repr_data");
    pyl::import_into(st, "tarnis.reporter.utils", "source_hash");
    pyl::import_into(st, "tarnis.reporter.utils", "get_git_info");
    pyl::import_into(st, "tarnis.ombril.reporter.base", "BaseRootReporter");
    pyl::import_into(st, "tarnis.ombril.reporter.base", "BaseSectionReporter");
    // the hash that keeps shortened marker-file names apart
    pyl::import_module(st, "hashlib");
    pyl::make_logger(st);
    st.set_global("__ombril_infra__", py::bool_(true));
    st.set_global("TRUNC_STR", py::str("(truncated)"));
    py::list params;
    params.append("ledra");
    params.append("ledra_folder");
    st.set_global("REPORT_PARAMS", params);
    st.set_global("REPORT_GIT_INFO", py::str("report.git_info"));

    st.nul = pyl::steal(PyUnicode_FromStringAndSize("", 1));
    st.parent_kw = py::make_tuple(st.parent.get());
    st.detail_kw = py::make_tuple(st.detail.get());
    st.level_kw = py::make_tuple(st.level.get());

    define_root(st);
    define_reporter<task_start, task_stop>(st, "TaskReporter", kTaskDoc);
    define_reporter<section_start, section_stop>(st, "SectionReporter", kSectionDoc);
    define_details(st);
    register_result_representer(st);
    // closes the marker folder a root reporter keeps open for its run
    st.set_global("close_markers",
                  pyl::function(st, "close_markers", "root", [](State &st, const pyl::Args &a) -> py::object {
                      PyObject *dict = PyObject_GenericGetDict(a[0].ptr(), nullptr);
                      if (!dict) pyl::throw_current();
                      py::object held = pyl::steal(dict);
                      if (!PyDict_Check(dict)) return py::none();
                      int kept = PyDict_Contains(dict, st.marker_dir.ptr());
                      if (kept < 0 || (kept && PyDict_DelItem(dict, st.marker_dir.ptr()) < 0)) pyl::throw_current();
                      return py::none();
                  }));
}
