// The NIF of the RabbitMQ plugin: the node calls the NodeVerifier through these entry points.
// A fault here ends the whole node, so each entry point checks every argument's type and size
// before it is used, answers {error, Why} for anything else, and lets no exception past it.
// Reading the keys file runs on the dirty I/O schedulers; a question is answered in
// microseconds on the scheduler that asks.
#include <erl_nif.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_verifier.h"

namespace {

namespace mt = miraveltoken;
using mt::rabbitmq::NodeVerifier;
using mt::rabbitmq::Params;

// What a question or the settings may hold: far more than any real one, far less than would
// let a caller make the node copy much.
constexpr unsigned kMostParams = 64;
constexpr std::size_t kLongestName = 256;
constexpr std::size_t kLongestValue = 64 * 1024;

// The verifier in force; configuring again replaces it whole, as a reload replaces the keys.
std::shared_ptr<NodeVerifier> theVerifier;

std::shared_ptr<NodeVerifier> Verifier() {
    return std::atomic_load(&theVerifier);
}

ERL_NIF_TERM Atom(ErlNifEnv* env, const char* name) {
    return enif_make_atom(env, name);
}

ERL_NIF_TERM Error(ErlNifEnv* env, const char* why) {
    return enif_make_tuple2(env, Atom(env, "error"), Atom(env, why));
}

ERL_NIF_TERM Binary(ErlNifEnv* env, std::string_view text) {
    ERL_NIF_TERM term;
    unsigned char* bytes = enif_make_new_binary(env, text.size(), &term);
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    std::copy(text.begin(), text.end(), bytes);
    return term;
}

ERL_NIF_TERM Lines(ErlNifEnv* env, const std::vector<std::string>& lines) {
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        list = enif_make_list_cell(env, Binary(env, *line), list);
    }
    return list;
}

bool TextOf(ErlNifEnv* env, ERL_NIF_TERM term, std::size_t longest, std::string& text) {
    ErlNifBinary binary;
    if (!enif_is_binary(env, term) || !enif_inspect_binary(env, term, &binary) ||
        binary.size > longest) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(binary.data), binary.size);
    return true;
}

// A proper list of at most kMostParams {Name, Value} binaries, no name twice.
bool ParamsOf(ErlNifEnv* env, ERL_NIF_TERM list, Params& params) {
    unsigned length = 0;
    if (!enif_get_list_length(env, list, &length) || length > kMostParams) {
        return false;
    }
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        int arity = 0;
        const ERL_NIF_TERM* pair = nullptr;
        std::string name;
        std::string value;
        if (!enif_get_tuple(env, head, &arity, &pair) || arity != 2 ||
            !TextOf(env, pair[0], kLongestName, name) ||
            !TextOf(env, pair[1], kLongestValue, value) ||
            !params.emplace(std::move(name), std::move(value)).second) {
            return false;
        }
    }
    return true;
}

// Runs an entry point's body: an exception that escaped it would end the node.
template <typename Body>
ERL_NIF_TERM Guarded(ErlNifEnv* env, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Error(env, "no_memory");
    } catch (...) {
        return Error(env, "internal");
    }
}

// configure(Settings): {ok, Lines} | {error, Setting, Problem}
ERL_NIF_TERM Configure(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
    return Guarded(env, [&] {
        Params settings;
        if (!ParamsOf(env, argv[0], settings)) {
            return Error(env, "badarg");
        }
        mt::rabbitmq::Configured configured = NodeVerifier::configure(settings);
        if (!configured.verifier) {
            return enif_make_tuple3(env, Atom(env, "error"), Binary(env, configured.setting),
                                    Binary(env, configured.problem));
        }
        std::atomic_store(&theVerifier,
                          std::shared_ptr<NodeVerifier>(std::move(configured.verifier)));
        return enif_make_tuple2(env, Atom(env, "ok"), Lines(env, configured.lines));
    });
}

// reload(): {ok, Lines} | {error, Lines}
ERL_NIF_TERM Reload(ErlNifEnv* env, int, const ERL_NIF_TERM[]) {
    return Guarded(env, [&] {
        const std::shared_ptr<NodeVerifier> verifier = Verifier();
        if (!verifier) {
            return Error(env, "not_configured");
        }
        const mt::authority::KeysReading reading = verifier->reload();
        std::vector<std::string> lines = reading.lines;
        if (reading.outOfMemory) {
            lines.emplace_back(mt::authority::kKeysOutOfMemory);
        }
        return enif_make_tuple2(env, Atom(env, reading.inForce ? "ok" : "error"),
                                Lines(env, lines));
    });
}

// keys_changed(): true | false
ERL_NIF_TERM KeysChanged(ErlNifEnv* env, int, const ERL_NIF_TERM[]) {
    return Guarded(env, [&] {
        const std::shared_ptr<NodeVerifier> verifier = Verifier();
        if (!verifier) {
            return Error(env, "not_configured");
        }
        return Atom(env, verifier->keysChanged() ? "true" : "false");
    });
}

// decide(Question, Params, Now): allow | {allow, Et} for a user | {deny, Reason}
ERL_NIF_TERM Decide(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
    return Guarded(env, [&] {
        char name[16];
        std::optional<mt::rabbitmq::Question> question;
        if (enif_get_atom(env, argv[0], name, sizeof name, ERL_NIF_LATIN1) > 0) {
            question = mt::rabbitmq::QuestionFromName(name);
        }
        Params params;
        ErlNifSInt64 now = 0;
        if (!question || !ParamsOf(env, argv[1], params) || !enif_get_int64(env, argv[2], &now)) {
            return Error(env, "badarg");
        }
        const std::shared_ptr<NodeVerifier> verifier = Verifier();
        if (!verifier) {
            return Error(env, "not_configured");
        }
        const mt::authority::Decision decision = verifier->decide(*question, params, now);
        if (!decision.allow) {
            return enif_make_tuple2(env, Atom(env, "deny"),
                                    Binary(env, mt::authority::ReasonCode(decision.reason)));
        }
        if (*question == mt::rabbitmq::Question::User) {
            return enif_make_tuple2(env, Atom(env, "allow"), enif_make_uint(env, decision.et));
        }
        return Atom(env, "allow");
    });
}

ErlNifFunc functions[] = {
    {"configure", 1, Configure, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"reload", 0, Reload, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"keys_changed", 0, KeysChanged, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"decide", 3, Decide, 0},
};

}  // namespace

ERL_NIF_INIT(rabbit_auth_backend_miraveltoken_nif, functions, nullptr, nullptr, nullptr, nullptr)
