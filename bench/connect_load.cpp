// A connect generator for the broker benchmark: many concurrent MQTT 3.1.1 connections to a
// broker on this machine, each one CONNECT with a client ID, username and password from a list,
// its CONNACK counted, then DISCONNECT and a read until the broker closes (so that the waiting
// sockets stay on the broker's side and the client's ephemeral ports are not used up). Bounded
// in connects and in time; stops by itself.
// Usage: connect_load PORT CREDENTIALS CONNECTS SECONDS CONCURRENCY
//   CREDENTIALS: one connect a line, "client_id username password expected" (expected: 1 when
//   the broker must accept it, 0 when it must refuse it); fields may not hold spaces.
// Prints: connects valid accepted refused false_accepts false_refusals errors seconds (valid:
// the connects whose credentials the broker must accept)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Credentials {
    std::string clientId, username, password;
    bool expected = false;
};

void PutString(std::string& packet, const std::string& text) {
    packet += static_cast<char>(text.size() >> 8);
    packet += static_cast<char>(text.size() & 0xFF);
    packet += text;
}

std::string ConnectPacket(const Credentials& c) {
    std::string body;
    PutString(body, "MQTT");
    body += '\x04';  // protocol level: 3.1.1
    const bool hasPassword = c.password != "-";
    body += static_cast<char>(0x02 | 0x80 | (hasPassword ? 0x40 : 0));  // clean, user, pass
    body += '\x00';
    body += '\x3C';  // keep alive 60 s
    PutString(body, c.clientId);
    PutString(body, c.username);
    if (hasPassword) {
        PutString(body, c.password);
    }
    std::string packet(1, '\x10');
    for (std::size_t length = body.size();;) {  // remaining length, 7 bits a byte
        const auto byte = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        packet += static_cast<char>(byte | (length > 0 ? 0x80 : 0));
        if (length == 0) {
            break;
        }
    }
    return packet + body;
}

bool SendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// 0 accepted, the CONNACK's code, or -1 when the exchange failed.
int ConnectOnce(const sockaddr_in& broker, const std::string& packet) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int code = -1;
    unsigned char connack[4];
    std::size_t got = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&broker), sizeof broker) == 0 &&
        SendAll(fd, packet)) {
        while (got < sizeof connack) {
            const ssize_t n = recv(fd, connack + got, sizeof connack - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got == sizeof connack && connack[0] == 0x20) {
            code = connack[3];
        }
    }
    if (code == 0) {
        SendAll(fd, std::string("\xE0\x00", 2));  // DISCONNECT
    }
    char drain[256];
    while (recv(fd, drain, sizeof drain, 0) > 0) {
    }
    close(fd);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: connect_load PORT CREDENTIALS CONNECTS SECONDS CONCURRENCY\n");
        return 2;
    }
    sockaddr_in broker{};
    broker.sin_family = AF_INET;
    broker.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[1])));
    inet_pton(AF_INET, "127.0.0.1", &broker.sin_addr);  // loopback only
    std::vector<Credentials> list;
    std::ifstream file(argv[2]);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        Credentials c;
        int expected = 0;
        if (fields >> c.clientId >> c.username >> c.password >> expected) {
            c.expected = expected != 0;
            list.push_back(c);
        }
    }
    const long connects = std::stol(argv[3]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::stol(argv[4]));
    const int concurrency = std::stoi(argv[5]);
    if (list.empty() || connects <= 0 || concurrency <= 0) {
        std::fprintf(stderr, "connect_load: nothing to do\n");
        return 2;
    }
    std::vector<std::string> packets;
    for (const Credentials& c : list) {
        packets.push_back(ConnectPacket(c));
    }
    std::atomic<long> next{0}, valid{0}, accepted{0}, refused{0}, falseAccepts{0}, falseRefusals{0},
        errors{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w) {
        workers.emplace_back([&, w] {
            // Each worker keeps to its own entries, so no two connections share a client ID.
            for (long i = next++; i < connects && std::chrono::steady_clock::now() < deadline;
                 i = next++) {
                const std::size_t count = list.size() / static_cast<std::size_t>(concurrency);
                const std::size_t entry =
                    count == 0
                        ? static_cast<std::size_t>(i) % list.size()
                        : static_cast<std::size_t>(w) + static_cast<std::size_t>(concurrency) *
                                                            (static_cast<std::size_t>(i) % count);
                valid += list[entry].expected;
                const int code = ConnectOnce(broker, packets[entry]);
                if (code < 0) {
                    ++errors;
                } else if (code == 0) {
                    ++accepted;
                    falseAccepts += !list[entry].expected;
                } else {
                    ++refused;
                    falseRefusals += list[entry].expected;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %ld %ld %ld %ld %ld %ld %.3f\n", accepted + refused + errors, valid.load(),
                accepted.load(), refused.load(), falseAccepts.load(), falseRefusals.load(),
                errors.load(), seconds);
    return 0;
}
