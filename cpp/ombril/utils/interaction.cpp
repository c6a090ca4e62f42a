// tarnis.ombril.utils.interaction: a running section or step waits until a
// person gives its verdict on a small web form (or a time limit passes), and
// ends with the result the person chose.
//
// The form is served on the script's own thread: each poll of the
// interaction serves at most one request.  The form's address carries a
// secret token, so that only whoever was sent the link can answer, and every
// request is bounded in time and size, so that no client can hold the run.
#include "pylayer.hpp"

#include <string>

namespace {

constexpr const char *kModuleDoc =
    "Hold a running section or step until a person chooses its result on a\n"
    "served web form, with e-mail notification and a timeout result.";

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
constexpr const char *kMissingData = "Missing required data for test.";
constexpr const char *kForbidden = "This address is not valid for this test.";
constexpr const char *kLengthRequired = "The form data must state its length.";
constexpr const char *kTooLarge = "The form data is too large.";
constexpr const char *kTooSlow = "The form data took too long to arrive.";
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
    "from it.  Only the server's `web_path` (the link's secret path) is\n"
    "answered; a request may take `server.request_timeout` seconds in all.";
constexpr const char *kServerDoc =
    "The form server of one interaction: it carries the page (`html_layout`),\n"
    "the secret path of the link (`web_path`, made when not given) and the\n"
    "verdict (`results`, None until a valid one is posted).";
constexpr const char *kBaseDoc =
    "Holds a running section or step until results arrive or a time limit\n"
    "passes.  `interact()` runs: setup, the notification e-mail, polling\n"
    "until results or the deadline, teardown (always), then the timeout or\n"
    "results handler, whose outcome it returns.  Subclasses fill the hooks.";
constexpr const char *kWebDoc =
    "Asks a person for the verdict of `section` on a served web form.\n\n"
    "    WebInteraction(subject, message, section).interact()\n\n"
    "The page's link is logged and sent by e-mail; the section ends with the\n"
    "result the person chooses, or with `timeout_result` when nobody answers\n"
    "in time.  `requested_port` is the port asked for (0: any free port);\n"
    "`port` is the one bound, once `interact()` has set the server up.";

// What the module's functions use: its namespace (read at call time), its
// logger, the class cells of its methods' zero-argument super(), and the
// mark of a configuration key that is not set.
struct State {
    pyl::Globals g;
    pyl::Logger log;
    pyl::ClassCell server_cell, handler_cell, web_cell;
    py::object missing;

