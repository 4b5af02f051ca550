// The engine for Python: requests read from Python values, every rule the engine's, every refusal
// a miraveltoken.TokenError with the engine's problem code. The Python face (miraveltoken/
// __init__.py) gives these functions their names, defaults and result types.
//
// A service calls these many times a second, so the paths of a valid call read Python's objects
// in place (the UTF-8 of a str, the names of a dict by identity) and make no C++ strings.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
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

[[noreturn]] void Refuse(const Problem& problem, std::string_view prefix = {}) {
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
    // Without an expiry, the engine's default for libraries: midnight at UTC+8 of the date a
    // year ahead there, the same on every host.
    if (!isGiven(values[kEt]) && !isGiven(values[kExpires]) &&
        DefaultExpiry(std::time(nullptr), kExpiryZoneOffsetSeconds, request.et) != DateCheck::Ok) {
        Refuse(ProblemCode::DateOutOfRange, FieldName(Field::Expiry));
    }
    return request;
}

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

// Room for any token text and its zero.
constexpr std::size_t kTokenCapacity = kMaxTokenLength + 1;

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

PyObject* MakeToken(PyObject* const (&values)[kInputs]) {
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
    Warn(WarningsOf(request, keyText));
    return TextObject(text, length);
}

// A request of a batch: the request, and the key text of a key given as bytes.
struct BatchRequest {
    Request request;
    KeyText keyText;
};

// A chunk of a batch's requests, read with the GIL held and then signed without it, each token
// into a slot of one buffer: memory stays a chunk's whatever the batch's.
struct Chunk {
    static constexpr std::size_t kSize = 1024;
    std::vector<BatchRequest> requests = std::vector<BatchRequest>(kSize);
    std::vector<const PreparedKey*> keys = std::vector<const PreparedKey*>(kSize);
    std::vector<Refusal> refusals = std::vector<Refusal>(kSize);  // a key's, then signing's
    std::vector<std::size_t> lengths = std::vector<std::size_t>(kSize);
    std::vector<char> slots = std::vector<char>(kSize * kTokenCapacity);
    std::size_t first = 0;  // the index of its first request in the batch
    std::size_t size = 0;

    // Signs every step-th request from the one at from.
    void sign(std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < size; i += step) {
            if (refusals[i].ok()) {
                refusals[i] =
                    WriteSignedToken(requests[i].request, *keys[i], &slots[i * kTokenCapacity],
                                     kTokenCapacity, &lengths[i]);
            }
        }
    }
};

// The keys of a batch, each prepared once for a run of requests with the same key. Elements of a
// deque never move, so signers hold pointers to them while more are added.
class BatchKeys {
  public:
    const PreparedKey* keyFor(std::string_view text, Refusal& refusal) {
        if (keys_.empty() || text != last_.text()) {
            lastRefusal_ = keys_.emplace_back().prepare(text);
            last_.text().assign(text);
        }
        refusal = lastRefusal_;
        return &keys_.back();
    }

  private:
    std::deque<PreparedKey> keys_;
    KeyText last_;  // the text of the key prepared last
    Refusal lastRefusal_;
};

// Reads the requests of a chunk from the batch's items, with the GIL held, adding the codes of
// their warnings to warnings once each.
void ReadChunk(PyObject** items, std::size_t first, std::size_t count, BatchKeys& keys,
               Chunk& chunk, std::vector<ProblemCode>& warnings) {
    chunk.first = first;
    chunk.size = std::min(Chunk::kSize, count - first);
    for (std::size_t i = 0; i < chunk.size; ++i) {
        PyObject* item = items[first + i];
        try {
            if (!PyDict_Check(item)) {
                Refuse(ProblemCode::NotARequest, "requests", TypeName(item));
            }
            PyObject* values[kInputs] = {};
            InputsOf(item, values);
            chunk.requests[i].keyText.text().clear();
            chunk.requests[i].request = RequestOf(values, chunk.requests[i].keyText);
        } catch (Refused& refused) {
            chunk.size = i;  // the requests before it, which are still signed
            refused.message = "requests[" + std::to_string(first + i) + "]: " + refused.message;
            throw;
        }
        chunk.keys[i] = keys.keyFor(chunk.requests[i].request.key, chunk.refusals[i]);
        for (const ProblemCode code :
             WarningsOf(chunk.requests[i].request, chunk.requests[i].keyText)) {
            if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) {
                warnings.push_back(code);
            }
        }
    }
}

