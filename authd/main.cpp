// miraveltoken-authd: one HTTP verifier of tokens for clustered brokers and API gateways. It
// holds the keys file's keys, answers RabbitMQ's HTTP authentication backend, gateways'
// auth_request and forward_auth, and a JSON question; SIGHUP reads the keys again, SIGTERM stops.
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "authority.h"
#include "http_server.h"

namespace {

namespace mt = miraveltoken;
using mt::authd::Authority;
using mt::authd::HttpServer;
using mt::authd::Metrics;
using mt::authd::ServerLimits;

constexpr const char* kDefaultListen = "127.0.0.1:8079";
constexpr const char* kTopicsUnchecked = "unchecked";

void Log(const std::string& line) {
    std::fprintf(stderr, "miraveltoken-authd: %s\n", line.c_str());
}

// "HOST:PORT" or "[IPv6]:PORT", numbers only, as a socket address; empty when it is none.
std::vector<unsigned char> AddressOf(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return {};
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), text.c_str() + colon + 1, &hints, &found) != 0) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(found->ai_addr);
    std::vector<unsigned char> address(bytes, bytes + found->ai_addrlen);
    freeaddrinfo(found);
    return address;
}

// Reads the keys file, logging what it holds or why the keys in force stay.
bool Reload(mt::keystore::KeyStore& keys, Metrics& metrics) {
    const std::string problem = keys.reload();
    metrics.reloaded(problem.empty());
    if (!problem.empty()) {
        Log(problem + (keys.table() ? "; the keys read before stay in force" : ""));
        return false;
    }
    struct stat status {};
    if (stat(keys.path().c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        Log(keys.path() +
            " can be read by every user of this machine; let only this service's user read it "
            "(chmod 640)");
    }
    Log(std::to_string(keys.table()->size()) + " keys read from " + keys.path());
    return true;
}

// A thousand idle clients and more must not run the process out of descriptors.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Verifies device, user and group tokens for brokers and API gateways over HTTP",
                 "miraveltoken-authd");
    std::string keysPath;
    std::string listen = kDefaultListen;
    std::string topicsText(mt::topics::kDefaultTopicPatterns);
    std::vector<std::string> methodNames;
    ServerLimits limits;
    limits.threads = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("--keys", keysPath, "The keys file (one scope and one or two keys a line)")
        ->required();
    app.add_option("--listen", listen, "ADDRESS:PORT to listen on ([::1]:PORT for IPv6)")
        ->capture_default_str();
    app.add_option("--topics", topicsText,
                   "Topic patterns of a device, %p its product and %d its device, separated by "
                   "spaces; or unchecked")
        ->capture_default_str();
    app.add_option("--methods", methodNames, "The methods accepted (default: all three)")
        ->check(CLI::IsMember({"md5", "sha1", "sha256"}));
    app.add_option("--threads", limits.threads, "Threads that answer (default: the processors)")
        ->check(CLI::Range(1u, 256u));
    app.add_option("--max-connections", limits.maxConnections,
                   "Connections held at once; more are refused")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    app.add_option("--idle-timeout", limits.idleSeconds,
                   "Seconds a connection may go without reading or writing a byte")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    app.set_version_flag("--version,-V", MIRAVELTOKEN_VERSION);
    app.footer(
        "SIGHUP reads the keys file again (a file that cannot be read leaves the keys in "
        "force); SIGTERM stops.\nEndpoints: /auth/user /auth/vhost /auth/resource "
        "/auth/topic (RabbitMQ), /auth/request (gateways), POST /verify (JSON), /healthz, "
        "/metrics.");
    CLI11_PARSE(app, argc, argv);

    std::optional<mt::topics::TopicPatterns> topics;
    if (topicsText != kTopicsUnchecked) {
        topics.emplace();
        if (const std::string problem = topics->read(topicsText); !problem.empty()) {
            Log("--topics: " + problem + " (or the word unchecked)");
            return 2;
        }
    }
    unsigned methods = methodNames.empty() ? 0b111u : 0u;
    for (const std::string& name : methodNames) {
        methods |= mt::MaskOf(*mt::MethodFromName(name));
    }
    const std::vector<unsigned char> address = AddressOf(listen);
    if (address.empty()) {
        Log("--listen: " + listen + " is not ADDRESS:PORT with a numeric address and port");
        return 2;
    }

    // Signals are taken by this thread alone, so the answering threads are never interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Metrics metrics;
    mt::keystore::KeyStore keys(keysPath);
    if (!Reload(keys, metrics)) {
        return 1;
    }
    RaiseDescriptorLimit();
    const Authority authority(keys, topics, methods);
    HttpServer server(authority, keys, metrics);
    if (const std::string problem =
            server.start(reinterpret_cast<const sockaddr*>(address.data()), limits);
        !problem.empty()) {
        Log("--listen " + listen + ": " + problem);
        return 1;
    }
    Log("listening on " + listen + "; " +
        (topics ? "topics " + topics->text() : "topics unchecked") + "; " +
        std::to_string(limits.threads) + " threads");
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal == SIGHUP) {
            Reload(keys, metrics);
            continue;
        }
        Log("stopping");
        server.stop();
        return 0;
    }
}
