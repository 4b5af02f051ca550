// Requests in through libmicrohttpd, answers out: routing, parameters, limits and logging.
#include "http_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "form.h"

namespace miraveltoken::authd {

using authority::ReadForm;
namespace {

using Clock = std::chrono::steady_clock;

// What a path asks, and how its parameters come.
enum class Route { Auth, Request, Verify, Health, Metrics };

// One path served. Answer looks it up once per request and leaves a pointer to the entry in the
// Request, so the table must outlive the requests, as a constexpr array does.
struct RouteEntry {
    std::string_view path;
    Route route;
    Endpoint endpoint;  // what the answer is counted under; /healthz and /metrics are not counted
};
// Paths match whole and case-sensitively. The last two rows name Endpoint::User only to fill the
// field, as answer() returns for them before reading it. A new Route::Auth row also needs a case
// in answer()'s switch, whose default asks the topic question.
constexpr RouteEntry kRoutes[] = {
    {"/auth/user", Route::Auth, Endpoint::User},
    {"/auth/vhost", Route::Auth, Endpoint::Vhost},
    {"/auth/resource", Route::Auth, Endpoint::Resource},
    {"/auth/topic", Route::Auth, Endpoint::Topic},
    {"/auth/request", Route::Request, Endpoint::Request},
    {"/verify", Route::Verify, Endpoint::Verify},
    {"/healthz", Route::Health, Endpoint::User},
    {"/metrics", Route::Metrics, Endpoint::User},
};

// The peer's numeric address without its port, written by inet_ntop as CanonicalAddress writes its
// own, so that the two compare equal as text. It stays "?" when the address is not to be had or is
// of another family; such connections then share one count in fromPeer_.
std::string PeerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr* address = info->client_addr;
        if (address->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                      sizeof text);
        } else if (address->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                      sizeof text);
        }
    }
    return text;
}

// Queues one answer. MHD_NO, when no response could be made or queued, tells libmicrohttpd to drop
// the connection.
MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* contentType,
                   std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    // The body is copied because callers pass temporaries, which are gone before libmicrohttpd has
    // sent them.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    if (!body.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    }
    for (const auto& [name, value] : headers) {
        MHD_add_response_header(response, name, value.c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference: a queued response holds its own until it has been
    // sent.
    MHD_destroy_response(response);
    return queued;
}

// Counts the request's headers of one name, as a header given twice is read two ways.
unsigned HeaderCount(MHD_Connection* connection, const char* name) {
    struct Count {
        const char* name;
        unsigned count = 0;
    } count{name};
    // A lookup by name yields a single value, so repeats show only by walking all the headers. The
    // lambda captures nothing, as it must become a C function pointer, and gets its counter
    // through the void pointer; returning MHD_YES keeps the walk going.
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* counting, MHD_ValueKind, const char* key, const char*) {
            auto& c = *static_cast<Count*>(counting);
            c.count += key != nullptr && strcasecmp(key, c.name) == 0;
            return MHD_YES;
        },
        &count);
    return count.count;
}

// X-Forwarded-For's lines joined in order, as one list: a proxy may add a line of its own
// rather than extend the client's.
std::optional<std::string> ForwardedFor(MHD_Connection* connection) {
    // Stays empty when the header is absent, which differs from a header with an empty value: only
    // absence lets clientOf turn to X-Real-IP. Lines "a, b" and "c" become "a, b,c", so the last
    // line is the first one read from the right.
    std::optional<std::string> joined;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* list, MHD_ValueKind, const char* key, const char* value) {
            auto& all = *static_cast<std::optional<std::string>*>(list);
            if (key != nullptr && value != nullptr && strcasecmp(key, "X-Forwarded-For") == 0) {
                all = all ? *all + "," + value : std::string(value);
            }
            return MHD_YES;
        },
        &joined);
    return joined;
}

