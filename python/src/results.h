// What inspect() and verify() answer: the package's named results made from the engine's.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace miraveltoken::python {

// An Inspection of text, its fields set by name.
PyObject* Inspect(std::string_view text);
// A Verification of text with a key or a lookup, at now, of the types and methods accepted.
PyObject* VerifyToken(std::string_view text, PyObject* keyOrLookup, PyObject* now, PyObject* types,
                      PyObject* methods);
// A token's text: a str; None is no token, not an empty one.
std::string_view TokenTextOf(PyObject* text);

}  // namespace miraveltoken::python
