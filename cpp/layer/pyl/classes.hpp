// Classes built as a class statement builds them: through the interpreter's
// own class creation (types.new_class, or type() itself where that is all
// new_class comes to), so the metaclass is derived from the bases and
// __prepare__, __new__, __init__ and __init_subclass__ all run;
// members go into the namespace in the order they are added.
#pragma once

#include "function.hpp"

#include <utility>

namespace pyl {

template <class S> class ClassBuilder {
public:
    ClassBuilder(S &st, std::string name, py::tuple bases = py::tuple(), py::object metaclass = py::object(),
                 const char *doc = nullptr, std::string qualname = std::string())
        : st_(st), name_(std::move(name)), qualname_(qualname.empty() ? name_ : std::move(qualname)),
          bases_(std::move(bases)), meta_(std::move(metaclass)), cell_(py::list(1)) {
        cell_[0] = py::none();
        add("__module__", py::str(st_.module_name()));
        add("__qualname__", py::str(qualname_));
        if (doc) add("__doc__", py::str(doc));
    }

    std::string member_qualname(const std::string &n) const { return qualname_ + "." + n; }

    ClassBuilder &add(const std::string &n, py::object v) {
        items_.emplace_back(n, std::move(v));
        return *this;
    }
    ClassBuilder &attr(const std::string &n, py::object v) { return add(n, std::move(v)); }

    // A method; its body may use zero-argument super (pyl::super_of).
    template <class F>
    ClassBuilder &method(const std::string &n, const char *params, F body, const char *doc = nullptr,
                         py::handle held = py::handle()) {
        return add(n, function(st_, member_qualname(n), params, body, doc, held, cell_));
    }
    template <class F> ClassBuilder &staticmethod(const std::string &n, const char *params, F body, const char *doc = nullptr) {
        return add(n, builtin("staticmethod")(function(st_, member_qualname(n), params, body, doc, py::handle(), cell_)));
    }
    template <class F> ClassBuilder &classmethod(const std::string &n, const char *params, F body, const char *doc = nullptr) {
        return add(n, builtin("classmethod")(function(st_, member_qualname(n), params, body, doc, py::handle(), cell_)));
    }
    // property(fget[, fset]); the getter takes (self), the setter (self, value).
    ClassBuilder &property(const std::string &n, Body<S> getter, Body<S> setter = nullptr, const char *doc = nullptr) {
        py::object fget = function(st_, member_qualname(n), "self", getter, nullptr, py::handle(), cell_);
        py::object fset = setter ? function(st_, member_qualname(n), "self, value", setter, nullptr, py::handle(), cell_)
                                 : py::object(py::none());
        py::object d = doc ? py::object(py::str(doc)) : py::object(py::none());
        return add(n, builtin("property")(fget, fset, py::none(), d));
    }

    // Create the class; also binds it in the module when `bind` is true.
    py::object build(bool bind = true, py::dict kwds = py::dict()) {
        if (meta_) kwds["metaclass"] = meta_;
        // the namespace is filled by a plain dict update, made by a
        // one-shot function whose only reference is the class statement's
        py::dict ns_items;
        for (auto &kv : items_) ns_items[py::str(kv.first)] = kv.second;
        py::object cls;
        if (plain_type_bases(kwds)) {
            // what types.new_class comes to for such a class: the metaclass
            // is type itself, whose __prepare__ gives an empty dict, filled
            // here in the same order, and type() copies it
            cls = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyType_Type), py::str(name_).ptr(),
                                                     bases_.ptr(), ns_items.ptr(), nullptr));
        } else {
            py::object fill = py::module_::import("operator").attr("methodcaller")("update", ns_items);
            cls = py::module_::import("types").attr("new_class")(name_, bases_, kwds, fill);
        }
        cell_[0] = cls;
        if (bind) st_.set_global(name_.c_str(), cls);
        return cls;
    }

private:
    // No class keywords (metaclass included) and only bases whose metaclass
    // is type itself: no base to resolve, no other metaclass to derive.
    bool plain_type_bases(const py::dict &kwds) const {
        if (PyDict_GET_SIZE(kwds.ptr()) != 0) return false;
        for (py::handle base : bases_)
            if (Py_TYPE(base.ptr()) != &PyType_Type) return false;
        return true;
    }

    S &st_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::object meta_;
    py::list cell_;
    std::vector<std::pair<std::string, py::object>> items_;
};

// super(__class__, self) of the method being run (`super` read from the
// builtins at each call, by the name its module's state made once).
inline py::object super_of(const Args &a, py::handle self) {
    const State *st = detail::as_function(a.function().ptr())->state;
    return (st ? builtin(st->super_key()) : builtin("super"))(a.cls(), self);
}

// super(cls, self).name
inline py::object super_attr(py::handle cls, py::handle self, py::handle name) {
    return py::getattr(builtin("super")(cls, self), name);
}

}  // namespace pyl