// A header's value when it is given once; a header given twice is read as neither.
std::optional<std::string_view> SingleHeader(MHD_Connection* connection, const char* name) {
    // Both none and several give nullopt. The view points into the connection's own memory, so it
    // must not be kept past the request.
    const char* value = HeaderCount(connection, name) == 1
                            ? MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name)
                            : nullptr;
    return value == nullptr ? std::nullopt : std::optional<std::string_view>(value);
}

// Why the request's body has no one length, or empty: Content-Length beside Transfer-Encoding,
// or Content-Lengths that differ.
std::string_view FramingProblem(MHD_Connection* connection) {
    struct Lengths {
        std::optional<std::string_view> first;
        bool differ = false;
    } lengths;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* found, MHD_ValueKind, const char* key, const char* value) {
            auto& all = *static_cast<Lengths*>(found);
            if (key != nullptr && strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                const std::string_view length = value == nullptr ? "" : value;
                // Compared as text with the first value seen, so "5" and "05" differ while "5"
                // twice passes. This comes before the next line, which keeps the first value and
                // would otherwise have nothing to be compared with.
                all.differ = all.differ || (all.first && *all.first != length);
                all.first = all.first ? all.first : length;
            }
            return MHD_YES;
        },
        &lengths);
    if (lengths.differ) {
        return "two Content-Length headers that differ";
    }
    if (lengths.first && HeaderCount(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) > 0) {
        return "both Content-Length and Transfer-Encoding";
    }
    return {};
}

// Deadlines are kept as plain integers so that they fit an atomic and 0 can mean that none is
// running. The clock is steady, so setting the system time does not move them.
std::int64_t Ticks(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

}  // namespace

// Writes a refusal to stderr, at most kLinesPerSecond in a window of a second, and counts the
// rest. Were the limit 3, five refusals in one window would write three lines and leave skipped_
// at 2, which the next line written reports. The mutex is needed because the server's pool threads
// refuse at the same time.
void RefusalLog::refused(const char* endpoint, const std::string& client, const std::string& peer,
                         const Decision& decision) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // The window opens with the first refusal after the last one ran out, not on whole seconds of
    // the clock.
    if (now - second_ >= std::chrono::seconds(1)) {
        second_ = now;
        lines_ = 0;
    }
    if (lines_ == kLinesPerSecond) {
        ++skipped_;
        return;
    }
    ++lines_;
    std::string more;
    if (skipped_ > 0) {
        more = " (and " + std::to_string(skipped_) + " refusals before it not logged)";
        // Reset once told, so that flush() does not report the same refusals again.
        skipped_ = 0;
    }
    // The peer is named only where a proxy spoke for another client.
    const std::string via = client == peer ? "" : " via " + peer;
    const Problem problem = ProblemOf(decision);
    const std::string missing = decision.missing.empty() ? "" : ": " + decision.missing;
    std::fprintf(stderr, "miraveltoken-authd: refused %s from %s%s for %s: %s: %s%s%s\n", endpoint,
                 client.c_str(), via.c_str(),
                 decision.who.empty()
                     ? "(none)"
                     // no run in it with a key's shape, as a key sent as a name would have
                     : QuoteForMessage(decision.who, {}, KeyShapes::HiddenAnywhere).c_str(),
                 InfoOf(problem.code).name.data(), DescribeProblem(problem).c_str(),
                 missing.c_str(), more.c_str());
}

// Reports what refused() skipped when no later refusal came to carry the count. It waits until the
// window is over, as the count may still grow before that. The watcher calls it on each round.
void RefusalLog::flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (skipped_ > 0 && Clock::now() - second_ >= std::chrono::seconds(1)) {
        std::fprintf(stderr,
                     "miraveltoken-authd: %llu refusals not logged, past %d lines a second\n",
                     skipped_, kLinesPerSecond);
        skipped_ = 0;
    }
}

