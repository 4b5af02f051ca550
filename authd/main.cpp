// miraveltoken-authd: one HTTP verifier of tokens for clustered brokers and API gateways. It
// holds the keys file's keys, answers RabbitMQ's HTTP authentication backend, gateways'
// auth_request and forward_auth, and a JSON question; SIGHUP reads the keys again, SIGTERM stops.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "authority.h"
#include "http_server.h"
#include "parse_errors.h"
#include "policy_settings.h"

namespace {

namespace mt = miraveltoken;
using mt::authd::HttpServer;
using mt::authd::Metrics;
using mt::authd::ServerLimits;
using mt::authd::TlsSettings;
using mt::authority::Authority;

constexpr const char* kDefaultListen = "127.0.0.1:8079";
constexpr int kExitUsage = 2;  // as the command line exits on a wrong option

// The line goes out in a single fprintf call, which holds the stream's lock throughout, so lines
// logged by several threads do not mix.
void Log(const std::string& line) {
    std::fprintf(stderr, "miraveltoken-authd: %s\n", line.c_str());
}

// A wrong option or setting: said as every program of the project says it; the exit status.
int UsageError(const std::string& problem) {
    Log("error: " + problem + " (see --help)");
    return kExitUsage;
}

// An address to listen on: the socket address, and whether it is this machine's loopback.
struct ListenAddress {
    // A sockaddr_in or sockaddr_in6 byte for byte, its size telling which, so one member carries
    // either family; main casts it back to a sockaddr for the server's start.
    std::vector<unsigned char> bytes;
    // Stays false unless the address is recognised as loopback, which is what lets main serve
    // plain HTTP without being told to.
    bool loopback = false;
};

// "HOST:PORT" or "[IPv6]:PORT", numbers only, the port 0 (the system chooses) to 65535; or why
// it is none.
std::string ReadListenAddress(const std::string& text, ListenAddress& address) {
    const std::string wanted =
        " is not ADDRESS:PORT with a numeric address and a port from 0 to "
        "65535";
    // The last colon parts host and port, since an IPv6 address has colons of its own:
    // "[::1]:8079" gives "[::1]" and "8079".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return text + wanted;
    }
    const std::string portText = text.substr(colon + 1);
    unsigned port = 0;
    // Reading into an unsigned takes no sign and no blanks, so "-1" and "+80" fail at once; "80x"
    // fails because end stops short of the text's end, and "70000" is read whole but exceeds
    // 65535.
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
        port > 65535) {
        return text + wanted;
    }
    std::string host = text.substr(0, colon);
    // The size test comes first because front() and back() need a host that is not empty, as it is
    // for ":8079".
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    // AI_NUMERICHOST keeps getaddrinfo from looking names up, so "localhost" is refused and
    // starting does not wait on DNS. The family is left open, so the host's own form settles IPv4
    // or IPv6.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &found) != 0) {
        return text + wanted;
    }
    // The address is copied out, as long as ai_addrlen says, because freeaddrinfo below releases
    // the memory it stands in.
    const auto* bytes = reinterpret_cast<const unsigned char*>(found->ai_addr);
    address.bytes.assign(bytes, bytes + found->ai_addrlen);
    if (found->ai_family == AF_INET) {
        const auto* ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        address.loopback = (ntohl(ip->sin_addr.s_addr) >> 24) == 127;
    } else if (found->ai_family == AF_INET6) {
        address.loopback =
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
    }
    freeaddrinfo(found);
    return "";
}

// A whole file's text; empty with a reason when it cannot be read.
std::string ReadWhole(const std::string& path, std::string& problem) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // problem is written on failure and left alone on success, so a caller can read several
        // files with one string and test it once, at the end; of several failures the last is
        // said.
        problem = path + ": cannot be opened: " + std::strerror(errno);
        return "";
    }
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file inserts nothing, which sets the fail bit on text and not on file, so the
    // string itself has to be tested too.
    if (!file || text.str().empty()) {
        problem = path + ": cannot be read, or is empty";
        return "";
    }
    return text.str();
}

// Reads the keys file, logging what it holds or why the keys in force stay.
bool Reload(mt::keystore::KeyStore& keys, bool atStart, Metrics& metrics,
            mt::clientids::PlainNames& plainNames) {
    const mt::authority::KeysReading reading =
        mt::authority::ReadKeys(keys, atStart, plainNames, "--plain-client-ids");
    // Counted on each call, the one at start included: after a start and one SIGHUP that both read
    // the file, the reloads counter stands at 2.
    metrics.reloaded(reading.inForce);
    // Written without Log, whose std::string argument would have to be built, and might need
    // memory just when there is none.
    if (reading.outOfMemory) {
        std::fprintf(stderr, "miraveltoken-authd: %s\n", mt::authority::kKeysOutOfMemory);
    }
    for (const std::string& line : reading.lines) {
        Log(line);
    }
    return reading.inForce;
}

