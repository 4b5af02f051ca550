// inspect() and verify(): the engine's reading and verdict made into the package's results.
#include "results.h"

#include <optional>
#include <string>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "requests.h"

namespace miraveltoken::python {

namespace {

// A problem as the package's Problem takes it: (code, field, offset, length, message).
py::tuple ProblemTuple(const Problem& problem, std::string_view input,
                       const std::vector<std::string>& knownKeys = {}) {
    return py::make_tuple(InfoOf(problem.code).name, FieldName(problem.field), problem.offset,
                          problem.length, DescribeProblem(problem, input, knownKeys));
}

py::object OptionalText(bool present, std::string_view text) {
    if (!present) {
        return py::none();
    }
    return py::reinterpret_steal<py::object>(TextObject(text.data(), text.size()));
}

// The type and identifiers of a scope, in the order of the package's results: type, then
// product_id, device_name, user_id, project_id and group_id, None for those it has not.
void PutScope(PyObject* out, std::size_t at, const Request& scope, bool known) {
    const Names& names = TheNames();
    PyObject* type = known ? names.types[static_cast<int>(scope.type)] : Py_None;
    Py_INCREF(type);
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(at), type);
    const AppTypeInfo& info = InfoOf(scope.type);
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        const Field field = kIdentifiers[i];
        PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(at + 1 + i),
                         OptionalText(known && (field == info.first || field == info.second),
                                      IdentifierOf(scope, field))
                             .release()
                             .ptr());
    }
}

py::dict ScopeDict(const Request& scope) {
    const Names& names = TheNames();
    py::tuple values(6);
    PutScope(values.ptr(), 0, scope, true);
    py::dict dict;
    dict[py::str("type")] = values[0];
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        dict[py::handle(names.identifiers[i])] = values[1 + i];
    }
    return dict;
}

}  // namespace

// (token, readable, well_formed, type, version, res, et, method, sign, product_id, device_name,
// user_id, project_id, group_id, problems)
py::tuple Inspect(std::string_view text) {
    const std::string_view token = TrimText(text);
    const ParsedToken parsed = ParseToken(token);
    const TokenFields& fields = parsed.fields;
    const bool readable = parsed.readable();
    const std::optional<Request> scope = readable ? RequestOf(fields) : std::nullopt;
    const auto et = readable ? ParseExpirySeconds(fields.et) : std::nullopt;
    py::tuple out(15);
    // A key given as the token is not echoed.
    out[0] = HoldsKey(token, {}) ? py::none() : py::object(py::str(std::string(token)));
    out[1] = py::bool_(readable);
    out[2] = py::bool_(parsed.wellFormed());
    py::tuple scopePart(6);
    PutScope(scopePart.ptr(), 0, scope.value_or(Request{}), scope.has_value());
    out[3] = scopePart[0];
    out[4] = OptionalText(readable, fields.version);
    out[5] = OptionalText(readable, fields.res);
    out[6] = et ? py::object(py::int_(*et)) : py::none();
    out[7] = OptionalText(readable, fields.method);
    out[8] = OptionalText(readable, fields.sign);
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        out[9 + i] = scopePart[1 + i];
    }
    py::list problems;
    for (const Problem& problem : parsed.problems) {
        problems.append(ProblemTuple(problem, token));
    }
    if (parsed.moreProblems > 0) {
        Problem more;
        more.code = ProblemCode::MoreProblems;
        more.number = parsed.moreProblems;
        problems.append(ProblemTuple(more, token));
    }
    out[14] = problems;
    return out;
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

// The package's NamedTuple of results, looked up on first use and kept: the package's classes
// live as long as the interpreter.
PyTypeObject* ResultType(const char* name) {
    PyObject* package = PyImport_ImportModule("miraveltoken");
    if (package == nullptr) {
        throw py::error_already_set();
    }
    PyObject* type = PyObject_GetAttrString(package, name);
    Py_DECREF(package);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// An instance of a NamedTuple with its values, which it takes over.
PyObject* Result(PyTypeObject* type, py::tuple values) {
    PyObject* made = type->tp_alloc(type, PyTuple_GET_SIZE(values.ptr()));
    if (made == nullptr) {
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.ptr()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(values.ptr(), i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(made, i, item);
    }
    return made;
}

PyObject* ProblemResult(py::tuple values) {
    static PyTypeObject* const type = ResultType("Problem");
    return Result(type, std::move(values));
}

}  // namespace

// A Verification: (valid, verdict, problem, type, res, method, et, product_id, device_name,
// user_id, project_id, group_id).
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
    py::object problem = py::none();
    if (!verification.accepted()) {
        // The key given, or the one the lookup gave last, is one no message may quote.
        std::vector<std::string> knownKeys = {std::string(lookup.key())};
        problem = py::reinterpret_steal<py::object>(
            ProblemResult(ProblemTuple(verification.problem, token, knownKeys)));
        Wipe(knownKeys.front());
    }
    static PyTypeObject* const type = ResultType("Verification");
    py::object made = py::reinterpret_steal<py::object>(type->tp_alloc(type, 12));
    if (!made) {
        throw py::error_already_set();
    }
    const auto set = [&](Py_ssize_t i, py::object value) {
        PyTuple_SET_ITEM(made.ptr(), i, value.release().ptr());
    };
    set(0, py::bool_(verification.accepted()));
    set(1, py::reinterpret_borrow<py::object>(
               TheNames().verdicts[static_cast<std::size_t>(verification.verdict)]));
    set(2, std::move(problem));
    set(4, OptionalText(wellFormed, verification.parsed.fields.res));
    set(5, wellFormed ? py::reinterpret_borrow<py::object>(
                            TheNames().methods[static_cast<int>(scope.method)])
                      : py::none());
    set(6, wellFormed ? py::object(py::int_(scope.et)) : py::none());
    // type at 3, the identifiers from 7: the scope's places in a Verification.
    py::tuple scopePart(6);
    PutScope(scopePart.ptr(), 0, scope, wellFormed);
    set(3, scopePart[0]);
    for (Py_ssize_t i = 0; i < 5; ++i) {
        set(7 + i, scopePart[1 + i]);
    }
    return made.release().ptr();
}

// A token is text: None is no token, not an empty one.
std::string_view TokenTextOf(PyObject* text) {
    if (text == Py_None) {
        Refuse(ProblemCode::NotAString, "token", "NoneType");
    }
    return TextOf(text, "token");
}

}  // namespace miraveltoken::python
