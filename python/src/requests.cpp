// Reading Python values as the engine's inputs. A service calls these many times a second, so
// the paths of a valid call read Python's objects in place (the UTF-8 of a str, the names of a
// dict by identity) and make no C++ strings.
#include "requests.h"

#include <array>
#include <ctime>
#include <limits>

#include <miraveltoken/expiry.h>

#include "local_time.h"

namespace miraveltoken::python {

[[noreturn]] void Refuse(ProblemCode code, std::string_view field, std::string_view value) {
    throw Refused{std::string(InfoOf(code).name), std::string(field),
                  DescribeProblem(code, field, value)};
}

[[noreturn]] void Refuse(const Problem& problem, std::string_view prefix) {
    throw Refused{std::string(InfoOf(problem.code).name), std::string(NameOf(problem.field)),
                  std::string(prefix) + DescribeProblem(problem)};
}

// The engine's names of fields, looked up once: the package names fields in every call.
std::string_view FieldName(Field field) {
    static const auto names = [] {
        std::array<std::string_view, static_cast<std::size_t>(Field::Signature) + 1> all{};
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = NameOf(static_cast<Field>(i));
        }
        return all;
    }();
    return names[static_cast<std::size_t>(field)];
}

std::string TypeName(PyObject* value) {
    return Py_TYPE(value)->tp_name;
}

void Wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

// The UTF-8 of a str, valid while the str lives; a str that is no UTF-8 (a lone surrogate) is
// refused as the engine refuses text that is not UTF-8.
std::string_view Utf8Of(PyObject* text, std::string_view field, ProblemCode notUtf8) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        Refuse(notUtf8, field);
    }
    return {data, static_cast<std::size_t>(size)};
}

// An identifier: a str, or None (or nothing) for none.
std::string_view TextOf(PyObject* value, std::string_view field) {
    if (value == nullptr || value == Py_None) {
        return {};
    }
    if (!PyUnicode_Check(value)) {
        Refuse(ProblemCode::NotAString, field, TypeName(value));
    }
    return Utf8Of(value, field, ProblemCode::IdentifierNotText);
}

// A key: Base64 text, viewed where it is, or its bytes (bytes, bytearray, memoryview) made into
// Base64 text in made.
std::string_view KeyOf(PyObject* value, KeyText& made) {
    const std::string_view field = FieldName(Field::Key);
    if (value == nullptr || value == Py_None) {
        Refuse(ProblemCode::EmptyKey, field);
    }
    if (PyUnicode_Check(value)) {
        return Utf8Of(value, field, ProblemCode::KeyNotBase64);
    }
    Py_buffer view;
    if (!PyObject_CheckBuffer(value) || PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        Refuse(ProblemCode::NotAString, field, TypeName(value));
    }
    made.text().assign(KeyBytesText(view.buf, static_cast<std::size_t>(view.len)).text());
    made.bytesAreText = KeyBytesAreText(view.buf, static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return made.text();
}

// A whole number as a Python int (never a bool or a float) within [low, high]: seconds, counts.
std::optional<std::int64_t> WholeNumberOf(PyObject* value, std::int64_t low, std::int64_t high) {
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long seconds = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || seconds < low || seconds > high) {
        return std::nullopt;
    }
    return seconds;
}

std::string Repr(PyObject* value) {
    return py::repr(py::handle(value));
}

std::int64_t NowOf(PyObject* now) {
    if (now == Py_None) {
        return static_cast<std::int64_t>(std::time(nullptr));
    }
    const auto seconds = WholeNumberOf(now, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max());
    if (!seconds) {
        Refuse(ProblemCode::NotWholeSeconds, "now", Repr(now));
    }
    return *seconds;
}

const Names& TheNames() {
    static const Names names = [] {
        Names made{};
        for (std::size_t i = 0; i < kInputs; ++i) {
            made.inputs[i] = PyUnicode_InternFromString(kInputNames[i]);
        }
        for (std::size_t i = 0; i < std::size(kAppTypes); ++i) {
            made.types[i] = PyUnicode_InternFromString(std::string(kAppTypes[i].name).c_str());
        }
        for (std::size_t i = 0; i < std::size(kMethods); ++i) {
            made.methods[i] = PyUnicode_InternFromString(std::string(kMethods[i].name).c_str());
        }
        for (std::size_t i = 0; i < std::size(made.verdicts); ++i) {
            made.verdicts[i] = PyUnicode_InternFromString(
                std::string(VerdictName(static_cast<Verdict>(i))).c_str());
        }
        for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
            made.identifiers[i] = PyUnicode_InternFromString(FieldName(kIdentifiers[i]).data());
        }
        return made;
    }();
    return names;
}

// The values of a request's inputs from a dict: borrowed, null for those not given.
void InputsOf(PyObject* dict, PyObject* (&values)[kInputs]) {
    const Names& names = TheNames();
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &name, &value)) {
        std::size_t i = 0;
        while (i < kInputs && names.inputs[i] != name) {
            ++i;
        }
        for (std::size_t j = 0; i == kInputs && j < kInputs; ++j) {
            i = PyUnicode_Check(name) && PyUnicode_Compare(name, names.inputs[j]) == 0 ? j : i;
        }
        if (i == kInputs) {
            Refuse(ProblemCode::UnknownName, "request",
                   PyUnicode_Check(name)
                       ? std::string(Utf8Of(name, "request", ProblemCode::UnknownName))
                       : Repr(name));
        }
        values[i] = value;
    }
}

