// The support packages' objects the core handles for every item: the result
// objects of `tarnis.results` (text form, clone, roll-up) and the
// configuration of `tarnis.configuration` (`get`).  Those packages are plain
// Python; as a C accelerator does, the core recognises their classes and does
// the same work here for an object whose class is exactly the package's and
// still holds the package's own methods.  Any other object has its own
// methods called.
#pragma once

#include "pyl.hpp"

namespace support {

// What a module keeps of `tarnis.results`: a member of its State, filled by
// load() when the module loads (the results package imports nothing of the
// core, so any module may import it then).
class Results {
public:
    explicit Results(pyl::State &st)
        : value_(st, "value"), reason_(st, "reason"), data_(st, "data"), init_(st, "__init__"), str_(st, "__str__"),
          clone_(st, "clone"), add_(st, "__add__"), radd_(st, "__radd__"), TestResult_(st, "TestResult"),
          rank_(st, "_RANK"), cls_(st), namespace_(st), own_init_(st), own_str_(st), own_clone_(st), own_add_(st),
          own_radd_(st), value_member_(st), reason_member_(st), data_member_(st), reason_kw_(st),
          reason_data_kw_(st) {}

    void load() {
        py::object results = py::module_::import("tarnis.results");
        namespace_ = py::reinterpret_borrow<py::object>(PyModule_GetDict(results.ptr()));
        cls_ = py::getattr(results, TestResult_);
        if (!PyType_Check(cls_.ptr())) pyl::raise(PyExc_TypeError, "tarnis.results.TestResult is no class");
        py::object members = pyl::type_namespace(cls_);
        auto take = [&](pyl::Ref &into, const pyl::Key &name) {
            PyObject *found = PyDict_GetItemWithError(members.ptr(), name.ptr());  // borrowed
            if (!found && PyErr_Occurred()) pyl::throw_current();
            if (found) into = py::reinterpret_borrow<py::object>(found);
        };
        for (auto each : {std::make_pair(&own_init_, &init_), std::make_pair(&own_str_, &str_),
                          std::make_pair(&own_clone_, &clone_), std::make_pair(&own_add_, &add_),
                          std::make_pair(&own_radd_, &radd_), std::make_pair(&value_member_, &value_),
                          std::make_pair(&reason_member_, &reason_), std::make_pair(&data_member_, &data_)})
            take(*each.first, *each.second);
        reason_kw_ = py::make_tuple(reason_.get());
        reason_data_kw_ = py::make_tuple(reason_.get(), data_.get());
    }

    // str(result)
    py::object text(py::handle result) {
        if (own(result)) {
            py::object value = pyl::slot_get(value_member_, result);
            if (PyUnicode_CheckExact(value.ptr())) return value;
        }
        return pyl::steal(PyObject_Str(result.ptr()));
    }

    // result.clone(), result.clone(reason=reason), result.clone(reason=reason, data=data)
    py::object clone(py::handle result) {
        if (own(result)) {
            if (py::object made = make_like(result, Py_None, Py_None)) return made;
        }
        return pyl::vcall_method(result, clone_);
    }
    py::object clone(py::handle result, py::handle reason) {
        if (own(result)) {
            if (py::object made = make_like(result, reason, Py_None)) return made;
        }
        return pyl::vcall_kw(py::getattr(result, clone_), reason_kw_, reason);
    }
    py::object clone(py::handle result, py::handle reason, py::handle data) {
        if (own(result)) {
            if (py::object made = make_like(result, reason, data)) return made;
        }
        return pyl::vcall_kw(py::getattr(result, clone_), reason_data_kw_, reason, data);
    }

