// tarnis.ombril.utils.interaction: a running section or step waits until a
// person gives its verdict on a small web form (or a time limit passes), and
// ends with the result the person chose.
//
// The form is served on the script's own thread: each poll of the
// interaction serves at most one request.  The form's address carries a
// secret token, so that only whoever was sent the link can answer, and every
// request is bounded in time and size, so that no client can hold the run.
#include "pyl.hpp"

#include <string>
#include <vector>

namespace {

// What a client sent, as the standard request handler logs it: characters
// below 0x20 and from 0x7f to 0x9f as \xNN, the backslash doubled.  Anyone
// who reaches the port writes into the request line: no line break or
// terminal escape of theirs reaches the log as it is.
py::object escaped_request_text(py::object message) {
    // The parameter is rebound to the new string, so `message` owns the text for the rest of the
    // function and the borrowed `text` and `data` pointers below stay valid. Do not rebind it
    // again before the return.
    if (!PyUnicode_Check(message.ptr())) message = pyl::steal(PyObject_Str(message.ptr()));
    PyObject *text = message.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    // The backslash counts as not plain so that the result stays unambiguous: a real line feed
    // becomes \x0a, while the four typed characters \x0a become \\x0a.
    auto plain = [](Py_UCS4 c) { return c >= 0x20 && (c < 0x7f || c >= 0xa0) && c != '\\'; };
    // This first scan only looks for something to escape. A text without any, the empty one
    // included (0 == 0 below), goes back as the same object with nothing copied.
    Py_ssize_t i = 0;
    while (i < length && plain(PyUnicode_READ(kind, data, i))) ++i;
    if (i == length) return message;
    static const char kDigits[] = "0123456789abcdef";
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(length) + 16);
    // The copy starts again at 0, not at `i`, because the plain beginning has to go into `out` as
    // well.
    for (Py_ssize_t j = 0; j < length; ++j) {
        Py_UCS4 c = PyUnicode_READ(kind, data, j);
        if (plain(c)) {
            out.push_back(c);
        } else if (c == '\\') {
            out.push_back('\\');
            out.push_back('\\');
        } else {
            // Two hex digits are enough here, as whatever is neither plain nor a backslash lies
            // below 0xa0. For the escape character 0x1b, 0x1b >> 4 is 1 and 0x1b & 15 is 11, which
            // gives \x1b.
            for (Py_UCS4 e : {Py_UCS4('\\'), Py_UCS4('x'), Py_UCS4(kDigits[c >> 4]), Py_UCS4(kDigits[c & 15])})
                out.push_back(e);
        }
    }
    // Python copies the buffer into a string of the narrowest width that fits, so `out` may go
    // away on return.
    return pyl::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

constexpr const char *kModuleDoc =
    "Hold a running section or step until a person chooses its result on a\n"
    "served web form, with e-mail notification and a timeout result.";

// The variables are attribute names of the interaction, since send_email() renders with
// vars(self). `web_link` exists only after web_setup() has run, which interact() sees to before it
// mails. Renaming one of these attributes means changing this text too.
constexpr const char *kEmailBody =
    "{{ section_name }}:\n"
    "{{ subject }}\n"
    "\n"
    "{{ message }}\n"
    "\n"
    "Click the link to provide test with required interaction\n"
    "\n"
    "{{ web_link }}";
constexpr const char *kThanks = "<html><body><p>Thank you, you may now close the browser.</p></body></html>";
// Shared by the 400 answers of do_post(): a length that is no number, a body cut short or not
// UTF-8, and a choice that is absent or unknown.
constexpr const char *kMissingData = "Missing required data for test.";
constexpr const char *kForbidden = "This address is not valid for this test.";
constexpr const char *kLengthRequired = "The form data must state its length.";
constexpr const char *kTooLarge = "The form data is too large.";
constexpr const char *kTooSlow = "The form data took too long to arrive.";
// Passed as the reason to the section's own result method, as is the text below, so both turn up
// with the section's result and not on the web page.
constexpr const char *kTimedOut = "Timed out waiting for human interaction.";
constexpr const char *kInvalidResults = "Missing/Invalid results from server";

// The least time a request is given near the interaction's deadline, and to
// write its answer: a verdict posted at the last moment still gets through.
constexpr double kMinRequestTime = 1.0;
// How long a rejected request's unread body is read and dropped after the
// answer, so that closing does not reset the connection before the client
// has read the answer.
constexpr double kLingerTime = 1.0;

constexpr const char *kReaderDoc =
    "The socket of one request as a raw stream whose reads all end by one\n"
    "deadline (a `time.monotonic()` value): a client that trickles bytes is\n"
    "cut off like a silent one.";
constexpr const char *kHandlerDoc =
    "Serves the page of an interaction on GET and takes the verdict posted\n"
    "from it, on the server's `web_path` (the link's secret path) only: other\n"
    "paths get 403.  A request may take `server.request_timeout` seconds in all.";
constexpr const char *kServerDoc =
    "The form server of one interaction: it carries the page (`html_layout`),\n"
    "the secret path of the link (`web_path`, made when not given) and the\n"
    "verdict (`results`, None until a valid one is posted).";
constexpr const char *kBaseDoc =
    "Holds a running section or step until results arrive or a time limit\n"
    "passes.  `interact()` runs: setup, the notification e-mail, polling\n"
    "until results or the deadline, teardown (on every way out once setup is\n"
    "done), then the timeout or results handler, whose outcome it returns.\n"
    "Subclasses fill the hooks.";
constexpr const char *kWebDoc =
    "Asks a person for the verdict of `section` on a served web form.\n\n"
    "    WebInteraction(subject, message, section).interact()\n\n"
    "The page's link is logged and sent by e-mail; the section ends with the\n"
    "result the person chooses, or with `timeout_result` when nobody answers\n"
    "in time.  `requested_port` is the port asked for (0: any free port);\n"
    "`port` is the one bound, once `interact()` has set the server up.";

// Member names and Python names differ in places: `RequestReader` is "_RequestReader",
// `socket_type` is "socket", `setup_interact` is "_setup_interact". Some keys serve several
// objects: `timeout` is the interaction's limit, the server's poll time and the socket module's
// exception, and `deadline` is a time.time() value on the server but a time.monotonic() value on
// the reader.
struct State : pyl::State {
    using pyl::State::State;
    // module globals, read at each use
    pyl::Key cfg{*this, "cfg"}, time{*this, "time"}, os{*this, "os"}, getpass{*this, "getpass"},
        socket{*this, "socket"}, secrets{*this, "secrets"}, html{*this, "html"}, io{*this, "io"},
        codecs{*this, "codecs"}, warnings{*this, "warnings"}, parse_qs{*this, "parse_qs"},
        HTTPStatus{*this, "HTTPStatus"}, jinja_env{*this, "jinja_env"}, TestItem{*this, "TestItem"},
        Step{*this, "Step"}, TestScript{*this, "TestScript"}, EmailMsg{*this, "EmailMsg"},
        STATUS_RESULTS{*this, "STATUS_RESULTS"}, CFG_SERVER_HOST{*this, "CFG_SERVER_HOST"},
        CFG_SERVER_PORT{*this, "CFG_SERVER_PORT"}, CFG_TIMEOUT_TIME{*this, "CFG_TIMEOUT_TIME"},
        CFG_TIMEOUT_RESULT{*this, "CFG_TIMEOUT_RESULT"}, CFG_EMAIL_DISABLE{*this, "CFG_EMAIL_DISABLE"},
        CFG_EMAIL_FROM{*this, "CFG_EMAIL_FROM"}, CFG_EMAIL_TO{*this, "CFG_EMAIL_TO"},
        CFG_EMAIL_SUBJECT{*this, "CFG_EMAIL_SUBJECT"}, DEFAULT_WEB_TEMPLATE{*this, "DEFAULT_WEB_TEMPLATE"},
        WEB_LINK{*this, "WEB_LINK"}, DEFAULT_WEB_EMAIL_BODY{*this, "DEFAULT_WEB_EMAIL_BODY"},
        DEFAULT_TIMEOUT_RESULT{*this, "DEFAULT_TIMEOUT_RESULT"}, DEFAULT_HOST{*this, "DEFAULT_HOST"},
        DEFAULT_PORT{*this, "DEFAULT_PORT"}, DEFAULT_TIMEOUT{*this, "DEFAULT_TIMEOUT"},
        DEFAULT_EMAIL_SUBJECT{*this, "DEFAULT_EMAIL_SUBJECT"}, REQUEST_TIMEOUT{*this, "REQUEST_TIMEOUT"},
        MAX_FORM_BYTES{*this, "MAX_FORM_BYTES"}, PROBE_ADDRESS{*this, "PROBE_ADDRESS"},
        RequestReader{*this, "_RequestReader"}, WebInteractionTCPServer{*this, "WebInteractionTCPServer"},
        WebInteractionHTTPHandler{*this, "WebInteractionHTTPHandler"};
    // interaction attributes
    pyl::Key subject{*this, "subject"}, message{*this, "message"}, section{*this, "section"},
        section_name_short{*this, "section_name_short"}, section_name{*this, "section_name"},
        timeout{*this, "timeout"}, timeout_result{*this, "timeout_result"}, email_disabled{*this, "email_disabled"},
        email_from_address{*this, "email_from_address"}, email_to_address{*this, "email_to_address"},
        email_subject{*this, "email_subject"}, email_body{*this, "email_body"}, host{*this, "host"},
        port{*this, "port"}, requested_port{*this, "requested_port"},
        default_web_template{*this, "default_web_template"}, web_template{*this, "web_template"},
        ip_address{*this, "ip_address"}, result_choices{*this, "result_choices"}, server{*this, "server"},
        server_cls{*this, "server_cls"}, http_handler_cls{*this, "http_handler_cls"}, web_path{*this, "web_path"},
        web_link{*this, "web_link"};
    // interaction hooks
    pyl::Key setup_interact{*this, "_setup_interact"}, send_email{*this, "_send_email"},
        check_interact{*this, "_check_interact"}, teardown_interact{*this, "_teardown_interact"},
        handle_timeout{*this, "_handle_timeout"}, handle_results{*this, "_handle_results"},
        get_ip_address{*this, "_get_ip_address"};
    // server, handler and reader attributes
    pyl::Key results{*this, "results"}, html_layout{*this, "html_layout"},
        request_timeout{*this, "request_timeout"}, deadline{*this, "deadline"},
        server_address{*this, "server_address"}, handle_request{*this, "handle_request"},
        server_close{*this, "server_close"}, path{*this, "path"}, headers{*this, "headers"}, rfile{*this, "rfile"},
        wfile{*this, "wfile"}, connection{*this, "connection"}, request_deadline{*this, "request_deadline"},
        sock{*this, "sock"}, send_response{*this, "send_response"}, send_header{*this, "send_header"},
        end_headers{*this, "end_headers"}, setup{*this, "setup"}, init{*this, "__init__"};
    // names of other objects
    pyl::Key cls{*this, "__class__"}, parent{*this, "parent"}, source{*this, "source"}, split{*this, "split"},
        join{*this, "join"}, get{*this, "get"}, getuser{*this, "getuser"}, render{*this, "render"},
        from_string{*this, "from_string"}, token_urlsafe{*this, "token_urlsafe"},
        compare_digest{*this, "compare_digest"}, escape{*this, "escape"}, lower{*this, "lower"},
        encode{*this, "encode"}, decode{*this, "decode"}, send{*this, "send"}, errored{*this, "errored"},
        value{*this, "value"}, name{*this, "name"}, write{*this, "write"}, read{*this, "read"},
        close{*this, "close"}, connect{*this, "connect"}, getsockname{*this, "getsockname"},
        settimeout{*this, "settimeout"}, recv{*this, "recv"}, recv_into{*this, "recv_into"},
        shutdown{*this, "shutdown"}, SHUT_WR{*this, "SHUT_WR"}, socket_type{*this, "socket"},
        AF_INET{*this, "AF_INET"}, SOCK_DGRAM{*this, "SOCK_DGRAM"}, monotonic{*this, "monotonic"},
        BufferedReader{*this, "BufferedReader"}, escape_decode{*this, "escape_decode"},
        catch_warnings{*this, "catch_warnings"}, simplefilter{*this, "simplefilter"}, enter{*this, "__enter__"},
        exit{*this, "__exit__"}, encoding{*this, "encoding"};
    // texts
    pyl::Key utf8{*this, "utf-8"}, choice_field{*this, "choice"}, reason_field{*this, "reason"},
        comments_field{*this, "comments"}, content_length{*this, "Content-Length"},
        content_type{*this, "Content-type"}, text_html{*this, "text/html"}, ignore{*this, "ignore"};
    // a configuration key that is not set reads as this
    pyl::Ref missing{*this};
};

using py::getattr;
using py::setattr;
using pyl::truth;

py::object call_method(py::handle obj, const pyl::Key &name) { return pyl::vcall_method(obj, name); }

// a clock of the module's `time`: time() or monotonic()
double now(State &st, const pyl::Key &clock) { return call_method(st.global(st.time), clock).cast<double>(); }

// cfg.get(<the key named by the module constant>, default)
py::object configured(State &st, const pyl::Key &key_constant, py::handle dflt) {
    // There are two lookups: the module global gives the dotted key, then cfg is asked for it.
    // CFG_TIMEOUT_TIME, for example, reads "interaction.timeout.time" and then cfg.get of that.
    // Both happen at each call, so a changed global or configuration counts from the next
    // interaction built.
    return pyl::vcall_method(st.global(st.cfg), st.get, st.global(key_constant), dflt);
}

// template.render(**vars(obj)): every attribute is a template variable
py::object render_with(State &st, py::handle tmpl, py::handle obj) {
    // The attributes are those the object has at this moment, so the order of setattr and
    // rendering matters wherever a template uses an attribute.
    return pyl::call(getattr(tmpl, st.render), py::tuple(), pyl::builtin("vars")(obj));
}

// A stored text becomes a template compiled with the module's environment.
void compile_text(State &st, py::handle self, const pyl::Key &name) {
    // Only a plain text is compiled. Anything else is left as it is and must have a `render`
    // method by the time render_with() gets it; the module's own defaults are templates already
    // and pass through here untouched.
    py::object value = getattr(self, name);
    if (PyUnicode_Check(value.ptr()))
        setattr(self, name, pyl::vcall_method(st.global(st.jinja_env), st.from_string, value));
}

// An unguessable path for the link of one interaction.
py::object new_web_path(State &st) {
    // 32 random bytes come out as 43 characters of the URL-safe alphabet, so with the slash the
    // path is 44 long and can stand in a link without quoting.
    return py::str("/") + py::str(pyl::vcall_method(st.global(st.secrets), st.token_urlsafe, py::int_(32)));
}

// ----------------------------------------------------------- BaseInteraction

// The names of the section and its enclosing items, outermost first: items
// show their text form, the script its file name; other objects in the
// chain add nothing.
py::str names_of(State &st, py::handle section) {
    py::list names;
    // Both kinds are read from the module's globals once, before the walk, and so is the script
    // class.
    py::tuple kinds = py::make_tuple(st.global(st.TestItem), st.global(st.Step));
    py::object script = st.global(st.TestScript);
    py::object ptr = py::reinterpret_borrow<py::object>(section);
    while (truth(ptr)) {
        // The class is taken from `__class__` and tested as a subclass. The script test sits
        // inside this branch, so a script is named only when its class also derives from TestItem
        // or Step.
        int r = PyObject_IsSubclass(getattr(ptr, st.cls).ptr(), kinds.ptr());
        if (r < 0) pyl::throw_current();
        if (r) {
            if (pyl::isinstance(ptr, script)) {
                py::object path = getattr(st.global(st.os), st.path);
                // os.path.split() gives directory and file name, and index 1 is the file name: a
                // source of "/jobs/nightly/smoke.py" is shown as "smoke.py".
                names.append(pyl::vcall_method(path, st.split, getattr(ptr, st.source))[py::int_(1)]);
            } else {
                names.append(py::str(ptr));
            }
        }
        // An object without `parent` yields None, which ends the loop like a parent that is None
        // or otherwise false.
        ptr = pyl::attr_or(ptr, st.parent, py::none());
    }
    // The walk went from the inside out. A list of step, section, testcase and script is turned
    // round here and joined as "script - testcase - section - step".
    if (PyList_Reverse(names.ptr()) < 0) pyl::throw_current();
    return pyl::vcall_method(py::str(" - "), st.join, names);
}

// An address: the argument when given, else the configured one; the login
// name is asked for only when neither is there, so that a machine without a
// user entry can still run interactions whose addresses are set.
py::object address(State &st, py::handle given, const pyl::Key &key_constant) {
    // An empty text counts as not given, just like None.
    if (truth(given)) return py::reinterpret_borrow<py::object>(given);
    // The sentinel is an object made for this module alone, so it tells an unset key from one
    // configured as None or "". Such a configured value is returned as it stands, without asking
    // for the login name.
    py::object value = configured(st, key_constant, st.missing);
    if (value.is(st.missing)) value = call_method(st.global(st.getpass), st.getuser);
    return value;
}

// Options are resolved in one order: the argument, then the configuration, then the module's
// default. web_init() runs this first and afterwards replaces some of the attributes set here, so
// a subclass can count on them being present once the base has returned.
py::object base_init(State &st, const pyl::Args &a) {
    py::handle self = a["self"];
    py::handle section = a["section"];
    setattr(self, st.subject, a["subject"]);
    setattr(self, st.message, a["message"]);
    setattr(self, st.section, section);
    // Both names are taken as text now. A section whose text form changes later keeps the old one
    // in the page and the mail.
    setattr(self, st.section_name_short, py::str(section));
    setattr(self, st.section_name, names_of(st, section));

    py::object timeout = a["timeout"];
    // Truth decides, so a timeout of 0 means "not given" and falls back to the configured time; it
    // does not mean "do not wait".
    if (!truth(timeout)) timeout = configured(st, st.CFG_TIMEOUT_TIME, st.global(st.DEFAULT_TIMEOUT));
    // float() lets the configuration hold a text, "90" giving 90.0, and makes a value that is no
    // number fail here rather than in the middle of the polling.
    setattr(self, st.timeout, pyl::builtin("float")(timeout));

    py::object timeout_result = a["timeout_result"];
    if (!truth(timeout_result))
        timeout_result = configured(st, st.CFG_TIMEOUT_RESULT, st.global(st.DEFAULT_TIMEOUT_RESULT));
    setattr(self, st.timeout_result, timeout_result);

    py::object no_email = a["no_email"];
    // This option is tested against None and not for truth, so that an explicit no_email=False
    // still wins over a configuration that disables the mail.
    if (no_email.is_none()) no_email = configured(st, st.CFG_EMAIL_DISABLE, py::bool_(false));
    setattr(self, st.email_disabled, no_email);

    setattr(self, st.email_from_address, address(st, a["from_address"], st.CFG_EMAIL_FROM));
    setattr(self, st.email_to_address, address(st, a["to_address"], st.CFG_EMAIL_TO));

    py::object subject = a["email_subject"];
    if (!truth(subject)) subject = configured(st, st.CFG_EMAIL_SUBJECT, st.global(st.DEFAULT_EMAIL_SUBJECT));
    // compile_text() works on the attribute, reading it back and replacing it, so the value has to
    // be stored first. The body below goes the same way.
    setattr(self, st.email_subject, subject);
    compile_text(st, self, st.email_subject);

    py::object body = a["email_body"];
    // No body becomes the empty text, which is compiled too, so send_email() can render the
    // attribute without a special case.
    setattr(self, st.email_body, truth(body) ? body : py::str(""));
    compile_text(st, self, st.email_body);
    return py::none();
}

py::object base_interact(State &st, py::handle self) {
    // This call stands outside the protected part: when it raises, no teardown follows. A setup
    // that has acquired something and then fails must release it itself, as web_setup() does with
    // its server.
    call_method(self, st.setup_interact);
    py::object results = py::none();
    // whatever ends the waiting (a failed e-mail, an interrupt, an error of
    // a poll), what setup acquired is released
    pyl::try_finally(
        [&] {
            // The mail goes out before the time limit is worked out, so a slow mail server takes
            // nothing from the time the person has to answer.
            if (!truth(getattr(self, st.email_disabled))) call_method(self, st.send_email);
            py::object time = st.global(st.time);
            // The end is an absolute value of the module's time.time(): started at 1000.0 with a
            // timeout of 3600.0, polling stops after the first poll that returns later than
            // 4600.0.
            py::object timeout_target =
                pyl::steal(PyNumber_Add(call_method(time, st.time).ptr(), getattr(self, st.timeout).ptr()));
            while (!truth(results)) {
                results = call_method(self, st.check_interact);
                // The clock is looked at after the poll. There is therefore at least one poll
                // however short the timeout, and results that came in the poll that crossed the
                // limit are kept, as the break leaves `results` set.
                if (pyl::compare(call_method(time, st.time), timeout_target, Py_GT)) break;
            }
        },
        [&] { call_method(self, st.teardown_interact); });
    // Only None means that nothing came. An empty value, such as an empty dict, keeps the loop
    // polling but goes to the results handler if the time runs out on it. Either handler runs
    // after teardown, so it cannot use what setup acquired.
    if (results.is_none()) return call_method(self, st.handle_timeout);
    return pyl::vcall_method(self, st.handle_results, results);
}

py::object send_email(State &st, py::handle self) {
    py::object sender = getattr(self, st.email_from_address);
    py::object recipient = getattr(self, st.email_to_address);
    // Rendering waits until now so that attributes made by setup, such as the link, are in the
    // text. Both templates are rendered before the message object is made, so an error in either
    // sends nothing.
    py::object subject = render_with(st, getattr(self, st.email_subject), self);
    py::object body = render_with(st, getattr(self, st.email_body), self);
    call_method(pyl::vcall(st.global(st.EmailMsg), sender, recipient, subject, body), st.send);
    return py::none();
}

// Shared body of the default hooks. With the default poll returning None, an interaction that
// overrides nothing ends in its timeout handler.
py::object nothing(State &, const pyl::Args &) { return py::none(); }

void define_base(State &st) {
    pyl::ClassBuilder<State> cb(st, "BaseInteraction", py::make_tuple(pyl::builtin("object")), {}, kBaseDoc);
    // Everything after the star must be named. WebInteraction relies on this: it takes out its own
    // options and hands the remaining keywords on to this signature.
    cb.method("__init__",
              "self, subject, message, section, *, timeout=None, timeout_result=None, no_email=None, "
              "from_address=None, to_address=None, email_subject=None, email_body=None",
              [](State &st, const pyl::Args &a) -> py::object { return base_init(st, a); });
    cb.method("_handle_timeout", "self", nothing, "Called when no results came before the deadline.");
    cb.method("_handle_results", "self, results", nothing, "Called with the results that ended the polling.");
    cb.method("_setup_interact", "self", nothing, "Acquire what polling needs.");
    cb.method("_teardown_interact", "self", nothing, "Release what setup acquired.");
    // interact() does not sleep between polls, so an override has to do the waiting itself, for a
    // bounded time. One that returns at once makes the loop spin, and one that blocks holds back
    // the check of the deadline.
    cb.method("_check_interact", "self", nothing, "One poll: the results, or None when none came.");
    cb.method("_send_email", "self", [](State &st, const pyl::Args &a) -> py::object { return send_email(st, a[0]); },
              "Send the notification e-mail; every attribute is a variable of its subject and body.");
    cb.method("interact", "self", [](State &st, const pyl::Args &a) -> py::object { return base_interact(st, a[0]); },
              "Wait for results or the deadline; returns what the handler that ran returns.");
    cb.build();
}

// ------------------------------------------------------------ WebInteraction

py::object get_ip_address(State &st) {
    py::object socket = st.global(st.socket);
    // The socket exists before the protected part starts, so the closing step has a socket to
    // close whichever way the probe ends.
    py::object sock = pyl::vcall(getattr(socket, st.socket_type), getattr(socket, st.AF_INET),
                                 getattr(socket, st.SOCK_DGRAM));
    py::object ip;
    pyl::try_finally(
        [&] {
            try {
                // connecting a UDP socket sends nothing: the system only picks
                // the interface, and so the address, it would send from
                pyl::vcall_method(sock, st.connect, py::make_tuple(st.global(st.PROBE_ADDRESS), 1));
                // The local end of a connected socket is a pair of address and port, and only the
                // address is wanted.
                ip = call_method(sock, st.getsockname)[py::int_(0)];
            } catch (py::error_already_set &e) {
                // A machine without a route gets an OSError from the connect and falls back to the
                // loopback address, so its link works on that machine only. Other errors go on to
                // the caller once the socket is closed.
                if (!e.matches(PyExc_OSError)) throw;
                ip = py::str("127.0.0.1");
            }
        },
        [&] { call_method(sock, st.close); });
    return ip;
}

// A server bound to one address is reached there: the link names it rather
// than the probed address.  None for every interface.
py::object bound_host(py::handle host) {
    if (!PyUnicode_Check(host.ptr()) || !truth(host)) return py::none();
    if (pyl::eq(host, py::str("0.0.0.0"))) return py::none();
    return py::reinterpret_borrow<py::object>(host);
}

py::object web_init(State &st, const pyl::Args &a) {
    py::handle self = a["self"];
    // These are the keywords the signature does not name, so host, port and web_template are not
    // among them. They are kept in a variable because the email_body test further down needs them
    // again.
    py::dict kwargs = a.kwargs();
    // The base comes first because the lines below read and replace what it sets: `timeout_result`
    // is checked and `email_body` may get another default.
    pyl::call(getattr(pyl::super_of(a, self), st.init), a.varargs(), kwargs);

    py::object host = a["host"];
    if (!truth(host)) host = configured(st, st.CFG_SERVER_HOST, st.global(st.DEFAULT_HOST));
    setattr(self, st.host, host);
    py::object port = a["port"];
    // A port of 0 is false, so it falls through to the configured port as None does. The system
    // picks a free port only when the configuration gives 0 or is silent.
    if (!truth(port)) port = configured(st, st.CFG_SERVER_PORT, st.global(st.DEFAULT_PORT));
    setattr(self, st.port, port);
    // The two start out equal and then part: web_setup() overwrites `port` with the bound one and
    // leaves this one alone, so a second interact() asks for the original port again.
    setattr(self, st.requested_port, port);

    setattr(self, st.default_web_template, st.global(st.DEFAULT_WEB_TEMPLATE));
    py::object tmpl = a["web_template"];
    // The default template is also kept as an attribute of its own, which makes it a variable that
    // a custom template can refer to.
    setattr(self, st.web_template, truth(tmpl) ? tmpl : st.global(st.DEFAULT_WEB_TEMPLATE));
    compile_text(st, self, st.web_template);

    // What counts is whether the keyword was passed, not its value: an explicit email_body="" or
    // None keeps the empty body the base has set instead of getting the web text with the link.
    if (!kwargs.contains(st.email_body.get())) setattr(self, st.email_body, st.global(st.DEFAULT_WEB_EMAIL_BODY));

    // "Passed" is accepted as "passed". The value must be a text, or at least have a `lower`
    // method.
    py::object result = call_method(getattr(self, st.timeout_result), st.lower);
    // The name is later looked up as a method of the section, so one outside the known results is
    // replaced now, while the section is still running, and not found out when the time is up.
    if (!pyl::contains(st.global(st.STATUS_RESULTS), result)) result = st.global(st.DEFAULT_TIMEOUT_RESULT);
    setattr(self, st.timeout_result, result);

    py::object ip = bound_host(host);
    // The address is found once, when the interaction is built, and the same one is used for each
    // interact() of the object.
    if (ip.is_none()) ip = call_method(self, st.get_ip_address);
    setattr(self, st.ip_address, ip);
    setattr(self, st.result_choices, st.global(st.STATUS_RESULTS));
    setattr(self, st.server, py::none());
    // Both classes are stored on the instance and web_setup() reads them from there, so they can
    // be exchanged for one interaction between building it and calling interact().
    setattr(self, st.server_cls, st.global(st.WebInteractionTCPServer));
    setattr(self, st.http_handler_cls, st.global(st.WebInteractionHTTPHandler));
    return py::none();
}

py::object web_setup(State &st, py::handle self) {
    // a new secret for every interaction: the link of an earlier one is void
    setattr(self, st.web_path, new_web_path(st));
    // The page is rendered before there is a server. It can use the new `web_path`, but `port` and
    // `web_link` do not yet have the values of this run, so a page template must not depend on
    // them.
    py::object page = render_with(st, getattr(self, st.web_template), self);
    py::dict kwargs;
    kwargs[st.html_layout] = page;
    kwargs[st.web_path] = getattr(self, st.web_path);
    // the port asked for, not the one bound by an earlier interact()
    py::tuple server_address = py::make_tuple(getattr(self, st.host), getattr(self, st.requested_port));
    // Building the server binds the port and starts listening. If that fails, there is nothing to
    // close yet and the error leaves through interact() without a teardown.
    py::object server = pyl::call(getattr(self, st.server_cls),
                                  py::make_tuple(server_address, getattr(self, st.http_handler_cls)), kwargs);
    setattr(self, st.server, server);
    // teardown follows only a setup that succeeded: a failure from here on
    // closes the server itself
    bool set_up = false;
    pyl::try_finally(
        [&] {
            // This is how long handle_request() waits for a client. It makes a poll without
            // visitors return after about a second, so that interact() can look at its deadline.
            setattr(server, st.timeout, py::int_(1));
            // With a requested port of 0, only the bound address tells the real one. It has to be
            // stored before the link is rendered, since the link's template reads `port` from the
            // interaction.
            setattr(self, st.port, getattr(server, st.server_address)[py::int_(1)]);
            setattr(self, st.web_link, render_with(st, st.global(st.WEB_LINK), self));
            pyl::log(st).info("Webpage hosted at %s", getattr(self, st.web_link));
            set_up = true;
        },
        [&] {
            if (!set_up) call_method(server, st.server_close);
        });
    return py::none();
}

py::object web_check(State &st, py::handle self) {
    py::object server = getattr(self, st.server);
    // the base has just set its deadline: requests are held to it
    if (pyl::attr_or(server, st.deadline, py::none()).is_none()) {
        // This happens at the first poll of each run, because web_setup() makes a new server and
        // that starts without a deadline. It uses time.time() like interact(), and handler_setup()
        // must subtract the same clock.
        py::object now = call_method(st.global(st.time), st.time);
        setattr(server, st.deadline, pyl::steal(PyNumber_Add(now.ptr(), getattr(self, st.timeout).ptr())));
    }
    // The call returns after one request or after the server's one-second timeout. The request is
    // handled on this thread before it returns, so `results` can be read next without a lock.
    call_method(server, st.handle_request);
    return getattr(server, st.results);
}

py::object web_results(State &st, py::handle self, py::handle results) {
    py::object section = getattr(self, st.section);
    if (pyl::contains(results, st.choice_field)) {
        py::object choice = results[st.choice_field];
        // The choice becomes the name of a method on the section, so only the known result names
        // get that far. do_post() applies the same test, but server and handler classes can be
        // exchanged and this method does not depend on theirs.
        if (pyl::contains(st.global(st.STATUS_RESULTS), choice)) {
            if (pyl::contains(results, st.comments_field)) {
                pyl::log(st).info("Comments from interaction:");
                // Comments are logged before the result method is called, so they are in the log
                // even if that call raises. They are passed as a finished text, not as a format,
                // so a percent sign in them does no harm.
                pyl::log(st).text("info", results[st.comments_field]);
            }
            py::object reason = pyl::contains(results, st.reason_field) ? py::object(results[st.reason_field])
                                                                        : py::object(py::none());
            // With a choice of "failed" and a reason of "LED dark", this is section.failed("LED
            // dark"); without a reason the argument is None.
            pyl::vcall(getattr(section, choice), reason);
            return py::none();
        }
    }
    // Reached when the results hold no choice or one that names no result, so the section still
    // gets a result instead of being left open.
    pyl::vcall(getattr(section, st.errored), py::str(kInvalidResults));
    return py::none();
}

void define_web(State &st) {
    // The base class is fetched from the module's globals, so define_base() must have run before
    // this.
    pyl::ClassBuilder<State> cb(st, "WebInteraction", py::make_tuple(st.global("BaseInteraction")), {}, kWebDoc);
    cb.method("__init__", "self, *args, host=None, port=None, web_template=None, **kwargs",
              [](State &st, const pyl::Args &a) -> py::object { return web_init(st, a); });
    cb.method("_get_ip_address", "self", [](State &st, const pyl::Args &) -> py::object { return get_ip_address(st); },
              "The local IPv4 address that traffic to the internet leaves from, else 127.0.0.1.");
    cb.method("_setup_interact", "self", [](State &st, const pyl::Args &a) -> py::object { return web_setup(st, a[0]); },
              "Render the page, start the form server on a new secret path, log the link.");
    cb.method("_teardown_interact", "self",
              [](State &st, const pyl::Args &a) -> py::object {
                  // The closed server stays in the attribute until the next setup replaces it, and
                  // its last port and link stay readable too.
                  call_method(getattr(a[0], st.server), st.server_close);
                  return py::none();
              },
              "Close the form server.");
    cb.method("_check_interact", "self", [](State &st, const pyl::Args &a) -> py::object { return web_check(st, a[0]); },
              "Serve at most one request (waiting up to a second); the verdict or None.");
    cb.method("_handle_results", "self, results",
              [](State &st, const pyl::Args &a) -> py::object { return web_results(st, a[0], a[1]); },
              "End the section with the result chosen, logging the comments.");
    cb.method("_handle_timeout", "self",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  // `timeout_result` was reduced to a known result name by web_init(), which is
                  // what makes this lookup by name work. With "blocked" it is section.blocked(...)
                  // with the timeout text as the reason.
                  pyl::vcall(getattr(getattr(self, st.section), getattr(self, st.timeout_result)), py::str(kTimedOut));
                  return py::none();
              },
              "End the section with the timeout result.");
    cb.build();
}