// The state of one request across the several calls Answer gets for it. Begin makes it,
// libmicrohttpd carries the pointer, and Completed deletes it.
struct HttpServer::Request {
    std::string uri;  // as sent, with its query string
    // Set by the first call of Answer, which has the headers but no body yet and makes the early
    // checks.
    bool begun = false;
    // Null for an unknown path, which answer() turns into a 404.
    const RouteEntry* route = nullptr;
    bool post = false;
    Params params;
    std::string body;  // a form, or /verify's JSON
    // Counts what arrived, including what was dropped, so it can exceed body.size(); the size
    // limit is judged by this and not by the body.
    std::size_t bodyBytes = 0;
    // Set as the request line arrives, so the time given to the metrics includes the upload of the
    // body.
    Clock::time_point started = Clock::now();

    // What follows the first "?": "a=1" for "/auth/user?a=1", and empty both without a "?" and
    // with nothing after it. The view points into uri, which must not change while it is used.
    std::string_view query() const {
        const std::size_t mark = uri.find('?');
        return mark == std::string::npos ? std::string_view()
                                         : std::string_view(uri).substr(mark + 1);
    }
};

// What the server keeps for one open connection. Notify makes and deletes it; meanwhile
// connections_ and libmicrohttpd's socket context both point to it, and the watcher reads it from
// another thread under connectionsMutex_.
struct HttpServer::Connection {
    // Owned by libmicrohttpd: here it is only shut down, never closed. With -1 the connection is
    // passed over by the watcher and by makeRoom's search.
    int socket = -1;
    std::string peer;  // the address it comes from
    // Orders connections by age when makeRoom picks the one to give way.
    Clock::time_point accepted = Clock::now();
    // Steady-clock nanoseconds by which the next request must have arrived; 0 while one is
    // answered.
    std::atomic<std::int64_t> deadline{0};
};

