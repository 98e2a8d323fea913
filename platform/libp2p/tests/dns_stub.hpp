/*
 * Runs a small DNS server on a background thread inside the test process. The constructor binds
 * the sockets, writes the resolver file and starts the thread last; the thread waits in poll on
 * the UDP socket, the TCP socket and a stop pipe. Both transports pass a query to one function
 * that parses the question, looks it up in the zone and builds the reply. The zone does not change
 * once the thread runs, so it is read without a lock, and the query counters are atomic. The
 * destructor wakes the thread through the pipe and joins it before it closes what the thread uses.
 */
#pragma once
// A name server for tests: answers A, AAAA and TXT questions from a fixed
// zone over UDP and TCP on 127.0.0.1, on a port of its own, and writes a
// resolv.conf naming itself, so that the system resolver is tested against
// real messages on real sockets.
//
//   DnsStub stub({.a = {{"node.test", {"127.0.0.1"}}}});
//   auto resolver = dns::SystemResolver::from_system(stub.config());
//
// A name in no table does not exist (NXDOMAIN); one in some table but not
// the asked one has no records; a name in `failing` gets SERVFAIL. An
// answer longer than 512 bytes comes truncated over UDP, whole over TCP.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessaril/libp2p/dns.hpp"

namespace tessaril::libp2p::testing {

class DnsStub {
public:
    // Names must be in lower case and without a final dot, since the asked name is put in that
    // form before the lookup. Values in a are IPv4 texts and in aaaa IPv6 texts; a txt value is
    // one text of any length that fits the reply.
    struct Zone {
        std::map<std::string, std::vector<std::string>> a, aaaa, txt;
        std::set<std::string> failing;
    };

    explicit DnsStub(Zone zone) : m_zone(std::move(zone)) {
        // UDP and TCP share one port number, drawn by the UDP bind; another
        // test can hold that number over TCP, so a few draws are allowed.
        for (int attempt = 0;; ++attempt) {
            m_udp = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            // The port stays 0 from the zeroed struct, which lets the system choose a free one.
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (m_udp < 0 || ::bind(m_udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                throw std::runtime_error("dns stub: cannot bind UDP");
            // Overwrites sa with the bound address, port included, so that the TCP bind below asks
            // for the same number.
            socklen_t len = sizeof sa;
            ::getsockname(m_udp, reinterpret_cast<sockaddr*>(&sa), &len);
            m_port = ntohs(sa.sin_port);
            m_tcp = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (m_tcp >= 0 && ::bind(m_tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(m_tcp, 16) == 0)
                break;
            // Both sockets are given up before the next attempt, because a new number can only
            // come from a new UDP bind.
            if (m_tcp >= 0) ::close(m_tcp);
            ::close(m_udp);
            if (attempt == 20) throw std::runtime_error("dns stub: cannot listen on TCP");
        }
        // Gives the destructor a way to wake a thread that sleeps in poll without a timeout.
        if (::pipe(m_stop) != 0) throw std::runtime_error("dns stub: no pipe");
        // mkdtemp writes the chosen name into its argument, so it needs a writable array and not a
        // string literal.
        char dir[] = "/tmp/dns-stub-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("dns stub: no directory");
        m_dir = dir;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before anyone can ask for its path. It has no place for the port, which
        // config() passes separately.
        std::ofstream(m_dir + "/resolv.conf") << "# the test's name server\nnameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
        // Comes last, because the thread at once uses the sockets, the pipe and the zone.
        m_thread = std::thread([this] { serve(); });
    }

    ~DnsStub() {
        (void)!::write(m_stop[1], "x", 1);
        // The sockets may be closed only after the join; closing them earlier would pull them from
        // under poll. A TCP client that is being served can delay it until its receive times out.
        m_thread.join();
        ::close(m_udp);
        ::close(m_tcp);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
        // The file goes first, as rmdir removes only an empty directory.
        std::remove((m_dir + "/resolv.conf").c_str());
        ::rmdir(m_dir.c_str());
    }

    // The thread holds this and the object owns raw descriptors, so a copy would close them twice.
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string resolv_conf() const { return m_dir + "/resolv.conf"; }
    /// This server only: no hosts file entries.
    [[nodiscard]] dns::SystemConfig config() const { return {resolv_conf(), m_dir + "/no-hosts", m_port}; }

    // Each is raised before its query is answered, so a client that has its reply finds it
    // counted. Queries that get no reply count too; over TCP the unit is the accepted connection.
    std::atomic<int> udp_queries{0}, tcp_queries{0};

private:
    // DNS numbers are sent high byte first: 300 becomes 01 2c. Bits above the lower 16 are
    // dropped.
    static void put16(Bytes& m, std::size_t v) {
        m.push_back(static_cast<std::uint8_t>(v >> 8));
        m.push_back(static_cast<std::uint8_t>(v));
    }

    /// The answer to `q`, or nothing for a message that is not one question.
    std::optional<Bytes> answer(const std::uint8_t* q, std::size_t n, bool udp) const {
        // A DNS header is 12 bytes, and bytes 4 and 5 hold the question count, which must be
        // exactly one.
        if (n < 12 || q[4] != 0 || q[5] != 1) return std::nullopt;
        std::string name;
        std::size_t pos = 12;
        // A name is a run of labels, each a length byte and its text, ended by a zero byte. For
        // node.test, pos goes from 12 to 17 to 22, where the zero stands.
        while (pos < n && q[pos] != 0) {
            const std::size_t len = q[pos];
            if (pos + 1 + len > n) return std::nullopt;
            if (!name.empty()) name += '.';
            // Names compare without case, as on any name server.
            for (std::size_t i = 0; i < len; ++i)
                name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[pos + 1 + i])));
            pos += 1 + len;
        }
        // Five bytes must remain: the closing zero, two for the type and two for the class. The
        // check also catches a name that ran to the end of the message without its zero.
        if (pos + 5 > n) return std::nullopt;
        const std::uint16_t type = static_cast<std::uint16_t>((q[pos + 1] << 8) | q[pos + 2]);
        const std::size_t question_end = pos + 5;

        std::vector<Bytes> records;
        // Types 1, 28 and 16 are A, AAAA and TXT. Another type finds no table and yields no
        // records, but the name can still count as existing.
        const auto* table = type == 1 ? &m_zone.a : type == 28 ? &m_zone.aaaa : type == 16 ? &m_zone.txt : nullptr;
        if (table != nullptr)
            if (auto it = table->find(name); it != table->end())
                for (const auto& value : it->second) {
                    Bytes data;
                    if (type == 16) {
                        // Long texts in 255-byte character-strings, as a zone holds them.
                        for (std::size_t at = 0; at < value.size() || at == 0; at += 255) {
                            // A text of 300 bytes becomes parts of 255 and 45, each with its
                            // length byte, so 302 bytes of data. The loop's at == 0 condition
                            // gives an empty text one empty part, since TXT data needs at least
                            // one.
                            const auto part = value.substr(at, 255);
                            data.push_back(static_cast<std::uint8_t>(part.size()));
                            data.insert(data.end(), part.begin(), part.end());
                        }
                    } else {
                        // Throws on text that is not an address, and nothing on the server thread
                        // catches it, so the zone's values must be valid. The data length follows
                        // the value, not the asked type.
                        const auto a = boost::asio::ip::make_address(value);
                        if (a.is_v4()) {
                            const auto b = a.to_v4().to_bytes();
                            data.assign(b.begin(), b.end());
                        } else {
                            const auto b = a.to_v6().to_bytes();
                            data.assign(b.begin(), b.end());
                        }
                    }
                    records.push_back(std::move(data));
                }
        // Looks in all three tables, so that a name with only an A record answers an AAAA question
        // with no records instead of NXDOMAIN.
        const bool known = m_zone.a.contains(name) || m_zone.aaaa.contains(name) || m_zone.txt.contains(name);
        unsigned rcode = known ? 0 : 3;
        // Failure wins over the tables: a name listed in both gets SERVFAIL and no records.
        if (m_zone.failing.contains(name)) {
            rcode = 2;
            records.clear();
        }

        auto build = [&](bool with_records, bool truncated) {
            // The reply starts with the query's two id bytes, by which the resolver matches it to
            // its question.
            Bytes m(q, q + 2);
            // 0x8180 marks a response with recursion desired and available, 0x0200 is the
            // truncation bit, and the low four bits carry the response code.
            put16(m, 0x8180u | (truncated ? 0x0200u : 0u) | rcode);
            put16(m, 1);
            put16(m, with_records ? records.size() : 0);
            put16(m, 0);
            put16(m, 0);
            // The question is copied back as it was sent, upper case included, although the lookup
            // used lower case.
            m.insert(m.end(), q + 12, q + question_end);
            if (with_records)
                for (const auto& data : records) {
                    // A compression pointer to offset 12, where the question's name begins, so the
                    // name is not repeated in each record.
                    m.insert(m.end(), {0xc0, 0x0c});
                    put16(m, type);
                    put16(m, 1);
                    m.insert(m.end(), {0, 0, 0, 60});
                    put16(m, data.size());
                    m.insert(m.end(), data.begin(), data.end());
                }
            return m;
        };
        auto full = build(true, false);
        // For A records of node.test the reply takes 27 bytes plus 16 a record: 30 records make
        // 507 and fit, 31 make 523. The truncated reply carries no records at all, which sends the
        // resolver to TCP.
        if (udp && full.size() > 512) return build(false, true);
        return full;
    }

