// The shared layer between the extension modules and the interpreter: what
// a module needs to look, from a script, exactly like one written in Python.
//
//   pyl/internals.hpp the interpreter's and the standard library's internals,
//                     each with its public form (OMBRIL_PUBLIC_API_ONLY)
//   pyl/core.hpp      objects: truth, type tests, attributes, calls
//   pyl/errors.hpp    raising, the exception being handled, try/finally
//   pyl/binding.hpp   parameter lists and Python-worded argument errors
//   pyl/state.hpp     module state (names, kept objects), globals, imports
//   pyl/log.hpp       logging through a module's logger, records as the package makes them
//   pyl/function.hpp  function objects that bind as methods and carry attributes
//   pyl/classes.hpp   classes built through their metaclass
//   pyl/native.hpp    C++ values inside collector-visible Python objects
//   pyl/module.hpp    PYL_MODULE: a module with its state
//
// Rule: no Python object in a C++ static or closure.  A module's objects live
// in its namespace or its State; a function object's in its held object.
#pragma once

#include "pyl/log.hpp"
#include "pyl/module.hpp"