// The functions libmicrohttpd calls, on its own threads. For a connection, Notify comes first and
// last; in between, each request goes through Begin, then Answer several times, then Completed.
// The self pointer, where one is used, is the HttpServer given to start().
struct HttpServer::Callbacks {
    static void Notify(void* self, MHD_Connection* connection, void** context,
                       MHD_ConnectionNotificationCode code) {
        auto& server = *static_cast<HttpServer*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* watched = new Connection;
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            watched->socket = info == nullptr ? -1 : info->connect_fd;
            watched->peer = PeerOf(connection);
            // Set before the connection is shared, so the watcher finds a deadline on it from the
            // start.
            server.restartClock(*watched);
            const std::lock_guard<std::mutex> lock(server.connectionsMutex_);
            server.connections_.insert(watched);
            // Counted before makeRoom runs, whose comparisons include the newcomer. The lock taken
            // above is held through that call as well.
            ++server.fromPeer_[watched->peer];
            *context = watched;
            server.makeRoom(*watched);
            return;
        }
        // Before libmicrohttpd closes the socket, so the watcher never shuts another one down.
        auto* watched = static_cast<Connection*>(*context);
        {
            // The watcher and makeRoom use these pointers only under this lock, so once the entry
            // is erased nobody else can reach it and the delete can follow outside.
            const std::lock_guard<std::mutex> lock(server.connectionsMutex_);
            server.connections_.erase(watched);
            // An address with no connection left loses its entry, or the map would grow with each
            // address ever seen.
            if (--server.fromPeer_[watched->peer] == 0) {
                server.fromPeer_.erase(watched->peer);
            }
        }
        delete watched;
        *context = nullptr;
    }

    // Called as the request line arrives, with the URI whole: the query string is read here, by
    // the same reader as a posted form.
    static void* Begin(void*, const char* uri, MHD_Connection*) {
        auto request = std::make_unique<Request>();
        request->uri = uri == nullptr ? "" : uri;
        // Ownership passes to libmicrohttpd's state pointer, which Answer reads and Completed
        // frees.
        return request.release();
    }

    // Called once with the headers, again for each piece of the body, and a last time with no
    // upload data. Returning MHD_YES without queuing a response asks for the next call, so
    // refusals that need only the headers are made in the first one and the real answer in the
    // last.
    static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             std::size_t* uploadSize, void** state) {
        auto& server = *static_cast<HttpServer*>(self);
        // Only when Begin left no state. The url given here comes without its query string, so
        // such a request has an empty query.
        if (*state == nullptr) {
            *state = Begin(nullptr, url, connection);
        }
        Request& request = *static_cast<Request*>(*state);
        if (!request.begun) {
            request.begun = true;
            for (const RouteEntry& entry : kRoutes) {
                if (entry.path == url) {
                    request.route = &entry;
                }
            }
            request.post = std::string_view(method) == MHD_HTTP_METHOD_POST;
            // Checked before the path or the body matters, so without a required certificate even
            // /healthz gets a 403.
            if (!server.certified(connection)) {
                server.metrics_.uncertified();
                return Respond(connection, MHD_HTTP_FORBIDDEN, "a client certificate is required\n",
                               "text/plain");
            }
            // A body whose length two headers tell differently is read one way here and another
            // by a proxy in front: what follows it could be answered as a request of its own.
            if (const std::string_view problem = FramingProblem(connection); !problem.empty()) {
                // The connection is closed as well, since where the next request would start is in
                // doubt.
                return Respond(connection, MHD_HTTP_BAD_REQUEST, std::string(problem) + "\n",
                               "text/plain", {{MHD_HTTP_HEADER_CONNECTION, "close"}});
            }
            // A body declared too large is refused before any of it is read.
            if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                 MHD_HTTP_HEADER_CONTENT_LENGTH);
                length != nullptr &&
                std::strtoull(length, nullptr, 10) > server.limits_.bodyBytes) {
                // Marks the request as too large for any later call too. A length too big for the
                // integer type comes back from strtoull as the largest value and so ends here; a
                // body without a declared length is caught by the count below.
                request.bodyBytes = server.limits_.bodyBytes + 1;
                return Respond(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n",
                               "text/plain");
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            request.bodyBytes += *uploadSize;
            // With a limit of 1000, two pieces of 600 bytes take the count to 1200: the first is
            // kept, the second is not, and the last call refuses the request. The count only
            // grows, so nothing is appended after a gap.
            if (request.bodyBytes <= server.limits_.bodyBytes) {
                request.body.append(upload, *uploadSize);
            }
            *uploadSize = 0;  // what is past the limit is read and dropped, then refused
            return MHD_YES;
        }
        // The request has arrived whole: its answer is not held to the clock.
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            info != nullptr && info->socket_context != nullptr) {
            // With 0, neither the watcher nor makeRoom will pick this connection while its answer
            // is worked out.
            static_cast<Connection*>(info->socket_context)->deadline = 0;
        }
        if (request.bodyBytes > server.limits_.bodyBytes) {
            return Respond(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n",
                           "text/plain");
        }
        return static_cast<MHD_Result>(server.answer(connection, request, method));
    }

    // Runs however the request ended, answered or broken off, so the Request is freed on each
    // path.
    static void Completed(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode) {
        delete static_cast<Request*>(*state);
        *state = nullptr;
        // The next request on this connection has the whole bound again.
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            info != nullptr && info->socket_context != nullptr) {
            static_cast<HttpServer*>(self)->restartClock(
                *static_cast<Connection*>(info->socket_context));
        }
    }
};

// Counts a decision and, if it is a refusal, logs it. answer() and answerJson() call it before
// they respond, so a decision counts even when its answer cannot be queued.
void HttpServer::record(Endpoint endpoint, const Decision& decision, const Request& request,
                        MHD_Connection* connection) {
    metrics_.count(endpoint, decision.reason,
                   std::chrono::duration<double>(Clock::now() - request.started).count());
    if (!decision.allow) {
        const std::string peer = PeerOf(connection);
        // Forwarding headers are read only when trusted proxies are set; otherwise the peer is the
        // client.
        const std::string client = proxies_.empty()
                                       ? peer
                                       : proxies_.clientOf(peer, ForwardedFor(connection),
                                                           SingleHeader(connection, "X-Real-IP"));
        log_.refused(EndpointName(endpoint), client, peer, decision);
    }
}