// Puts a signed chunk's tokens into the list as str, with the GIL held; raises its first
// refusal.
void PutChunk(const Chunk& chunk, PyObject* list) {
    for (std::size_t i = 0; i < chunk.size; ++i) {
        if (!chunk.refusals[i].ok()) {
            Refuse(ProblemOf(chunk.refusals[i]),
                   "requests[" + std::to_string(chunk.first + i) + "]: ");
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(chunk.first + i),
                        TextObject(&chunk.slots[i * kTokenCapacity], chunk.lengths[i]));
    }
}

// Signs on this thread what was read of a chunk whose reading failed, so that a refusal of a
// request before the one unread, which comes first, is the one raised; else raises why.
[[noreturn]] void RaiseInOrder(Chunk& chunk, PyObject* list, Refused unreadable) {
    {
        py::gil_scoped_release released;
        chunk.sign(0, 1);
    }
    PutChunk(chunk, list);
    throw std::move(unreadable);
}

// Threads that sign a chunk between them while the thread that holds the GIL reads the next
// chunk and makes the last one's strings. Stopped and joined when it goes, after the chunk at
// hand.
class Signers {
  public:
    explicit Signers(std::size_t count) {
        for (std::size_t t = 0; t < count; ++t) {
            threads_.emplace_back([this, t, count] { run(t, count); });
        }
    }
    ~Signers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    Signers(const Signers&) = delete;
    Signers& operator=(const Signers&) = delete;

    void start(Chunk& chunk) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            chunk_ = &chunk;
            ++generation_;
            busy_ = threads_.size();
        }
        changed_.notify_all();
    }

    // Waits for the chunk started last, without the GIL.
    void wait() {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return busy_ == 0; });
    }

  private:
    void run(std::size_t from, std::size_t step) {
        std::uint64_t seen = 0;
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (generation_ == seen) {
                    return;  // stopped, with no chunk left to sign
                }
                seen = generation_;
                chunk = chunk_;
            }
            chunk->sign(from, step);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            changed_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Chunk* chunk_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t busy_ = 0;
    bool stop_ = false;
};

// Signs every request, in order: on one thread, chunk by chunk; on more, in a pipeline where
// threads - 1 signers sign a chunk while this thread, holding the GIL, makes the strings of the
// chunk before and reads the chunk after. The first refusal, in the requests' order, is raised
// with the request's index.
py::list Tokens(py::handle requests, std::size_t threads) {
    const py::object sequence = py::reinterpret_steal<py::object>(
        PySequence_Fast(requests.ptr(), "requests must be a list of requests"));
    if (!sequence) {
        PyErr_Clear();
        Refuse(ProblemCode::NotAList, "requests");
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.ptr()));
    PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
    py::list made(count);
    BatchKeys keys;
    Chunk chunks[2];
    std::vector<ProblemCode> warnings;
    const auto read = [&](std::size_t first, Chunk& chunk) {
        try {
            ReadChunk(items, first, count, keys, chunk, warnings);
        } catch (Refused& refused) {
            RaiseInOrder(chunk, made.ptr(), std::move(refused));
        }
    };
    if (threads <= 1 || count <= Chunk::kSize) {
        for (std::size_t first = 0; first < count; first += Chunk::kSize) {
            read(first, chunks[0]);
            {
                py::gil_scoped_release released;
                chunks[0].sign(0, 1);
            }
            PutChunk(chunks[0], made.ptr());
        }
        Warn(warnings);
        return made;
    }
    read(0, chunks[0]);
    Signers signers(threads - 1);  // after the chunks: it stops before they go
    signers.start(chunks[0]);
    for (std::size_t k = 0;; ++k) {
        Chunk& current = chunks[k % 2];
        Chunk& next = chunks[(k + 1) % 2];
        if (k > 0) {
            PutChunk(next, made.ptr());  // the chunk before, signed in the last round
        }
        const std::size_t following = current.first + current.size;
        std::optional<Refused> unreadable;
        if (following < count) {
            try {
                ReadChunk(items, following, count, keys, next, warnings);
            } catch (Refused& refused) {
                unreadable = std::move(refused);
            }
        }
        signers.wait();
        if (unreadable || following >= count) {
            PutChunk(current, made.ptr());  // its refusal comes before the next chunk's
            if (unreadable) {
                RaiseInOrder(next, made.ptr(), std::move(*unreadable));
            }
            Warn(warnings);
            return made;
        }
        signers.start(next);
    }
}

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