    // a + b
    py::object add(py::handle a, py::handle b) {
        if (Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()) && own(a)) {
            if (py::object made = sum(a, b)) return made;
        }
        return pyl::steal(PyNumber_Add(a.ptr(), b.ptr()));
    }

private:
    // Whether `obj` is exactly of the package's class, which still holds the
    // package's own methods and slot members and makes its instances as a
    // plain class of the plain metaclass does; checked again once the class
    // has changed.
    bool own(py::handle obj) {
        if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(cls_.ptr()) ||
            !Py_IS_TYPE(cls_.ptr(), &PyType_Type))
            return false;
        return checked_.holds_for_instances(cls_, clone_, [&] {
            auto holds = [&](const pyl::Key &name, const pyl::Ref &mine) {
                return mine && pyl::detail::type_dict_item(reinterpret_cast<PyTypeObject *>(cls_.ptr()),
                                                           name.ptr()) == mine.ptr();
            };
            return pyl::own_instance_creation(cls_, init_, own_init_) && holds(str_, own_str_) &&
                   holds(clone_, own_clone_) && holds(add_, own_add_) && holds(radd_, own_radd_) &&
                   pyl::slot_in_place(cls_, value_, value_member_) &&
                   pyl::slot_in_place(cls_, reason_, reason_member_) && pyl::slot_in_place(cls_, data_, data_member_);
        });
    }

    // A module global of the results package as its methods read it now;
    // empty when it has none.
    py::object global(const pyl::Key &name) {
        PyObject *v = PyDict_GetItemWithError(namespace_.ptr(), name.ptr());  // borrowed
        if (!v && PyErr_Occurred()) pyl::throw_current();
        return py::reinterpret_borrow<py::object>(v);
    }

    // The package's `_RANK` while its `TestResult` is still the class (the
    // methods' own globals); empty otherwise (the caller then calls the
    // method itself) and where the package has no `_RANK` (the method's own
    // NameError).
    py::object rank() {
        if (global(TestResult_).ptr() != cls_.ptr()) return py::object();
        return global(rank_);
    }

    // `TestResult(value, reason, data)` as the package's methods make it,
    // `rank` what rank() gave; `known` where `value` was found in it already.
    py::object make(py::handle rank, py::handle value, py::handle reason, py::handle data, bool known = false) {
        // __init__: `if value not in _RANK: raise ValueError(...)`
        if (!known && !pyl::contains(rank, value))
            pyl::raise(PyExc_ValueError, pyl::text(pyl::percent_format("unknown result %r", py::make_tuple(value))));
        auto *type = reinterpret_cast<PyTypeObject *>(cls_.ptr());
        py::tuple none;
        py::object made = pyl::steal(type->tp_new(type, none.ptr(), nullptr));
        pyl::slot_set(value_member_, made, value);
        pyl::slot_set(reason_member_, made, reason);
        pyl::slot_set(data_member_, made, data);
        return made;
    }

    // clone(reason, data): None keeps the result's own
    py::object make_like(py::handle result, py::handle reason, py::handle data) {
        py::object value = pyl::slot_get(value_member_, result);
        py::object r = reason.is_none() ? pyl::slot_get(reason_member_, result) : py::reinterpret_borrow<py::object>(reason);
        py::object d = data.is_none() ? pyl::slot_get(data_member_, result) : py::reinterpret_borrow<py::object>(data);
        py::object ranks = rank();
        if (!ranks) return py::object();
        return make(ranks, value, r, d);
    }

    // __add__ of two results of the class: a copy of the dominant one, the
    // first where they rank alike
    py::object sum(py::handle a, py::handle b) {
        py::object rank = this->rank();
        if (!rank) return py::object();
        py::object kind = pyl::slot_get(value_member_, a), their_kind = pyl::slot_get(value_member_, b);
        py::object mine = pyl::steal(PyObject_GetItem(rank.ptr(), kind.ptr()));
        // the usual sum of two results of one kind: the same text looked up
        // again in a plain dict gives the same int, which is >= itself
        bool same_rank = their_kind.is(kind) && PyUnicode_CheckExact(kind.ptr()) && PyDict_CheckExact(rank.ptr()) &&
                         PyLong_CheckExact(mine.ptr());
        // texts found in a plain dict, ints compared: nothing ran that could
        // have changed the dict, which holds the winner's kind still
        bool found = same_rank;
        py::handle winner = a;
        if (!same_rank) {
            py::object theirs = pyl::steal(PyObject_GetItem(rank.ptr(), their_kind.ptr()));
            found = PyDict_CheckExact(rank.ptr()) && PyUnicode_CheckExact(kind.ptr()) &&
                    PyUnicode_CheckExact(their_kind.ptr()) && PyLong_CheckExact(mine.ptr()) &&
                    PyLong_CheckExact(theirs.ptr());
            if (!pyl::compare(mine, theirs, Py_GE)) winner = b;
        }
        return make(rank, pyl::slot_get(value_member_, winner), pyl::slot_get(reason_member_, winner),
                    pyl::slot_get(data_member_, winner), found);
    }

    pyl::Key value_, reason_, data_, init_, str_, clone_, add_, radd_, TestResult_, rank_;
    // the class, the package's namespace, what the class statement put in the class
    pyl::Ref cls_, namespace_, own_init_, own_str_, own_clone_, own_add_, own_radd_, value_member_, reason_member_,
        data_member_;
    pyl::Ref reason_kw_, reason_data_kw_;  // ("reason",), ("reason", "data")
    pyl::ClassVersion checked_;            // the class as own() last found it the package's
};

