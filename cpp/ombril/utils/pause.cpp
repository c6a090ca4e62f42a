// tarnis.ombril.utils.pause: pause on phrase.  A logging handler on the root
// logger that, when a message logged while an item runs matches a configured
// pattern, holds the run: in the debugger, in an interactive console, behind
// a pause file announced by e-mail, while device data is collected, or while
// a user's function runs.
#include "pyl.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <optional>

namespace {

// Builds a Python module whose logging handler tests log records against configured entries and,
// on a match, runs one blocking action. Loading the handler checks the configuration against a
// schema and writes compiled expressions into its entries. After that, emit passes a record to
// examine, which forms the dotted path of the running items, and try_entry tests path and message
// for one entry after another until one matches. The chosen action is a bound method kept on the
// handler, and it gets the first frame outside the logging machinery. State carries the names, the
// last path and its search results from record to record. The handler's _processing flag keeps
// messages logged during a pause from starting another.
const std::string kRule(80, '-');

// The actions a configuration may name; the handler takes its action from
// these names only.
constexpr const char *kActions[] = {"email", "pdb", "code", "collect", "custom"};

// The placeholder takes the process id, so process 4321 waits on
// PausePhrase-DeleteMeToContinue-PID:4321.txt. Processes that run at the same time and share a
// directory therefore wait on different files.
constexpr const char *kPauseFileName = "PausePhrase-DeleteMeToContinue-PID:%s.txt";
constexpr const char *kCheckListError = "Expected [dict(pattern=[], section=[])] but got '%s'";
constexpr const char *kDeviceLibrary = "orvix.libs.sdk.libs.abstracted_libs.processors";

// A str.format template that code_action fills with the single field frame. The braces read
// attributes of that frame, while the square brackets lie outside them and are printed as they
// are, giving a line such as "-> /tests/a.py[12] setup()". Renaming the field here without
// changing code_action raises KeyError at the pause.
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
// A str.format template whose fields are supplied by email_action, for the pause file, the first
// mail and the mail sent when the timer is cancelled. Values put in are not parsed again, so
// braces inside a log message come through unchanged.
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

// The module's state, handed to the functions below as st. The Key members fix the text of
// attribute, dictionary and global names in one place. The Ref members hold Python objects set by
// the module body or along the emit path.
struct State : pyl::State {
    using pyl::State::State;
    // the handler's attributes
    pyl::Key _processing{*this, "_processing"}, timeout{*this, "timeout"}, action{*this, "action"},
        collection{*this, "collection"}, custom_data{*this, "custom_data"}, pause_on{*this, "pause_on"},
        handleError{*this, "handleError"}, get_user_frame{*this, "get_user_frame"},
        _dump_connections{*this, "_dump_connections"};
    // configuration and entries
    pyl::Key pattern{*this, "pattern"}, section{*this, "section"}, pattern_regex{*this, "pattern_regex"},
        section_regex{*this, "section_regex"}, patterns{*this, "patterns"}, collect{*this, "collect"},
        custom{*this, "custom"}, module{*this, "module"}, method{*this, "method"}, email{*this, "email"};
    // what the module reads of other objects
    pyl::Key stack{*this, "stack"}, uids{*this, "uids"}, getMessage{*this, "getMessage"}, search{*this, "search"},
        runtime{*this, "runtime"}, testbed{*this, "testbed"}, job{*this, "job"}, directory{*this, "directory"},
        f_code{*this, "f_code"}, co_filename{*this, "co_filename"}, f_back{*this, "f_back"},
        f_locals{*this, "f_locals"}, trace_dispatch{*this, "trace_dispatch"}, get{*this, "get"},
        pop{*this, "pop"}, strip{*this, "strip"}, startswith{*this, "startswith"}, addHandler{*this, "addHandler"},
        fileno{*this, "fileno"}, load{*this, "load"}, set_trace{*this, "set_trace"}, steps{*this, "steps"},
        parameters{*this, "parameters"}, internal{*this, "internal"}, send{*this, "send"},
        mailbody{*this, "mailbody"}, self_{*this, "self"}, frame{*this, "frame"}, format{*this, "format"};
    // module globals, read at each use
    pyl::Key executer{*this, "executer"}, jobrun{*this, "jobrun"}, file{*this, "__file__"}, os{*this, "os"},
        re{*this, "re"}, sys{*this, "sys"}, ast{*this, "ast"}, code{*this, "code"}, time{*this, "time"},
        socket{*this, "socket"}, logging{*this, "logging"}, inspect{*this, "inspect"},
        traceback{*this, "traceback"}, ipaddress{*this, "ipaddress"}, importlib{*this, "importlib"},
        PrettyTable{*this, "PrettyTable"}, Loader{*this, "Loader"}, SchemaError{*this, "SchemaError"},
        EmailMsg{*this, "EmailMsg"}, TestItem{*this, "TestItem"}, PausePdb{*this, "PausePdb"},
        pause_file_schema{*this, "pause_file_schema"}, CODE_BANNER{*this, "CODE_BANNER"},
        PDB_BANNER{*this, "PDB_BANNER"}, CONNECTION_DUMP_BANNER{*this, "CONNECTION_DUMP_BANNER"},
        EMAIL_BANNER{*this, "EMAIL_BANNER"}, EMAIL_SUBJECT{*this, "EMAIL_SUBJECT"},
        EMAIL_MESSAGE{*this, "EMAIL_MESSAGE"};
    // logging_main is compared as a suffix of a code file's name, so it matches the package's main
    // module wherever Python is installed, but not other files of the package such as
    // logging/handlers.py.
    pyl::Key logging_main{*this, "logging/__init__.py"}, dot{*this, "."}, uid{*this, "uid"},
        executer_module{*this, "tarnis.ombril.executer.implementation"}, own_stack_uids{*this, "_own_stack_uids"};
    // Names for the values that try_entry passes to an action, paired with them by position. A
    // change of order here must be made in that call as well.
    pyl::Ref action_kwnames{*this};  // (frame, section, message, pattern, pattern_match)
    // Lets try_entry recognise a genuine compiled expression, whose search it may leave out when
    // the section does not match.
    pyl::Ref pattern_type{*this};    // re.Pattern

