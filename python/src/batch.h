// tokens(): many requests signed on many threads, in order, without holding the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace miraveltoken::python {

// The tokens of the requests (a sequence of dicts of token()'s arguments), in order, signed on
// threads threads; raises the first refusal with its request's index, and warns once of each
// warning the tokens have.
pybind11::list Tokens(pybind11::handle requests, std::size_t threads);

}  // namespace miraveltoken::python
