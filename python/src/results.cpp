// inspect() and verify(): the engine's reading and verdict made into the package's results.
#include "results.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "requests.h"

namespace miraveltoken::python {

namespace {

// A result class of the package (a NamedTuple) and where each of the names C++ fills stands in
// it, found by name in its _fields once: the package may order or add fields as it likes.
class ResultLayout {
  public:
    ResultLayout(const char* name, std::initializer_list<const char*> fields) {
        const py::object type = py::module_::import("miraveltoken").attr(name);
        type_ = reinterpret_cast<PyTypeObject*>(type.inc_ref().ptr());  // lives with the package
        const py::tuple declared = type.attr("_fields");
        size_ = PyTuple_GET_SIZE(declared.ptr());
        for (const char* field : fields) {
            Py_ssize_t at = 0;
            while (at < size_ && declared[at].cast<std::string>() != field) {
                ++at;
            }
            if (at == size_) {
                throw std::logic_error(std::string(name) + " has no field " + field);
            }
            places_.push_back(at);
        }
    }

    // A new result with every field None, to be set by the index of its name in fields.
    py::object make() const {
        py::object made = py::reinterpret_steal<py::object>(type_->tp_alloc(type_, size_));
        if (!made) {
            throw py::error_already_set();
        }
        for (Py_ssize_t i = 0; i < size_; ++i) {
            Py_INCREF(Py_None);
            PyTuple_SET_ITEM(made.ptr(), i, Py_None);
        }
        return made;
    }

    void set(const py::object& result, std::size_t field, py::object value) const {
        PyObject* const slot = result.ptr();
        const Py_ssize_t at = places_[field];
        PyObject* const old = PyTuple_GET_ITEM(slot, at);
        PyTuple_SET_ITEM(slot, at, value.release().ptr());
        Py_XDECREF(old);
    }

  private:
    PyTypeObject* type_ = nullptr;
    Py_ssize_t size_ = 0;
    std::vector<Py_ssize_t> places_;
};

// A problem as the package's Problem.
py::object ProblemResult(const Problem& problem, std::string_view input,
                         const std::vector<std::string>& knownKeys = {}) {
    enum { kCode, kField, kOffset, kLength, kMessage };
    static const ResultLayout layout("Problem", {"code", "field", "offset", "length", "message"});
    py::object result = layout.make();
    layout.set(result, kCode, py::str(std::string(InfoOf(problem.code).name)));
    layout.set(result, kField, py::str(std::string(FieldName(problem.field))));
    layout.set(result, kOffset, py::int_(problem.offset));
    layout.set(result, kLength, py::int_(problem.length));
    layout.set(result, kMessage, py::str(DescribeProblem(problem, input, knownKeys)));
    return result;
}

py::object OptionalText(bool present, std::string_view text) {
    if (!present) {
        return py::none();
    }
    return py::reinterpret_steal<py::object>(TextObject(text.data(), text.size()));
}

// The names of a scope's fields in a result: type, then the identifiers.
constexpr const char* kScopeFields[] = {"type",    "product_id", "device_name",
                                        "user_id", "project_id", "group_id"};
static_assert(std::size(kScopeFields) == 1 + std::size(kIdentifiers));

// A scope's type and identifiers, None for those it has not (or for no known scope), set on a
// result whose layout names kScopeFields from first on.
void PutScope(const ResultLayout& layout, const py::object& result, std::size_t first,
              const Request& scope, bool known) {
    const Names& names = TheNames();
    const AppTypeInfo& info = InfoOf(scope.type);
    layout.set(result, first,
               known ? py::reinterpret_borrow<py::object>(names.types[static_cast<int>(scope.type)])
                     : py::none());
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        const Field field = kIdentifiers[i];
        layout.set(result, first + 1 + i,
                   OptionalText(known && (field == info.first || field == info.second),
                                IdentifierOf(scope, field)));
    }
}

// A scope as a lookup is given it: {"type", "product_id", ...}.
py::dict ScopeDict(const Request& scope) {
    const Names& names = TheNames();
    const AppTypeInfo& info = InfoOf(scope.type);
    py::dict dict;
    dict[py::str("type")] = py::handle(names.types[static_cast<int>(scope.type)]);
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        const Field field = kIdentifiers[i];
        dict[py::handle(names.identifiers[i])] =
            OptionalText(field == info.first || field == info.second, IdentifierOf(scope, field));
    }
    return dict;
}

}  // namespace

PyObject* Inspect(std::string_view text) {
    enum { kToken, kReadable, kWellFormed, kVersion, kRes, kEt, kMethod, kSign, kProblems, kScope };
    static const ResultLayout layout(
        "Inspection", {"token", "readable", "well_formed", "version", "res", "et", "method", "sign",
                       "problems", kScopeFields[0], kScopeFields[1], kScopeFields[2],
                       kScopeFields[3], kScopeFields[4], kScopeFields[5]});
    const std::string_view token = TrimText(text);
    const ParsedToken parsed = ParseToken(token);
    const TokenFields& fields = parsed.fields;
    const bool readable = parsed.readable();
    const std::optional<Request> scope = readable ? RequestOf(fields) : std::nullopt;
    const auto et = readable ? ParseExpirySeconds(fields.et) : std::nullopt;
    py::object result = layout.make();
    // A key given as the token is not echoed.
    layout.set(result, kToken,
               HoldsKey(token, {}) ? py::none() : py::object(py::str(std::string(token))));
    layout.set(result, kReadable, py::bool_(readable));
    layout.set(result, kWellFormed, py::bool_(parsed.wellFormed()));
    layout.set(result, kVersion, OptionalText(readable, fields.version));
    layout.set(result, kRes, OptionalText(readable, fields.res));
    layout.set(result, kEt, et ? py::object(py::int_(*et)) : py::none());
    layout.set(result, kMethod, OptionalText(readable, fields.method));
    layout.set(result, kSign, OptionalText(readable, fields.sign));
    PutScope(layout, result, kScope, scope.value_or(Request{}), scope.has_value());
    py::list problems;
    for (const Problem& problem : parsed.problems) {
        problems.append(ProblemResult(problem, token));
    }
    if (parsed.moreProblems > 0) {
        Problem more;
        more.code = ProblemCode::MoreProblems;
        more.number = parsed.moreProblems;
        problems.append(ProblemResult(more, token));
    }
    layout.set(result, kProblems, py::tuple(problems));
    return result.release().ptr();
}

