// The engine for Python: the module's calls, each reading its arguments as Python passes them and
// answering with the engine's results; every rule the engine's, every refusal a
// miraveltoken.TokenError with the engine's problem code. The Python face (miraveltoken/
// __init__.py) gives these functions their names, defaults and result types. Arguments are read
// in requests.cpp, tokens() signs in batch.cpp, and results are made in results.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include "batch.h"
#include "requests.h"
#include "results.h"

namespace miraveltoken::python {
namespace {

// Every way out but the last is an exception: Refuse throws a Refused, which Guarded, around this
// call, turns into a TokenError. The caller so gets either a finished str or an error, never a
// partial token.
PyObject* MakeToken(PyObject* const (&values)[kInputs]) {
    // This holds the text of a key given as bytes, so it stays in this frame until the token is
    // written and its warnings are worked out.
    KeyText keyText;
    const Request request = RequestOf(values, keyText);
    Signature signature;
    if (const Refusal refusal = Sign(request, signature); !refusal.ok()) {
        Refuse(ProblemOf(refusal));
    }
    char text[kTokenCapacity];
    std::size_t length = 0;
    if (const Refusal refusal = WriteToken(request, signature, text, sizeof text, &length);
        !refusal.ok()) {
        Refuse(ProblemOf(refusal));
    }
    // Warning comes after signing and writing have both succeeded, so a request refused by either
    // raises that refusal alone.
    Warn(WarningsOf(request, keyText));
    return TextObject(text, length);
}

void RaiseTokenError(const Refused& refused) {
    const py::object error = py::module_::import("miraveltoken")
                                 .attr("TokenError")(refused.message, refused.code, refused.field);
    // The error state takes its own reference to the error, so the local one may go at return. The
    // type is read from the object itself, which keeps the two in agreement.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// Runs a function of the module's own calling convention, turning what it throws into Python's
// error state: null then.
template <class Body>
PyObject* Guarded(Body body) noexcept {
    // CPython calls these functions directly, without pybind11's dispatcher in between, so no C++
    // exception may leave here. The handler for error_already_set must stand before the one for
    // std::exception, its base, or a Python error would come out as a RuntimeError.
    try {
        return body();
    } catch (const Refused& refused) {
        RaiseTokenError(refused);
    } catch (py::error_already_set& error) {
        // Puts the caught Python error back as it was, with its own type and traceback.
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// The arguments of a call as Python passes them (vectorcall): at most `positional` of them by
// position, in the order of names, the rest by name. A call that does not fit the signature is a
// TypeError, as with any Python function.
template <std::size_t N>
bool ArgumentsOf(const char* function, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                 PyObject* const (&names)[N], std::size_t positional, PyObject* (&values)[N]) {
    // values must come in all null, since a non-null place counts as already given, and positional
    // must not exceed N, or the copy below would run past the array. What is stored are borrowed
    // references, good for the length of the call. Names left out stay null, and it is for the
    // caller to judge them.
    if (static_cast<std::size_t>(count) > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments", function,
                     positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        values[i] = args[i];
    }
    // keywords is null when nothing is passed by name. Otherwise it holds only the names; their
    // values follow the positional ones in args. For verify(a, b, now=5), count is 2 and named is
    // 1, so the value of now is args[2 + 0] and goes to values[2].
    const Py_ssize_t named = keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject* name = PyTuple_GET_ITEM(keywords, k);
        std::size_t i = 0;
        // Names written in Python source are normally interned, as those in names are, so
        // comparing pointers finds them without reading any text.
        while (i < N && names[i] != name) {
            ++i;
        }
        // Runs only when no pointer matched, for a name built at run time, say. With N = 5 and
        // such a "types", i starts at 5, becomes 3 at j = 3, and the loop stops; an unknown name
        // leaves i at N.
        for (std::size_t j = 0; i == N && j < N; ++j) {
            i = PyUnicode_Compare(name, names[j]) == 0 ? j : i;
        }
        // i == N is tested first, so values is never read past its end.
        if (i == N || values[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got %s keyword argument '%U'", function,
                         i == N ? "an unexpected" : "more than one", name);
            return false;
        }
        values[i] = args[count + k];
    }
    return true;
}

PyObject* TokenCall(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    return Guarded([&]() -> PyObject* {
        PyObject* values[kInputs] = {};
        if (!ArgumentsOf("token", args, PyVectorcall_NARGS(count), keywords, TheNames().inputs, 1,
                         values)) {
            // ArgumentsOf has already set the TypeError, and Guarded passes the null on unchanged.
            return nullptr;
        }
        return MakeToken(values);
    });
}

// The order must match that of names in VerifyCall, because ArgumentsOf fills values by position
// in names. The last enumerator is the count that sizes both arrays.
enum VerifyArgument { kText, kKeyOrLookup, kNow, kTypes, kMethods, kVerifyArguments };

PyObject* VerifyCall(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    // Made on the first call and kept for the life of the process, so later calls create no
    // strings.
    static PyObject* const names[kVerifyArguments] = {
        PyUnicode_InternFromString("text"), PyUnicode_InternFromString("key_or_lookup"),
        PyUnicode_InternFromString("now"), PyUnicode_InternFromString("types"),
        PyUnicode_InternFromString("methods")};
    return Guarded([&]() -> PyObject* {
        PyObject* values[kVerifyArguments] = {};
        if (!ArgumentsOf("verify", args, PyVectorcall_NARGS(count), keywords, names, 2, values)) {
            return nullptr;
        }
        // ArgumentsOf does not report missing arguments, so the two required ones are checked
        // here, before the loop below turns nulls into None and hides the difference.
        if (values[kText] == nullptr || values[kKeyOrLookup] == nullptr) {
            PyErr_SetString(PyExc_TypeError, "verify() takes the token and a key or a lookup");
            return nullptr;
        }
        for (PyObject*& value : values) {
            value = value != nullptr ? value : Py_None;
        }
        return VerifyToken(TokenTextOf(values[kText]), values[kKeyOrLookup], values[kNow],
                           values[kTypes], values[kMethods]);
    });
}

std::vector<std::string> ProblemCodes() {
    std::vector<std::string> names;
    for (const ProblemInfo& info : kProblems) {
        names.emplace_back(info.name);
    }
    return names;
}

// CPython reads the first line, up to the "--", as the signature that help() and inspect show, and
// leaves it out of __doc__. It enforces nothing: what the call accepts is set by what TokenCall
// gives ArgumentsOf, so both must change together.
constexpr const char kTokenDoc[] =
    "token($module, /, type='mqtt', *, key, product_id=None, device_name=None, user_id=None, "
    "project_id=None, group_id=None, method='md5', et=None, expires=None)\n--\n\n"
    "The token of a request.\n\n"
    "type is \"mqtt\" (product_id and device_name), \"user\" (user_id) or \"group\" (project_id\n"
    "and group_id); method \"md5\", \"sha1\" or \"sha256\"; key the access key as Base64 text or\n"
    "its bytes. The token expires at et (seconds since 1970-01-01 00:00 UTC, an int or decimal\n"
    "text) or at 00:00 UTC+8 on the date expires (a datetime.date or \"YYYY-MM-DD\"), never both;\n"
    "given neither, at the engine's default, 00:00 UTC+8 on the date a year ahead there. Raises\n"
    "TokenError, with the engine's code, for what the engine refuses; warns (TokenWarning) of a\n"
    "short key, an expiry already past, and key bytes that are Base64 text.";

constexpr const char kVerifyDoc[] =
    "verify($module, text, key_or_lookup, /, *, now=None, types=None, methods=None)\n--\n\n"
    "Checks a token: well-formed, of a type and method accepted, signed with the key, and not\n"
    "expired at now (seconds since 1970-01-01 00:00 UTC; default: the clock's). Returns a\n"
    "Verification.\n\n"
    "key_or_lookup is the key (Base64 text or bytes), or a callable that takes the token's scope\n"
    "({\"type\", \"product_id\", \"device_name\", ...}) and returns its key, or None when it has "
    "none\n"
    "(verdict \"no_key\"); what it raises reaches the caller and nothing is accepted. types and\n"
    "methods list what is accepted (default: all). Signatures are compared in time that does not\n"
    "depend on where they differ.";

// The module's functions keep pointers into this table, so it needs static storage. The flags must
// fit the four-parameter form of the calls, since the casts hide any mismatch from the compiler;
// the null entry ends the table.
PyMethodDef kCalls[] = {
    {"token", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&TokenCall)),
     METH_FASTCALL | METH_KEYWORDS, kTokenDoc},
    {"verify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&VerifyCall)),
     METH_FASTCALL | METH_KEYWORDS, kVerifyDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace miraveltoken::python

// Refusals reach Python by two routes: token and verify go through Guarded, while tokens, inspect
// and problem_codes go through pybind11 and the translator registered here. Both end in
// RaiseTokenError.
PYBIND11_MODULE(_engine, module) {
    using namespace miraveltoken::python;
    module.doc() = "The MiravelToken engine, compiled; use the miraveltoken package.";
    // A refusal becomes miraveltoken.TokenError, defined in Python before this module loads.
    py::register_exception_translator([](std::exception_ptr thrown) {
        // Rethrowing is how the exception's type is found. Anything but a Refused escapes this
        // function, and pybind11 then offers it to its other translators.
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const Refused& refused) {
            RaiseTokenError(refused);
        }
    });
    // The calls a service makes many times a second take Python's own calling convention.
    if (PyModule_AddFunctions(module.ptr(), kCalls) != 0) {
        throw py::error_already_set();
    }
    module.def(
        "tokens",
        [](py::handle requests, py::handle threads) {
            // Every processor, or a thread count: an int (never a bool) of one or more.
            if (threads.is_none()) {
                // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one.
                return Tokens(requests, std::max(1u, std::thread::hardware_concurrency()));
            }
            const auto count =
                WholeNumberOf(threads.ptr(), 1, std::numeric_limits<std::int64_t>::max());
            if (!count) {
                Refuse(miraveltoken::ProblemCode::NotACount, "threads", Repr(threads.ptr()));
            }
            // With a count of 1, or at most 1,024 requests, Tokens signs on the calling thread;
            // with 4 threads and 5,000 requests it starts three signers beside it.
            return Tokens(requests, static_cast<std::size_t>(*count));
        },
        py::arg("requests"), py::arg("threads") = py::none(),
        "The tokens of many requests, in order: each a dict of token()'s arguments. Signs on\n"
        "threads threads (default: every processor) without holding the GIL. Raises TokenError\n"
        "for the first request refused, naming its index; warns (TokenWarning) once of each\n"
        "warning its tokens have.");
    module.def(
        "inspect",
        [](py::handle text) {
            return py::reinterpret_steal<py::object>(Inspect(TokenTextOf(text.ptr())));
        },
        py::arg("text"),
        "What a token says: its fields (None when it cannot be read at all), its scope, and\n"
        "every way it differs from the tokens the engine writes, as Problems with the engine's\n"
        "codes. Returns an Inspection.");
    module.def("problem_codes", &ProblemCodes);
}
