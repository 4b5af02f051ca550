// Python values read as the engine's inputs: texts, keys, numbers, a request's inputs by name,
// and every refusal on its way to Python as a miraveltoken.TokenError, with the engine's code.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>
#include <miraveltoken/verify.h>

namespace miraveltoken::python {

namespace py = pybind11;

// A refusal on its way to Python as miraveltoken.TokenError.
struct Refused {
    std::string code;
    std::string field;
    std::string message;
};

// Throws Refused with the engine's text for the code, about field, quoting value (never a key).
[[noreturn]] void Refuse(ProblemCode code, std::string_view field, std::string_view value = {});
// Throws Refused for a problem the engine found, its text after prefix.
[[noreturn]] void Refuse(const Problem& problem, std::string_view prefix = {});

// The engine's name of a field ("product_id"), looked up once.
std::string_view FieldName(Field field);
// The name of a Python value's type, for refusals of a value of the wrong type.
std::string TypeName(PyObject* value);
// Python's repr of a value.
std::string Repr(PyObject* value);
// Zeros over a secret's bytes, then empties it.
void Wipe(std::string& text);

// Key text made from key bytes, wiped when it goes.
class KeyText {
  public:
    KeyText() = default;
    ~KeyText() { Wipe(text_); }
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    std::string& text() { return text_; }
    bool bytesAreText = false;  // given as bytes that are Base64 text themselves

  private:
    std::string text_;
};

// The UTF-8 of a str, valid while the str lives; refused with notUtf8 when it is no UTF-8.
std::string_view Utf8Of(PyObject* text, std::string_view field, ProblemCode notUtf8);
// An identifier: a str, or None (or nothing) for none.
std::string_view TextOf(PyObject* value, std::string_view field);
// A key: Base64 text, viewed where it is, or its bytes made into Base64 text in made.
std::string_view KeyOf(PyObject* value, KeyText& made);
// A whole number as a Python int (never a bool or a float) within [low, high]: seconds, counts.
std::optional<std::int64_t> WholeNumberOf(PyObject* value, std::int64_t low, std::int64_t high);
// now as whole seconds, the clock's for None.
std::int64_t NowOf(PyObject* now);

// The inputs of a request, by the names the package's functions and requests give them.
enum Input {
    kType,
    kMethod,
    kEt,
    kExpires,
    kProductId,
    kDeviceName,
    kUserId,
    kProjectId,
    kGroupId,
    kKey,
    kInputs
};
constexpr const char* kInputNames[kInputs] = {"type",       "method",      "et",      "expires",
                                              "product_id", "device_name", "user_id", "project_id",
                                              "group_id",   "key"};
constexpr Field kIdentifiers[] = {Field::ProductId, Field::DeviceName, Field::UserId,
                                  Field::ProjectId, Field::GroupId};

// Python strings made once: the inputs' names (interned, so that a dict's keys are found by
// identity), and the names of types, methods and verdicts that results carry.
struct Names {
    PyObject* inputs[kInputs];
    PyObject* types[std::size(kAppTypes)];
    PyObject* methods[std::size(kMethods)];
    PyObject* verdicts[static_cast<std::size_t>(Verdict::Expired) + 1];
    PyObject* identifiers[std::size(kIdentifiers)];
};

const Names& TheNames();

// The values of a request's inputs from a dict: borrowed, null for those not given.
void InputsOf(PyObject* dict, PyObject* (&values)[kInputs]);
// A request read from its inputs' values, its texts viewing the Python objects or keyText (for a
// key given as bytes), which must outlive it; the key given is kept out of every refusal.
Request RequestOf(PyObject* const (&values)[kInputs], KeyText& keyText);

// Room for any token text and its zero.
constexpr std::size_t kTokenCapacity = kMaxTokenLength + 1;

// A str of UTF-8 text.
PyObject* TextObject(const char* text, std::size_t length);

// Warns the caller of each code as a miraveltoken.TokenWarning.
void Warn(const std::vector<ProblemCode>& codes);
// The warnings of a request that signed, and of a key given as bytes that are Base64 text.
std::vector<ProblemCode> WarningsOf(const Request& request, const KeyText& keyText);

}  // namespace miraveltoken::python
