// The engine for Python: requests read from Python values, every rule the engine's, every refusal
// a miraveltoken.TokenError with the engine's problem code. The Python face (miraveltoken/
// __init__.py) gives these functions their names, defaults and result types.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <miraveltoken/base64.h>
#include <miraveltoken/expiry.h>
#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

namespace py = pybind11;

namespace miraveltoken::python {
namespace {

// A refusal on its way to Python as miraveltoken.TokenError.
struct Refused {
    std::string code;
    std::string field;
    std::string message;
};

[[noreturn]] void Refuse(ProblemCode code, std::string_view field, std::string_view value = {}) {
    throw Refused{std::string(InfoOf(code).name), std::string(field),
                  DescribeProblem(code, field, value)};
}

[[noreturn]] void Refuse(const Problem& problem, std::string_view input = {}) {
    throw Refused{std::string(InfoOf(problem.code).name), std::string(NameOf(problem.field)),
                  DescribeProblem(problem, input)};
}

void Wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[i] = 0;
    }
    text.clear();
}

// Key bytes and text that are wiped when they go.
class Secret {
  public:
    Secret() = default;
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    void wipe() { Wipe(text_); }
    std::string& text() { return text_; }
    std::string_view view() const { return text_; }

  private:
    std::string text_;
};

// A str's UTF-8 bytes; a str that is no UTF-8 (a lone surrogate) is refused as the engine
// refuses text that is not UTF-8.
std::string Utf8Of(py::handle value, std::string_view field, ProblemCode notText) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        Refuse(notText, field);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// An identifier: a str, or None for none.
std::string TextOf(py::handle value, std::string_view field) {
    if (value.is_none()) {
        return {};
    }
    if (!py::isinstance<py::str>(value)) {
        Refuse(ProblemCode::NotAString, field,
               std::string(py::str(value.get_type().attr("__name__"))));
    }
    return Utf8Of(value, field, ProblemCode::IdentifierNotText);
}

// A key: Base64 text, or its bytes (bytes, bytearray, memoryview), as Base64 text.
void KeyOf(py::handle value, Secret& key) {
    const std::string_view field = NameOf(Field::Key);
    if (py::isinstance<py::str>(value)) {
        key.text() = Utf8Of(value, field, ProblemCode::KeyNotBase64);
        return;
    }
    if (!PyObject_CheckBuffer(value.ptr())) {
        Refuse(ProblemCode::NotAString, field,
               std::string(py::str(value.get_type().attr("__name__"))));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        Refuse(ProblemCode::NotAString, field);
    }
    // Bytes past the longest key still make a text, one the engine refuses as too long.
    const std::size_t taken =
        std::min<std::size_t>(static_cast<std::size_t>(view.len), kMaxKeyBytes + 3);
    key.text().assign(Base64EncodedLength(taken), '\0');
    key.text().resize(Base64Encode(static_cast<const std::uint8_t*>(view.buf), taken,
                                   key.text().data(), key.text().size() + 1));
    PyBuffer_Release(&view);
}