    // Serves one question per connection. The one-second limit on receiving keeps a silent client
    // from holding up the only server thread for good.
    void serve_tcp(int fd) const {
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Over TCP each DNS message follows its length in two bytes. MSG_WAITALL is needed because
        // a stream may deliver either part in pieces.
        std::uint8_t len[2];
        if (::recv(fd, len, 2, MSG_WAITALL) != 2) return;
        Bytes q(static_cast<std::size_t>((len[0] << 8) | len[1]));
        if (::recv(fd, q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size())) return;
        auto reply = answer(q.data(), q.size(), false);
        if (!reply) return;
        Bytes framed;
        put16(framed, reply->size());
        framed.insert(framed.end(), reply->begin(), reply->end());
        (void)!::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    }

    void serve() {
        std::vector<std::uint8_t> buf(65535);
        for (;;) {
            pollfd fds[3] = {{m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) continue;
            // Looked at before the sockets, so a stop is not held back by queries that are still
            // waiting.
            if (fds[2].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                const auto n = ::recvfrom(m_udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                          &from_len);
                if (n > 0) {
                    ++udp_queries;
                    if (auto reply = answer(buf.data(), static_cast<std::size_t>(n), true))
                        ::sendto(m_udp, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
                }
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept(m_tcp, nullptr, nullptr);
                if (fd >= 0) {
                    ++tcp_queries;
                    // Runs on this same thread, so UDP queries wait until the connection is done.
                    serve_tcp(fd);
                    ::close(fd);
                }
            }
        }
    }

    Zone m_zone;
    int m_udp = -1, m_tcp = -1;
    // Index 0 is the read end that poll watches; the destructor writes to index 1.
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::string m_dir;
    std::thread m_thread;
};

}  // namespace tessaril::libp2p::testing