// Answers a request that has arrived whole. Path and method are settled first, then the two routes
// that ask nothing about a token, then the gateway's, and last those that take parameters. How a
// refusal looks depends on who asks: 401 for a gateway, the word "deny" for a broker, JSON for
// /verify.
int HttpServer::answer(MHD_Connection* connection, Request& request, std::string_view method) {
    if (request.route == nullptr) {
        return Respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    }
    const Route route = request.route->route;
    // Gateways ask with the method of the request they hold; the rest as documented.
    const bool get = method == MHD_HTTP_METHOD_GET;
    // The comparison is exact, so a HEAD request to /healthz gets a 405.
    const bool allowed = route == Route::Request || (route == Route::Verify && request.post) ||
                         (route == Route::Auth && (get || request.post)) ||
                         ((route == Route::Health || route == Route::Metrics) && get);
    if (!allowed) {
        const char* methods = route == Route::Verify ? "POST"
                              : route == Route::Auth ? "GET, POST"
                                                     : "GET";
        return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                       "text/plain", {{MHD_HTTP_HEADER_ALLOW, methods}});
    }
    if (route == Route::Health) {
        // A verifier without keys refuses every token: a load balancer sends it nothing.
        const std::shared_ptr<const keystore::KeyTable> table = keys_.table();
        return table && table->size() > 0 ? Respond(connection, MHD_HTTP_OK, "ok\n", "text/plain")
                                          : Respond(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                                                    "no keys in force\n", "text/plain");
    }
    if (route == Route::Metrics) {
        // The shared pointer keeps this table alive while it is read, even if another is put in
        // force meanwhile. No table at all counts as zero keys.
        const std::shared_ptr<const keystore::KeyTable> table = keys_.table();
        return Respond(connection, MHD_HTTP_OK, metrics_.text(table ? table->size() : 0),
                       "text/plain; version=0.0.4");
    }
    // Taken once, so one request is judged at one moment.
    const std::int64_t now = std::time(nullptr);
    const Endpoint endpoint = request.route->endpoint;
    if (route == Route::Request) {
        // Two Authorization headers would be read as either: neither is taken.
        const Decision decision = authority_.request(
            SingleHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION).value_or(""), now);
        record(endpoint, decision, request, connection);
        if (!decision.allow) {
            // The status alone carries the refusal; the reason goes to the log and the metrics.
            return Respond(connection, MHD_HTTP_UNAUTHORIZED, "", "text/plain");
        }
        // The token's scope travels in headers, as a 204 has no body.
        return Respond(connection, MHD_HTTP_NO_CONTENT, "", "text/plain",
                       {{"X-Token-Res", decision.res},
                        {"X-Token-Type", decision.type},
                        {"X-Token-Expires", std::to_string(decision.et)}});
    }
    // A question comes one way: a query, or a posted body with no query beside it.
    Decision refused;
    // allow keeps its default of false, and who stays empty, which the log shows as "(none)".
    refused.reason = Reason::BadRequest;
    if (request.post && !request.query().empty()) {
        record(endpoint, refused, request, connection);
        return Respond(connection, MHD_HTTP_BAD_REQUEST,
                       route == Route::Verify ? JsonAnswer(refused) : "deny",
                       route == Route::Verify ? "application/json" : "text/plain");
    }
    if (route == Route::Verify) {
        return answerJson(connection, request, now);
    }
    // ReadForm returns an empty string on success. Its message is dropped here, so the caller
    // learns only "deny". A GET is read from its query alone, whatever body it brought.
    if (!ReadForm(request.post ? std::string_view(request.body) : request.query(), request.params)
             .empty()) {
        record(endpoint, refused, request, connection);
        return Respond(connection, MHD_HTTP_BAD_REQUEST, "deny", "text/plain");
    }
    Decision decision;
    switch (endpoint) {
        case Endpoint::User:
            decision = authority_.user(request.params, now);
            break;
        case Endpoint::Vhost:
            decision = authority_.vhost(request.params);
            break;
        case Endpoint::Resource:
            decision = authority_.resource(request.params);
            break;
        // Stands for Endpoint::Topic, the one Route::Auth endpoint without a case of its own.
        default:
            decision = authority_.topic(request.params);
            break;
    }
    record(endpoint, decision, request, connection);
    // A refusal is still a 200: RabbitMQ's HTTP backend takes the decision from the word in the
    // body.
    return Respond(connection, MHD_HTTP_OK, decision.allow ? "allow" : "deny", "text/plain");
}