    // The section path last formed, kept while the running items' uids are
    // those same text objects (a text does not change: the same objects join
    // to the same path), and which entries' section expressions, by
    // identity, are found in it.
    pyl::Ref seen_uids{*this};      // tuple of texts, or empty
    // The joined text for seen_uids. in_section compares this object by identity, so section_path
    // must hand out this same object for as long as the uids are unchanged.
    pyl::Ref seen_path{*this};
    pyl::Ref seen_sections{*this};  // list: the section expressions asked of seen_path, in entry order
    // Runs parallel to seen_sections: element i is the answer for expression i. Both grow together
    // and only at the end, and both start afresh with a new path.
    std::vector<bool> seen_found;
};

// ------------------------------------------------------------------ helpers

// dict(mapping): always a new plain dict
py::dict copy_dict(py::handle mapping) {
    // Constructing a pybind11 dict from something that is already a dict would share it. Calling
    // Python's dict makes the copy, which matters where the caller removes entries from it.
    return py::reinterpret_steal<py::dict>(pyl::vcall(pyl::builtin("dict"), mapping).release());
}

// Works as mapping[key] does in Python, so a missing key is an error and not a null result. It
// also serves for list positions, such as -1 for the last step.
py::object item(py::handle mapping, py::handle key) { return pyl::steal(PyObject_GetItem(mapping.ptr(), key.ptr())); }

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) pyl::throw_current();
}

// A direction of +1 asks for a match at the end of the text, where -1 would ask at the start. The
// end bound is clipped to the text's length, and a negative result means a Python error is set.
bool ends_with(py::handle text, py::handle suffix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
    if (r < 0) pyl::throw_current();
    return r == 1;
}

// template.format(**fields)
py::object format_map(State &st, py::handle tmpl, const py::dict &fields) {
    // The fields travel as keyword arguments. A field the template doesn't use is ignored, while a
    // name it uses that is absent raises KeyError.
    return pyl::call(py::getattr(tmpl, st.format), py::tuple(), fields);
}

// A code file the debugger and the frame search pass over: this module's own
// and the main module of the logging package, which lie between the code that
// logged and the action.
bool machinery(State &st, py::handle frame) {
    // The first test is for the whole file name, the second for an ending. Both get_user_frame and
    // the debugger class rely on this one answer, so the frame chosen for a pause is not one that
    // the debugger passes over.
    py::object filename = py::getattr(py::getattr(frame, st.f_code), st.co_filename);
    if (pyl::eq(filename, st.global(st.file))) return true;
    return ends_with(filename, st.logging_main);
}

[[noreturn]] void schema_error(State &st, py::handle message) {
    pyl::raise_object(pyl::vcall(st.global(st.SchemaError), message));
}

// --------------------------------------------------------------- check_list

py::object check_list(State &st, py::handle value) {
    // Requires an exact list; a subclass is refused. An entry must have a pattern and may have a
    // section and nothing else: {pattern, section} passes, {pattern, timeout} fails for want of
    // section at length 2, and three keys fail on length. An empty list passes.
    if (!PyList_CheckExact(value.ptr()))
        schema_error(st, pyl::percent_format(kCheckListError, py::make_tuple(py::str(value))));
    bool ok = true;
    try {
        for (auto entry : value) {
            if (!PyDict_Check(entry.ptr()) || !pyl::contains(entry, st.pattern)) {
                ok = false;
                break;
            }
            // The pattern key is known to be present here, so a length of 1 needs no further test
            // and only length 2 has to be checked for the section key.
            Py_ssize_t n = PyObject_Length(entry.ptr());
            if (n < 0) pyl::throw_current();
            if (n > 1 && (n != 2 || !pyl::contains(entry, st.section))) {
                ok = false;
                break;
            }
        }
    } catch (py::error_already_set &e) {
        // A type or value error raised while an entry is being inspected counts as a malformed
        // list. Other errors go on to the caller as they are.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        ok = false;
    }
    // Raised after the try block has ended, so the handler above cannot catch this error itself.
    if (!ok) schema_error(st, pyl::percent_format(kCheckListError, py::make_tuple(py::str(value))));
    return py::reinterpret_borrow<py::object>(value);
}

// ------------------------------------------------------------- entry points

py::object translate_pause_string(State &st, py::handle string) {
    // The order decides the meaning: an existing file wins, then text that starts with a brace,
    // and what remains is a pattern. With no file of that name, " Failed " is stripped and becomes
    // the action pdb with the one entry {pattern: Failed}. A relative file name is looked up from
    // the current directory.
    py::object text = pyl::vcall_method(string, st.strip);
    if (pyl::truth(st.global(st.os).attr("path").attr("isfile")(text))) return text;
    if (pyl::truth(pyl::vcall_method(text, st.startswith, py::str("{")))) {
        try {
            // literal_eval accepts Python literals only, so names and calls in the text end in the
            // SyntaxError below instead of being executed.
            return st.global(st.ast).attr("literal_eval")(text);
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
    entry[st.pattern] = text;
    py::list patterns;
    patterns.append(entry);
    py::dict config;
    // A bare phrase pauses in the debugger, unlike a configuration that names no action, for which
    // email is the default.
    config[st.action] = py::str("pdb");
    config[st.patterns] = patterns;
    return config;
}

py::object init(State &st, py::handle cls, py::handle pause_on) {
    // Nothing is installed for None, an empty text or an empty dict. Otherwise the handler is
    // attached to the root logger only once it has been built, so a bad configuration raises and
    // leaves the logger as it was.
    if (!pyl::truth(pause_on)) return py::none();
    py::object handler = pyl::vcall(cls, pause_on);
    pyl::vcall_method(st.global(st.logging).attr("root"), st.addHandler, handler);
    return py::none();
}

// ------------------------------------------------------------- construction

// The debugger and the console read the terminal: standard input must be the
// process's descriptor 0.  Standard input that cannot be had is a warning.
void take_stdin(State &st) {
    py::object sys = st.global(st.sys);
    constexpr const char *kWarning = "stdin could not be opened for Pause on Phrase";
    py::object fd;
    try {
        fd = pyl::vcall_method(py::getattr(sys, "stdin"), st.fileno);
    } catch (py::error_already_set &e) {
        // no stream, a closed one, or one without a descriptor (a test
        // runner's capture)
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError)) throw;
        pyl::log(st).warning(kWarning);
        return;
    }
    // Standard input that already reads descriptor 0 is left alone, along with whatever its stream
    // has buffered.
    if (pyl::eq(fd, py::int_(0))) return;
    // Opening fails with OSError when the process has no open descriptor 0. The handler is then
    // still built, and the warning is the only sign.
    try {
        // the stream leaves descriptor 0 open when it goes: it is the
        // process's, not the stream's
        py::object stream = st.global(st.os).attr("fdopen")(0, py::arg("closefd") = false);
        py::setattr(sys, "stdin", stream);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        pyl::log(st).warning(kWarning);
    }
}

