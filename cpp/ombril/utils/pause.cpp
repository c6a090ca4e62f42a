// tarnis.ombril.utils.pause: pause on phrase.  A logging handler on the root
// logger that, when a message logged while an item runs matches a configured
// pattern, holds the run: in the debugger, in an interactive console, behind
// a pause file announced by e-mail, while device data is collected, or while
// a user's function runs.
#include "pylayer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

namespace {

const std::string kRule(80, '-');

// The actions a configuration may name; the handler takes its action from
// these names only.
constexpr const char *kActions[] = {"email", "pdb", "code", "collect", "custom"};

constexpr const char *kPauseFileName = "PausePhrase-DeleteMeToContinue-PID:%s.txt";
constexpr const char *kCheckListError = "Expected [dict(pattern=[], section=[])] but got '%s'";
constexpr const char *kDeviceLibrary = "orvix.libs.sdk.libs.abstracted_libs.processors";

std::string code_banner() {
    return "\n" + kRule +
           "\nPause On Phrase: Interactive Console\n"
           "-> {frame.f_code.co_filename}[{frame.f_lineno}] {frame.f_code.co_name}()\n"
           "(press Ctrl-D to resume execution)";
}
std::string pdb_banner() { return "\n" + kRule + "\nPause On Phrase: PDB Session\n"; }
std::string connection_dump_banner() { return "\n" + kRule + "\nPause On Phrase: Connection Information\n"; }
std::string email_banner() {
    return "\n" + kRule + "\nPause On Phrase: Email Notification\n-> {pause_file}\n(delete this file to resume execution)\n";
}
std::string email_message() {
    return "\n"
           "Execution of\n"
           "    '{testscript}'\n"
           "\n"
           "is currently paused on the following log message:\n"
           "    '{message}'\n"
           "\n"
           "at:\n"
           "-> {frame.f_code.co_filename}[{frame.f_lineno}] {frame.f_code.co_name}()\n"
           "\n" +
           kRule +
           "\n"
           "Section    : {section}\n"
           "Pattern    : {pattern}\n"
           "Timeout    : {timeout}\n"
           "Hostname   : {hostname}\n"
           "Pause File : {pause_file}\n"
           "             (delete this file to resume execution)\n"
           "\n";
}

// Names read on the path of every log record and of every debugger event.
#define PAUSE_KEYS(X)                                                                                           \
    X(_processing) X(executer) X(stack) X(uids) X(getMessage) X(pause_on) X(search) X(pattern_regex)            \
    X(section_regex) X(pattern) X(handleError) X(jobrun) X(runtime) X(testbed) X(_dump_connections)            \
    X(get_user_frame) X(action) X(f_code) X(co_filename) X(f_back) X(__file__) X(trace_dispatch) X(super)

struct State {
    pyl::Globals g;
    pyl::Logger logger;
    pyl::ClassCell pdb_cell, handler_cell;
#define PAUSE_KEY_MEMBER(n) py::handle n;
    PAUSE_KEYS(PAUSE_KEY_MEMBER)
#undef PAUSE_KEY_MEMBER
    py::object action_kwnames;  // (frame, section, message, pattern, pattern_match)
    py::object logging_main;    // "logging/__init__.py"
    py::object dot;             // "."

    explicit State(const pyl::Globals &globals) : g(globals), logger(globals) {
#define PAUSE_KEY_INIT(n) n = g.key(#n);
        PAUSE_KEYS(PAUSE_KEY_INIT)
#undef PAUSE_KEY_INIT
        action_kwnames = py::make_tuple(g.key("frame"), g.key("section"), g.key("message"), g.key("pattern"),
                                        g.key("pattern_match"));
        logging_main = py::str("logging/__init__.py");
        dot = py::str(".");
    }

    py::handle key(const char *name) const { return g.key(name); }
};
using StateP = std::shared_ptr<State>;

// ------------------------------------------------------------------ helpers

// dict(mapping): always a new plain dict
py::dict copy_dict(py::handle mapping) { return py::reinterpret_steal<py::dict>(pyl::vcall(pyl::builtin("dict"), mapping).release()); }

py::object item(py::handle mapping, py::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!v) pyl::throw_current();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) pyl::throw_current();
}

