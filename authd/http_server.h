// authd's HTTP side on libmicrohttpd: it reads each request (query or form, headers, a JSON
// body), asks the Authority, counts and logs the answer and writes it, within limits on what a
// request may hold, how long it may take to arrive, how long a client may idle and how many may
// be connected, in all and from one address; over TLS where it is given a certificate.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "authority.h"
#include "client_address.h"
#include "metrics.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace miraveltoken::authd {

using authority::Authority;
using authority::Params;

// One address may hold this fraction of the connections, by default.
inline constexpr unsigned kAddressShare = 16;

struct ServerLimits {
    unsigned threads = 1;
    unsigned maxConnections = 4096;
    // From one peer address: a share of the connections, so that no one client holds them all.
    unsigned connectionsPerAddress = 4096 / kAddressShare;
    unsigned idleSeconds = 15;  // with nothing read or written, a connection is closed
    // From a connection's start, or its last answer, until its next request has arrived whole:
    // past it the connection is closed, however steadily it trickles.
    unsigned requestSeconds = 10;
    // The request line and headers, with the form being read, must fit in this per connection.
    std::size_t headerBytes = 16 * 1024;
    std::size_t bodyBytes = 8 * 1024;
};

// HTTPS: a certificate chain and its key, as PEM text; with a CA, every client must show a
// certificate it signed.
struct TlsSettings {
    std::string certificate;
    std::string key;
    std::string clientCa;
    bool enabled() const { return !certificate.empty(); }
};

// Refusals logged at most so many a second, the rest counted and said in a line of their own
// within a second of the quiet, or in the next refusal's line.
class RefusalLog {
  public:
    // client: the client's address; peer: the proxy's, when it named the client.
    void refused(const char* endpoint, const std::string& client, const std::string& peer,
                 const Decision& decision);
    // Writes the count of refusals left out, once their second is over.
    void flush();

  private:
    static constexpr int kLinesPerSecond = 20;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point second_;
    int lines_ = 0;
    unsigned long long skipped_ = 0;
};

class HttpServer {
  public:
    HttpServer(const Authority& authority, const keystore::KeyStore& keys, Metrics& metrics,
               TrustedProxies proxies = {})
        : authority_(authority), keys_(keys), metrics_(metrics), proxies_(std::move(proxies)) {}
    ~HttpServer() { stop(); }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on the address; an empty string, or why it cannot.
    std::string start(const sockaddr* address, const ServerLimits& limits,
                      const TlsSettings& tls = {});
    // The port it listens on (the one the system chose, for port 0).
    std::uint16_t port() const;
    // Stops listening and waits for the answers under way.
    void stop();

  private:
    struct Request;     // what is read of one request
    struct Connection;  // a connection's socket and the time by which its request must arrive
    struct Callbacks;   // libmicrohttpd's entries into the server
    // Answers a request read whole; libmicrohttpd's MHD_YES or MHD_NO.
    int answer(MHD_Connection* connection, Request& request, std::string_view method);
    // POST /verify: a JSON question, a JSON answer.
    int answerJson(MHD_Connection* connection, Request& request, std::int64_t now);
    // Counts an answer and logs it when it refuses.
    void record(Endpoint endpoint, const Decision& decision, const Request& request,
                MHD_Connection* connection);
    // Whether the client showed a certificate the CA signed, where one is required.
    bool certified(MHD_Connection* connection) const;
    // With the newest connection's address past its share, or nearly every slot taken, closes the
    // oldest connection still waiting for its request; connectionsMutex_ held.
    void makeRoom(Connection& newest);
    // Gives the connection's next request the whole bound, from now.
    void restartClock(Connection& connection) const;
    // Closes the connections whose request has not arrived in time, until the server stops.
    void watchRequests();

    const Authority& authority_;
    const keystore::KeyStore& keys_;
    Metrics& metrics_;
    TrustedProxies proxies_;
    RefusalLog log_;
    ServerLimits limits_;
    bool clientCertificates_ = false;
    MHD_Daemon* daemon_ = nullptr;

    std::mutex connectionsMutex_;
    std::unordered_set<Connection*> connections_;
    std::unordered_map<std::string, unsigned> fromPeer_;  // connections by address
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::thread watcher_;
};

}  // namespace miraveltoken::authd