namespace {

// A request read from its inputs' values. Its texts view the Python objects, or keyText for a
// key given as bytes: both must outlive it.
Request ReadRequest(PyObject* const (&values)[kInputs], KeyText& keyText) {
    Request request;
    const auto isGiven = [](PyObject* value) { return value != nullptr && value != Py_None; };
    if (isGiven(values[kType])) {
        const auto type = AppTypeFromName(TextOf(values[kType], FieldName(Field::Type)));
        if (!type) {
            Refuse(ProblemCode::UnknownType, FieldName(Field::Type), TextOf(values[kType], {}));
        }
        request.type = *type;
    }
    if (isGiven(values[kMethod])) {
        const auto method = MethodFromName(TextOf(values[kMethod], FieldName(Field::Method)));
        if (!method) {
            Refuse(ProblemCode::UnknownMethod, FieldName(Field::Method),
                   TextOf(values[kMethod], {}));
        }
        request.method = *method;
    }
    if (isGiven(values[kEt]) && isGiven(values[kExpires])) {
        Refuse(ProblemCode::ExpiryTwice, FieldName(Field::Expiry));
    }
    if (isGiven(values[kEt]) && PyUnicode_Check(values[kEt])) {
        // Seconds written in decimal, as a token's et field and the other packages take them.
        const std::string_view text = TextOf(values[kEt], FieldName(Field::Expiry));
        const ExpiryText reading = ExpiryFromSecondsText(TrimText(text), request.et);
        if (reading != ExpiryText::Ok) {
            Refuse(CodeOf(reading), FieldName(Field::Expiry), text);
        }
    } else if (isGiven(values[kEt])) {
        const auto seconds = WholeNumberOf(values[kEt], 0, 0xFFFFFFFF);
        if (!seconds) {
            Refuse(ProblemCode::NotSeconds, FieldName(Field::Expiry), Repr(values[kEt]));
        }
        request.et = static_cast<std::uint32_t>(*seconds);
    } else if (isGiven(values[kExpires])) {
        // A date is read as its ISO text; a date and time is no date.
        py::object text = py::reinterpret_borrow<py::object>(values[kExpires]);
        if (!PyUnicode_Check(text.ptr()) && py::hasattr(text, "isoformat") &&
            !py::hasattr(text, "hour")) {
            text = text.attr("isoformat")();
        }
        if (!PyUnicode_Check(text.ptr())) {
            Refuse(ProblemCode::NotADate, "expires", Repr(text.ptr()));
        }
        const std::string_view date = TextOf(text.ptr(), "expires");
        const ExpiryText reading = ExpiryFromDateText(TrimText(date), request.et);
        if (reading != ExpiryText::Ok) {
            Refuse(CodeOf(reading), "expires", date);
        }
    }
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        SetIdentifier(request, kIdentifiers[i],
                      TextOf(values[kProductId + i], FieldName(kIdentifiers[i])));
    }
    request.key = KeyOf(values[kKey], keyText);
    // Without an expiry, the default of every front end: midnight at UTC+8 of the local date a
    // year ahead.
    if (!isGiven(values[kEt]) && !isGiven(values[kExpires]) &&
        !localtime::LocalDefaultExpiry(std::time(nullptr), request.et)) {
        Refuse(ProblemCode::DateOutOfRange, FieldName(Field::Expiry));
    }
    return request;
}

}  // namespace

// A request read from its inputs' values, as ReadRequest reads it, with the key it was given
// kept out of every refusal's message wherever it turns up.
Request RequestOf(PyObject* const (&values)[kInputs], KeyText& keyText) {
    try {
        return ReadRequest(values, keyText);
    } catch (Refused& refused) {
        if (values[kKey] != nullptr && PyUnicode_Check(values[kKey])) {
            Py_ssize_t size = 0;
            if (const char* key = PyUnicode_AsUTF8AndSize(values[kKey], &size); key != nullptr) {
                std::vector<std::string> keys = {
                    std::string(TrimText({key, static_cast<std::size_t>(size)}))};
                refused.message = WithoutKeys(refused.message, keys, KeyShapes::Shown);
                Wipe(keys.front());
            }
            PyErr_Clear();
        }
        throw;
    }
}

PyObject* TextObject(const char* text, std::size_t length) {
    PyObject* made = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "strict");
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return made;
}

// Warns the caller, in Python's way, of each code: a miraveltoken.TokenWarning with the code and
// the engine's text, which a warnings filter may turn into an error.
void Warn(const std::vector<ProblemCode>& codes) {
    for (const ProblemCode code : codes) {
        const std::string_view field =
            code == ProblemCode::AlreadyExpired ? FieldName(Field::Expiry) : FieldName(Field::Key);
        const py::object warning =
            py::module_::import("miraveltoken")
                .attr("TokenWarning")(DescribeProblem(code, field, {}), InfoOf(code).name, field);
        // From C, the frame warnings name is the caller's: the line that asked for the token.
        py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
    }
}

// The warnings of a request that signed, and of a key given as bytes that are Base64 text.
std::vector<ProblemCode> WarningsOf(const Request& request, const KeyText& keyText) {
    std::vector<ProblemCode> codes = WarningsOf(request, std::time(nullptr));
    if (keyText.bytesAreText) {
        codes.push_back(ProblemCode::KeyBytesAreText);
    }
    return codes;
}

}  // namespace miraveltoken::python