bool ends_with(py::handle text, py::handle suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
    if (r < 0) pyl::throw_current();
    return r == 1;
}

// template.format(**fields)
py::object format_map(py::handle tmpl, const py::dict &fields) {
    return pyl::call(py::getattr(tmpl, "format"), py::tuple(), fields);
}

// A code file the debugger and the frame search pass over: this module's own
// and the main module of the logging package, which lie between the code that
// logged and the action.
bool machinery(const State &s, py::handle filename) {
    if (pyl::compare(filename, s.g[s.__file__], Py_EQ)) return true;
    return ends_with(filename, s.logging_main);
}

py::object co_filename(const State &s, py::handle frame) {
    return py::getattr(py::getattr(frame, s.f_code), s.co_filename);
}

// --------------------------------------------------------------- check_list

[[noreturn]] void bad_list(const State &s, py::handle value) {
    py::object msg = pyl::percent_format(kCheckListError, py::make_tuple(py::str(value)));
    pyl::raise_object(s.g["SchemaError"](msg));
}

py::object check_list(const State &s, py::handle value) {
    if (!PyList_CheckExact(value.ptr())) bad_list(s, value);
    py::handle pattern = s.pattern, section = s.key("section");
    bool ok = true;
    try {
        for (auto entry : value) {
            if (!PyDict_Check(entry.ptr()) || !pyl::contains(entry, pattern)) {
                ok = false;
                break;
            }
            Py_ssize_t n = PyObject_Length(entry.ptr());
            if (n < 0) pyl::throw_current();
            if (n > 1 && (n != 2 || !pyl::contains(entry, section))) {
                ok = false;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        ok = false;
    }
    if (!ok) bad_list(s, value);
    return py::reinterpret_borrow<py::object>(value);
}

// ------------------------------------------------------------- entry points

py::object translate_pause_string(const State &s, py::handle string) {
    py::object text = pyl::vcall_method(string, s.key("strip"));
    if (pyl::truth(s.g["os"].attr("path").attr("isfile")(text))) return text;
    if (pyl::truth(pyl::vcall_method(text, s.key("startswith"), py::str("{")))) {
        try {
            return s.g["ast"].attr("literal_eval")(text);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::object msg = pyl::percent_format("invalid dict style pause on phrase input.\nGot: %s", py::make_tuple(text));
        py::object err = pyl::builtin("SyntaxError")(msg);
        // not chained to the evaluation's own error
        err.attr("__cause__") = py::none();
        err.attr("__suppress_context__") = true;
        pyl::raise_object(err);
    }
    py::dict entry;
    entry["pattern"] = text;
    py::list patterns;
    patterns.append(entry);
    py::dict config;
    config["action"] = py::str("pdb");
    config["patterns"] = patterns;
    return config;
}

py::object init(const State &s, py::handle cls, py::handle pause_on) {
    if (!pyl::truth(pause_on)) return py::none();
    py::object handler = pyl::vcall(cls, pause_on);
    pyl::vcall_method(s.g["logging"].attr("root"), s.key("addHandler"), handler);
    return py::none();
}

// ------------------------------------------------------------- construction

// The debugger and the console read the terminal: standard input must be the
// process's descriptor 0.  Standard input that cannot be had is a warning.
void take_stdin(const State &s) {
    py::object sys = s.g["sys"];
    constexpr const char *kWarning = "stdin could not be opened for Pause on Phrase";
    py::object fd;
    try {
        fd = pyl::vcall_method(py::getattr(sys, "stdin"), s.key("fileno"));
    } catch (py::error_already_set &e) {
        // no stream, a closed one, or one without a descriptor (a test
        // runner's capture)
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
        s.logger.warning(kWarning);
        return;
    }
    if (pyl::compare(fd, py::int_(0), Py_EQ)) return;
    try {
        // the stream leaves descriptor 0 open when it goes: it is the
        // process's, not the stream's
        py::object stream = s.g["os"].attr("fdopen")(0, py::arg("closefd") = false);
        py::setattr(sys, "stdin", stream);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        s.logger.warning(kWarning);
    }
}

void construct(const State &s, py::handle self, py::handle pause_on) {
    pyl::vcall(pyl::super_attr(s.handler_cell, self, "__init__"));
    py::object loader = s.g["Loader"](py::arg("schema") = s.g["pause_file_schema"]);
    py::object config = pyl::vcall_method(loader, s.key("load"), pause_on);
    py::object get = py::getattr(config, "get");

    py::setattr(self, s._processing, Py_False);
    py::setattr(self, "timeout", pyl::vcall(get, py::str("timeout"), py::int_(0)));
    py::object name = pyl::vcall(get, py::str("action"), py::str("email"));
    bool known = false;
    for (const char *action : kActions)
        if (PyUnicode_Check(name.ptr()) && pyl::compare(name, py::str(action), Py_EQ)) known = true;
    if (!known)
        pyl::raise_object(s.g["SchemaError"](py::str("unknown pause action {!r}").format(name)));
    py::setattr(self, s.action, py::getattr(self, name));
    py::setattr(self, "collection", pyl::vcall(get, py::str("collect"), py::dict()));
    py::setattr(self, "custom_data", pyl::vcall(get, py::str("custom"), py::dict()));
    py::object entries = item(config, py::str("patterns"));
    py::setattr(self, s.pause_on, entries);

    if (!pyl::compare(name, py::str("email"), Py_EQ)) take_stdin(s);

    s.logger.debug("Pause on Phrase enabled.");
    s.logger.debug("   action: %s", py::getattr(py::getattr(self, s.action), "__name__"));
    s.logger.debug("  timeout: %s", py::getattr(self, "timeout"));
    s.logger.debug(kRule.c_str());
    py::object compile = s.g["re"].attr("compile");
    py::handle section = s.key("section");
    for (auto entry : entries) {
        bool has_section = pyl::contains(entry, section);
        s.logger.debug("    pattern : %s", item(entry, s.pattern));
        s.logger.debug("    section : %s", has_section ? item(entry, section) : py::object(py::str("*")));
        set_item(entry, s.pattern_regex, pyl::vcall(compile, item(entry, s.pattern)));
        set_item(entry, s.section_regex,
                 pyl::vcall(compile, has_section ? item(entry, section) : py::object(py::str(".*"))));
    }
    s.logger.debug(kRule.c_str());
}

// ------------------------------------------------------------------ frames

py::object get_user_frame(const State &s) {
    py::object inspect = s.g["inspect"];
    py::object frame = inspect.attr("currentframe")();
    if (frame.is_none()) return frame;
    // this module has no frames of its own: the search starts at the code
    // that called into it and returns the first frame outside the machinery
    for (py::object f = frame; !f.is_none(); f = py::getattr(f, s.f_back))
        if (!machinery(s, co_filename(s, f))) return f;
    py::object current = inspect.attr("currentframe")();
    s.logger.warning("Failed to find caller stack frame - something wentwrong. Please contact Tarnis support team");
    py::object lines = s.g["traceback"].attr("format_stack")(current);
    s.logger.text("warning", py::str("\n").attr("join")(lines));
    return current;
}

// ---------------------------------------------------------------- actions

py::object pdb_action(const State &s, py::handle frame) {
    pyl::vcall(pyl::builtin("print"), s.g["PDB_BANNER"]);
    py::object debugger = pyl::vcall(s.g["PausePdb"]);
    pyl::vcall_method(debugger, s.key("set_trace"), frame);
    return py::none();
}

py::object code_action(const State &s, py::handle frame) {
    py::dict fields;
    fields["frame"] = frame;
    py::object banner = format_map(s.g["CODE_BANNER"], fields);
    s.g["code"].attr("interact")(py::arg("local") = py::getattr(frame, "f_locals"), py::arg("banner") = banner);
    return py::none();
}

py::object collect_action(const State &s, py::handle self, py::handle frame) {
    py::object post_execute_command = pyl::import_from(kDeviceLibrary, "post_execute_command");
    py::object locals = py::getattr(frame, "f_locals");
    py::object target = pyl::vcall_method(locals, s.key("get"), py::str("self"));
    pyl::call(post_execute_command, py::make_tuple(target), py::getattr(self, "collection"));
    return py::none();
}

// The steps object whose list holds the most recent step at the deepest
// level.
py::object current_steps(const State &s, py::object steps) {
    py::handle key = s.key("steps");
    while (pyl::truth(steps)) {
        py::object started = py::getattr(steps, key);
        if (!pyl::truth(started)) break;
        py::object last = item(started, py::int_(-1));
        if (!PyList_Check(py::getattr(last, key).ptr())) break;
        steps = last;
    }
    return steps;
}

py::object custom_action(const State &s, py::handle self, py::handle message, py::handle pattern_match) {
    py::dict data = copy_dict(py::getattr(self, "custom_data"));
    py::object module = pyl::vcall_method(data, s.key("pop"), py::str("module"), py::none());
    py::object method = pyl::vcall_method(data, s.key("pop"), py::str("method"), py::none());
    if (module.is_none() || method.is_none()) {
        s.logger.error("Custom pause action without module and/or method, ignoring");
        return py::none();
    }
    py::object imported = s.g["importlib"].attr("import_module")(module);

    py::list trace;
    py::object found = py::none(), steps = py::none();
    py::object test_item = s.g["TestItem"];
    for (auto info : s.g["inspect"].attr("stack")()) {
        py::object frame = py::getattr(info, "frame");
        py::object locals = py::getattr(frame, "f_locals");
        trace.append(frame);
        trace.append(locals);
        py::object value = pyl::vcall_method(locals, s.key("get"), py::str("section"));
        if (pyl::isinstance(value, test_item)) {
            found = value;
            if (pyl::has_attr(found, "parameters"))
                steps = current_steps(
                    s, pyl::vcall_method(py::getattr(py::getattr(found, "parameters"), "internal"), s.key("get"),
                                         py::str("steps")));
            break;
        }
    }
    if (found.is_none()) {
        s.logger.debug("Unable to find test item. Stack trace:");
        for (auto entry : trace) s.logger.text("debug", entry);
        s.logger.text("warning",
                      py::str("Unable to find test item, skipping custom action for message ") + py::str(message));
        return py::none();
    }
    py::object function = py::getattr(imported, method);
    py::dict head, tail;
    head["steps"] = steps;
    tail["message"] = message;
    tail["pattern_match"] = pattern_match;
    // an entry named as one of the action's own keywords is a call error
    py::dict kwargs = pyl::merge_kwargs(pyl::text(method), {head, data, tail});
    pyl::call(function, py::make_tuple(found), kwargs);
    return py::none();
}

// ------------------------------------------------------------------ e-mail

void remove_quietly(const State &s, py::handle path) {
    try {
        s.g["os"].attr("remove")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Creates this process's pause file: created anew, never through a link,
// readable by its owner only.  A regular file of ours left by an earlier run
// is replaced; anything else under the name refuses the pause (null).
// Returns the file's modification time once written.
py::object write_pause_file(const State &s, py::handle path, py::handle body) {
    py::object os = s.g["os"];
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    py::object fd;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        try {
            fd = os.attr("open")(path, flags, 0600);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
        if (fd || attempt) break;
        py::object st;
        try {
            st = os.attr("lstat")(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            continue;  // gone meanwhile: try again
        }
        long mode = st.attr("st_mode").cast<long>();
        bool ours = pyl::compare(st.attr("st_uid"), os.attr("geteuid")(), Py_EQ);
        if (!S_ISREG(mode) || !ours) break;
        os.attr("unlink")(path);
    }
    if (!fd) {
        s.logger.warning("Pause file %s exists and is not a regular file of this user: not pausing", path);
        return py::object();
    }
    py::object mtime;
    try {
        py::object f;
        try {
            f = os.attr("fdopen")(fd, "w");
        } catch (py::error_already_set &) {
            os.attr("close")(fd);
            throw;
        }
        pyl::try_finally(
            [&] {
                f.attr("write")(body);
                f.attr("flush")();
                mtime = os.attr("fstat")(fd).attr("st_mtime");
            },
            [&] { f.attr("close")(); });
    } catch (py::error_already_set &) {
        remove_quietly(s, path);
        throw;
    }
    return mtime;
}

// Sender and recipients: the job's when a job runs; the job runner's user
// while it is loaded without a job; otherwise the configuration's, by default
// the user running the run.
std::pair<py::object, py::object> mail_addresses(py::handle jobrun, bool job) {
    if (job) {
        py::object postling = jobrun.attr("runtime").attr("postling");
        return {postling.attr("from_addrs"), postling.attr("to_addrs")};
    }
    if (!jobrun.is_none()) {
        py::object user = jobrun.attr("runtime").attr("env").attr("user");
        return {user, user};
    }
    py::object cfg = pyl::import_from("tarnis.configuration", "configuration");
    py::object from = cfg.attr("get")("email.from");
    py::object to = cfg.attr("get")("email.to");
    if (from.is_none() || to.is_none()) {
        py::object user = py::module_::import("getpass").attr("getuser")();
        if (from.is_none()) from = user;
        if (to.is_none()) to = user;
    }
    return {from, to};
}

// A pause that no mail announced is no pause: its file goes, and the run
// goes on.
void mail_failed(const State &s, py::handle path, const pyl::ExcInfo &info) {
    remove_quietly(s, path);
    s.logger.warning("The pause e-mail could not be sent (%s: %s): %s removed, execution goes on without pausing",
                     py::getattr(info.type, "__name__"), info.value, path);
}

py::object email_action(const State &s, py::handle self, py::handle frame, py::handle section, py::handle message,
                        py::handle pattern) {
    py::object os = s.g["os"], time = s.g["time"], socket = s.g["socket"];
    py::object jobrun = s.g[s.jobrun];
    bool job = !jobrun.is_none() && pyl::truth(jobrun.attr("runtime").attr("job"));
    py::object directory = job ? py::object(jobrun.attr("runtime").attr("directory")) : py::object(py::str("/tmp"));
    py::object name = pyl::percent_format(kPauseFileName, py::make_tuple(os.attr("getpid")()));
    py::object path = os.attr("path").attr("join")(directory, name);
    py::object stack = py::getattr(s.g[s.executer], s.stack);
    py::object testscript = item(stack, py::int_(0)).attr("parent").attr("source");
    py::object subject = s.g["EMAIL_SUBJECT"];

    py::object timeout = py::getattr(self, "timeout");
    py::dict fields;
    fields["testscript"] = testscript;
    fields["message"] = message;
    fields["frame"] = frame;
    fields["section"] = section;
    fields["pattern"] = pattern;
    fields["timeout"] = pyl::truth(timeout) ? py::object(timeout) : py::object(py::str("not set"));
    fields["hostname"] = socket.attr("gethostname")();
    fields["pause_file"] = path;
    py::object body = format_map(s.g["EMAIL_MESSAGE"], fields);

    py::object mtime = write_pause_file(s, path, body);
    if (!mtime) return py::none();

    py::dict banner_fields;
    banner_fields["pause_file"] = path;
    try {
        s.logger.text("info", format_map(s.g["EMAIL_BANNER"], banner_fields));
        py::object mail;
        try {
            auto addresses = mail_addresses(jobrun, job);
            mail = pyl::vcall(s.g["EmailMsg"], addresses.first, addresses.second, subject, body);
            pyl::vcall_method(mail, s.key("send"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            mail_failed(s, path, pyl::ExcInfo(e));
            return py::none();
        }

        const double inf = INFINITY;
        double deadline = pyl::truth(timeout)
                              ? (py::float_(time.attr("time")()) + py::float_(timeout)).cast<double>()
                              : inf;
        bool removed = false;
        while (time.attr("time")().cast<double>() < deadline) {
            time.attr("sleep")(1);
            // one look at the file per pass: gone, or changed while the
            // timer runs
            py::object st;
            try {
                st = os.attr("stat")(path);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                s.logger.info("Pause file removed. Resuming execution...");
                removed = true;
                break;
            }
            if (std::isinf(deadline) || pyl::compare(st.attr("st_mtime"), mtime, Py_EQ)) continue;
            s.logger.info(
                "Pause file is modified therefore timer is cancelled. Execution will continue only if %s is deleted.",
                path);
            deadline = inf;
            fields["timeout"] = py::str("infinite");
            fields["hostname"] = socket.attr("gethostname")();
            py::setattr(mail, "mailbody", format_map(s.g["EMAIL_MESSAGE"], fields));
            try {
                pyl::vcall_method(mail, s.key("send"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                mail_failed(s, path, pyl::ExcInfo(e));
                return py::none();
            }
        }
        if (!removed) s.logger.info("Pause timed-out. Resuming automatically...");
    } catch (py::error_already_set &) {
        // the run goes on: no file may be left telling a person to delete it
        remove_quietly(s, path);
        throw;
    }
    remove_quietly(s, path);
    return py::none();
}

// ------------------------------------------------------------- connections

py::object dump_connections(const State &s) {
    py::object text = s.g["CONNECTION_DUMP_BANNER"];
    py::object table_class = s.g["PrettyTable"];
    py::object ip_address = s.g["ipaddress"].attr("ip_address");
    py::object ipv6 = s.g["ipaddress"].attr("IPv6Address");
    py::str separator("--------");
    auto row = [](py::handle table, py::handle label, py::handle value) {
        py::list cells;
        cells.append(label);
        cells.append(value);
        table.attr("add_row")(cells);
    };
    for (auto device : s.g[s.jobrun].attr("runtime").attr("testbed")) {
        py::dict connections = copy_dict(device.attr("connections"));
        py::object table = pyl::vcall(table_class);
        py::list header;
        header.append(py::str("Device Property"));
        header.append(py::str("Value"));
        table.attr("field_names") = header;
        row(table, py::str("Name"), device.attr("name"));
        row(table, py::str("Alias"), device.attr("alias"));
        py::object live = device.attr("connectionmgr").attr("connections");
        for (auto alias : live) {
            row(table, py::str("Active Connection"), alias);
            py::object connection = item(live, alias);
            row(table, py::str("Status"),
                py::str(pyl::truth(connection.attr("connected")) ? "Connected" : "Disconnected"));
            py::object command;
            try {
                command = connection.attr("spawn").attr("spawn_command");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
            }
            if (command) row(table, py::str("Spawn Command"), command);
        }
        row(table, separator, separator);
        py::object url = py::none();
        for (auto kv : connections) {
            py::handle definition = kv.second;
            row(table, py::str("Connection Alias"), kv.first);
            if (pyl::contains(definition, py::str("class")))
                row(table, py::str("Class"), item(definition, py::str("class")).attr("__qualname__"));
            const char *rows[][2] = {{"ip", "IP"}, {"protocol", "Protocol"}, {"port", "Port"}, {"command", "Command"}};
            for (auto &r : rows)
                if (pyl::contains(definition, py::str(r[0]))) row(table, py::str(r[1]), item(definition, py::str(r[0])));
            if (pyl::contains(definition, py::str("protocol")) && pyl::contains(definition, py::str("ip"))) {
                py::object ip = item(definition, py::str("ip"));
                bool is_v6 = false;
                try {
                    is_v6 = pyl::isinstance(ip_address(ip), ipv6);
                } catch (py::error_already_set &e) {
                    // a host name: shown as it is
                    if (!e.matches(PyExc_ValueError)) throw;
                }
                py::str protocol = py::str(item(definition, py::str("protocol")));
                py::str u = is_v6 ? py::str(protocol + py::str("://[") + py::str(ip) + py::str("]"))
                                  : py::str(protocol + py::str("://") + py::str(ip));
                if (pyl::contains(definition, py::str("port")))
                    u = py::str(u + py::str(":") + py::str(item(definition, py::str("port"))));
                url = u;
            }
            row(table, separator, separator);
        }
        if (!url.is_none() && pyl::truth(url)) row(table, py::str("URL"), url);
        text = text + py::str("\n") + py::str(table);
    }
    s.logger.text("warning", text);
    return py::none();
}

// ------------------------------------------------------------------- emit

// LAYER: the exception now set, taken as caught where C++ was called from:
// its traceback gains the entry of the calling Python frame, as if it had
// passed through it.  The logging system's error report walks the
// traceback's frames and needs at least one.
std::unique_ptr<pyl::ExcInfo> caught_here() {
    if (PyFrameObject *frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
    py::error_already_set fetched;
    return std::make_unique<pyl::ExcInfo>(fetched);
}

// One record: at most one action, run for the first entry whose section and
// pattern expressions are both found.
void examine(const State &s, py::handle self, py::handle record) {
    py::object stack = py::getattr(s.g[s.executer], s.stack);
    if (!pyl::truth(stack)) return;
    py::object section = py::reinterpret_steal<py::object>(PyUnicode_Join(s.dot.ptr(), py::getattr(stack, s.uids).ptr()));
    if (!section) pyl::throw_current();
    py::object message = pyl::vcall_method(record, s.getMessage);
    for (auto entry : py::getattr(self, s.pause_on)) {
        py::object in_section = pyl::vcall_method(item(entry, s.section_regex), s.search, section);
        py::object pattern_regex = item(entry, s.pattern_regex);
        py::object match = pyl::vcall_method(pattern_regex, s.search, message);
        if (in_section.is_none() || match.is_none()) continue;

        s.logger.warning("\nPause message %s found: %s", pattern_regex, message);
        py::object jobrun = s.g[s.jobrun];
        if (pyl::truth(jobrun) && pyl::truth(py::getattr(py::getattr(jobrun, s.runtime), s.testbed)))
            pyl::vcall_method(self, s._dump_connections);
        py::object frame = pyl::vcall_method(self, s.get_user_frame);
        pyl::vcall_kw(py::getattr(self, s.action), s.action_kwnames, frame, section, message, item(entry, s.pattern),
                      match);
        return;
    }
}

py::object emit(const State &s, py::handle self, py::handle record) {
    if (pyl::truth(py::getattr(self, s._processing))) return py::none();
    py::setattr(self, s._processing, Py_True);
    pyl::try_finally(
        [&] {
            std::unique_ptr<pyl::ExcInfo> failed;
            try {
                examine(s, self, record);
            } catch (py::error_already_set &e) {
                // an interpreter exit or an interrupt goes on to the code
                // that logged; any other failure is the logging system's to
                // report, and the run goes on
                if (!e.matches(PyExc_Exception)) throw;
                e.restore();
                failed = caught_here();
            } catch (py::builtin_exception &e) {
                e.set_error();
                failed = caught_here();
            }
            if (failed) {
                pyl::Handling handling(*failed);
                pyl::vcall_method(self, s.handleError, record);
            }
        },
        [&] { py::setattr(self, s._processing, Py_False); });
    return py::none();
}

// ---------------------------------------------------------------- debugger

py::object trace_dispatch(const State &s, py::handle self, py::handle frame, py::handle event, py::handle arg) {
    if (machinery(s, co_filename(s, frame))) return py::none();
    return pyl::vcall(pyl::super_attr(s.pdb_cell, self, s.super, s.trace_dispatch), frame, event, arg);
}

}  // namespace

PYBIND11_MODULE(pause, m) {
    pyl::init_module(m);
    pyl::Globals g(m);

    for (const char *name : {"os", "re", "sys", "pdb", "ast", "code", "time", "socket", "logging", "inspect",
                             "traceback", "ipaddress", "importlib"})
        g.set(name, py::module_::import(name));
    pyl::import_into(g, "prettytable", "PrettyTable");
    pyl::import_into(g, "tarnis.utils.yaml", "Loader");
    pyl::import_into(g, "tarnis.utils.exceptions", "SchemaError");
    for (const char *name : {"Optional", "Use", "Or", "Default"}) pyl::import_into(g, "tarnis.utils.schemaengine", name);
    pyl::import_into(g, "tarnis.utils.email", "EmailMsg");
    pyl::import_into(g, "tarnis.ombril.base", "TestItem");
    try {
        pyl::import_into(g, "tarnis", "jobrun");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        g.set("jobrun", py::none());
    }
    pyl::import_into(g, "tarnis.ombril", "executer");
    g.set("__ombril_infra__", py::bool_(true));
    g.set("CODE_BANNER", py::str(code_banner()));
    g.set("PDB_BANNER", py::str(pdb_banner()));
    g.set("CONNECTION_DUMP_BANNER", py::str(connection_dump_banner()));
    g.set("EMAIL_BANNER", py::str(email_banner()));
    g.set("EMAIL_SUBJECT", py::str("Ombril Execution Paused"));
    g.set("EMAIL_MESSAGE", py::str(email_message()));
    pyl::make_logger(g);

    auto st = std::make_shared<State>(g);

    py::object check = pyl::def(g, "check_list", "value", [st](const pyl::Args &a) { return check_list(*st, a[0]); });

    py::dict schema;
    schema[g["Optional"]("timeout")] = pyl::builtin("int");
    schema["action"] = g["Default"](g["Or"]("email", "pdb", "code", "collect", "custom"), "email");
    schema["patterns"] = g["Use"](check);
    schema[g["Optional"]("collect")] = pyl::builtin("dict");
    schema[g["Optional"]("custom")] = pyl::builtin("dict");
    g.set("pause_file_schema", schema);

    pyl::ClassBuilder pb(g, "PausePdb", py::make_tuple(g["pdb"].attr("Pdb")));
    st->pdb_cell = pb.cell();
    pb.method("trace_dispatch", "self, frame, event, arg",
              [st](const pyl::Args &a) { return trace_dispatch(*st, a[0], a[1], a[2], a[3]); });
    pb.build();

    const std::string action_params = "self, frame, section, message, pattern, **kwargs";
    pyl::ClassBuilder hb(g, "PauseOnPhrase", py::make_tuple(g["logging"].attr("Handler")));
    st->handler_cell = hb.cell();
    hb.classmethod("init", "cls, pause_on", [st](const pyl::Args &a) { return init(*st, a[0], a[1]); });
    hb.staticmethod("translate_pause_string", "string",
                    [st](const pyl::Args &a) { return translate_pause_string(*st, a[0]); });
    hb.method("__init__", "self, pause_on", [st](const pyl::Args &a) {
        construct(*st, a[0], a[1]);
        return py::none();
    });
    hb.staticmethod("get_user_frame", "", [st](const pyl::Args &) { return get_user_frame(*st); });
    hb.method("code", action_params, [st](const pyl::Args &a) { return code_action(*st, a[1]); });
    hb.method("collect", action_params, [st](const pyl::Args &a) { return collect_action(*st, a[0], a[1]); });
    hb.method("custom", "self, frame, section, message, pattern, pattern_match, **kwargs",
              [st](const pyl::Args &a) { return custom_action(*st, a[0], a[3], a[5]); });
    hb.method("pdb", action_params, [st](const pyl::Args &a) { return pdb_action(*st, a[1]); });
    hb.method("email", action_params,
              [st](const pyl::Args &a) { return email_action(*st, a[0], a[1], a[2], a[3], a[4]); });
    hb.method("emit", "self, record", [st](const pyl::Args &a) { return emit(*st, a[0], a[1]); });
    hb.method("_dump_connections", "self", [st](const pyl::Args &) { return dump_connections(*st); });
    hb.build();
}