void RaiseTokenError(const Refused& refused) {
    const py::object error = py::module_::import("miraveltoken")
                                 .attr("TokenError")(refused.message, refused.code, refused.field);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// Runs a function of the module's own calling convention, turning what it throws into Python's
// error state: null then.
template <class Body>
PyObject* Guarded(Body body) noexcept {
    try {
        return body();
    } catch (const Refused& refused) {
        RaiseTokenError(refused);
    } catch (py::error_already_set& error) {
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
    if (static_cast<std::size_t>(count) > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments", function,
                     positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        values[i] = args[i];
    }
    const Py_ssize_t named = keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject* name = PyTuple_GET_ITEM(keywords, k);
        std::size_t i = 0;
        while (i < N && names[i] != name) {
            ++i;
        }
        for (std::size_t j = 0; i == N && j < N; ++j) {
            i = PyUnicode_Compare(name, names[j]) == 0 ? j : i;
        }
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
            return nullptr;
        }
        return MakeToken(values);
    });
}

enum VerifyArgument { kText, kKeyOrLookup, kNow, kTypes, kMethods, kVerifyArguments };

PyObject* VerifyCall(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    static PyObject* const names[kVerifyArguments] = {
        PyUnicode_InternFromString("text"), PyUnicode_InternFromString("key_or_lookup"),
        PyUnicode_InternFromString("now"), PyUnicode_InternFromString("types"),
        PyUnicode_InternFromString("methods")};
    return Guarded([&]() -> PyObject* {
        PyObject* values[kVerifyArguments] = {};
        if (!ArgumentsOf("verify", args, PyVectorcall_NARGS(count), keywords, names, 2, values)) {
            return nullptr;
        }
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

constexpr const char kTokenDoc[] =
    "token($module, /, type='mqtt', *, key, product_id=None, device_name=None, user_id=None, "
    "project_id=None, group_id=None, method='md5', et=None, expires=None)\n--\n\n"
    "The token of a request.\n\n"
    "type is \"mqtt\" (product_id and device_name), \"user\" (user_id) or \"group\" (project_id\n"
    "and group_id); method \"md5\", \"sha1\" or \"sha256\"; key the access key as Base64 text or\n"
    "its bytes. The token expires at et (seconds since 1970-01-01 00:00 UTC) or at 00:00 UTC+8\n"
    "on the date expires (a datetime.date or \"YYYY-MM-DD\"): one of the two, never both. Raises\n"
    "TokenError, with the engine's code, for what the engine refuses.";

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

PyMethodDef kCalls[] = {
    {"token", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&TokenCall)),
     METH_FASTCALL | METH_KEYWORDS, kTokenDoc},
    {"verify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&VerifyCall)),
     METH_FASTCALL | METH_KEYWORDS, kVerifyDoc},
    {nullptr, nullptr, 0, nullptr},
};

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
                return Tokens(requests, std::max(1u, std::thread::hardware_concurrency()));
            }
            const auto count =
                WholeNumberOf(threads.ptr(), 1, std::numeric_limits<std::int64_t>::max());
            if (!count) {
                Refuse(miraveltoken::ProblemCode::NotACount, "threads", Repr(threads.ptr()));
            }
            return Tokens(requests, static_cast<std::size_t>(*count));
        },
        py::arg("requests"), py::arg("threads") = py::none(),
        "The tokens of many requests, in order: each a dict of token()'s arguments. Signs on\n"
        "threads threads (default: every processor) without holding the GIL. Raises TokenError\n"
        "for the first request refused, naming its index; warns (TokenWarning) once of each\n"
        "warning its tokens have.");
    module.def("inspect", [](py::handle text) { return Inspect(TokenTextOf(text.ptr())); });
    module.def("problem_codes", &ProblemCodes);
}