void construct(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    // The logging base class sets up its own attributes here, among them the level and the lock
    // taken around emit, so this comes before anything else is stored on the handler.
    pyl::vcall(pyl::super_of(a, self).attr("__init__"));
    py::object loader = st.global(st.Loader)(py::arg("schema") = st.global(st.pause_file_schema));
    py::object config = pyl::vcall_method(loader, st.load, a[1]);
    py::object get = py::getattr(config, st.get);

    py::setattr(self, st._processing, Py_False);
    // Zero stands for no timeout: email_action tests the value for truth and then waits without a
    // deadline.
    py::setattr(self, st.timeout, pyl::vcall(get, st.timeout, py::int_(0)));
    py::object name = pyl::vcall(get, st.action, st.email);
    bool known = false;
    // The name is looked up on the handler itself below, where any attribute would be found.
    // Without this test a configuration naming "emit" would make the handler's own emit its
    // action.
    for (const char *action : kActions)
        if (PyUnicode_Check(name.ptr()) && pyl::eq(name, py::str(action))) known = true;
    if (!known) schema_error(st, py::str("unknown pause action {!r}").format(name));
    // Keeps the bound method, not the name, so try_entry can call the action without another
    // lookup. An override in a subclass is picked up here.
    py::setattr(self, st.action, py::getattr(self, name));
    py::setattr(self, st.collection, pyl::vcall(get, st.collect, py::dict()));
    py::setattr(self, st.custom_data, pyl::vcall(get, st.custom, py::dict()));
    py::object entries = item(config, st.patterns);
    py::setattr(self, st.pause_on, entries);

    // Applies to every action but email, so collect and custom take over standard input as well.
    if (!pyl::eq(name, st.email)) take_stdin(st);

    pyl::Log log = pyl::log(st);
    log.debug("Pause on Phrase enabled.");
    log.debug("   action: %s", py::getattr(py::getattr(self, st.action), "__name__"));
    log.debug("  timeout: %s", py::getattr(self, st.timeout));
    log.debug(kRule.c_str());
    py::object compile = st.global(st.re).attr("compile");
    auto text_regex = [&](py::handle source) {
        py::object regex = pyl::vcall(compile, source);
        // a bytes pattern compiles, but then fails on every message logged
        if (!PyUnicode_Check(py::getattr(regex, st.pattern).ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot match log messages with the bytes pattern %R", source.ptr());
            pyl::throw_current();
        }
        return regex;
    };
    // The compiled expressions are stored in the entry dictionaries themselves, beside the texts
    // they come from, and try_entry reads them there. An entry without a section gets ".*", which
    // is found in any path, even an empty one.
    for (auto entry : entries) {
        bool has_section = pyl::contains(entry, st.section);
        log.debug("    pattern : %s", item(entry, st.pattern));
        log.debug("    section : %s", has_section ? item(entry, st.section) : py::object(py::str("*")));
        set_item(entry, st.pattern_regex, text_regex(item(entry, st.pattern)));
        set_item(entry, st.section_regex, text_regex(has_section ? item(entry, st.section) : py::object(py::str(".*"))));
    }
    log.debug(kRule.c_str());
}

// ------------------------------------------------------------------ frames

py::object get_user_frame(State &st) {
    // Walks from the innermost frame outwards through f_back. When a test function logs, logging's
    // own frames come first and are skipped, and the test function's frame is returned.
    py::object inspect = st.global(st.inspect);
    py::object frame = inspect.attr("currentframe")();
    // currentframe gives None on a Python without stack frame support, and the caller then
    // receives None as its frame.
    if (frame.is_none()) return frame;
    // this module has no frames of its own: the search starts at the code
    // that called into it and returns the first frame outside the machinery
    for (py::object f = frame; !f.is_none(); f = py::getattr(f, st.f_back))
        if (!machinery(st, f)) return f;
    // Reached when every frame on the stack belongs to the machinery. The innermost frame is
    // returned so that the action still has one to work with. During a pause these warnings come
    // back to emit, which drops them because _processing is set.
    py::object current = inspect.attr("currentframe")();
    pyl::Log log = pyl::log(st);
    log.warning("Failed to find caller stack frame - something wentwrong. Please contact Tarnis support team");
    py::object lines = st.global(st.traceback).attr("format_stack")(current);
    log.text("warning", py::str("\n").attr("join")(lines));
    return current;
}

// ---------------------------------------------------------------- actions

py::object pdb_action(State &st, py::handle frame) {
    // set_trace arms tracing from the given frame and returns; the prompt comes with a later trace
    // event. On the way back to the code that logged, control runs through logging's frames, which
    // PausePdb's trace_dispatch passes over so that the session doesn't open there.
    pyl::vcall(pyl::builtin("print"), st.global(st.PDB_BANNER));
    py::object debugger = pyl::vcall(st.global(st.PausePdb));
    pyl::vcall_method(debugger, st.set_trace, frame);
    return py::none();
}

// interact blocks until the console gets end of file, and that holds the run. The console sees the
// names of the frame that logged; whether an assignment made there reaches a function's real local
// variable depends on the Python version.
py::object code_action(State &st, py::handle frame) {
    py::dict fields;
    fields[st.frame] = frame;
    py::object banner = format_map(st, st.global(st.CODE_BANNER), fields);
    st.global(st.code).attr("interact")(py::arg("local") = py::getattr(frame, st.f_locals),
                                        py::arg("banner") = banner);
    return py::none();
}

py::object collect_action(State &st, py::handle self, py::handle frame) {
    // Looked up when the action runs, so the other actions work without the device library. If the
    // import fails during a pause, emit hands the error to handleError and the run goes on.
    py::object post_execute_command = pyl::import_from(kDeviceLibrary, "post_execute_command");
    // The object collected for is whatever the logging code calls self. For code outside a method
    // the lookup yields None, and None is passed on.
    py::object target = pyl::vcall_method(py::getattr(frame, st.f_locals), st.get, st.self_);
    pyl::call(post_execute_command, py::make_tuple(target), py::getattr(self, st.collection));
    return py::none();
}

// The steps object whose list holds the most recent step at the deepest
// level.
py::object current_steps(State &st, py::object steps) {
    // Follows the last started step downwards while that step has a list of its own. Say the list
    // is [A, B], B's list is [C], and C's steps attribute is not a list: the first pass moves to
    // B, the second stops there, and B is returned. None or an empty object comes back unchanged.
    while (pyl::truth(steps)) {
        py::object started = py::getattr(steps, st.steps);
        if (!pyl::truth(started)) break;
        py::object last = item(started, py::int_(-1));
        if (!PyList_Check(py::getattr(last, st.steps).ptr())) break;
        steps = last;
    }
    return steps;
}

py::object custom_action(State &st, py::handle self, py::handle message, py::handle pattern_match) {
    // module and method are popped so that what remains can serve as the user's keyword arguments.
    // The pops work on a copy, because popping from the configuration itself would leave the next
    // match without a module.
    py::dict data = copy_dict(py::getattr(self, st.custom_data));
    py::object module = pyl::vcall_method(data, st.pop, st.module, py::none());
    py::object method = pyl::vcall_method(data, st.pop, st.method, py::none());
    pyl::Log log = pyl::log(st);
    if (module.is_none() || method.is_none()) {
        log.error("Custom pause action without module and/or method, ignoring");
        return py::none();
    }
    py::object imported = st.global(st.importlib).attr("import_module")(module);

    py::list trace;
    py::object found = py::none(), steps = py::none();
    py::object test_item = st.global(st.TestItem);
    // Searches from the innermost frame outwards for a local named section that holds a test item,
    // so the nearest one wins. The frames passed are gathered for the debug output below.
    for (auto info : st.global(st.inspect).attr("stack")()) {
        py::object frame = py::getattr(info, st.frame);
        py::object locals = py::getattr(frame, st.f_locals);
        trace.append(frame);
        trace.append(locals);
        py::object value = pyl::vcall_method(locals, st.get, st.section);
        if (pyl::isinstance(value, test_item)) {
            found = value;
            // steps stays None for an item without parameters or without steps, and the function
            // receives steps=None in that case.
            if (pyl::has_attr(found, st.parameters))
                steps = current_steps(st, pyl::vcall_method(py::getattr(py::getattr(found, st.parameters), st.internal),
                                                            st.get, st.steps));
            break;
        }
    }
    if (found.is_none()) {
        log.debug("Unable to find test item. Stack trace:");
        for (auto entry : trace) log.text("debug", entry);
        log.text("warning", py::str("Unable to find test item, skipping custom action for message ") + py::str(message));
        return py::none();
    }
    // With the custom data {module: m, method: f, level: 3} the call becomes f(item, steps=...,
    // level=3, message=..., pattern_match=...).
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

void remove_quietly(State &st, py::handle path) {
    // The file being gone already is an ordinary case: email_action calls this at its end even
    // when a person has just deleted the file. Other operating system errors are dropped too, so
    // clean-up cannot replace an error that is on its way to the caller.
    try {
        st.global(st.os).attr("remove")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Creates this process's pause file: created anew, never through a link,
// readable by its owner only.  A regular file of ours left by an earlier run
// is replaced; anything else under the name refuses the pause (null).
// Returns the file's modification time once written.
py::object write_pause_file(State &st, py::handle path, py::handle body) {
    py::object os = st.global(st.os);
    // O_EXCL together with O_CREAT makes open fail when the name exists in any form, a dangling
    // link included, and that is the FileExistsError handled below. O_CLOEXEC keeps the descriptor
    // out of programs this process starts.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    py::object fd;
    // Two attempts are enough for a leftover file: the first meets it and removes it, the second
    // creates the new one. If the name is taken again by then, the loop ends without a descriptor
    // and no pause takes place.
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        try {
            fd = os.attr("open")(path, flags, 0600);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
        // This tests whether an object is held, not the number in it, so descriptor 0 counts as
        // opened.
        if (fd || attempt) break;
        py::object info;
        try {
            // lstat describes the name itself and doesn't follow a link, so a link to one of the
            // user's own regular files is still refused below.
            info = os.attr("lstat")(path);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            continue;  // gone meanwhile: try again
        }
        long mode = info.attr("st_mode").cast<long>();
        bool ours = pyl::eq(info.attr("st_uid"), os.attr("geteuid")());
        if (!S_ISREG(mode) || !ours) break;
        os.attr("unlink")(path);
    }
    if (!fd) {
        pyl::log(st).warning("Pause file %s exists and is not a regular file of this user: not pausing", path);
        return py::object();
    }
    py::object mtime;
    try {
        py::object f;
        try {
            // If no stream comes of this, the descriptor has to be closed by hand. Once there is
            // one, closing the stream closes the descriptor too.
            f = os.attr("fdopen")(fd, "w");
        } catch (py::error_already_set &) {
            os.attr("close")(fd);
            throw;
        }
        pyl::try_finally(
            [&] {
                f.attr("write")(body);
                // The time must be read after the text has reached the file. Without this flush
                // the write would happen at close, the file's time could move past the recorded
                // one, and the wait in email_action would take that for a person's edit and cancel
                // the timer.
                f.attr("flush")();
                mtime = os.attr("fstat")(fd).attr("st_mtime");
            },
            [&] { f.attr("close")(); });
    } catch (py::error_already_set &) {
        // A file that could not be written in full is not left behind.
        remove_quietly(st, path);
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
    // jobrun is None when the job runner could not be imported at load time, and only then does
    // the configuration decide.
    if (!jobrun.is_none()) {
        py::object user = jobrun.attr("runtime").attr("env").attr("user");
        return {user, user};
    }
    py::object cfg = pyl::import_from("tarnis.configuration", "configuration");
    py::object from = cfg.attr("get")("email.from");
    py::object to = cfg.attr("get")("email.to");
    // Each side falls back on its own: with a sender configured and no recipient, the mail goes
    // from the configured sender to the current user.
    if (from.is_none() || to.is_none()) {
        py::object user = py::module_::import("getpass").attr("getuser")();
        if (from.is_none()) from = user;
        if (to.is_none()) to = user;
    }
    return {from, to};
}

// A pause that no mail announced is no pause: its file goes, and the run
// goes on.
void mail_failed(State &st, py::handle path, const pyl::ExcInfo &info) {
    remove_quietly(st, path);
    pyl::log(st).warning(
        "The pause e-mail could not be sent (%s: %s): %s removed, execution goes on without pausing",
        py::getattr(info.type, "__name__"), info.value, path);
}

py::object email_action(State &st, py::handle self, py::handle frame, py::handle section, py::handle message,
                        py::handle pattern) {
    // The file is created before the mail that names it, so a reader of the mail has something to
    // delete. After that the function looks at the file once per pass until it is gone or the
    // deadline is over.
    py::object os = st.global(st.os), time = st.global(st.time), socket = st.global(st.socket);
    py::object jobrun = st.global(st.jobrun);
    // The test for None comes first because the runtime attribute cannot be read from a missing
    // job runner.
    bool job = !jobrun.is_none() && pyl::truth(py::getattr(py::getattr(jobrun, st.runtime), st.job));
    py::object directory = job ? py::getattr(py::getattr(jobrun, st.runtime), st.directory)
                               : py::object(py::str("/tmp"));
    py::object name = pyl::percent_format(kPauseFileName, py::make_tuple(os.attr("getpid")()));
    py::object path = os.attr("path").attr("join")(directory, name);
    py::object stack = py::getattr(st.global(st.executer), st.stack);
    // Position 0 is the outermost running item. examine has already returned for an empty stack,
    // so during a pause the position exists.
    py::object testscript = item(stack, py::int_(0)).attr("parent").attr("source");
    py::object subject = st.global(st.EMAIL_SUBJECT);

    py::object timeout = py::getattr(self, st.timeout);
    py::dict fields;
    fields["testscript"] = testscript;
    fields["message"] = message;
    fields[st.frame] = frame;
    fields[st.section] = section;
    fields[st.pattern] = pattern;
    fields[st.timeout] = pyl::truth(timeout) ? py::object(timeout) : py::object(py::str("not set"));
    fields["hostname"] = socket.attr("gethostname")();
    fields["pause_file"] = path;
    py::object body = format_map(st, st.global(st.EMAIL_MESSAGE), fields);

    py::object mtime = write_pause_file(st, path, body);
    if (!mtime) return py::none();

    pyl::Log log = pyl::log(st);
    py::dict banner_fields;
    banner_fields["pause_file"] = path;
    try {
        log.text("info", format_map(st, st.global(st.EMAIL_BANNER), banner_fields));
        py::object mail;
        try {
            auto addresses = mail_addresses(jobrun, job);
            mail = pyl::vcall(st.global(st.EmailMsg), addresses.first, addresses.second, subject, body);
            pyl::vcall_method(mail, st.send);
        } catch (py::error_already_set &e) {
            // An interrupt is not an Exception: it goes on to the outer handler, which removes the
            // file and lets it through to the code that logged.
            if (!e.matches(PyExc_Exception)) throw;
            mail_failed(st, path, pyl::ExcInfo(e));
            return py::none();
        }

        const double inf = INFINITY;
        // With a timeout of 300 seconds at time 1000 the deadline is 1300. With a timeout of 0 it
        // is infinity, the comparison below stays true, and only the file can end the wait.
        double deadline = pyl::truth(timeout)
                              ? (py::float_(time.attr("time")()) + py::float_(timeout)).cast<double>()
                              : inf;
        bool removed = false;
        while (time.attr("time")().cast<double>() < deadline) {
            // Sleeping through Python's time module lets other threads run meanwhile. The run may
            // resume about a second after the file is deleted or the deadline has gone by.
            time.attr("sleep")(1);
            // one look at the file per pass: gone, or changed while the
            // timer runs
            py::object info;
            try {
                info = os.attr("stat")(path);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
                log.info("Pause file removed. Resuming execution...");
                removed = true;
                break;
            }
            // Once the deadline is infinite, changes no longer matter and only deletion does, so
            // the second mail is sent at most once. Any difference in the time counts as a change,
            // an earlier one as well.
            if (std::isinf(deadline) || pyl::eq(info.attr("st_mtime"), mtime)) continue;
            log.info("Pause file is modified therefore timer is cancelled. Execution will continue only if %s is "
                     "deleted.",
                     path);
            deadline = inf;
            fields[st.timeout] = py::str("infinite");
            fields["hostname"] = socket.attr("gethostname")();
            // The same mail object is sent again with a new body, made from the earlier fields
            // with timeout and hostname replaced.
            py::setattr(mail, st.mailbody, format_map(st, st.global(st.EMAIL_MESSAGE), fields));
            try {
                pyl::vcall_method(mail, st.send);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                mail_failed(st, path, pyl::ExcInfo(e));
                // With the timer already cancelled, going on here would mean an endless wait that
                // no mail had told of, so the pause ends.
                return py::none();
            }
        }
        // The loop also ends when the deadline passes, and the flag tells the two cases apart.
        // After a timeout the file still exists and is removed below.
        if (!removed) log.info("Pause timed-out. Resuming automatically...");
    } catch (...) {
        // the run goes on: no file may be left telling a person to delete it
        remove_quietly(st, path);
        throw;
    }
    remove_quietly(st, path);
    return py::none();
}

// ------------------------------------------------------------- connections

void add_row(py::handle table, const char *label, py::handle value) {
    py::list cells;
    cells.append(py::str(label));
    cells.append(value);
    table.attr("add_row")(cells);
}

// Reads the testbed without testing for it: try_entry calls this only when the job runner and its
// testbed are both there. A table is made for each device, and all of them go out as one warning.
py::object dump_connections(State &st) {
    py::object text = st.global(st.CONNECTION_DUMP_BANNER);
    py::object table_class = st.global(st.PrettyTable);
    py::object ipaddress = st.global(st.ipaddress);
    py::str separator("--------");
    for (auto device : py::getattr(py::getattr(st.global(st.jobrun), st.runtime), st.testbed)) {
        // A plain dictionary of the device's defined connections. The live ones come from the
        // connection manager further down, so a connection may show up in either part or in both.
        py::dict connections = copy_dict(device.attr("connections"));
        py::object table = pyl::vcall(table_class);
        py::list header;
        header.append(py::str("Device Property"));
        header.append(py::str("Value"));
        // Two column names, so a row must have two cells; add_row builds exactly that.
        table.attr("field_names") = header;
        add_row(table, "Name", device.attr("name"));
        add_row(table, "Alias", device.attr("alias"));
        py::object live = device.attr("connectionmgr").attr("connections");
        for (auto alias : live) {
            add_row(table, "Active Connection", alias);
            py::object connection = item(live, alias);
            add_row(table, "Status", py::str(pyl::truth(connection.attr("connected")) ? "Connected" : "Disconnected"));
            py::object command;
            // A connection without a spawned process has no such attribute. command then stays
            // null and its row is left out.
            try {
                command = connection.attr("spawn").attr("spawn_command");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
            }
            if (command) add_row(table, "Spawn Command", command);
        }
        add_row(table, "--------", separator);
        py::object url = py::none();
        for (auto kv : connections) {
            py::handle definition = kv.second;
            add_row(table, "Connection Alias", kv.first);
            if (pyl::contains(definition, py::str("class")))
                add_row(table, "Class", item(definition, py::str("class")).attr("__qualname__"));
            const char *rows[][2] = {{"ip", "IP"}, {"protocol", "Protocol"}, {"port", "Port"}, {"command", "Command"}};
            for (auto &r : rows)
                if (pyl::contains(definition, py::str(r[0]))) add_row(table, r[1], item(definition, py::str(r[0])));
            // A URL needs both protocol and address; the port is optional. An IPv6 address is put
            // in brackets because its own colons would run into the one before the port: ssh with
            // port 22 gives the scheme, the bracketed address and then ":22".
            if (pyl::contains(definition, py::str("protocol")) && pyl::contains(definition, py::str("ip"))) {
                py::object ip = item(definition, py::str("ip"));
                bool is_v6 = false;
                try {
                    is_v6 = pyl::isinstance(ipaddress.attr("ip_address")(ip), ipaddress.attr("IPv6Address"));
                } catch (py::error_already_set &e) {
                    // a host name: shown as it is
                    if (!e.matches(PyExc_ValueError)) throw;
                }
                py::str protocol = py::str(item(definition, py::str("protocol")));
                py::object u = is_v6 ? protocol + py::str("://[") + py::str(ip) + py::str("]")
                                     : protocol + py::str("://") + py::str(ip);
                if (pyl::contains(definition, py::str("port")))
                    u = u + py::str(":") + py::str(item(definition, py::str("port")));
                // Each definition that yields a URL replaces the one before, so a device's single
                // URL row shows the last.
                url = u;
            }
            add_row(table, "--------", separator);
        }
        if (!url.is_none() && pyl::truth(url)) add_row(table, "URL", url);
        text = text + py::str("\n") + py::str(table);
    }
    pyl::log(st).text("warning", text);
    return py::none();
}

// ------------------------------------------------------------------- emit

// The uids of the items on the executer's own stack, read as its `uids`
// reads them (each item's `uid`, in stack order), while that is the one its
// class has; empty otherwise.  Whether they are the texts last joined is
// `same`.
std::optional<std::vector<py::object>> own_uids(State &st, py::handle stack, bool &same) {
    py::object own = st.loaded_attr(st.executer_module, st.own_stack_uids);
    // Reading the items directly is right only while the stack's class uses the executer's own
    // uids. A class that defines uids in another way has to be asked through the attribute, which
    // section_path does when nothing is returned here.
    if (!own || pyl::detail::mro_item(Py_TYPE(stack.ptr()), st.uids.ptr()) != own.ptr()) return std::nullopt;
    std::vector<py::object> uids;
    uids.reserve(8);
    py::handle seen = st.seen_uids;
    same = bool(seen);
    auto read = [&](py::handle item) {
        uids.push_back(py::getattr(item, st.uid));
        size_t i = uids.size() - 1;
        // Identity is compared, not equality, and the length test comes first so that a stack
        // deeper than the last one doesn't read past the tuple's end.
        same = same && static_cast<Py_ssize_t>(i) < PyTuple_GET_SIZE(seen.ptr()) &&
               PyTuple_GET_ITEM(seen.ptr(), i) == uids.back().ptr();
    };
    // Holds for a list and for a subclass that keeps list's iteration. A class with its own
    // __iter__ may yield something else and goes through the iterator protocol.
    if (Py_TYPE(stack.ptr())->tp_iter == PyList_Type.tp_iter) {
        // iterated as a list iterates: by position, to its length then
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stack.ptr()); ++i)
            read(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), i)));
    } else {
        for (auto item : stack) read(item);
    }
    // Catches a stack that has become shorter: after (a, b, c), the uids (a, b) agree at each
    // position read, but 2 is not 3, so the path is formed anew.
    same = same && static_cast<Py_ssize_t>(uids.size()) == PyTuple_GET_SIZE(seen.ptr());
    return uids;
}