// A thousand idle clients and more must not run the process out of descriptors.
void RaiseDescriptorLimit() {
    rlimit limit{};
    // The soft limit goes up to the hard one, which needs no privilege. If either call fails the
    // limit stays as it was and the server starts all the same.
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
    mt::authority::PolicyText policyText;
    std::vector<std::string> requestTypeNames = {"user", "group"};
    std::string certificatePath;
    std::string keyPath;
    std::string clientCaPath;
    bool plainHttp = false;
    bool checkOnly = false;
    std::vector<std::string> proxyAddresses;
    mt::authority::Policy policy;
    ServerLimits limits;
    // hardware_concurrency may return 0 when it cannot tell, and the server needs at least one
    // thread.
    limits.threads = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("--keys", keysPath, "The keys file (one scope and one or two keys a line)")
        ->required();
    app.add_option("--listen", listen,
                   "ADDRESS:PORT to listen on ([::1]:PORT for IPv6; port 0: any free port)")
        ->capture_default_str();
    app.add_option("--topics", policyText.topics,
                   "Topic patterns of a device, %p its product and %d its device, separated by "
                   "spaces; or " +
                       std::string(mt::topics::kTopicsUnchecked))
        ->capture_default_str();
    app.add_option("--methods", policyText.methods, "The methods accepted (default: all three)")
        ->check(CLI::IsMember(mt::RowNames(mt::kMethods)));
    app.add_option("--plain-client-ids", policyText.plainClientIds,
                   "Whose devices may connect with their plain device name as client ID: auto "
                   "(the product, when the keys name one product), none, or a product ID; any "
                   "device may connect as PRODUCT/DEVICE")
        ->capture_default_str();
    app.add_option("--vhosts", policyText.vhosts, "The RabbitMQ vhosts devices may use")
        ->capture_default_str();
    app.add_option("--request-types", requestTypeNames,
                   "The token types /auth/request lets through (mqtt: device passwords too)")
        ->check(CLI::IsMember(mt::RowNames(mt::kAppTypes)))
        ->capture_default_str();
    app.add_option("--tls-cert", certificatePath,
                   "Serve HTTPS with this certificate chain (PEM); required off loopback");
    app.add_option("--tls-key", keyPath, "The certificate's private key (PEM)");
    app.add_option("--tls-client-ca", clientCaPath,
                   "Require every client to show a certificate this CA (PEM) signed");
    app.add_flag("--plain-http", plainHttp,
                 "Serve plain HTTP on an address other than loopback (only on a network that "
                 "nothing but the brokers and gateways reach)");
    app.add_option("--trusted-proxy", proxyAddresses,
                   "Addresses of proxies (nginx, haproxy) whose X-Forwarded-For or X-Real-IP "
                   "names the client in the log");
    app.add_flag("--check", checkOnly,
                 "Read the keys file, say what is wrong or worth a warning, and exit (0: it can "
                 "be put in force) without serving");
    app.add_option("--threads", limits.threads, "Threads that answer (default: the processors)")
        ->check(CLI::Range(1u, 256u));
    app.add_option("--max-connections", limits.maxConnections,
                   "Connections held at once; more are refused")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    app.add_option("--max-connections-per-address", limits.connectionsPerAddress,
                   "Connections held at once from one address (default: a sixteenth of "
                   "--max-connections)")
        ->check(CLI::Range(1u, 1000000u));
    app.add_option("--idle-timeout", limits.idleSeconds,
                   "Seconds a connection may go without reading or writing a byte")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    app.add_option("--request-timeout", limits.requestSeconds,
                   "Seconds from a connection's start, or its last answer, until its next "
                   "request has arrived whole")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    app.set_version_flag("--version,-V", MIRAVELTOKEN_VERSION);
    app.footer(
        "SIGHUP reads the keys file again (a file that cannot be read leaves the keys in "
        "force); SIGTERM stops.\nEndpoints: /auth/user /auth/vhost /auth/resource "
        "/auth/topic (RabbitMQ), /auth/request (gateways: the token is the whole Authorization "
        "header), POST /verify (JSON), /healthz, /metrics.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 throws for --help and --version as well, with exit code 0: these print to stdout
        // and end well. Real mistakes go through UsageError, so that they exit with this program's
        // status 2 and not CLI11's own codes.
        if (error.get_exit_code() == 0) {  // --help, --version
            return app.exit(error, std::cout, std::cerr);
        }
        return UsageError(mt::cli::ParseErrorMessage(error, app));
    }

    if (const std::optional<mt::authority::SettingProblem> problem =
            mt::authority::ReadPolicy(policyText, policy)) {
        // Indexed by the setting that ReadPolicy found wrong, so the order here must stay that of
        // the settings' enum; otherwise the message would name another option.
        constexpr const char* kOptions[] = {"--topics", "--methods", "--plain-client-ids",
                                            "--vhosts"};
        return UsageError(std::string(kOptions[static_cast<int>(problem->setting)]) + ": " +
                          problem->text);
    }
    // The mask is cleared first, then gathers one bit a name, so a name given twice changes
    // nothing. The dereference relies on the option's IsMember check, which has already refused
    // names outside kAppTypes.
    policy.requestTypes = 0;
    for (const std::string& name : requestTypeNames) {
        policy.requestTypes |= mt::MaskOf(*mt::AppTypeFromName(name));
    }
    mt::authd::TrustedProxies proxies;
    if (const std::string problem = proxies.read(proxyAddresses); !problem.empty()) {
        return UsageError("--trusted-proxy: " + problem);
    }
    // The share can be worked out only now that --max-connections is known, and only if the option
    // was not given: 1600 connections give 100 an address, while 10 would give 0 and are raised to
    // 1.
    if (app.count("--max-connections-per-address") == 0) {
        limits.connectionsPerAddress =
            std::max(1u, limits.maxConnections / mt::authd::kAddressShare);
    }
    ListenAddress address;
    if (const std::string problem = ReadListenAddress(listen, address); !problem.empty()) {
        return UsageError("--listen: " + problem);
    }
    TlsSettings tls;
    // The two empty() results differ when exactly one of certificate and key was given.
    if (certificatePath.empty() != keyPath.empty() ||
        (!clientCaPath.empty() && certificatePath.empty())) {
        return UsageError("--tls-cert and --tls-key go together, and --tls-client-ca needs them");
    }
    if (!certificatePath.empty()) {
        std::string problem;
        tls.certificate = ReadWhole(certificatePath, problem);
        tls.key = ReadWhole(keyPath, problem);
        if (!clientCaPath.empty()) {
            tls.clientCa = ReadWhole(clientCaPath, problem);
        }
        if (!problem.empty()) {
            return UsageError(problem);
        }
    } else if (!address.loopback && !plainHttp) {
        return UsageError(
            "--listen " + listen +
            ": off loopback, authd's answers decide who gets in: serve HTTPS (--tls-cert and "
            "--tls-key, with --tls-client-ca to require the callers' certificates), or say "
            "--plain-http for a network that nothing but the brokers and gateways reach");
    }

    // Signals are taken by this thread alone, so the answering threads are never interrupted.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
        sigaddset(&signals, signal);
    }
    // This must come before the server starts, because new threads inherit the mask of the thread
    // that creates them. A signal that arrives while the keys are being read stays pending until
    // sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Metrics metrics;
    // Keys held for the methods accepted: prepared for one, as their bytes for several.
    mt::keystore::KeyStore keys(keysPath, policy.methods);
    // --check says what a reload would, which refuses a file without keys.
    if (checkOnly) {
        return Reload(keys, false, metrics, policy.plainNames) ? 0 : 1;
    }
    // Without usable keys at start there is nothing to answer from, so the program ends with 1, as
    // for a failed listen; 2 is kept for wrong options.
    if (!Reload(keys, true, metrics, policy.plainNames)) {
        return 1;
    }
    RaiseDescriptorLimit();
    // policy is moved from here, so later code reads it through authority.policy(). The reload
    // above has to come first, as it settles the plain names the authority will hold.
    const Authority authority(keys, std::move(policy));
    // The server keeps references to the authority, the keys and the metrics. Declared after them,
    // it is destroyed before them, and its destructor stops the answering threads while those
    // objects still exist.
    HttpServer server(authority, keys, metrics, std::move(proxies));
    if (const std::string problem =
            server.start(reinterpret_cast<const sockaddr*>(address.bytes.data()), limits, tls);
        !problem.empty()) {
        Log("--listen " + listen + ": " + problem);
        return 1;
    }
    const mt::authority::Policy& held = authority.policy();
    // A copy of its own, because Reload takes the names by non-const reference while the answering
    // threads read the authority's.
    mt::clientids::PlainNames reloadsPlainNames = held.plainNames;  // settled: a reload reads it
    Log("listening on " + listen.substr(0, listen.rfind(':') + 1) + std::to_string(server.port()) +
        (tls.enabled() ? " (HTTPS" : " (HTTP") +
        (tls.clientCa.empty() ? ")" : ", client certificates required)") + "; " +
        mt::authority::DescribePolicy(held) + "; " + std::to_string(limits.threads) + " threads");
    for (;;) {
        int signal = 0;
        // Takes one pending signal. Equal signals do not queue, so several SIGHUPs sent during a
        // reload lead to one more reload, which reads the file as it then is.
        sigwait(&signals, &signal);
        if (signal == SIGHUP) {
            // The result is not needed: Reload has logged and counted a failure, and the keys in
            // force go on serving.
            Reload(keys, false, metrics, reloadsPlainNames);
            continue;
        }
        Log("stopping");
        // The server's destructor calls stop again on the way out, so stop must bear being called
        // twice.
        server.stop();
        return 0;
    }
}