// ------------------------------------------------------------- form server

py::object server_init(State &st, const pyl::Args &a) {
    py::handle self = a["self"];
    // The attributes are set before the base class binds and listens, so no client can connect to
    // a server that lacks them. None here means that no valid verdict has come yet.
    setattr(self, st.results, py::none());
    setattr(self, st.html_layout, a["html_layout"]);
    py::object web_path = a["web_path"];
    // An empty path is replaced as well, so a server made without one still answers only on a path
    // that cannot be guessed.
    setattr(self, st.web_path, truth(web_path) ? web_path : new_web_path(st));
    setattr(self, st.request_timeout, st.global(st.REQUEST_TIMEOUT));
    // Without a deadline a request is bounded by `request_timeout` alone. web_check() fills it in
    // at the first poll.
    setattr(self, st.deadline, py::none());
    pyl::call(getattr(pyl::super_of(a, self), st.init), a.varargs(), a.kwargs());
    return py::none();
}

void define_server(State &st) {
    // The plain TCPServer handles a request on the thread that called handle_request(). The way a
    // verdict travels, stored by the handler and read by web_check(), rests on that; a threading
    // server would need another handover.
    pyl::ClassBuilder<State> cb(st, "WebInteractionTCPServer",
                                py::make_tuple(st.global("socketserver").attr("TCPServer")), {}, kServerDoc);
    // a second interaction on the same port must not wait for the closed
    // connections of the first
    cb.attr("allow_reuse_address", py::bool_(true));
    cb.method("__init__", "self, *args, html_layout, web_path=None, **kwargs",
              [](State &st, const pyl::Args &a) -> py::object { return server_init(st, a); });
    cb.build();
}

