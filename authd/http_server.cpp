// Requests in through libmicrohttpd, answers out: routing, parameters, limits and logging.
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

namespace miraveltoken::authd {
namespace {

using Clock = std::chrono::steady_clock;

// What a path asks, and how its parameters come.
enum class Route { Auth, Request, Verify, Health, Metrics };

struct RouteEntry {
    std::string_view path;
    Route route;
    Endpoint endpoint;  // what the answer is counted under; /healthz and /metrics are not counted
};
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

// A text from a client as a log line shows it: one line, cut short.
std::string Shown(std::string_view text) {
    constexpr std::size_t kShown = 64;
    std::string shown;
    for (const char c : text.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    return text.size() > kShown ? shown + "…" : shown;
}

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

MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* contentType,
                   std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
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
    MHD_destroy_response(response);
    return queued;
}

MHD_Result AddField(void* params, MHD_ValueKind, const char* key, const char* value) {
    if (key != nullptr) {
        (*static_cast<Params*>(params))[key] = value == nullptr ? "" : value;
    }
    return MHD_YES;
}

}  // namespace

void RefusalLog::refused(const char* endpoint, const std::string& peer, const Decision& decision) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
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
        skipped_ = 0;
    }
    std::fprintf(stderr, "miraveltoken-authd: refused %s from %s for %s: %s%s\n", endpoint,
                 peer.c_str(), decision.who.empty() ? "(none)" : Shown(decision.who).c_str(),
                 ReasonCode(decision.reason), more.c_str());
}

struct HttpServer::Request {
    const RouteEntry* route = nullptr;
    bool post = false;
    Params params;
    std::string body;  // /verify's JSON
    std::size_t bodyBytes = 0;
    MHD_PostProcessor* form = nullptr;
    Clock::time_point started = Clock::now();

    ~Request() {
        if (form != nullptr) {
            MHD_destroy_post_processor(form);
        }
    }
};

struct HttpServer::Callbacks {
    // A form field, perhaps in pieces.
    static MHD_Result FormField(void* params, MHD_ValueKind, const char* key, const char*,
                                const char*, const char*, const char* data, std::uint64_t offset,
                                std::size_t size) {
        std::string& value = (*static_cast<Params*>(params))[key];
        if (offset == 0) {
            value.clear();
        }
        value.append(data, size);
        return MHD_YES;
    }

    static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             std::size_t* uploadSize, void** state) {
        auto& server = *static_cast<HttpServer*>(self);
        if (*state == nullptr) {
            auto request = std::make_unique<Request>();
            for (const RouteEntry& entry : kRoutes) {
                if (entry.path == url) {
                    request->route = &entry;
                }
            }
            request->post = std::string_view(method) == MHD_HTTP_METHOD_POST;
            // A body declared too large is refused before any of it is read.
            if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                 MHD_HTTP_HEADER_CONTENT_LENGTH);
                length != nullptr &&
                std::strtoull(length, nullptr, 10) > server.limits_.bodyBytes) {
                request->bodyBytes = server.limits_.bodyBytes + 1;
                *state = request.release();
                return Respond(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n",
                               "text/plain");
            }
            if (request->post && request->route != nullptr &&
                request->route->route == Route::Auth) {
                request->form =
                    MHD_create_post_processor(connection, 1024, FormField, &request->params);
            }
            *state = request.release();
            return MHD_YES;
        }
        Request& request = *static_cast<Request*>(*state);
        if (*uploadSize > 0) {
            request.bodyBytes += *uploadSize;
            if (request.bodyBytes > server.limits_.bodyBytes) {
                *uploadSize = 0;  // what is past the limit is read and dropped, then refused
                return MHD_YES;
            }
            if (request.form != nullptr) {
                MHD_post_process(request.form, upload, *uploadSize);
            } else {
                request.body.append(upload, *uploadSize);
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (request.bodyBytes > server.limits_.bodyBytes) {
            return Respond(connection, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n",
                           "text/plain");
        }
        return static_cast<MHD_Result>(server.answer(connection, request, method));
    }

    static void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
        delete static_cast<Request*>(*state);
        *state = nullptr;
    }
};

void HttpServer::record(Endpoint endpoint, const Decision& decision, const Request& request,
                        MHD_Connection* connection) {
    metrics_.count(endpoint, decision.reason,
                   std::chrono::duration<double>(Clock::now() - request.started).count());
    if (!decision.allow) {
        log_.refused(EndpointName(endpoint), PeerOf(connection), decision);
    }
}

int HttpServer::answer(MHD_Connection* connection, Request& request, std::string_view method) {
    if (request.route == nullptr) {
        return Respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
    }
    const Route route = request.route->route;
    // Gateways ask with the method of the request they hold; the rest as documented.
    const bool get = method == MHD_HTTP_METHOD_GET;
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
        return Respond(connection, MHD_HTTP_OK, "ok\n", "text/plain");
    }
    if (route == Route::Metrics) {
        const std::shared_ptr<const keystore::KeyTable> table = keys_.table();
        return Respond(connection, MHD_HTTP_OK, metrics_.text(table ? table->size() : 0),
                       "text/plain; version=0.0.4");
    }
    const std::int64_t now = std::time(nullptr);
    const Endpoint endpoint = request.route->endpoint;
    if (route == Route::Request) {
        const char* header =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        const Decision decision = authority_.token(header == nullptr ? "" : header, now);
        record(endpoint, decision, request, connection);
        if (!decision.allow) {
            return Respond(connection, MHD_HTTP_UNAUTHORIZED, "", "text/plain");
        }
        return Respond(connection, MHD_HTTP_NO_CONTENT, "", "text/plain",
                       {{"X-Token-Res", decision.res},
                        {"X-Token-Type", decision.type},
                        {"X-Token-Expires", std::to_string(decision.et)}});
    }
    if (route == Route::Verify) {
        return answerJson(connection, request, now);
    }
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, AddField, &request.params);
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
        default:
            decision = authority_.topic(request.params);
            break;
    }
    record(endpoint, decision, request, connection);
    return Respond(connection, MHD_HTTP_OK, decision.allow ? "allow" : "deny", "text/plain");
}

int HttpServer::answerJson(MHD_Connection* connection, Request& request, std::int64_t now) {
    const auto [status, decision] = authority_.verifyJson(request.body, now);
    record(Endpoint::Verify, decision, request, connection);
    return Respond(connection, status, JsonAnswer(decision), "application/json");
}

std::string HttpServer::start(const sockaddr* address, const ServerLimits& limits) {
    limits_ = limits;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TURBO;
    if (address->sa_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Callbacks::Answer, this, MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(limits.threads),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.headerBytes, MHD_OPTION_NOTIFY_COMPLETED,
        &Callbacks::Completed, this, MHD_OPTION_END);
    return daemon_ == nullptr ? "cannot listen there (in use, or not an address of this machine)"
                              : "";
}

void HttpServer::stop() {
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

}  // namespace miraveltoken::authd