    explicit State(const pyl::Globals &globals)
        : g(globals), log(globals), missing(pyl::builtin("object")()) {}
    py::handle k(const char *name) const { return g.key(name); }
    // a module global, read now
    py::object operator[](const char *name) const { return g[g.key(name)]; }
};
using StateP = std::shared_ptr<State>;

py::object get(const State &st, py::handle obj, const char *name) { return py::getattr(obj, st.k(name)); }
void put(const State &st, py::handle obj, const char *name, py::handle value) { py::setattr(obj, st.k(name), value); }
py::object call_method(const State &st, py::handle obj, const char *name) {
    return pyl::vcall_method(obj, st.k(name));
}

double now(const State &st, const char *clock) { return st["time"].attr(clock)().cast<double>(); }

// cfg.get(<the key named by the module constant>, default)
py::object configured(const State &st, const char *key_constant, py::handle dflt) {
    return st["cfg"].attr("get")(st[key_constant], dflt);
}

// template.render(**vars(obj)): every attribute is a template variable
py::object render_with(const State &st, py::handle tmpl, py::handle obj) {
    py::object attributes = pyl::builtin("vars")(obj);
    return pyl::call(get(st, tmpl, "render"), py::tuple(), attributes);
}

// A stored text becomes a template compiled with the module's environment.
void compile_text(const State &st, py::handle self, const char *name) {
    py::object value = get(st, self, name);
    if (PyUnicode_Check(value.ptr())) put(st, self, name, st["jinja_env"].attr("from_string")(value));
}

// An unguessable path for the link of one interaction.
py::object new_web_path(const State &st) {
    return py::str("/") + py::str(st["secrets"].attr("token_urlsafe")(32));
}

// Runs `closing` when `body` raises, then lets the error go on.
template <class Body, class Closing> void on_error(Body &&body, Closing &&closing) {
    try {
        body();
    } catch (py::error_already_set &e) {
        pyl::ExcInfo info(e);
        {
            pyl::Handling handling(info);
            closing();
        }
        pyl::reraise(info.value);
    }
}

// ----------------------------------------------------------- BaseInteraction

// The names of the section and its enclosing items, outermost first: items
// show their text form, the script its file name; other objects in the
// chain add nothing.
py::str section_name(const State &st, py::handle section) {
    py::list names;
    py::tuple kinds = py::make_tuple(st["TestItem"], st["Step"]);
    py::object script = st["TestScript"];
    py::object ptr = py::reinterpret_borrow<py::object>(section);
    while (pyl::truth(ptr)) {
        py::object cls = get(st, ptr, "__class__");
        int r = PyObject_IsSubclass(cls.ptr(), kinds.ptr());
        if (r < 0) pyl::throw_current();
        if (r) {
            if (pyl::isinstance(ptr, script))
                names.append(st["os"].attr("path").attr("split")(get(st, ptr, "source"))[py::int_(1)]);
            else
                names.append(py::str(ptr));
        }
        ptr = pyl::attr_or(ptr, st.k("parent"), py::none());
    }
    if (PyList_Reverse(names.ptr()) < 0) pyl::throw_current();
    return py::str(" - ").attr("join")(names);
}

// An address: the argument when given, else the configured one; the login
// name is asked for only when neither is there, so that a machine without a
// user entry can still run interactions whose addresses are set.
py::object address(const State &st, py::handle given, const char *key_constant) {
    if (pyl::truth(given)) return py::reinterpret_borrow<py::object>(given);
    py::object value = configured(st, key_constant, st.missing);
    if (value.is(st.missing)) value = st["getpass"].attr("getuser")();
    return value;
}

py::object base_init(const State &st, const pyl::Args &a) {
    py::handle self = a["self"];
    py::handle section = a["section"];
    put(st, self, "subject", a["subject"]);
    put(st, self, "message", a["message"]);
    put(st, self, "section", section);
    put(st, self, "section_name_short", py::str(section));
    put(st, self, "section_name", section_name(st, section));

    py::object timeout = a["timeout"];
    if (!pyl::truth(timeout)) timeout = configured(st, "CFG_TIMEOUT_TIME", st["DEFAULT_TIMEOUT"]);
    put(st, self, "timeout", pyl::builtin("float")(timeout));

    py::object timeout_result = a["timeout_result"];
    if (!pyl::truth(timeout_result))
        timeout_result = configured(st, "CFG_TIMEOUT_RESULT", st["DEFAULT_TIMEOUT_RESULT"]);
    put(st, self, "timeout_result", timeout_result);

    py::object no_email = a["no_email"];
    if (no_email.is_none()) no_email = configured(st, "CFG_EMAIL_DISABLE", py::bool_(false));
    put(st, self, "email_disabled", no_email);

    put(st, self, "email_from_address", address(st, a["from_address"], "CFG_EMAIL_FROM"));
    put(st, self, "email_to_address", address(st, a["to_address"], "CFG_EMAIL_TO"));

    py::object subject = a["email_subject"];
    if (!pyl::truth(subject)) subject = configured(st, "CFG_EMAIL_SUBJECT", st["DEFAULT_EMAIL_SUBJECT"]);
    put(st, self, "email_subject", subject);
    compile_text(st, self, "email_subject");

    py::object body = a["email_body"];
    put(st, self, "email_body", pyl::truth(body) ? body : py::str(""));
    compile_text(st, self, "email_body");
    return py::none();
}

py::object base_interact(const State &st, py::handle self) {
    call_method(st, self, "_setup_interact");
    py::object results = py::none();
    // whatever ends the waiting (a failed e-mail, an interrupt, an error of
    // a poll), what setup acquired is released
    pyl::try_finally(
        [&] {
            if (!pyl::truth(get(st, self, "email_disabled"))) call_method(st, self, "_send_email");
            py::object time = st["time"];
            PyObject *target = PyNumber_Add(time.attr("time")().ptr(), get(st, self, "timeout").ptr());
            if (!target) pyl::throw_current();
            py::object timeout_target = py::reinterpret_steal<py::object>(target);
            while (!pyl::truth(results)) {
                results = call_method(st, self, "_check_interact");
                if (pyl::compare(time.attr("time")(), timeout_target, Py_GT)) break;
            }
        },
        [&] { call_method(st, self, "_teardown_interact"); });
    if (results.is_none()) return call_method(st, self, "_handle_timeout");
    return pyl::vcall_method(self, st.k("_handle_results"), results);
}

py::object send_email(const State &st, py::handle self) {
    py::object sender = get(st, self, "email_from_address");
    py::object recipient = get(st, self, "email_to_address");
    py::object subject = render_with(st, get(st, self, "email_subject"), self);
    py::object body = render_with(st, get(st, self, "email_body"), self);
    py::object mail = st["EmailMsg"](sender, recipient, subject, body);
    call_method(st, mail, "send");
    return py::none();
}

void define_base(const StateP &st) {
    pyl::ClassBuilder cb(st->g, "BaseInteraction", py::make_tuple(pyl::builtin("object")), {}, kBaseDoc);
    cb.method("__init__",
              "self, subject, message, section, *, timeout=None, timeout_result=None, no_email=None, "
              "from_address=None, to_address=None, email_subject=None, email_body=None",
              [st](const pyl::Args &a) { return base_init(*st, a); });
    auto nothing = [](const pyl::Args &) { return py::none(); };
    cb.method("_handle_timeout", "self", nothing, "Called when no results came before the deadline.");
    cb.method("_handle_results", "self, results", nothing, "Called with the results that ended the polling.");
    cb.method("_setup_interact", "self", nothing, "Acquire what polling needs.");
    cb.method("_teardown_interact", "self", nothing, "Release what setup acquired.");
    cb.method("_check_interact", "self", nothing, "One poll: the results, or None when none came.");
    cb.method("_send_email", "self", [st](const pyl::Args &a) { return send_email(*st, a[0]); },
              "Send the notification e-mail; every attribute is a variable of its subject and body.");
    cb.method("interact", "self", [st](const pyl::Args &a) { return base_interact(*st, a[0]); },
              "Wait for results or the deadline; returns what the handler that ran returns.");
    cb.build();
}

// ------------------------------------------------------------ WebInteraction

py::object get_ip_address(const State &st) {
    py::object socket = st["socket"];
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_DGRAM"));
    py::object ip;
    pyl::try_finally(
        [&] {
            try {
                // connecting a UDP socket sends nothing: the system only picks
                // the interface, and so the address, it would send from
                sock.attr("connect")(py::make_tuple(st["PROBE_ADDRESS"], 1));
                ip = sock.attr("getsockname")()[py::int_(0)];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                ip = py::str("127.0.0.1");
            }
        },
        [&] { sock.attr("close")(); });
    return ip;
}

// A server bound to one address is reached there: the link names it rather
// than the probed address.  None for every interface.
py::object bound_host(py::handle host) {
    if (!PyUnicode_Check(host.ptr()) || !pyl::truth(host)) return py::none();
    if (pyl::compare(host, py::str("0.0.0.0"), Py_EQ)) return py::none();
    return py::reinterpret_borrow<py::object>(host);
}

py::object web_init(const State &st, const pyl::Args &a) {
    py::handle self = a["self"];
    py::dict kwargs = a.kwargs();
    pyl::call(pyl::super_attr(st.web_cell, self, "__init__"), a.varargs(), kwargs);

    py::object host = a["host"];
    if (!pyl::truth(host)) host = configured(st, "CFG_SERVER_HOST", st["DEFAULT_HOST"]);
    put(st, self, "host", host);
    py::object port = a["port"];
    if (!pyl::truth(port)) port = configured(st, "CFG_SERVER_PORT", st["DEFAULT_PORT"]);
    put(st, self, "port", port);
    put(st, self, "requested_port", port);

    put(st, self, "default_web_template", st["DEFAULT_WEB_TEMPLATE"]);
    py::object tmpl = a["web_template"];
    put(st, self, "web_template", pyl::truth(tmpl) ? tmpl : st["DEFAULT_WEB_TEMPLATE"]);
    compile_text(st, self, "web_template");

    if (!kwargs.contains("email_body")) put(st, self, "email_body", st["DEFAULT_WEB_EMAIL_BODY"]);

    py::object result = get(st, self, "timeout_result").attr("lower")();
    if (!pyl::contains(st["STATUS_RESULTS"], result)) result = st["DEFAULT_TIMEOUT_RESULT"];
    put(st, self, "timeout_result", result);

    py::object ip = bound_host(host);
    if (ip.is_none()) ip = call_method(st, self, "_get_ip_address");
    put(st, self, "ip_address", ip);
    put(st, self, "result_choices", st["STATUS_RESULTS"]);
    put(st, self, "server", py::none());
    put(st, self, "server_cls", st["WebInteractionTCPServer"]);
    put(st, self, "http_handler_cls", st["WebInteractionHTTPHandler"]);
    return py::none();
}

py::object web_setup(const State &st, py::handle self) {
    // a new secret for every interaction: the link of an earlier one is void
    put(st, self, "web_path", new_web_path(st));
    py::object page = render_with(st, get(st, self, "web_template"), self);
    py::dict kwargs;
    kwargs["html_layout"] = page;
    kwargs["web_path"] = get(st, self, "web_path");
    // the port asked for, not the one bound by an earlier interact()
    py::tuple server_address = py::make_tuple(get(st, self, "host"), get(st, self, "requested_port"));
    py::object server = pyl::call(get(st, self, "server_cls"),
                                  py::make_tuple(server_address, get(st, self, "http_handler_cls")), kwargs);
    put(st, self, "server", server);
    on_error(
        [&] {
            put(st, server, "timeout", py::int_(1));
            put(st, self, "port", get(st, server, "server_address")[py::int_(1)]);
            put(st, self, "web_link", render_with(st, st["WEB_LINK"], self));
            st.log.info("Webpage hosted at %s", get(st, self, "web_link"));
        },
        [&] { call_method(st, server, "server_close"); });
    return py::none();
}

py::object web_check(const State &st, py::handle self) {
    py::object server = get(st, self, "server");
    // the base has just set its deadline: requests are held to it
    if (pyl::attr_or(server, st.k("deadline"), py::none()).is_none()) {
        PyObject *deadline = PyNumber_Add(st["time"].attr("time")().ptr(), get(st, self, "timeout").ptr());
        if (!deadline) pyl::throw_current();
        put(st, server, "deadline", py::reinterpret_steal<py::object>(deadline));
    }
    call_method(st, server, "handle_request");
    return get(st, server, "results");
}

py::object web_results(const State &st, py::handle self, py::handle results) {
    py::object section = get(st, self, "section");
    py::str choice_key("choice"), comments_key("comments"), reason_key("reason");
    if (pyl::contains(results, choice_key)) {
        py::object choice = results[choice_key];
        if (pyl::contains(st["STATUS_RESULTS"], choice)) {
            if (pyl::contains(results, comments_key)) {
                st.log.info("Comments from interaction:");
                st.log.text("info", results[comments_key]);
            }
            py::object reason = pyl::contains(results, reason_key) ? py::object(results[reason_key]) : py::none();
            py::getattr(section, choice)(reason);
            return py::none();
        }
    }
    get(st, section, "errored")(kInvalidResults);
    return py::none();
}

void define_web(const StateP &st) {
    pyl::ClassBuilder cb(st->g, "WebInteraction", py::make_tuple(st->g["BaseInteraction"]), {}, kWebDoc);
    st->web_cell = cb.cell();
    cb.method("__init__", "self, *args, host=None, port=None, web_template=None, **kwargs",
              [st](const pyl::Args &a) { return web_init(*st, a); });
    cb.method("_get_ip_address", "self", [st](const pyl::Args &) { return get_ip_address(*st); },
              "The local IPv4 address that traffic to the internet leaves from, else 127.0.0.1.");
    cb.method("_setup_interact", "self", [st](const pyl::Args &a) { return web_setup(*st, a[0]); },
              "Render the page, start the form server on a new secret path, log the link.");
    cb.method("_teardown_interact", "self",
              [st](const pyl::Args &a) {
                  call_method(*st, get(*st, a[0], "server"), "server_close");
                  return py::none();
              },
              "Close the form server.");
    cb.method("_check_interact", "self", [st](const pyl::Args &a) { return web_check(*st, a[0]); },
              "Serve at most one request (waiting up to a second); the verdict or None.");
    cb.method("_handle_results", "self, results",
              [st](const pyl::Args &a) { return web_results(*st, a[0], a[1]); },
              "End the section with the result chosen, logging the comments.");
    cb.method("_handle_timeout", "self",
              [st](const pyl::Args &a) {
                  py::handle self = a[0];
                  py::getattr(get(*st, self, "section"), get(*st, self, "timeout_result"))(kTimedOut);
                  return py::none();
              },
              "End the section with the timeout result.");
    cb.build();
}

// ------------------------------------------------------------- form server

py::object server_init(const State &st, const pyl::Args &a) {
    py::handle self = a["self"];
    put(st, self, "results", py::none());
    put(st, self, "html_layout", a["html_layout"]);
    py::object web_path = a["web_path"];
    put(st, self, "web_path", pyl::truth(web_path) ? web_path : new_web_path(st));
    put(st, self, "request_timeout", st["REQUEST_TIMEOUT"]);
    put(st, self, "deadline", py::none());
    pyl::call(pyl::super_attr(st.server_cell, self, "__init__"), a.varargs(), a.kwargs());
    return py::none();
}

void define_server(const StateP &st) {
    pyl::ClassBuilder cb(st->g, "WebInteractionTCPServer", py::make_tuple(st->g["socketserver"].attr("TCPServer")),
                         {}, kServerDoc);
    st->server_cell = cb.cell();
    // a second interaction on the same port must not wait for the closed
    // connections of the first
    cb.attr("allow_reuse_address", py::bool_(true));
    cb.method("__init__", "self, *args, html_layout, web_path=None, **kwargs",
              [st](const pyl::Args &a) { return server_init(*st, a); });
    cb.build();
}

// --------------------------------------------------------- request handler

double request_deadline(const State &st, py::handle self) {
    return get(st, self, "request_deadline").cast<double>();
}

// A path without its query and one trailing slash.
std::string plain_path(std::string path) {
    path = path.substr(0, path.find_first_of("?#"));
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether the request asks for the link's secret path; compared in constant
// time, so that the answer's timing tells nothing of the secret.
bool authorised(const State &st, py::handle self) {
    std::string asked = plain_path(get(st, self, "path").cast<std::string>());
    std::string secret = plain_path(py::str(get(st, get(st, self, "server"), "web_path")).cast<std::string>());
    return pyl::truth(st["secrets"].attr("compare_digest")(py::bytes(asked), py::bytes(secret)));
}

py::str error_page(const State &st, py::handle self, int code, const char *detail, bool back_link) {
    py::object status = st["HTTPStatus"](code);
    std::string page = "<html><body><p>ERROR: " + py::str(get(st, status, "value")).cast<std::string>() + ": " +
                       py::str(get(st, status, "name")).cast<std::string>() + " - " + detail;
    if (back_link) {
        py::object path = get(st, get(st, self, "server"), "web_path");
        page += "<br><br><a href=\"" + st["html"].attr("escape")(path).cast<std::string>() +
                "\">Click here to go back.</a>";
    }
    page += "</p></body></html>";
    return py::str(page);
}

void reply(const State &st, py::handle self, int code, py::handle body) {
    // the answer is written in what is left of the request's time, and at
    // least in a short while
    double left = request_deadline(st, self) - now(st, "monotonic");
    get(st, self, "connection").attr("settimeout")(left > kMinRequestTime ? left : kMinRequestTime);
    get(st, self, "send_response")(st["HTTPStatus"](code));
    get(st, self, "send_header")("Content-type", "text/html");
    call_method(st, self, "end_headers");
    get(st, get(st, self, "wfile"), "write")(body.attr("encode")("utf-8"));
}

void reply_error(const State &st, py::handle self, int code, const char *detail, bool back_link = true) {
    reply(st, self, code, error_page(st, self, code, detail, back_link));
}

// After answering a request whose body was not read: end the sending side,
// then read and drop what the client still sends, for a short while, so
// that closing does not reset the connection before the answer is read.
void linger(const State &st, py::handle self) {
    try {
        py::object conn = get(st, self, "connection");
        conn.attr("shutdown")(st["socket"].attr("SHUT_WR"));
        double end = now(st, "monotonic") + kLingerTime;
        double limit = request_deadline(st, self);
        if (limit < end) end = limit;
        for (;;) {
            double left = end - now(st, "monotonic");
            if (left <= 0) break;
            conn.attr("settimeout")(left);
            if (!pyl::truth(conn.attr("recv")(65536))) break;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// The announced length of the body: -1 when it is not a decimal number,
// a value above `max` (but not the number itself) when it is too large.
long long body_length(const std::string &text, long long max) {
    size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
    if (begin == std::string::npos) return -1;
    std::string digits = text.substr(begin, end - begin + 1);
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
        if (n > max) n = max + 1;
    }
    return n;
}

// The comments' escape sequences (a backslash and an n is a line break);
// comments whose escapes are malformed, or give bytes that are not UTF-8,
// are kept as typed.
py::object decode_comments(const State &st, py::handle comments) {
    py::object warnings = st["warnings"];
    py::object catcher = warnings.attr("catch_warnings")();
    catcher.attr("__enter__")();
    py::object decoded;
    pyl::try_finally(
        [&] {
            // an unknown escape stays as typed, without a warning
            warnings.attr("simplefilter")("ignore", pyl::builtin("DeprecationWarning"));
            try {
                py::object raw = st["codecs"].attr("escape_decode")(comments.attr("encode")("utf-8"))[py::int_(0)];
                decoded = raw.attr("decode")("utf-8");
            } catch (py::error_already_set &e) {
                // UnicodeDecodeError is a ValueError
                if (!e.matches(PyExc_ValueError)) throw;
                decoded = py::reinterpret_borrow<py::object>(comments);
            }
        },
        [&] { catcher.attr("__exit__")(py::none(), py::none(), py::none()); });
    return decoded;
}

// The first non-empty value posted for a field, or None.
py::object first(const py::dict &fields, const char *name) {
    py::str key(name);
    if (!fields.contains(key)) return py::none();
    py::object values = fields[key];
    if (!pyl::truth(values)) return py::none();
    return values[py::int_(0)];
}

void do_post(const State &st, py::handle self) {
    if (!authorised(st, self)) {
        reply_error(st, self, 403, kForbidden, false);
        linger(st, self);
        return;
    }
    py::object header = get(st, self, "headers").attr("get")("Content-Length");
    if (header.is_none()) {
        reply_error(st, self, 411, kLengthRequired);
        linger(st, self);
        return;
    }
    long long max = st["MAX_FORM_BYTES"].cast<long long>();
    long long length = body_length(py::str(header).cast<std::string>(), max);
    if (length < 0 || length > max) {
        if (length < 0) reply_error(st, self, 400, kMissingData);
        else reply_error(st, self, 413, kTooLarge);
        linger(st, self);
        return;
    }
    py::object body;
    try {
        body = get(st, self, "rfile").attr("read")(length);
    } catch (py::error_already_set &e) {
        if (!e.matches(st["socket"].attr("timeout"))) throw;
        reply_error(st, self, 408, kTooSlow);
        return;
    }
    py::object text;
    if (py::len(body) == static_cast<size_t>(length)) {
        try {
            text = body.attr("decode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        }
    }
    if (!text) {  // cut short, or not UTF-8: nothing of it is stored
        reply_error(st, self, 400, kMissingData);
        return;
    }
    py::dict fields = st["parse_qs"](text, py::arg("encoding") = "utf-8");
    py::dict verdict;
    py::object choice = first(fields, "choice");
    if (!choice.is_none()) {
        verdict["choice"] = choice;
        py::object reason = first(fields, "reason");
        if (!reason.is_none()) verdict["reason"] = reason;
        py::object comments = first(fields, "comments");
        if (!comments.is_none()) verdict["comments"] = decode_comments(st, comments);
    }
    // a choice that names no result is refused here, so that the person can
    // choose again while the run goes on waiting
    if (choice.is_none() || !pyl::contains(st["STATUS_RESULTS"], choice)) {
        reply_error(st, self, 400, kMissingData);
        return;
    }
    put(st, get(st, self, "server"), "results", verdict);
    reply(st, self, 200, py::str(kThanks));
}

py::object handler_setup(const State &st, py::handle self) {
    pyl::super_attr(st.handler_cell, self, "setup")();
    py::object server = get(st, self, "server");
    double limit = get(st, server, "request_timeout").cast<double>();
    py::object deadline = pyl::attr_or(server, st.k("deadline"), py::none());
    if (!deadline.is_none()) {
        double left = deadline.cast<double>() - now(st, "time");
        if (left < kMinRequestTime) left = kMinRequestTime;
        if (left < limit) limit = left;
    }
    double end = now(st, "monotonic") + limit;
    put(st, self, "request_deadline", py::float_(end));
    py::object old = get(st, self, "rfile");
    py::object reader = st["_RequestReader"](get(st, self, "connection"), end);
    put(st, self, "rfile", st["io"].attr("BufferedReader")(reader));
    call_method(st, old, "close");
    return py::none();
}

void define_reader(const StateP &st) {
    pyl::ClassBuilder cb(st->g, "_RequestReader", py::make_tuple(st->g["io"].attr("RawIOBase")), {}, kReaderDoc);
    cb.method("__init__", "self, sock, deadline", [st](const pyl::Args &a) {
        put(*st, a[0], "sock", a[1]);
        put(*st, a[0], "deadline", a[2]);
        return py::none();
    });
    cb.method("readable", "self", [](const pyl::Args &) { return py::object(py::bool_(true)); });
    cb.method("readinto", "self, b", [st](const pyl::Args &a) {
        py::object sock = get(*st, a[0], "sock");
        double left = get(*st, a[0], "deadline").cast<double>() - now(*st, "monotonic");
        if (left <= 0) {
            PyErr_SetString(st->g["socket"].attr("timeout").ptr(), "request time limit reached");
            pyl::throw_current();
        }
        sock.attr("settimeout")(left);
        return sock.attr("recv_into")(a[1]);
    });
    cb.build();
}

void define_handler(const StateP &st) {
    pyl::ClassBuilder cb(st->g, "WebInteractionHTTPHandler", py::make_tuple(st->g["BaseHTTPRequestHandler"]), {},
                         kHandlerDoc);
    st->handler_cell = cb.cell();
    cb.method("setup", "self", [st](const pyl::Args &a) { return handler_setup(*st, a[0]); },
              "Read the request through a stream bounded by the request's time limit.");
    cb.method("do_GET", "self",
              [st](const pyl::Args &a) {
                  py::handle self = a[0];
                  if (authorised(*st, self))
                      reply(*st, self, 200, get(*st, get(*st, self, "server"), "html_layout"));
                  else
                      reply_error(*st, self, 403, kForbidden, false);
                  return py::none();
              },
              "Serve the page.");
    cb.method("do_POST", "self",
              [st](const pyl::Args &a) {
                  do_post(*st, a[0]);
                  return py::none();
              },
              "Take the verdict: a form-urlencoded choice, reason and comments.");
    cb.method("log_message", "self, format_str, *args",
              [st](const pyl::Args &a) {
                  PyObject *text = PyNumber_Remainder(a["format_str"].ptr(), a["args"].ptr());
                  if (!text) pyl::throw_current();
                  st->log.text("debug", py::reinterpret_steal<py::object>(text));
                  return py::none();
              },
              "Request lines go to the module's logger at debug level.");
    cb.build();
}

}  // namespace

PYBIND11_MODULE(interaction, m) {
    pyl::init_module(m);
    pyl::Globals g(m);
    m.doc() = kModuleDoc;

    for (const char *name : {"codecs", "getpass", "logging", "os", "socket", "socketserver", "time"})
        g.set(name, py::module_::import(name));
    py::module_::import("os.path");
    pyl::import_into(g, "http", "HTTPStatus");
    pyl::import_into(g, "http.server", "BaseHTTPRequestHandler");
    pyl::import_into(g, "urllib.parse", "parse_qs");
    for (const char *name : {"html", "io", "secrets", "warnings"}) g.set(name, py::module_::import(name));
    for (const char *name : {"Environment", "PackageLoader", "select_autoescape"}) pyl::import_into(g, "jinja2", name);
    pyl::import_into(g, "tarnis.configuration", "configuration", "cfg");
    pyl::import_into(g, "tarnis.ombril.base", "TestItem");
    pyl::import_into(g, "tarnis.ombril.script", "TestScript");
    pyl::import_into(g, "tarnis.ombril.steps.implementation", "Step");
    pyl::import_into(g, "tarnis.utils.email", "EmailMsg");
    g.set("signals", py::module_::import("tarnis.ombril.signals"));

    auto st = std::make_shared<State>(g);
    pyl::make_logger(g);

    py::list results;
    for (const char *name : {"aborted", "blocked", "errored", "failed", "passed", "passx", "skipped"})
        results.append(py::str(name));
    g.set("STATUS_RESULTS", results);

    const char *keys[][2] = {{"CFG_SERVER_HOST", "interaction.server.host"},
                             {"CFG_SERVER_PORT", "interaction.server.port"},
                             {"CFG_TIMEOUT_TIME", "interaction.timeout.time"},
                             {"CFG_TIMEOUT_RESULT", "interaction.timeout.result"},
                             {"CFG_EMAIL_DISABLE", "interaction.email.disable"},
                             {"CFG_EMAIL_FROM", "interaction.email.from"},
                             {"CFG_EMAIL_TO", "interaction.email.to"},
                             {"CFG_EMAIL_SUBJECT", "interaction.email.subject"}};
    for (auto &k : keys) g.set(k[0], py::str(k[1]));

    py::object env = g["Environment"](
        py::arg("loader") = g["PackageLoader"]("tarnis.ombril.utils", "templates"),
        py::arg("autoescape") = g["select_autoescape"](py::make_tuple("html", "xml")));
    g.set("jinja_env", env);
    g.set("DEFAULT_WEB_TEMPLATE", env.attr("get_template")("default_web_template.html"));
    // the link's path is the interaction's secret
    g.set("WEB_LINK", env.attr("from_string")("http://{{ ip_address }}:{{ port }}{{ web_path }}"));
    g.set("DEFAULT_WEB_EMAIL_BODY", env.attr("from_string")(kEmailBody));
    g.set("DEFAULT_TIMEOUT_RESULT", py::str("blocked"));
    g.set("DEFAULT_HOST", py::str(""));
    g.set("DEFAULT_PORT", py::int_(0));
    g.set("DEFAULT_TIMEOUT", py::int_(3600));
    g.set("DEFAULT_EMAIL_SUBJECT", env.attr("from_string")("<Tarnis> {{ section_name_short }}: {{ subject }}"));
    // seconds one request may take in all, from its connection to its answer
    g.set("REQUEST_TIMEOUT", py::int_(10));
    // the largest form body taken
    g.set("MAX_FORM_BYTES", py::int_(64 * 1024));
    // a public address that stays put (a root name server's): the address
    // probe only asks the system how it would route there, sending nothing
    g.set("PROBE_ADDRESS", py::str("198.41.0.4"));

    define_reader(st);
    define_handler(st);
    define_server(st);
    define_base(st);
    define_web(st);
}