// What a module keeps of `tarnis.configuration`: its class and the class's
// own `get`, filled by load() when the module loads.
class Configuration {
public:
    explicit Configuration(pyl::State &st) : get_(st, "get"), cls_(st), own_get_(st) {}

    // `package` is the configuration package; without its class (or
    // without the package: not called) nothing is taken, and every `get` is
    // called.
    void load(py::handle package) {
        py::object cls = pyl::getattr_opt(package, "Configuration");
        if (!cls || !PyType_Check(cls.ptr())) return;
        PyObject *found = PyDict_GetItemWithError(pyl::type_namespace(cls).ptr(), get_.ptr());  // borrowed
        if (!found) {
            if (PyErr_Occurred()) pyl::throw_current();
            return;
        }
        cls_ = cls;
        own_get_ = py::reinterpret_borrow<py::object>(found);
    }

    // cfg.get(key, default)
    py::object get(py::handle cfg, py::handle key, py::handle dflt) {
        if (cls_ && Py_TYPE(cfg.ptr()) == reinterpret_cast<PyTypeObject *>(cls_.ptr()) &&
            pyl::is_own(cfg, get_, own_get_, checked_))
            return own_get(cfg, key, dflt);
        return pyl::vcall_method(cfg, get_, key, dflt);
    }

private:
    // Configuration.get: the value stored for the key itself, else the one
    // reached along its dotted parts through nested dicts, else the default.
    static py::object own_get(py::handle self, py::handle key, py::handle dflt) {
        PyObject *stored = PyDict_GetItemWithError(self.ptr(), key.ptr());  // borrowed; dict.get's own lookup
        if (stored) return py::reinterpret_borrow<py::object>(stored);
        if (PyErr_Occurred()) pyl::throw_current();
        py::object text = pyl::steal(PyObject_Str(key.ptr()));
        if (!pyl::truth(self)) return py::reinterpret_borrow<py::object>(dflt);
        py::object parts = pyl::steal(PyUnicode_Split(text.ptr(), py::str(".").ptr(), -1));
        py::object node = py::reinterpret_borrow<py::object>(self);
        for (auto part : parts) {
            if (!PyDict_Check(node.ptr()) || !pyl::contains(node, part))
                return py::reinterpret_borrow<py::object>(dflt);
            // dict.__getitem__(node, part)
            node = pyl::steal(PyDict_Type.tp_as_mapping->mp_subscript(node.ptr(), part.ptr()));
        }
        return node;
    }

    pyl::Key get_;
    pyl::Ref cls_, own_get_;
    pyl::ClassVersion checked_;  // the class as it last held its own `get`
};

// The banner setting of item start lines: the truth of
// `cfg.get(CFG_LOG_BANNERS, DEFAULT_LOG_BANNERS)`, with the module's globals
// of those names as they are now.  Read by the executer for every item and
// by the processor handler for every reported processor.
class Banners {
public:
    explicit Banners(pyl::State &st)
        : cfg_(st, "cfg"), key_(st, "CFG_LOG_BANNERS"), dflt_(st, "DEFAULT_LOG_BANNERS"), configuration_(st) {}

    // `package`: the configuration package, where the module has it
    void load(py::handle package) { configuration_.load(package); }

    bool on(const pyl::State &st) {
        py::object cfg = st.global(cfg_);
        return pyl::truth(configuration_.get(cfg, st.global(key_), st.global(dflt_)));
    }

private:
    pyl::Key cfg_, key_, dflt_;
    Configuration configuration_;
};

}  // namespace support