// The section path of the items on the stack: their uids, as the stack gives
// them for each record (a uid may change while its item runs), joined with
// ".".  A path formed from the same texts is the one formed last.
py::object section_path(State &st, py::handle stack) {
    bool same = false;
    py::object uids;
    if (auto read = own_uids(st, stack, same)) {
        // Returning the very same object lets in_section recognise the path and reuse its earlier
        // answers.
        if (same) return st.seen_path.object();
        py::list list(read->size());
        // The list takes over the reference released from the vector, which is left with empty
        // objects and must not be read afterwards.
        for (size_t i = 0; i < read->size(); ++i) PyList_SET_ITEM(list.ptr(), i, (*read)[i].release().ptr());
        uids = std::move(list);
    } else {
        uids = pyl::steal(PySequence_Fast(py::getattr(stack, st.uids).ptr(), "can only join an iterable"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(uids.ptr());
        PyObject **items = PySequence_Fast_ITEMS(uids.ptr());
        if (st.seen_uids && PyTuple_GET_SIZE(st.seen_uids.ptr()) == n) {
            same = true;
            for (Py_ssize_t i = 0; same && i < n; ++i) same = PyTuple_GET_ITEM(st.seen_uids.ptr(), i) == items[i];
            if (same) return st.seen_path.object();
        }
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(uids.ptr());
    PyObject **items = PySequence_Fast_ITEMS(uids.ptr());
    // Uids "a", "b" and "c" give "a.b.c", and a uid that is not a text makes the join raise
    // TypeError.
    py::object path = pyl::steal(PyUnicode_Join(st.dot.ptr(), uids.ptr()));
    bool texts = true;
    // (an item's uid is a text of a class of its own: its characters, which
    // the join takes, are fixed when it is made, as any text's)
    for (Py_ssize_t i = 0; texts && i < n; ++i) texts = PyUnicode_Check(items[i]);
    st.seen_uids = texts ? pyl::steal(PySequence_Tuple(uids.ptr())) : py::object();
    st.seen_path = path;
    // A fresh list, not the old one emptied: in_section compares the list's identity, so a search
    // that began on the earlier path cannot add its answer to this one.
    st.seen_sections = py::list();
    st.seen_found.clear();
    return path;
}

// Whether the `index`th entry's section expression is found in the path:
// searched once per path and expression.
bool in_section(State &st, size_t index, py::handle regex, py::handle path) {
    // With three entries, the first record under a path searches and stores answers 0, 1 and 2 as
    // the entries are reached, and later records under that path read them without searching. If
    // the expression at an index has been replaced, it is searched each time and its answer isn't
    // stored.
    py::list asked = py::reinterpret_borrow<py::list>(st.seen_sections.get());
    bool kept = st.seen_path.ptr() == path.ptr() && asked;
    if (kept && index < st.seen_found.size() && PyList_GET_ITEM(asked.ptr(), index) == regex.ptr())
        return st.seen_found[index];
    bool found = !pyl::vcall_method(regex, st.search, path).is_none();
    // kept if nothing else formed a path meanwhile (another thread's record)
    if (kept && st.seen_path.ptr() == path.ptr() && st.seen_sections.ptr() == asked.ptr() &&
        index == st.seen_found.size()) {
        // Appending only when the index equals the count keeps each answer at its entry's
        // position.
        asked.append(regex);
        st.seen_found.push_back(found);
    }
    return found;
}

// The entry's part of a record: true when its action ran.
bool try_entry(State &st, py::handle self, py::handle entry, size_t index, py::handle section,
               py::handle message) {
    bool here = in_section(st, index, item(entry, st.section_regex), section);
    py::object pattern_regex = item(entry, st.pattern_regex);
    // (a search of a compiled expression in a text has no other outcome than
    // its answer)
    if (!here && Py_TYPE(pattern_regex.ptr()) == reinterpret_cast<PyTypeObject *>(st.pattern_type.ptr()))
        return false;
    // An expression object of another type is searched even when the section doesn't match, since
    // its search may do more than answer. The result is then ignored.
    py::object match = pyl::vcall_method(pattern_regex, st.search, message);
    if (!here || match.is_none()) return false;

    // This warning contains the very message that matched, so it would match again; _processing,
    // set by emit, stops that.
    pyl::log(st).warning("\nPause message %s found: %s", pattern_regex, message);
    py::object jobrun = st.global(st.jobrun);
    if (pyl::truth(jobrun) && pyl::truth(py::getattr(py::getattr(jobrun, st.runtime), st.testbed)))
        pyl::vcall_method(self, st._dump_connections);
    // Asked of the handler object, so a subclass can supply its own choice of frame.
    py::object frame = pyl::vcall_method(self, st.get_user_frame);
    // The action gets the pattern as written in the configuration, not the compiled form. An error
    // it raises leaves through examine and is dealt with in emit.
    pyl::vcall_kw(py::getattr(self, st.action), st.action_kwnames, frame, section, message, item(entry, st.pattern),
                  match);
    return true;
}

// One record: at most one action, run for the first entry whose section and
// pattern expressions are both found.
void examine(State &st, py::handle self, py::handle record) {
    // With no item running the record is dropped before its message is formed.
    py::object stack = py::getattr(st.global(st.executer), st.stack);
    if (!pyl::truth(stack)) return;
    py::object section = section_path(st, stack);
    py::object message = pyl::log(st).message_of(record);
    py::object entries = py::getattr(self, st.pause_on);
    // The length is read again on each pass and the entry is held by its own reference, so an
    // action that changes the list doesn't upset the loop. The position also serves as the entry's
    // index into the stored section answers.
    if (PyList_CheckExact(entries.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
            if (try_entry(st, self, entry, static_cast<size_t>(i), section, message)) return;
        }
        return;
    }
    size_t index = 0;
    for (auto entry : entries)
        if (try_entry(st, self, entry, index++, section, message)) return;
}

py::object emit(State &st, py::handle self, py::handle record) {
    // The lock that logging holds around emit can be taken again by the same thread, so messages
    // logged by this module or by an action arrive here in the middle of a record. Returning at
    // once keeps them from starting a pause within a pause.
    if (pyl::truth(py::getattr(self, st._processing))) return py::none();
    py::setattr(self, st._processing, Py_True);
    pyl::try_finally(
        [&] {
            std::optional<pyl::ExcInfo> failed;
            try {
                examine(st, self, record);
            } catch (...) {
                // an interpreter exit or an interrupt goes on to the code
                // that logged; any other failure is the logging system's to
                // report, and the run goes on
                pyl::ExcInfo info = pyl::ExcInfo::current_in_caller();
                if (!info.matches(PyExc_Exception)) pyl::reraise(info.value);
                failed.emplace(std::move(info));
            }
            // Reported after the catch block has ended. logging's handleError describes the
            // exception being handled, which is why the saved failure is put in force around the
            // call.
            if (failed) {
                pyl::Handling handling(*failed);
                // what reports the failure may read any field of the record
                pyl::complete_record(st, record);
                pyl::vcall_method(self, st.handleError, record);
            }
        },
        [&] { py::setattr(self, st._processing, Py_False); });
    return py::none();
}

}  // namespace

// The order matters: the schema, the keyword names and the two classes are built from globals that
// the imports set first.
PYL_MODULE(pause, State, m, st) {
    for (const char *name : {"os", "re", "sys", "pdb", "ast", "code", "time", "socket", "logging", "inspect",
                             "traceback", "ipaddress", "importlib"})
        pyl::import_module(st, name);
    pyl::import_into(st, "prettytable", "PrettyTable");
    pyl::import_into(st, "tarnis.utils.yaml", "Loader");
    pyl::import_into(st, "tarnis.utils.exceptions", "SchemaError");
    pyl::import_names(st, "tarnis.utils.schemaengine", {"Optional", "Use", "Or", "Default"});
    pyl::import_into(st, "tarnis.utils.email", "EmailMsg");
    pyl::import_into(st, "tarnis.ombril.base", "TestItem");
    // Without the job runner the global is None, which the mail and connection code tests for.
    // Errors other than a failed import stop the module from loading.
    try {
        pyl::import_into(st, "tarnis", "jobrun");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        st.set_global("jobrun", py::none());
    }
    pyl::import_into(st, "tarnis.ombril", "executer");
    st.set_global("__ombril_infra__", py::bool_(true));
    st.set_global("CODE_BANNER", py::str(code_banner()));
    st.set_global("PDB_BANNER", py::str(pdb_banner()));
    st.set_global("CONNECTION_DUMP_BANNER", py::str(connection_dump_banner()));
    st.set_global("EMAIL_BANNER", py::str(email_banner()));
    st.set_global("EMAIL_SUBJECT", py::str("Ombril Execution Paused"));
    st.set_global("EMAIL_MESSAGE", py::str(email_message()));
    pyl::make_logger(st);
    st.pattern_type = st.global("re").attr("Pattern");
    st.action_kwnames =
        py::make_tuple(st.frame.get(), st.section.get(), py::str("message"), st.pattern.get(), py::str("pattern_match"));

    py::object check = pyl::def(st, "check_list", "value",
                                [](State &st, const pyl::Args &a) -> py::object { return check_list(st, a[0]); });

    py::object optional = st.global("Optional"), default_ = st.global("Default");
    py::dict schema;
    schema[optional("timeout")] = pyl::builtin("int");
    // The names repeat kActions, and construct looks each up as a method of the handler. A new
    // action therefore needs a name here, a name there and a method of that name.
    schema["action"] = default_(st.global("Or")("email", "pdb", "code", "collect", "custom"), "email");
    // Runs check_list on the value, so malformed entries are refused while the configuration is
    // loaded and before construct compiles them.
    schema["patterns"] = st.global("Use")(check);
    schema[optional("collect")] = pyl::builtin("dict");
    schema[optional("custom")] = pyl::builtin("dict");
    st.set_global("pause_file_schema", schema);

    pyl::ClassBuilder<State> pb(st, "PausePdb", py::make_tuple(st.global("pdb").attr("Pdb")));
    pb.method("trace_dispatch", "self, frame, event, arg", [](State &st, const pyl::Args &a) -> py::object {
        // Returning None tells Python not to trace this frame's lines, so stepping doesn't stop
        // inside logging or this module's file. Other frames get the debugger's usual treatment.
        if (machinery(st, a[1])) return py::none();
        return pyl::vcall(py::getattr(pyl::super_of(a, a[0]), st.trace_dispatch), a[1], a[2], a[3]);
    });
    pb.build();

    // try_entry passes its values by keyword under these names. pattern_match isn't listed and
    // lands in kwargs, which must stay for the call to be accepted.
    constexpr const char *kActionParams = "self, frame, section, message, pattern, **kwargs";
    pyl::ClassBuilder<State> hb(st, "PauseOnPhrase", py::make_tuple(st.global("logging").attr("Handler")));
    hb.classmethod("init", "cls, pause_on",
                   [](State &st, const pyl::Args &a) -> py::object { return init(st, a[0], a[1]); });
    hb.staticmethod("translate_pause_string", "string",
                    [](State &st, const pyl::Args &a) -> py::object { return translate_pause_string(st, a[0]); });
    hb.method("__init__", "self, pause_on", [](State &st, const pyl::Args &a) -> py::object {
        construct(st, a);
        return py::none();
    });
    hb.staticmethod("get_user_frame", "", [](State &st, const pyl::Args &) -> py::object { return get_user_frame(st); });
    hb.method("code", kActionParams, [](State &st, const pyl::Args &a) -> py::object { return code_action(st, a[1]); });
    hb.method("collect", kActionParams,
              [](State &st, const pyl::Args &a) -> py::object { return collect_action(st, a[0], a[1]); });
    // Names pattern_match because this action hands it to the user's function. Counting from self
    // at 0, the message is argument 3 and the match argument 5.
    hb.method("custom", "self, frame, section, message, pattern, pattern_match, **kwargs",
              [](State &st, const pyl::Args &a) -> py::object { return custom_action(st, a[0], a[3], a[5]); });
    hb.method("pdb", kActionParams, [](State &st, const pyl::Args &a) -> py::object { return pdb_action(st, a[1]); });
    hb.method("email", kActionParams, [](State &st, const pyl::Args &a) -> py::object {
        return email_action(st, a[0], a[1], a[2], a[3], a[4]);
    });
    // emit sees every record: its usual call skips the binding
    hb.method("emit", "self, record", [](State &st, const pyl::Call &c) -> py::object {
        pyl::Taken a(c, 2);
        return emit(st, a[0], a[1]);
    });
    hb.method("_dump_connections", "self",
              [](State &st, const pyl::Args &) -> py::object { return dump_connections(st); });
    // its emit reads of a record only the message, until it reports a failure
    pyl::reads_only_message(st, hb.build());
}
