// Argument binding: a parameter list written as Python writes one
// ("self, reason=None, *, data=None, **kwargs"), bound from a call with the
// TypeError texts a Python function raises, and shown to `inspect`.
#pragma once

#include "errors.hpp"

#include <pybind11/eval.h>

#include <cctype>
#include <string>
#include <vector>

namespace pyl {

// "f() missing 2 required positional arguments: 'a' and 'b'", the text the
// interpreter gives (naming the function by __name__, as 3.9 does); `kind`
// is "positional" or "keyword-only".
inline std::string missing_arguments_message(const std::string &fname, const std::vector<std::string> &names,
                                             const char *kind) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += (names.size() > 2 ? ", " : " ");
        if (i && i == names.size() - 1) list += "and ";
        list += "'" + names[i] + "'";
    }
    return fname + "() missing " + std::to_string(names.size()) + " required " + kind + " argument" +
           (names.size() > 1 ? "s" : "") + ": " + list;
}

class Signature {
public:
    enum Kind { POSITIONAL, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD };
    struct Param {
        std::string name;
        Kind kind;
        py::object key;   // the name, interned
        py::object dflt;  // empty when required
    };

    // `name` is the function's __name__ (for error texts); default values
    // are evaluated in `globals`, the module's namespace.
    Signature(std::string name, const std::string &params, py::handle globals) : name_(std::move(name)) {
        parse(params, globals);
    }

    const std::string &name() const { return name_; }
    const std::vector<Param> &params() const { return params_; }
    size_t npositional() const { return npos_; }
    bool has_varargs() const { return varargs_ >= 0; }
    bool has_varkw() const { return varkw_ >= 0; }
    size_t nslots() const { return params_.size(); }
    // Slot of a parameter by name, -1 when there is none.
    int slot(const char *n) const {
        for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i].name == n) return static_cast<int>(i);
        return -1;
    }

    // The inspect.Signature that `inspect` shows, made when first asked for.
    py::object inspect_signature() const {
        if (inspect_) return inspect_;
        py::object inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        const char *kinds[] = {"POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
        py::list out;
        for (auto &p : params_) {
            py::object kind = P.attr(kinds[p.kind]);
            out.append(p.dflt ? P(p.key, kind, py::arg("default") = p.dflt) : P(p.key, kind));
        }
        inspect_ = inspect.attr("Signature")(out);
        return inspect_;
    }

    // Bound from a vectorcall: `nargs` positionals in `args`, then the values
    // of the keywords named in `kwnames` (null or a tuple of strs).  Slots in
    // parameter order; *args a tuple, **kwargs a dict.
    std::vector<py::object> bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) const {
        std::vector<py::object> out(params_.size());
        if (static_cast<size_t>(nargs) > npos_ && !has_varargs()) too_many(nargs);
        for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < npos_; ++i)
            out[i] = py::reinterpret_borrow<py::object>(args[i]);
        if (has_varargs()) {
            Py_ssize_t extra = nargs > static_cast<Py_ssize_t>(npos_) ? nargs - static_cast<Py_ssize_t>(npos_) : 0;
            py::tuple t(extra);
            for (Py_ssize_t i = 0; i < extra; ++i) {
                Py_INCREF(args[npos_ + i]);
                PyTuple_SET_ITEM(t.ptr(), i, args[npos_ + i]);
            }
            out[varargs_] = std::move(t);
        }
        py::object extra_kw;  // made only for a **kwargs parameter that gets some
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i) bind_keyword(out, extra_kw, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
        finish(out, extra_kw);
        return out;
    }

    // Every Python reference the signature keeps, for the collector.
    int traverse(visitproc visit, void *arg) const {
        for (auto &p : params_) {
            Py_VISIT(p.dflt.ptr());
        }
        Py_VISIT(inspect_.ptr());
        return 0;
    }
    void clear() {
        for (auto &p : params_) p.dflt = py::object();
        inspect_ = py::object();
    }