// The status comes from verifyJson, but the body is JSON for an unreadable question too, and that
// question is counted and logged like a refusal.
int HttpServer::answerJson(MHD_Connection* connection, Request& request, std::int64_t now) {
    const auto [status, decision] = authority_.verifyJson(request.body, now);
    record(Endpoint::Verify, decision, request, connection);
    return Respond(connection, status, JsonAnswer(decision), "application/json");
}

// Whether the client may ask at all. Without a client CA the answer is yes; with one, a connection
// whose TLS session is not to be had is refused.
bool HttpServer::certified(MHD_Connection* connection) const {
    if (!clientCertificates_) {
        return true;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    unsigned status = 0;
    // Two results must agree: the return value tells whether a verification took place, which
    // fails when no certificate was sent, and status holds the faults it found in the chain.
    // Either one alone would let some clients through.
    return info != nullptr && info->tls_session != nullptr &&
           gnutls_certificate_verify_peers2(static_cast<gnutls_session_t>(info->tls_session),
                                            &status) == GNUTLS_E_SUCCESS &&
           status == 0;
}

// Sets the deadline for the next request, when a connection opens and after each request
// completes. Arriving bytes do not move it, so a request sent in small pieces gets no more time
// than another.
void HttpServer::restartClock(Connection& connection) const {
    connection.deadline = Ticks(Clock::now() + std::chrono::seconds(limits_.requestSeconds));
}

// The caller holds connectionsMutex_ and has already added newest to connections_ and fromPeer_.
// At most one connection is let go per call.
void HttpServer::makeRoom(Connection& newest) {
    // An address past its share, or every address together past fifteen sixteenths of the slots:
    // the oldest connection still waiting for its request (a TLS handshake, a trickle, an idle
    // keep-alive), of that address or of any, gives way, the newest itself when none is waiting.
    // Clients that send requests whole are never held off by ones that do not.
    const bool addressFull = fromPeer_[newest.peer] > limits_.connectionsPerAddress;
    // With maxConnections at 1000, 1000 / 16 is 62, so the 939th connection is the first to push
    // one out. Below 16 the division gives 0 and nothing is held back.
    if (!addressFull &&
        connections_.size() <= limits_.maxConnections - limits_.maxConnections / 16) {
        return;
    }
    Connection* oldest = nullptr;
    for (Connection* connection : connections_) {
        // A deadline of 0 means a request is being answered or the connection is already on its
        // way out, so neither is picked.
        if (connection != &newest && connection->deadline != 0 && connection->socket >= 0 &&
            (!addressFull || connection->peer == newest.peer) &&
            (oldest == nullptr || connection->accepted < oldest->accepted)) {
            oldest = connection;
        }
    }
    Connection& leaving = oldest != nullptr ? *oldest : newest;
    if (leaving.socket >= 0) {
        shutdown(leaving.socket, SHUT_RDWR);  // libmicrohttpd closes it on the end of stream
    }
    // Until Notify removes it the connection stays in the set; the 0 keeps the next newcomer from
    // picking it again instead of another.
    leaving.deadline = 0;
    metrics_.gaveWay();
}

// The watcher thread's loop. It holds connectionsMutex_ except while waiting, so no connection can
// be deleted during a round. A late request is noticed up to about a quarter of a second after its
// deadline.
void HttpServer::watchRequests() {
    std::unique_lock<std::mutex> lock(connectionsMutex_);
    while (!stopping_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopped_; })) {
        // Takes the log's mutex while connectionsMutex_ is held. Code holding the log's mutex must
        // therefore never ask for connectionsMutex_, or the two could wait for each other.
        log_.flush();
        const std::int64_t now = Ticks(Clock::now());
        for (Connection* connection : connections_) {
            // Read once, as the thread that answers may set it to 0 between the two comparisons.
            const std::int64_t deadline = connection->deadline;
            if (deadline != 0 && deadline < now && connection->socket >= 0) {
                // libmicrohttpd then reads the end of the stream and closes the connection itself.
                shutdown(connection->socket, SHUT_RDWR);
                connection->deadline = 0;
            }
        }
    }
}