// --------------------------------------------------------- request handler

double request_deadline(State &st, py::handle self) { return getattr(self, st.request_deadline).cast<double>(); }

// A path without its query and one trailing slash.
std::string plain_path(std::string path) {
    // Without a query, find_first_of() gives npos and substr() keeps the whole path. "/abc/?x=1"
    // is cut to "/abc/" here and to "/abc" by the next line.
    path = path.substr(0, path.find_first_of("?#"));
    // The size test keeps the root path "/" from becoming empty.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether the request asks for the link's secret path; compared in constant
// time, so that the answer's timing tells nothing of the secret.
bool authorised(State &st, py::handle self) {
    std::string asked = plain_path(pyl::text(getattr(self, st.path)));
    // The server's path goes through the same trimming as the one asked for, so a `web_path` given
    // with a trailing slash still matches.
    std::string secret = plain_path(pyl::text(getattr(getattr(self, st.server), st.web_path)));
    // Bytes are compared because compare_digest() takes str only when it is pure ASCII, and what a
    // client asks for may hold other characters.
    return truth(pyl::vcall_method(st.global(st.secrets), st.compare_digest, py::bytes(asked), py::bytes(secret)));
}

py::str error_page(State &st, py::handle self, int code, const char *detail, bool back_link) {
    // An unknown code raises ValueError here. A 400 reads "ERROR: 400: BAD_REQUEST - " followed by
    // the detail, which goes into the page unescaped and so must remain a fixed text of this
    // module.
    py::object status = pyl::vcall(st.global(st.HTTPStatus), py::int_(code));
    std::string page = "<html><body><p>ERROR: " + pyl::text(getattr(status, st.value)) + ": " +
                       pyl::text(getattr(status, st.name)) + " - " + detail;
    // The link back contains the secret path. Answers to a request that did not know the path must
    // pass false, or the error page would give it away.
    if (back_link) {
        py::object path = getattr(getattr(self, st.server), st.web_path);
        page += "<br><br><a href=\"" + pyl::text(pyl::vcall_method(st.global(st.html), st.escape, path)) +
                "\">Click here to go back.</a>";
    }
    page += "</p></body></html>";
    return py::str(page);
}

void reply(State &st, py::handle self, int code, py::handle body) {
    // the answer is written in what is left of the request's time, and at
    // least in a short while
    double left = request_deadline(st, self) - now(st, st.monotonic);
    pyl::vcall_method(getattr(self, st.connection), st.settimeout,
                      py::float_(left > kMinRequestTime ? left : kMinRequestTime));
    // The order is fixed by the standard handler: status and headers are collected first,
    // end_headers() sends them off, and only then may the body be written. No length is announced,
    // so the client takes the closing of the connection as the end of the page.
    pyl::vcall_method(self, st.send_response, pyl::vcall(st.global(st.HTTPStatus), py::int_(code)));
    pyl::vcall_method(self, st.send_header, st.content_type, st.text_html);
    call_method(self, st.end_headers);
    pyl::vcall_method(getattr(self, st.wfile), st.write, pyl::vcall_method(body, st.encode, st.utf8));
}

void reply_error(State &st, py::handle self, int code, const char *detail, bool back_link = true) {
    reply(st, self, code, error_page(st, self, code, detail, back_link));
}

// After answering a request whose body was not read: end the sending side,
// then read and drop what the client still sends, for a short while, so
// that closing does not reset the connection before the answer is read.
void linger(State &st, py::handle self) {
    try {
        py::object conn = getattr(self, st.connection);
        // Ending the sending side tells the client that the answer is complete, while its own
        // remaining bytes can still come in.
        pyl::vcall_method(conn, st.shutdown, getattr(st.global(st.socket), st.SHUT_WR));
        double end = now(st, st.monotonic) + kLingerTime;
        double limit = request_deadline(st, self);
        // The request's own limit wins when it is nearer: at 50.0 with a request deadline of 50.4,
        // reading stops at 50.4 and not at 51.0. If it has passed already, the loop ends before
        // its first read.
        if (limit < end) end = limit;
        for (;;) {
            double left = end - now(st, st.monotonic);
            if (left <= 0) break;
            // The timeout is set anew from what is left in each round. Set only once, it would
            // hold for each recv() by itself, and a client sending a little at a time could
            // stretch the total.
            pyl::vcall_method(conn, st.settimeout, py::float_(left));
            // An empty read means that the client has closed its side, so there is nothing more to
            // drop.
            if (!truth(pyl::vcall_method(conn, st.recv, py::int_(65536)))) break;
        }
    } catch (py::error_already_set &e) {
        // A timeout or a reset by the client is an OSError and simply ends the reading; the answer
        // has been written by then.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// The announced length of the body: -1 when it is not a decimal number,
// a value above `max` (but not the number itself) when it is too large.
long long body_length(const std::string &text, long long max) {
    size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
    // A header of blanks alone has no digits and counts as no number.
    if (begin == std::string::npos) return -1;
    long long n = 0;
    for (char c : text.substr(begin, end - begin + 1)) {
        // Signs and blanks between digits are refused too, so "+5" and "1 2" both give -1.
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
        // Holding the value at max + 1 keeps the next multiplication small, so no run of digits
        // can overflow. With a max of 65536, "70000" ends as 65537. The loop still goes on to the
        // last character, so a long number with a letter at its end is reported as no number and
        // not as too large.
        if (n > max) n = max + 1;
    }
    return n;
}

// The comments' escape sequences (a backslash and an n is a line break);
// comments whose escapes are malformed, or give bytes that are not UTF-8,
// are kept as typed.
py::object decode_comments(State &st, py::handle comments) {
    py::object warnings = st.global(st.warnings);
    py::object catcher = call_method(warnings, st.catch_warnings);
    // Entering saves the warning filters, so it has to come before the filter is changed; leaving,
    // in the closing step below, puts them back whether or not the decoding worked.
    call_method(catcher, st.enter);
    py::object decoded;
    pyl::try_finally(
        [&] {
            // an unknown escape stays as typed, without a warning
            pyl::vcall_method(warnings, st.simplefilter, st.ignore, pyl::builtin("DeprecationWarning"));
            try {
                // escape_decode() returns the bytes and the count it consumed, hence index 0.
                // Encoding to UTF-8 first lets characters beyond ASCII pass through as bytes. A
                // typed a\nb of four characters becomes three, with a line feed in the middle,
                // while an incomplete \x4 raises ValueError and is kept as typed.
                py::object raw = pyl::vcall_method(st.global(st.codecs), st.escape_decode,
                                                   pyl::vcall_method(comments, st.encode, st.utf8))[py::int_(0)];
                decoded = pyl::vcall_method(raw, st.decode, st.utf8);
            } catch (py::error_already_set &e) {
                // UnicodeDecodeError is a ValueError
                if (!e.matches(PyExc_ValueError)) throw;
                decoded = py::reinterpret_borrow<py::object>(comments);
            }
        },
        [&] { pyl::vcall_method(catcher, st.exit, py::none(), py::none(), py::none()); });
    return decoded;
}

// The first non-empty value posted for a field, or None.
py::object first(const py::dict &fields, py::handle name) {
    // parse_qs() maps each name to a list and by default leaves out blank values, so
    // "choice=&choice=passed" gives ["passed"], and a field posted empty is missing altogether.
    if (!fields.contains(name)) return py::none();
    py::object values = fields[name];
    if (!truth(values)) return py::none();
    return values[py::int_(0)];
}

// The checks run from cheap to costly: the path, the stated length, the body, the choice. Each
// failure answers and returns, and the server's `results` is touched only after the last of them,
// so a refused request leaves the interaction waiting.
void do_post(State &st, py::handle self) {
    if (!authorised(st, self)) {
        reply_error(st, self, 403, kForbidden, false);
        // The answers given before the body is read are followed by linger(); the later ones are
        // not, as reading was attempted by then.
        linger(st, self);
        return;
    }
    py::object header = pyl::vcall_method(getattr(self, st.headers), st.get, st.content_length);
    if (header.is_none()) {
        reply_error(st, self, 411, kLengthRequired);
        linger(st, self);
        return;
    }
    // The limit is read from the module's globals for each request, so a changed value holds from
    // the next one.
    long long max = st.global(st.MAX_FORM_BYTES).cast<long long>();
    long long length = body_length(pyl::text(header), max);
    if (length < 0 || length > max) {
        if (length < 0) reply_error(st, self, 400, kMissingData);
        else reply_error(st, self, 413, kTooLarge);
        linger(st, self);
        return;
    }
    py::object body;
    try {
        // The buffered stream goes on reading until it has `length` bytes, the client ends its
        // side, or the reader's deadline raises. A short result therefore means that the client
        // stopped early.
        body = pyl::vcall_method(getattr(self, st.rfile), st.read, py::int_(length));
    } catch (py::error_already_set &e) {
        // The exception is the same whether the socket timed out or _RequestReader found its time
        // used up.
        if (!e.matches(getattr(st.global(st.socket), st.timeout))) throw;
        // No lingering here, as the request's time is gone. reply() still grants at least
        // kMinRequestTime for writing this answer.
        reply_error(st, self, 408, kTooSlow);
        return;
    }
    py::object text;
    // `length` is not negative at this point, so the cast keeps its value. A stated length of 0
    // passes with an empty text, which has no choice in it and is refused further down.
    if (py::len(body) == static_cast<size_t>(length)) {
        try {
            text = pyl::vcall_method(body, st.decode, st.utf8);
        } catch (py::error_already_set &e) {
            // Only the decoding error is swallowed, which leaves `text` unset for the test that
            // follows.
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        }
    }
    if (!text) {  // cut short, or not UTF-8: nothing of it is stored
        reply_error(st, self, 400, kMissingData);
        return;
    }
    py::dict kwargs;
    kwargs[st.encoding] = st.utf8.get();
    // "choice=failed&reason=LED+dark" becomes {"choice": ["failed"], "reason": ["LED dark"]}. The
    // encoding applies to the percent escapes inside the fields, which the decoding of the body
    // has not touched.
    py::dict fields = pyl::call(st.global(st.parse_qs), py::make_tuple(text), kwargs);
    // Reason and comments are put in only when they were posted with something in them;
    // web_results() tests for their presence and does not expect None.
    py::dict verdict;
    py::object choice = first(fields, st.choice_field);
    if (!choice.is_none()) {
        verdict[st.choice_field] = choice;
        py::object reason = first(fields, st.reason_field);
        if (!reason.is_none()) verdict[st.reason_field] = reason;
        py::object comments = first(fields, st.comments_field);
        if (!comments.is_none()) verdict[st.comments_field] = decode_comments(st, comments);
    }
    // a choice that names no result is refused here, so that the person can
    // choose again while the run goes on waiting
    if (choice.is_none() || !pyl::contains(st.global(st.STATUS_RESULTS), choice)) {
        reply_error(st, self, 400, kMissingData);
        return;
    }
    // Storing the verdict is what ends the polling, as web_check() returns this attribute right
    // after the request. It comes before the answer, so a client that goes away without reading
    // the thanks does not lose the verdict.
    setattr(getattr(self, st.server), st.results, verdict);
    reply(st, self, 200, py::str(kThanks));
}

py::object handler_setup(State &st, const pyl::Args &a) {
    py::handle self = a[0];
    // The base makes the connection and its read and write files, which the rest of this method
    // needs and partly replaces.
    call_method(pyl::super_of(a, self), st.setup);
    py::object server = getattr(self, st.server);
    double limit = getattr(server, st.request_timeout).cast<double>();
    py::object deadline = pyl::attr_or(server, st.deadline, py::none());
    if (!deadline.is_none()) {
        // The server's deadline was taken from time.time(), so that clock is subtracted here. Only
        // the number of seconds left is carried over to the monotonic clock below.
        double left = deadline.cast<double>() - now(st, st.time);
        if (left < kMinRequestTime) left = kMinRequestTime;
        // With a request timeout of 10, an interaction with 4 seconds left gives the request 4,
        // one with 0.3 left gives it 1 through kMinRequestTime, and one with an hour left gives it
        // the full 10.
        if (left < limit) limit = left;
    }
    // From here on the limit is a monotonic value, so setting the system's clock during a request
    // neither shortens nor stretches it.
    py::float_ end(now(st, st.monotonic) + limit);
    setattr(self, st.request_deadline, end);
    py::object old = getattr(self, st.rfile);
    py::object reader = pyl::vcall(st.global(st.RequestReader), getattr(self, st.connection), end);
    // BufferedReader supplies the readline() and read(n) that the standard handler and do_post()
    // use, and fetches its bytes through the reader's readinto(), where the deadline is enforced.
    setattr(self, st.rfile, pyl::vcall(getattr(st.global(st.io), st.BufferedReader), reader));
    // Nothing has been read through the old file yet, so no bytes are lost with it. Closing it
    // does not close the socket, which the new reader and the write side go on using.
    call_method(old, st.close);
    return py::none();
}

void define_reader(State &st) {
    pyl::ClassBuilder<State> cb(st, "_RequestReader", py::make_tuple(st.global("io").attr("RawIOBase")), {},
                                kReaderDoc);
    cb.method("__init__", "self, sock, deadline", [](State &st, const pyl::Args &a) -> py::object {
        setattr(a[0], st.sock, a[1]);
        setattr(a[0], st.deadline, a[2]);
        return py::none();
    });
    // RawIOBase answers False by default, and BufferedReader refuses a raw stream that is not
    // readable.
    cb.method("readable", "self", [](State &, const pyl::Args &) -> py::object { return py::bool_(true); });
    cb.method("readinto", "self, b", [](State &st, const pyl::Args &a) -> py::object {
        py::object sock = getattr(a[0], st.sock);
        // The time left is worked out for each read, so many small reads share one limit: with a
        // deadline of 60.0, a read at 53.0 may wait 7 seconds and the next one at 59.5 only half a
        // second.
        double left = getattr(a[0], st.deadline).cast<double>() - now(st, st.monotonic);
        // This must be caught before settimeout(), where 0 would switch the socket to non-blocking
        // and a negative value would raise ValueError.
        if (left <= 0) {
            // It is the exception the socket itself raises on a timeout, so do_post() needs one
            // catch for both, and the standard handler drops the connection when it comes while
            // the request line or headers are read.
            PyErr_SetString(getattr(st.global(st.socket), st.timeout).ptr(), "request time limit reached");
            pyl::throw_current();
        }
        pyl::vcall_method(sock, st.settimeout, py::float_(left));
        // The count of bytes is passed on as readinto() must return it, with 0 for the end of the
        // stream.
        return pyl::vcall_method(sock, st.recv_into, a[1]);
    });
    cb.build();
}

void define_handler(State &st) {
    // The base class finds the methods by name, "do_" and the request's method, so the names
    // do_GET and do_POST must stay as they are. Methods without such a function are answered by
    // the base class with its own error.
    pyl::ClassBuilder<State> cb(st, "WebInteractionHTTPHandler", py::make_tuple(st.global("BaseHTTPRequestHandler")),
                                {}, kHandlerDoc);
    cb.method("setup", "self", [](State &st, const pyl::Args &a) -> py::object { return handler_setup(st, a); },
              "Read the request through a stream bounded by the request's time limit.");
    cb.method("do_GET", "self",
              [](State &st, const pyl::Args &a) -> py::object {
                  py::handle self = a[0];
                  // A refused GET needs no linger(), since no body is expected to follow it.
                  if (authorised(st, self))
                      reply(st, self, 200, getattr(getattr(self, st.server), st.html_layout));
                  else
                      reply_error(st, self, 403, kForbidden, false);
                  return py::none();
              },
              "Serve the page.");
    cb.method("do_POST", "self",
              [](State &st, const pyl::Args &a) -> py::object {
                  do_post(st, a[0]);
                  return py::none();
              },
              "Take the verdict: a form-urlencoded choice, reason and comments.");
    cb.method("log_message", "self, format_str, *args",
              [](State &st, const pyl::Args &a) -> py::object {
                  // The arguments are filled in first and the finished line is escaped, so what
                  // the client sent is covered wherever it stands in the format.
                  py::object message = pyl::steal(PyNumber_Remainder(a["format_str"].ptr(), a["args"].ptr()));
                  pyl::log(st).text("debug", escaped_request_text(message));
                  return py::none();
              },
              "Request lines go to the module's logger at debug level, control\n"
              "characters escaped as the standard handler escapes them.");
    cb.build();
}

}  // namespace

PYL_MODULE(interaction, State, m, st) {
    m.doc() = kModuleDoc;

    for (const char *name : {"codecs", "getpass", "logging", "os", "socket", "socketserver", "time"})
        pyl::import_module(st, name);
    py::module_::import("os.path");
    pyl::import_into(st, "http", "HTTPStatus");
    pyl::import_into(st, "http.server", "BaseHTTPRequestHandler");
    pyl::import_into(st, "urllib.parse", "parse_qs");
    for (const char *name : {"html", "io", "secrets", "warnings"}) pyl::import_module(st, name);
    pyl::import_names(st, "jinja2", {"Environment", "PackageLoader", "select_autoescape"});
    // The package's `configuration` is bound to the global `cfg`, the name configured() reads.
    pyl::import_into(st, "tarnis.configuration", "configuration", "cfg");
    pyl::import_into(st, "tarnis.ombril.base", "TestItem");
    pyl::import_into(st, "tarnis.ombril.script", "TestScript");
    pyl::import_into(st, "tarnis.ombril.steps.implementation", "Step");
    pyl::import_into(st, "tarnis.utils.email", "EmailMsg");
    pyl::import_into(st, "tarnis.ombril", "signals");
    pyl::make_logger(st);
    // It must be there before any interaction is built, since address() passes it as the default
    // and recognises it by identity.
    st.missing = pyl::builtin("object")();

    py::list results;
    // Each name is at once a choice the form may post, a permitted timeout result and a method
    // called on the section. A name added here needs a method of that name on the sections.
    for (const char *name : {"aborted", "blocked", "errored", "failed", "passed", "passx", "skipped"})
        results.append(py::str(name));
    st.set_global("STATUS_RESULTS", results);

    const char *keys[][2] = {{"CFG_SERVER_HOST", "interaction.server.host"},
                             {"CFG_SERVER_PORT", "interaction.server.port"},
                             {"CFG_TIMEOUT_TIME", "interaction.timeout.time"},
                             {"CFG_TIMEOUT_RESULT", "interaction.timeout.result"},
                             {"CFG_EMAIL_DISABLE", "interaction.email.disable"},
                             {"CFG_EMAIL_FROM", "interaction.email.from"},
                             {"CFG_EMAIL_TO", "interaction.email.to"},
                             {"CFG_EMAIL_SUBJECT", "interaction.email.subject"}};
    for (auto &k : keys) st.set_global(k[0], py::str(k[1]));

    // Templates are looked up in the "templates" directory of the tarnis.ombril.utils package.
    // Escaping applies to .html and .xml files and, by select_autoescape's default, to templates
    // made from strings, so a "<" in a subject or message reaches the page as text.
    py::object env = st.global("Environment")(
        py::arg("loader") = st.global("PackageLoader")("tarnis.ombril.utils", "templates"),
        py::arg("autoescape") = st.global("select_autoescape")(py::make_tuple("html", "xml")));
    st.set_global("jinja_env", env);
    // The default page is loaded while the module is imported, so a missing or malformed template
    // file shows at import and not when a person is awaited.
    st.set_global("DEFAULT_WEB_TEMPLATE", env.attr("get_template")("default_web_template.html"));
    // the link's path is the interaction's secret
    st.set_global("WEB_LINK", env.attr("from_string")("http://{{ ip_address }}:{{ port }}{{ web_path }}"));
    // One compiled template serves all interactions that use the default; what differs between
    // them comes from the attributes passed at rendering.
    st.set_global("DEFAULT_WEB_EMAIL_BODY", env.attr("from_string")(kEmailBody));
    // web_init() uses this as the replacement for unknown names without testing it again, so it
    // has to be one of STATUS_RESULTS.
    st.set_global("DEFAULT_TIMEOUT_RESULT", py::str("blocked"));
    st.set_global("DEFAULT_HOST", py::str(""));
    st.set_global("DEFAULT_PORT", py::int_(0));
    // Seconds, so one hour.
    st.set_global("DEFAULT_TIMEOUT", py::int_(3600));
    st.set_global("DEFAULT_EMAIL_SUBJECT", env.attr("from_string")("<Tarnis> {{ section_name_short }}: {{ subject }}"));
    // seconds one request may take in all, from its connection to its answer
    st.set_global("REQUEST_TIMEOUT", py::int_(10));
    // the largest form body taken
    st.set_global("MAX_FORM_BYTES", py::int_(64 * 1024));
    // a public address that stays put (a root name server's): the address
    // probe only asks the system how it would route there, sending nothing
    st.set_global("PROBE_ADDRESS", py::str("198.41.0.4"));

    // Of these five, only the order of the last two matters: WebInteraction derives from the
    // BaseInteraction that define_base() has put into the globals. The reader, handler and server
    // classes are looked up when an interaction is built or a request is served.
    define_reader(st);
    define_handler(st);
    define_server(st);
    define_base(st);
    define_web(st);
}