namespace {

// A Python key or lookup, asked for a scope's key. What the lookup raises is kept and raised
// again once the engine has returned, never carried through it.
class PythonLookup final : public KeyLookup {
  public:
    explicit PythonLookup(PyObject* keyOrLookup)
        : keyOrLookup_(keyOrLookup), callable_(PyCallable_Check(keyOrLookup) != 0) {
        if (!callable_) {
            key_ = KeyOf(keyOrLookup_, keyText_);
        }
    }

    std::string_view keyFor(const Request& scope) const override {
        if (!callable_) {
            return key_;
        }
        try {
            found_ = py::reinterpret_borrow<py::object>(keyOrLookup_)(ScopeDict(scope));
            if (found_.is_none()) {
                return {};
            }
            if (!PyUnicode_Check(found_.ptr()) && !PyObject_CheckBuffer(found_.ptr())) {
                Refuse(ProblemCode::LookupFailed, "key_or_lookup", TypeName(found_.ptr()));
            }
            key_ = KeyOf(found_.ptr(), keyText_);
        } catch (py::error_already_set& error) {
            raised_ = std::move(error);
            return {};
        } catch (Refused& refused) {
            refused_ = std::move(refused);
            return {};
        }
        return key_;
    }

    // The key last given, for messages to hide.
    std::string_view key() const { return key_; }

    void raiseWhatTheLookupRaised() {
        if (raised_) {
            throw std::move(*raised_);
        }
        if (refused_) {
            throw std::move(*refused_);
        }
    }

  private:
    PyObject* keyOrLookup_;
    bool callable_;
    mutable py::object found_;  // keeps a key the lookup gave alive while it is viewed
    mutable KeyText keyText_;
    mutable std::string_view key_;
    mutable std::optional<py::error_already_set> raised_;
    mutable std::optional<Refused> refused_;
};

template <class Table, class FromName>
unsigned MaskOf(PyObject* names, std::string_view option, const Table& table, FromName fromName) {
    if (names == Py_None) {
        return (1u << std::size(table)) - 1;
    }
    if (PyUnicode_Check(names)) {
        Refuse(ProblemCode::NotAList, option);
    }
    const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(names));
    if (!iterator) {
        PyErr_Clear();
        Refuse(ProblemCode::NotAList, option);
    }
    unsigned mask = 0;
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
        const py::object name = py::reinterpret_steal<py::object>(item);
        const std::string_view text = TextOf(name.ptr(), option);
        const auto found = fromName(text);
        if (!found) {
            Refuse(ProblemCode::UnknownName, option, text);
        }
        mask |= miraveltoken::MaskOf(*found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return mask;
}

}  // namespace

// A Verification, its fields set by name.
PyObject* VerifyToken(std::string_view text, PyObject* keyOrLookup, PyObject* now, PyObject* types,
                      PyObject* methods) {
    VerifyPolicy policy;
    policy.types = MaskOf(types, "types", kAppTypes, AppTypeFromName);
    policy.methods = MaskOf(methods, "methods", kMethods, MethodFromName);
    const std::int64_t at = NowOf(now);
    PythonLookup lookup(keyOrLookup);
    const std::string_view token = TrimText(text);
    const Verification verification = Verify(token, lookup, at, policy);
    lookup.raiseWhatTheLookupRaised();
    const bool wellFormed = verification.verdict != Verdict::Malformed;
    const Request& scope = verification.request;
    enum { kValid, kVerdict, kProblem, kRes, kMethod, kEt, kScope };
    static const ResultLayout layout(
        "Verification",
        {"valid", "verdict", "problem", "res", "method", "et", kScopeFields[0], kScopeFields[1],
         kScopeFields[2], kScopeFields[3], kScopeFields[4], kScopeFields[5]});
    py::object result = layout.make();
    layout.set(result, kValid, py::bool_(verification.accepted()));
    layout.set(result, kVerdict,
               py::reinterpret_borrow<py::object>(
                   TheNames().verdicts[static_cast<std::size_t>(verification.verdict)]));
    if (!verification.accepted()) {
        // The key given, or the one the lookup gave last, is one no message may quote.
        std::vector<std::string> knownKeys = {std::string(lookup.key())};
        layout.set(result, kProblem, ProblemResult(verification.problem, token, knownKeys));
        Wipe(knownKeys.front());
    }
    layout.set(result, kRes, OptionalText(wellFormed, verification.parsed.fields.res));
    layout.set(result, kMethod,
               wellFormed ? py::reinterpret_borrow<py::object>(
                                TheNames().methods[static_cast<int>(scope.method)])
                          : py::none());
    layout.set(result, kEt, wellFormed ? py::object(py::int_(scope.et)) : py::none());
    PutScope(layout, result, kScope, scope, wellFormed);
    return result.release().ptr();
}

// A token is text: None is no token, not an empty one.
std::string_view TokenTextOf(PyObject* text) {
    if (text == Py_None) {
        Refuse(ProblemCode::NotAString, "token", "NoneType");
    }
    return TextOf(text, "token");
}

}  // namespace miraveltoken::python