std::string HttpServer::start(const sockaddr* address, const ServerLimits& limits,
                              const TlsSettings& tls) {
    // Stored before the daemon starts, because its threads may call back before MHD_start_daemon
    // returns.
    limits_ = limits;
    clientCertificates_ = tls.enabled() && !tls.clientCa.empty();
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO;
    if (address->sa_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    // A variadic call cannot leave options out at run time, so the TLS ones go in an array.
    std::vector<MHD_OptionItem> secure;
    if (tls.enabled()) {
        flags |= MHD_USE_TLS;
        secure.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.certificate.c_str())});
        secure.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.key.c_str())});
        if (clientCertificates_) {
            secure.push_back(
                {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.clientCa.c_str())});
        }
    }
    // Ends the array, and is there without TLS too, so libmicrohttpd always finds a terminator.
    secure.push_back({MHD_OPTION_END, 0, nullptr});
    // The port argument is 0 because the socket address given as an option carries the port.
    // Variadic arguments are not converted to the type an option expects, hence the casts;
    // headerBytes, passed without one, must be a size_t.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::Answer, this, MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(limits.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.headerBytes, MHD_OPTION_URI_LOG_CALLBACK,
        &Callbacks::Begin, this, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Notify, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, this, MHD_OPTION_ARRAY, secure.data(),
        MHD_OPTION_END);
    // The watcher has not been started at this point, so stop() has nothing to undo.
    if (daemon_ == nullptr) {
        return tls.enabled() ? "cannot listen there (in use, not an address of this machine, or a "
                               "certificate or key that is not PEM or does not match)"
                             : "cannot listen there (in use, or not an address of this machine)";
    }
    // Cleared before the thread starts, or a server started again after stop() would have a
    // watcher that ends at once.
    stopped_ = false;
    watcher_ = std::thread([this] { watchRequests(); });
    return "";
}

// The port really bound, which matters when the address asked for port 0 and the system chose one.
// It is 0 when the server is not running.
std::uint16_t HttpServer::port() const {
    const MHD_DaemonInfo* info =
        daemon_ == nullptr ? nullptr : MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info == nullptr ? 0 : info->port;
}

// Ends the watcher first, then the daemon. Both steps check whether there is anything to end, so a
// second call, or one after a failed start, does nothing.
void HttpServer::stop() {
    if (watcher_.joinable()) {
        {
            // Set under the lock, so the watcher cannot test the flag, miss the notification and
            // sleep on. The lock is released before the join, as the watcher needs it to leave its
            // wait.
            const std::lock_guard<std::mutex> lock(connectionsMutex_);
            stopped_ = true;
        }
        stopping_.notify_all();
        watcher_.join();
    }
    if (daemon_ != nullptr) {
        // Closes the connections still open, which runs Notify for them: connections_ and its
        // mutex must still exist, and the mutex must not be held here.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

}  // namespace miraveltoken::authd