// Whole seconds as a Python int (never a bool or a float) within [low, high].
std::optional<std::int64_t> SecondsOf(py::handle value, std::int64_t low, std::int64_t high) {
    if (!PyLong_CheckExact(value.ptr()) &&
        !(PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long seconds = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || seconds < low || seconds > high) {
        return std::nullopt;
    }
    return seconds;
}

std::int64_t NowOf(py::handle now) {
    if (now.is_none()) {
        return static_cast<std::int64_t>(std::time(nullptr));
    }
    const auto seconds = SecondsOf(now, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max());
    if (!seconds) {
        Refuse(ProblemCode::NotWholeSeconds, "now", std::string(py::repr(now)));
    }
    return *seconds;
}

// A request's inputs, owned, with the key wiped when it goes. The request views the strings, so
// it stays where it was made.
struct OwnedRequest {
    OwnedRequest() = default;
    OwnedRequest(const OwnedRequest&) = delete;
    OwnedRequest& operator=(const OwnedRequest&) = delete;
    Request request;
    std::string identifiers[5];
    Secret key;
};

constexpr Field kIdentifiers[] = {Field::ProductId, Field::DeviceName, Field::UserId,
                                  Field::ProjectId, Field::GroupId};

// Reads a request from keyword values: type, method, et, expires, the identifiers and key.
void ReadRequest(const py::dict& values, OwnedRequest& owned) {
    Request& request = owned.request;
    for (const auto& [name, value] : values) {
        const std::string key = py::str(name);
        const bool known = key == "type" || key == "method" || key == "et" || key == "expires" ||
                           key == "key" ||
                           std::any_of(std::begin(kIdentifiers), std::end(kIdentifiers),
                                       [&](Field field) { return NameOf(field) == key; });
        if (!known) {
            Refuse(ProblemCode::UnknownName, "request", key);
        }
    }
    const auto get = [&](std::string_view name) {
        return values.contains(name.data()) ? py::object(values[name.data()])
                                            : py::object(py::none());
    };
    const py::object type = get("type");
    if (!type.is_none()) {
        const auto found = AppTypeFromName(TextOf(type, NameOf(Field::Type)));
        if (!found) {
            Refuse(ProblemCode::UnknownType, NameOf(Field::Type), std::string(py::str(type)));
        }
        request.type = *found;
    }
    const py::object method = get("method");
    if (!method.is_none()) {
        const auto found = MethodFromName(TextOf(method, NameOf(Field::Method)));
        if (!found) {
            Refuse(ProblemCode::UnknownMethod, NameOf(Field::Method), std::string(py::str(method)));
        }
        request.method = *found;
    }
    const py::object et = get("et");
    const py::object expires = get("expires");
    if (!et.is_none() && !expires.is_none()) {
        Refuse(ProblemCode::ExpiryTwice, "et");
    }
    if (!et.is_none()) {
        const auto seconds = SecondsOf(et, 0, 0xFFFFFFFF);
        if (!seconds) {
            Refuse(ProblemCode::NotSeconds, NameOf(Field::Expiry), std::string(py::repr(et)));
        }
        request.et = static_cast<std::uint32_t>(*seconds);
    } else if (!expires.is_none()) {
        const std::string text = TextOf(expires, "expires");
        const ExpiryText reading = ExpiryFromDateText(TrimText(text), request.et);
        if (reading != ExpiryText::Ok) {
            Refuse(CodeOf(reading), "expires", text);
        }
    } else if (DefaultExpiry(std::time(nullptr), kExpiryZoneOffsetSeconds, request.et) !=
               DateCheck::Ok) {
        Refuse(ProblemCode::DateOutOfRange, "expires");
    }
    for (std::size_t i = 0; i < std::size(kIdentifiers); ++i) {
        owned.identifiers[i] = TextOf(get(NameOf(kIdentifiers[i])), NameOf(kIdentifiers[i]));
        SetIdentifier(request, kIdentifiers[i], owned.identifiers[i]);
    }
    const py::object key = get("key");
    if (key.is_none()) {
        Refuse(ProblemCode::EmptyKey, NameOf(Field::Key));
    }
    KeyOf(key, owned.key);
    request.key = owned.key.view();
}

std::string Token(const py::dict& values) {
    OwnedRequest owned;
    ReadRequest(values, owned);
    const TokenResult result = MakeToken(owned.request);
    if (!result.ok()) {
        Refuse(ProblemOf(result.refusal));
    }
    return result.token.text;
}

// Signs every request, in order, on threads of their own with the GIL released. The first
// refusal, in the requests' order, is raised with its index.
std::vector<std::string> Tokens(const py::iterable& requests, std::size_t threads) {
    // A deque, whose elements never move: each request views its own strings.
    std::deque<OwnedRequest> owned;
    for (const py::handle item : requests) {
        if (!py::isinstance<py::dict>(item)) {
            Refuse(ProblemCode::NotARequest, "requests",
                   std::string(py::str(item.get_type().attr("__name__"))));
        }
        owned.emplace_back();
        try {
            ReadRequest(py::reinterpret_borrow<py::dict>(item), owned.back());
        } catch (Refused& refused) {
            refused.message =
                "requests[" + std::to_string(owned.size() - 1) + "]: " + refused.message;
            throw;
        }
    }
    // One prepared key for each distinct key text, so that a batch with one key decodes it once.
    std::map<std::string_view, PreparedKey> keys;
    for (OwnedRequest& request : owned) {
        keys.try_emplace(request.key.view());
    }
    std::vector<std::string> tokens(owned.size());
    std::vector<Refusal> refusals(owned.size());
    {
        py::gil_scoped_release released;
        for (auto& [text, key] : keys) {
            key.prepare(text);
        }
        const auto sign = [&](std::size_t first, std::size_t step) {
            char text[kMaxStringToSignLength * 3 + kMaxSignatureLength * 3 + 64];
            for (std::size_t i = first; i < owned.size(); i += step) {
                const PreparedKey& key = keys.at(owned[i].key.view());
                if (const Refusal check = CheckKeyText(owned[i].key.view()); !check.ok()) {
                    refusals[i] = check;
                    continue;
                }
                std::size_t length = 0;
                refusals[i] = WriteSignedToken(owned[i].request, key, text, sizeof text, &length);
                if (refusals[i].ok()) {
                    tokens[i].assign(text, length);
                }
            }
        };
        threads = std::max<std::size_t>(1, std::min(threads, owned.size()));
        std::vector<std::thread> workers;
        for (std::size_t t = 1; t < threads; ++t) {
            workers.emplace_back(sign, t, threads);
        }
        sign(0, threads);
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        if (!refusals[i].ok()) {
            const Problem problem = ProblemOf(refusals[i]);
            throw Refused{std::string(InfoOf(problem.code).name),
                          std::string(NameOf(problem.field)),
                          "requests[" + std::to_string(i) + "]: " + DescribeProblem(problem)};
        }
    }
    return tokens;
}

py::dict ProblemDict(const Problem& problem, std::string_view input,
                     const std::vector<std::string>& knownKeys = {}) {
    py::dict dict;
    dict["code"] = InfoOf(problem.code).name;
    dict["field"] = NameOf(problem.field);
    dict["offset"] = problem.offset;
    dict["length"] = problem.length;
    dict["message"] = DescribeProblem(problem, input, knownKeys);
    return dict;
}

// The scope of a token: its type's name and identifiers, the others None.
void PutScope(py::dict& dict, const Request& scope, bool known) {
    dict["type"] = known ? py::object(py::str(std::string(InfoOf(scope.type).name))) : py::none();
    const AppTypeInfo& info = InfoOf(scope.type);
    for (const Field field : kIdentifiers) {
        const bool used = known && (field == info.first || field == info.second);
        dict[NameOf(field).data()] =
            used ? py::object(py::str(std::string(IdentifierOf(scope, field)))) : py::none();
    }
}

py::dict Inspect(const std::string& text) {
    const std::string_view token = TrimText(text);
    const ParsedToken parsed = ParseToken(token);
    py::dict dict;
    dict["token"] = token;
    dict["readable"] = parsed.readable();
    dict["well_formed"] = parsed.wellFormed();
    const TokenFields& fields = parsed.fields;
    const auto field = [&](const std::string& value) {
        return parsed.readable() ? py::object(py::str(value)) : py::none();
    };
    dict["version"] = field(fields.version);
    dict["res"] = field(fields.res);
    dict["method"] = field(fields.method);
    dict["sign"] = field(fields.sign);
    const auto et = parsed.readable() ? ParseExpirySeconds(fields.et) : std::nullopt;
    dict["et"] = et ? py::object(py::int_(*et)) : py::none();
    const std::optional<Request> scope = parsed.readable() ? RequestOf(fields) : std::nullopt;
    PutScope(dict, scope.value_or(Request{}), scope.has_value());
    py::list problems;
    for (const Problem& problem : parsed.problems) {
        problems.append(ProblemDict(problem, token));
    }
    if (parsed.moreProblems > 0) {
        Problem more;
        more.code = ProblemCode::MoreProblems;
        more.number = parsed.moreProblems;
        problems.append(ProblemDict(more, token));
    }
    dict["problems"] = problems;
    return dict;
}

// A Python key or lookup, asked for a scope's key. What the lookup raises is kept and raised
// again once the engine has returned, never carried through it.
class PythonLookup final : public KeyLookup {
  public:
    explicit PythonLookup(py::object keyOrLookup) : keyOrLookup_(std::move(keyOrLookup)) {
        if (!PyCallable_Check(keyOrLookup_.ptr())) {
            KeyOf(keyOrLookup_, key_);
        }
    }

    std::string_view keyFor(const Request& scope) const override {
        if (!PyCallable_Check(keyOrLookup_.ptr())) {
            return key_.view();
        }
        try {
            py::dict dict;
            PutScope(dict, scope, true);
            const py::object found = keyOrLookup_(dict);
            if (found.is_none()) {
                return {};
            }
            if (!py::isinstance<py::str>(found) && !PyObject_CheckBuffer(found.ptr())) {
                Refuse(ProblemCode::LookupFailed, "key_or_lookup",
                       std::string(py::str(found.get_type().attr("__name__"))));
            }
            KeyOf(found, key_);
        } catch (py::error_already_set& error) {
            raised_ = std::move(error);
            return {};
        } catch (Refused& refused) {
            refused_ = std::move(refused);
            return {};
        }
        return key_.view();
    }

    // The key last given, for messages to hide.
    std::string_view key() const { return key_.view(); }

    void raiseWhatTheLookupRaised() {
        if (raised_) {
            throw std::move(*raised_);
        }
        if (refused_) {
            throw std::move(*refused_);
        }
    }

  private:
    py::object keyOrLookup_;
    mutable Secret key_;
    mutable std::optional<py::error_already_set> raised_;
    mutable std::optional<Refused> refused_;
};

unsigned MaskOf(py::handle names, std::string_view option, bool types) {
    const unsigned all = types ? (1u << std::size(kAppTypes)) - 1 : (1u << std::size(kMethods)) - 1;
    if (names.is_none()) {
        return all;
    }
    if (py::isinstance<py::str>(names) || !py::isinstance<py::iterable>(names)) {
        Refuse(ProblemCode::NotAList, option);
    }
    unsigned mask = 0;
    for (const py::handle name : py::reinterpret_borrow<py::iterable>(names)) {
        const std::string text = TextOf(name, option);
        if (types) {
            const auto type = AppTypeFromName(text);
            mask |= type ? miraveltoken::MaskOf(*type) : 0;
            if (!type) {
                Refuse(ProblemCode::UnknownName, option, text);
            }
        } else {
            const auto method = MethodFromName(text);
            mask |= method ? miraveltoken::MaskOf(*method) : 0;
            if (!method) {
                Refuse(ProblemCode::UnknownName, option, text);
            }
        }
    }
    return mask;
}

py::dict VerifyToken(const std::string& text, py::object keyOrLookup, py::handle now,
                     py::handle types, py::handle methods) {
    VerifyPolicy policy;
    policy.types = MaskOf(types, "types", true);
    policy.methods = MaskOf(methods, "methods", false);
    const std::int64_t at = NowOf(now);
    PythonLookup lookup(std::move(keyOrLookup));
    const std::string_view token = TrimText(text);
    const Verification verification = Verify(token, lookup, at, policy);
    lookup.raiseWhatTheLookupRaised();
    py::dict dict;
    dict["valid"] = verification.accepted();
    dict["verdict"] = VerdictName(verification.verdict);
    if (verification.accepted()) {
        dict["problem"] = py::none();
    } else {
        // The key given, or the one the lookup gave last, is one no message may quote.
        std::vector<std::string> knownKeys = {std::string(lookup.key())};
        dict["problem"] = ProblemDict(verification.problem, token, knownKeys);
        Wipe(knownKeys.front());
    }
    const bool wellFormed = verification.verdict != Verdict::Malformed;
    dict["res"] = wellFormed ? py::object(py::str(verification.parsed.fields.res)) : py::none();
    dict["method"] =
        wellFormed ? py::object(py::str(std::string(InfoOf(verification.request.method).name)))
                   : py::none();
    dict["et"] = wellFormed ? py::object(py::int_(verification.request.et)) : py::none();
    PutScope(dict, verification.request, wellFormed);
    return dict;
}

std::vector<std::string> ProblemCodes() {
    std::vector<std::string> names;
    for (const ProblemInfo& info : kProblems) {
        names.emplace_back(info.name);
    }
    return names;
}

}  // namespace
}  // namespace miraveltoken::python

PYBIND11_MODULE(_engine, module) {
    using namespace miraveltoken::python;
    module.doc() = "The MiravelToken engine, compiled; use the miraveltoken package.";
    // A refusal becomes miraveltoken.TokenError, defined in Python before this module loads.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const Refused& refused) {
            const py::object error =
                py::module_::import("miraveltoken")
                    .attr("TokenError")(refused.message, refused.code, refused.field);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
    module.def("token", &Token);
    module.def("tokens", &Tokens);
    // A token is text: None is no token, not an empty one.
    const auto tokenText = [](py::handle text) {
        if (text.is_none()) {
            Refuse(miraveltoken::ProblemCode::NotAString, "token", "NoneType");
        }
        return TextOf(text, "token");
    };
    module.def("inspect", [tokenText](py::handle text) { return Inspect(tokenText(text)); });
    module.def("verify", [tokenText](py::handle text, py::object keyOrLookup, py::handle now,
                                     py::handle types, py::handle methods) {
        return VerifyToken(tokenText(text), std::move(keyOrLookup), now, types, methods);
    });
    module.def("problem_codes", &ProblemCodes);
}