private:
    // The parameter list as the interpreter reads one: names, "*", "*args",
    // "**kwargs", "/" (ignored: binding here is by name or position alike),
    // defaults as expressions evaluated once in the module's namespace.
    void parse(const std::string &text, py::handle globals) {
        bool kwonly = false;
        for (std::string part : split(text)) {
            if (part.empty() || part == "/") continue;
            Param p;
            if (part == "*") {
                kwonly = true;
                continue;
            }
            if (part.rfind("**", 0) == 0) {
                p.name = trim(part.substr(2));
                p.kind = VAR_KEYWORD;
                varkw_ = static_cast<int>(params_.size());
            } else if (part[0] == '*') {
                p.name = trim(part.substr(1));
                p.kind = VAR_POSITIONAL;
                varargs_ = static_cast<int>(params_.size());
                kwonly = true;
            } else {
                auto eq = part.find('=');
                p.name = trim(part.substr(0, eq));
                p.kind = kwonly ? KEYWORD_ONLY : POSITIONAL;
                if (eq != std::string::npos) p.dflt = evaluate(trim(part.substr(eq + 1)), globals);
                if (!kwonly) ++npos_;
            }
            p.key = intern(p.name.c_str());
            params_.push_back(std::move(p));
        }
    }
    static std::string trim(const std::string &s) {
        size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    }
    // Top-level commas only: a default may hold brackets or a text.
    static std::vector<std::string> split(const std::string &text) {
        std::vector<std::string> out;
        std::string cur;
        int depth = 0;
        char quote = 0;
        bool escaped = false;
        for (char ch : text) {
            if (escaped) {
                escaped = false;
            } else if (quote) {
                if (ch == '\\') escaped = true;
                else if (ch == quote) quote = 0;
            } else if (ch == '\'' || ch == '"') {
                quote = ch;
            } else if (ch == '(' || ch == '[' || ch == '{') {
                ++depth;
            } else if (ch == ')' || ch == ']' || ch == '}') {
                --depth;
            } else if (ch == ',' && depth == 0) {
                out.push_back(trim(cur));
                cur.clear();
                continue;
            }
            cur += ch;
        }
        out.push_back(trim(cur));
        return out;
    }
    // What evaluating the text gives; the forms defaults take (a constant, a
    // name, a whole number, a text without escapes, an empty tuple, list or
    // dict) are read here: compiling an expression costs a module's load
    // more than all the rest of its signatures.
    static py::object evaluate(const std::string &expr, py::handle globals) {
        if (expr == "None") return py::none();
        if (expr == "True") return py::bool_(true);
        if (expr == "False") return py::bool_(false);
        if (expr == "()") return py::tuple();
        if (expr == "[]") return py::list();
        if (expr == "{}") return py::dict();
        if (is_name(expr)) {
            // the namespace, then the builtins, as the name's lookup goes
            for (PyObject *scope : {globals.ptr(), PyEval_GetBuiltins()}) {
                PyObject *v = PyDict_GetItemWithError(scope, py::str(expr).ptr());  // borrowed
                if (v) return py::reinterpret_borrow<py::object>(v);
                if (PyErr_Occurred()) throw_current();
            }
        } else if (is_whole_number(expr)) {
            return steal(PyLong_FromString(expr.c_str(), nullptr, 10));
        } else if (expr.size() >= 2 && (expr[0] == '\'' || expr[0] == '"') && expr.back() == expr[0] &&
                   expr.find_first_of(std::string("\\") + expr[0], 1) == expr.size() - 1) {
            return py::str(expr.substr(1, expr.size() - 2));
        }
        // anything else, and a name that is not bound (its NameError)
        return py::eval(py::str(expr), py::reinterpret_borrow<py::dict>(globals));
    }
    static bool is_name(const std::string &s) {
        if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
        for (char ch : s)
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
        return !is_keyword(s);
    }
    static bool is_keyword(const std::string &s) {
        static const char *const words[] = {"and",   "as",     "assert", "async",  "await",  "break",  "class",
                                            "continue", "def", "del",    "elif",   "else",   "except", "finally",
                                            "for",   "from",   "global", "if",     "import", "in",     "is",
                                            "lambda", "nonlocal", "not", "or",     "pass",   "raise",  "return",
                                            "try",   "while",  "with",   "yield"};
        for (const char *w : words)
            if (s == w) return true;
        return false;
    }
    // "0" or digits without a leading zero, optionally negative
    static bool is_whole_number(const std::string &s) {
        size_t start = s.size() > 1 && s[0] == '-' ? 1 : 0;
        if (start == s.size() || (s[start] == '0' && s.size() > start + 1)) return false;
        for (size_t i = start; i < s.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        return true;
    }

    [[noreturn]] void too_many(Py_ssize_t nargs) const {
        size_t required = 0;
        for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i].kind == POSITIONAL && !params_[i].dflt) ++required;
        std::string takes = required == npos_ ? std::to_string(npos_)
                                              : "from " + std::to_string(required) + " to " + std::to_string(npos_);
        raise(PyExc_TypeError, name_ + "() takes " + takes + " positional argument" +
                                   (npos_ == 1 && required == npos_ ? "" : "s") + " but " + std::to_string(nargs) +
                                   (nargs == 1 ? " was" : " were") + " given");
    }

    // Keyword names the interpreter passes are nearly always the interned
    // strs the parameters hold: identity first, then equal text.
    static bool same_name(PyObject *key, PyObject *param) {
        if (key == param) return true;
        if (!PyUnicode_Check(key)) return false;
        int r = PyUnicode_Compare(key, param);
        if (r == -1 && PyErr_Occurred()) throw_current();
        return r == 0;
    }

    void bind_keyword(std::vector<py::object> &out, py::object &extra_kw, PyObject *key, PyObject *value) const {
        for (size_t i = 0; i < params_.size(); ++i) {
            const Param &p = params_[i];
            if ((p.kind != POSITIONAL && p.kind != KEYWORD_ONLY) || !same_name(key, p.key.ptr())) continue;
            if (out[i]) raise(PyExc_TypeError, name_ + "() got multiple values for argument '" + p.name + "'");
            out[i] = py::reinterpret_borrow<py::object>(value);
            return;
        }
        if (!has_varkw()) raise(PyExc_TypeError, name_ + "() got an unexpected keyword argument '" + text(key) + "'");
        if (!extra_kw) extra_kw = py::dict();
        if (PyDict_SetItem(extra_kw.ptr(), key, value) < 0) throw_current();
    }

    void finish(std::vector<py::object> &out, py::object &extra_kw) const {
        for (Kind kind : {POSITIONAL, KEYWORD_ONLY}) {
            std::vector<std::string> miss;
            for (size_t i = 0; i < params_.size(); ++i) {
                if (params_[i].kind != kind || out[i]) continue;
                if (params_[i].dflt) out[i] = params_[i].dflt;
                else miss.push_back(params_[i].name);
            }
            if (!miss.empty())
                raise(PyExc_TypeError,
                      missing_arguments_message(name_, miss, kind == POSITIONAL ? "positional" : "keyword-only"));
        }
        if (has_varkw()) out[varkw_] = extra_kw ? std::move(extra_kw) : py::dict();
    }

    std::string name_;
    std::vector<Param> params_;
    size_t npos_ = 0;
    int varargs_ = -1, varkw_ = -1;
    mutable py::object inspect_;
};

}  // namespace pyl
