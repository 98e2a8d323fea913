/*
 * Turns multiaddrs that contain DNS names into plain IP multiaddrs, and dials or listens over TCP
 * on top of that. At the bottom, DNS messages are built and read by hand; query() sends them over
 * UDP, falling back to TCP, to the servers of a resolver configuration. Two resolvers answer the
 * same lookups, one from the system's settings and one from in-memory tables. Walk follows names
 * through either of them, recursing into dnsaddr TXT records, with shared counters that bound the
 * whole tree. The transport then tries the resulting addresses in order until one connects and
 * upgrades. Failures travel as Result values up to the dial, which turns them into transport
 * errors.
 */
#include "tessaril/libp2p/dns.hpp"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "tessaril/runtime/random.hpp"

namespace tessaril::libp2p::dns {

using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;

// The detail text is used for Config and Lookup errors and the limit for the two bounds, so
// whoever builds an Error may leave the other field empty or zero.
std::string Error::message() const {
    switch (kind) {
    case Kind::Config: return "resolver configuration " + name + ": " + detail;
    case Kind::Lookup: return "DNS lookup of " + name + " failed: " + detail;
    case Kind::NoAddresses: return "no addresses for " + name;
    case Kind::TooDeep: return "dnsaddr nesting deeper than " + std::to_string(limit) + " at " + name;
    case Kind::TooManyLookups: return "more than " + std::to_string(limit) + " DNS lookups for " + name;
    }
    // Reached when kind holds a value outside the cases above; the switch has no default.
    return "DNS error";
}

// ---------------------------------------------------------------- the answer reader

namespace {

/// Skips a possibly compressed name at `pos`. A pointer ends the name (its
/// target is not needed here, only checked to lie inside the message).
std::optional<std::size_t> skip_name(ByteView m, std::size_t pos) {
    // A name of at most 255 bytes holds at most 127 one-byte labels plus the root: 127 * 2 + 1 =
    // 255. So 128 rounds cover the longest legal name and still bound the loop on malformed input.
    for (std::size_t labels = 0; labels < 128; ++labels) {
        if (pos >= m.size()) return std::nullopt;
        const std::uint8_t len = m[pos];
        if ((len & 0xc0) == 0xc0) {
            if (pos + 2 > m.size()) return std::nullopt;
            // The low six bits of the first byte and the whole second byte form a 14-bit offset
            // from the start of the message: 0xc0 0x0c gives 12, the first byte after the header.
            const std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | m[pos + 1];
            if (target >= m.size()) return std::nullopt;
            return pos + 2;
        }
        if ((len & 0xc0) != 0) return std::nullopt;  // reserved label types
        if (len == 0) return pos + 1;
        // Moves past the length byte and the label. The result may lie beyond the message; the
        // size check at the top of the loop catches that before the next read.
        pos += 1 + len;
    }
    return std::nullopt;
}

// Reads two bytes in network order, so 0x01 0x02 gives 258. There is no bounds check here: callers
// must have made sure that pos + 2 is within the message.
std::uint16_t be16(ByteView m, std::size_t pos) {
    return static_cast<std::uint16_t>((m[pos] << 8) | m[pos + 1]);
}

}  // namespace

// Walks the message front to back with one cursor, pos, checking each length before reading what
// it covers. Questions are skipped and answers collected by type; the authority and additional
// sections after them are not read. A single malformed record fails the whole answer.
Result<Answer, std::string> read_answer(ByteView m) {
    if (m.size() < 12) return std::string("answer shorter than its header");
    Answer out;
    out.id = be16(m, 0);
    out.flags = be16(m, 2);
    const std::size_t questions = be16(m, 4);
    const std::size_t answers = be16(m, 6);
    std::size_t pos = 12;
    for (std::size_t i = 0; i < questions; ++i) {
        auto end = skip_name(m, pos);
        // Four bytes follow the name in a question: type and class, two bytes each.
        if (!end || *end + 4 > m.size()) return std::string("answer ends inside its question");
        pos = *end + 4;
    }
    for (std::size_t i = 0; i < answers; ++i) {
        auto end = skip_name(m, pos);
        // Ten fixed bytes follow the name in a record: type (2), class (2), time to live (4) and
        // data length (2). That is why the length is read at offset 8; the time to live is passed
        // over.
        if (!end || *end + 10 > m.size()) return std::string("answer ends inside a record");
        pos = *end;
        const std::uint16_t type = be16(m, pos);
        const std::uint16_t klass = be16(m, pos + 2);
        const std::size_t length = be16(m, pos + 8);
        pos += 10;
        if (pos + length > m.size()) return std::string("record data runs past the answer");
        if (klass == ns_c_in && type == ns_t_txt) {
            std::string text;
            // A TXT record is a run of strings, each with a length byte in front, and they are
            // joined without a separator. Data of 7 bytes holding 3 "abc" 2 "de" moves the cursor
            // by 4 and then 3 and yields "abcde".
            for (std::size_t at = pos; at < pos + length;) {
                const std::size_t n = m[at];
                if (at + 1 + n > pos + length) return std::string("TXT string runs past its record");
                text.append(reinterpret_cast<const char*>(m.data() + at + 1), n);
                at += 1 + n;
            }
            out.txt.push_back(std::move(text));
        } else if (klass == ns_c_in && type == ns_t_a) {
            // The length must match exactly, since the copy below takes a fixed number of bytes
            // whatever the record claims.
            if (length != 4) return std::string("A record of " + std::to_string(length) + " bytes");
            ip::address_v4::bytes_type b;
            std::memcpy(b.data(), m.data() + pos, b.size());
            out.addresses.emplace_back(ip::address_v4(b));
        } else if (klass == ns_c_in && type == ns_t_aaaa) {
            if (length != 16) return std::string("AAAA record of " + std::to_string(length) + " bytes");
            ip::address_v6::bytes_type b;
            std::memcpy(b.data(), m.data() + pos, b.size());
            out.addresses.emplace_back(ip::address_v6(b));
        }
        // Steps by the declared length, so records of other types or classes, such as a CNAME, are
        // passed over without being understood.
        pos += length;
    }
    return out;
}

Result<std::vector<std::string>, std::string> read_txt_answer(ByteView m) {
    auto answer = read_answer(m);
    if (!answer) return std::move(answer.error());
    return std::move(answer->txt);
}

// Encodes one question with the recursion-desired flag set. Each label is written behind its
// length, so "example.com" becomes 7 example 3 com 0, which is 13 bytes; with the 12-byte header
// and 4 bytes of type and class the query is 29 bytes. One trailing dot is accepted and dropped.
Result<Bytes, std::string> make_query(std::uint16_t id, std::string_view name, std::uint16_t type) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return std::string("empty name");
    Bytes m = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t encoded = 1;  // the root label
    // The bound is inclusive so that a dot left at the end is seen as an empty label: "a.." loses
    // one dot, and the second round starts at 2, the size of "a.", and fails. After a normal last
    // label, at is size + 1 and the loop ends.
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t dot = std::min(name.find('.', at), name.size());
        const std::size_t len = dot - at;
        if (len == 0) return "empty label in " + std::string(name);
        // A length up to 63 leaves the top two bits of its byte clear. With them set, a reader
        // would take the byte for a compression pointer or a reserved type, as skip_name does.
        if (len > 63) return "label longer than 63 bytes in " + std::string(name);
        encoded += 1 + len;
        if (encoded > 255) return "name longer than 255 bytes: " + std::string(name);
        m.push_back(static_cast<std::uint8_t>(len));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(at), name.begin() + static_cast<std::ptrdiff_t>(dot));
        at = dot + 1;
    }
    m.insert(m.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, ns_c_in});
    return m;
}

// ---------------------------------------------------------------- the system resolver

namespace {

// Changes ASCII letters and nothing else, independent of the locale, which is what DNS name
// comparison needs.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The whitespace-separated words of `line`, up to a comment.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        // A comment sign counts only at the start of a word; inside one, as in "a#b", it is kept
        // as part of the word.
        if (at >= line.size() || line[at] == '#' || line[at] == ';') break;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
        out.push_back(line.substr(start, at - start));
    }
    return out;
}

// Calls f with each line, without its newline. The views point into the caller's text and must not
// outlive it.
template <class F>
void each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = std::min(text.find('\n'), text.size());
        f(text.substr(0, nl));
        // The last line may lack a newline; nl + 1 would then be one past the end, so it is capped
        // at the size.
        text.remove_prefix(std::min(nl + 1, text.size()));
    }
}

// Parses the number after the key, so "timeout:5" with key "timeout:" gives 5. A missing number,
// trailing characters as in "timeout:5x" and a value too large for unsigned all give nullopt, and
// the caller's setting stays as it was.
std::optional<unsigned> option_value(std::string_view word, std::string_view key) {
    if (!word.starts_with(key)) return std::nullopt;
    word.remove_prefix(key.size());
    unsigned v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

/// The whole file, or the system's reason why not (a directory opens, but
/// does not read).
Result<std::string, Error> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{Error::Kind::Config, path, std::strerror(errno), 0};
    std::string text;
    std::array<char, 4096> buf{};
    for (;;) {
        const auto n = ::read(fd, buf.data(), buf.size());
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Error{Error::Kind::Config, path, std::strerror(err), 0};
        }
        if (n == 0) break;
        // A resolver configuration is a few lines; a huge file is not one.
        if (text.size() + static_cast<std::size_t>(n) > (1u << 20)) {
            ::close(fd);
            return Error{Error::Kind::Config, path, "larger than 1 MiB", 0};
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

// Reads the nameserver and options lines and ignores the rest. The first three valid servers are
// kept in file order; an address that does not parse takes up no place. When an option is
// repeated, the later value wins.
SystemSettings read_resolv_conf(std::string_view text, std::uint16_t port) {
    SystemSettings s;
    each_line(text, [&](std::string_view line) {
        const auto w = words(line);
        if (w.size() >= 2 && w[0] == "nameserver" && s.servers.size() < 3) {
            boost::system::error_code ec;
            const auto a = ip::make_address(std::string(w[1]), ec);
            if (!ec) s.servers.emplace_back(a, port);
        } else if (!w.empty() && w[0] == "options") {
            for (std::size_t i = 1; i < w.size(); ++i) {
                // Values are pulled into range instead of rejected: "timeout:0" becomes 1 second
                // and "timeout:60" becomes 30. Attempts likewise stay within 1 to 5, so at least
                // one round is made.
                if (auto t = option_value(w[i], "timeout:")) s.timeout = std::chrono::seconds(std::clamp(*t, 1u, 30u));
                if (auto n = option_value(w[i], "attempts:")) s.attempts = std::clamp(*n, 1u, 5u);
            }
        }
    });
    // With no usable server listed, the local host is asked. This also keeps the server list from
    // being empty, which would leave query() with nobody to ask.
    if (s.servers.empty()) s.servers.emplace_back(ip::make_address_v4("127.0.0.1"), port);
    return s;
}

void read_hosts(std::string_view text, SystemSettings& settings) {
    each_line(text, [&](std::string_view line) {
        const auto w = words(line);
        if (w.size() < 2) return;
        boost::system::error_code ec;
        const auto a = ip::make_address(std::string(w[0]), ec);
        if (ec) return;
        // Every name on the line maps to the line's address. Names are stored in lower case
        // because lookup_ip lowers its key before searching.
        for (std::size_t i = 1; i < w.size(); ++i) settings.hosts.emplace(lower(w[i]), a);
    });
}

// An unreadable resolver configuration is an error, whereas one that can be read but lists no
// servers falls back to the local host.
Result<std::shared_ptr<SystemResolver>, Error> SystemResolver::from_system(const SystemConfig& config) {
    auto conf = read_file(config.resolv_conf);
    if (!conf) return conf.error();
    auto settings = read_resolv_conf(*conf, config.port);
    // No hosts file is no entries, as for the C library.
    if (auto hosts = read_file(config.hosts)) read_hosts(*hosts, settings);
    return std::make_shared<SystemResolver>(std::move(settings));
}

namespace {

// Asio operations awaited with this token return their error code as part of a tuple instead of
// throwing, so each caller below checks it by hand.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Fills both bytes at random. Their order in memory does not matter, since make_query writes the
// number out and answers() compares the bytes that were sent.
std::uint16_t query_id() {
    std::uint16_t id = 0;
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(&id), sizeof id);
    runtime::thread_rng().fill(bytes);
    return id;
}

/// An answer to `query`: the same id and question, marked as a response.
bool answers(const Bytes& query, ByteView reply) {
    // The size check comes first: it covers the fixed offsets read here as well as the question
    // compared below. The top bit of byte 2 marks a response.
    if (reply.size() < query.size() || reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0)
        return false;
    if (reply[4] != 0 || reply[5] != 1) return false;
    // The question must come back byte for byte, including the case of its letters. Comparing from
    // offset 12 leaves out the header, whose flags and counts differ in a reply.
    return std::equal(query.begin() + 12, query.end(), reply.begin() + 12);
}

/// One query to one server over UDP; nullopt when none answers in time.
runtime::Task<std::optional<Bytes>> ask_udp(ip::udp::endpoint server, const Bytes& query,
                                            std::chrono::milliseconds timeout) {
    auto executor = co_await boost::asio::this_coro::executor;
    ip::udp::socket socket(executor);
    boost::system::error_code ec;
    // Connected: the kernel drops datagrams from anywhere else, and a
    // port nobody serves answers at once (ICMP) rather than at the time-out.
    if (socket.connect(server, ec); ec) co_return std::nullopt;
    auto [send_ec, sent] = co_await socket.async_send(boost::asio::buffer(query), use_tuple);
    if (send_ec || sent != query.size()) co_return std::nullopt;
    // Fixed once before the loop, so unrelated datagrams use up the remaining time and do not
    // restart it.
    const auto deadline = runtime::Clock::now() + timeout;
    // A UDP length field cannot exceed 65535, so no datagram is cut short by this buffer.
    Bytes buf(65535);
    for (;;) {
        const auto left = deadline - runtime::Clock::now();
        if (left <= runtime::Duration::zero()) co_return std::nullopt;
        // Whichever finishes first wins and the other is cancelled; index 1 means that the timer
        // did.
        auto got = co_await (socket.async_receive(boost::asio::buffer(buf), use_tuple) || runtime::sleep_for(left));
        if (got.index() == 1) co_return std::nullopt;
        auto [rec_ec, n] = std::get<0>(got);
        if (rec_ec == boost::asio::error::connection_refused) co_return std::nullopt;
        if (rec_ec) continue;
        // A reply to another (earlier) query, or someone guessing: wait on.
        if (!answers(query, ByteView(buf.data(), n))) continue;
        buf.resize(n);
        co_return buf;
    }
}

// DNS over TCP puts a two-byte length before each message, in both directions. There is no time
// limit in here; ask_tcp puts one around the connect, the write and both reads together.
runtime::Task<std::optional<Bytes>> ask_tcp_inner(ip::udp::endpoint server, const Bytes& query) {
    auto executor = co_await boost::asio::this_coro::executor;
    ip::tcp::socket socket(executor);
    auto [c_ec] = co_await socket.async_connect(ip::tcp::endpoint(server.address(), server.port()), use_tuple);
    if (c_ec) co_return std::nullopt;
    Bytes framed(2 + query.size());
    // High byte first: a 29-byte query is sent as 0, 29 and then its bytes. make_query yields at
    // most 12 + 255 + 4 = 271 bytes, so the length fits.
    framed[0] = static_cast<std::uint8_t>(query.size() >> 8);
    framed[1] = static_cast<std::uint8_t>(query.size());
    std::copy(query.begin(), query.end(), framed.begin() + 2);
    auto [w_ec, w] = co_await boost::asio::async_write(socket, boost::asio::buffer(framed), use_tuple);
    if (w_ec) co_return std::nullopt;
    std::array<std::uint8_t, 2> len{};
    auto [l_ec, l] = co_await boost::asio::async_read(socket, boost::asio::buffer(len), use_tuple);
    if (l_ec) co_return std::nullopt;
    // Two bytes limit the reply to 65535 bytes. A length of zero gives an empty reply, which
    // answers() then rejects as shorter than the query.
    Bytes reply(static_cast<std::size_t>((len[0] << 8) | len[1]));
    auto [r_ec, r] = co_await boost::asio::async_read(socket, boost::asio::buffer(reply), use_tuple);
    if (r_ec || !answers(query, reply)) co_return std::nullopt;
    co_return reply;
}

/// The same query over TCP, for an answer too long for a datagram.
runtime::Task<std::optional<Bytes>> ask_tcp(ip::udp::endpoint server, const Bytes& query,
                                            std::chrono::milliseconds timeout) {
    auto got = co_await (ask_tcp_inner(server, query) || runtime::sleep_for(timeout));
    if (got.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(got));
}

// Codes 0 and 3 are handled by query() before it comes here, so they have no text of their own.
std::string rcode_text(unsigned rcode) {
    switch (rcode) {
    case 1: return "format error";
    case 2: return "server failure";
    case 4: return "not implemented";
    case 5: return "refused";
    default: return "response code " + std::to_string(rcode);
    }
}

/// The answer to one question: the servers in turn, `attempts` rounds.
/// An empty answer, or a name that does not exist, is no records.
runtime::Task<Result<Answer, Error>> query(const SystemSettings& settings, std::string name, std::uint16_t type) {
    // Built once, so every server and round is sent the same bytes, id included. A name that
    // cannot be encoded fails here, before any traffic.
    auto q = make_query(query_id(), name, type);
    if (!q) co_return Error{Error::Kind::Lookup, name, q.error(), 0};
    // Holds the most recent reason for failure. A server that stays silent over UDP does not
    // replace it, so a more telling error from another server survives.
    std::string last = "no answer from the name servers";
    // All servers are tried before any is asked again. With 3 silent servers, 2 attempts and a
    // time-out of 5 seconds, the call takes up to 3 * 2 * 5 = 30 seconds.
    for (unsigned round = 0; round < settings.attempts; ++round) {
        for (const auto& server : settings.servers) {
            auto reply = co_await ask_udp(server, *q, settings.timeout);
            if (!reply) continue;
            auto answer = read_answer(*reply);
            // The same server is asked again over TCP, and its second reply replaces the truncated
            // one entirely.
            if (answer && answer->truncated()) {
                reply = co_await ask_tcp(server, *q, settings.timeout);
                if (!reply) {
                    last = "truncated answer and no answer over TCP";
                    continue;
                }
                answer = read_answer(*reply);
            }
            if (!answer) {
                last = answer.error();
                continue;
            }
            // Code 0 ends the search even when the answer holds no records; other servers are not
            // asked for a second opinion.
            if (answer->rcode() == 0) co_return std::move(*answer);
            if (answer->rcode() == 3) co_return Answer{};  // no such name
            last = rcode_text(answer->rcode());
        }
    }
    co_return Error{Error::Kind::Lookup, name, last, 0};
}

}  // namespace

// The hosts entries come first, and a match of a wanted family answers without any DNS query. For
// Family::Any, an IPv4 entry alone is enough, and IPv6 is then not looked up. Otherwise A and AAAA
// are queried one after the other, and an error from either fails the lookup.
runtime::Task<Result<std::vector<ip::address>, Error>> SystemResolver::lookup_ip(std::string name, Family family) {
    std::vector<ip::address> out;
    // Matches the form read_hosts stores: lower case, and without the trailing dot of a fully
    // qualified name.
    const auto key = lower(name.ends_with('.') ? std::string_view(name).substr(0, name.size() - 1) : name);
    for (auto [it, end] = m_settings.hosts.equal_range(key); it != end; ++it)
        if ((family != Family::V6 && it->second.is_v4()) || (family != Family::V4 && it->second.is_v6()))
            out.push_back(it->second);
    if (!out.empty()) co_return out;
    for (const std::uint16_t type : {std::uint16_t{ns_t_a}, std::uint16_t{ns_t_aaaa}}) {
        if ((type == ns_t_a && family == Family::V6) || (type == ns_t_aaaa && family == Family::V4)) continue;
        auto answer = co_await query(m_settings, name, type);
        if (!answer) co_return answer.error();
        // CNAME chains come with their targets' records; keep to the family asked for.
        for (const auto& a : answer->addresses)
            if (a.is_v4() == (type == ns_t_a)) out.push_back(a);
    }
    co_return out;
}

runtime::Task<Result<std::vector<std::string>, Error>> SystemResolver::lookup_txt(std::string name) {
    auto answer = co_await query(m_settings, name, ns_t_txt);
    if (!answer) co_return answer.error();
    co_return std::move(answer->txt);
}

// ---------------------------------------------------------------- the table resolver

runtime::Task<Result<std::vector<ip::address>, Error>> TableResolver::lookup_ip(std::string name, Family family) {
    ++lookups;
    if (auto f = failing.find(name); f != failing.end()) co_return Error{Error::Kind::Lookup, name, f->second, 0};
    std::vector<ip::address> out;
    if (family != Family::V6)
        if (auto it = a.find(name); it != a.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    if (family != Family::V4)
        if (auto it = aaaa.find(name); it != aaaa.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    co_return out;
}

runtime::Task<Result<std::vector<std::string>, Error>> TableResolver::lookup_txt(std::string name) {
    // Counted before the failure check, so failed lookups are included, and in the same counter as
    // the address lookups.
    ++lookups;
    if (auto f = failing.find(name); f != failing.end()) co_return Error{Error::Kind::Lookup, name, f->second, 0};
    auto it = txt.find(name);
    co_return it == txt.end() ? std::vector<std::string>{} : it->second;
}

// ---------------------------------------------------------------- resolution

namespace {

bool is_name(Protocol p) {
    return p == Protocol::Dns || p == Protocol::Dns4 || p == Protocol::Dns6 || p == Protocol::Dnsaddr;
}

constexpr std::string_view DNSADDR_PREFIX = "dnsaddr=";

Component ip_component(const ip::address& a) {
    if (a.is_v4()) return Component::ip4(a.to_v4().to_bytes());
    return Component::ip6(a.to_v6().to_bytes());
}

// The state of one resolve() call, shared by all levels of the recursion: the lookup count, the
// cut flag and the results belong to the whole tree, not to a branch. The resolver is held by
// reference and must outlive the walk.
struct Walk {
    Walk(Resolver& r, Limits l, std::optional<PeerId> p) : resolver(r), limits(l), dialled(std::move(p)) {}

    Resolver& resolver;
    Limits limits;
    std::optional<PeerId> dialled;  ///< the peer the first address names
    std::size_t lookups = 0;
    bool cut = false;  ///< a branch was dropped at the depth bound
    std::vector<Multiaddr> out;

    // Keeps the order in which addresses are found, which is also the order in which the transport
    // dials them.
    void add(Multiaddr a) {
        // A peer id was dialled: an address of another peer (or of none,
        // from a /dnsaddr tree) is not where that peer is.
        if (dialled && a.peer_id() != dialled) return;
        // Few addresses by the bounds: a linear check is enough.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }

    // Handles one address according to its first name component. Without one it is a finished
    // result; a dns, dns4 or dns6 name is replaced by each of its IP addresses; a dnsaddr name is
    // looked up as TXT and every usable entry is walked in turn.
    runtime::Task<Result<void, Error>> run(Multiaddr address, std::size_t depth) {
        const auto parts = address.components();
        const auto at = std::find_if(parts.begin(), parts.end(), [](const Component& c) { return is_name(c.protocol); });
        if (at == parts.end()) {
            add(std::move(address));
            co_return Result<void, Error>{};
        }
        const std::string name(*at->dns_name());
        // Dropping the branch instead of failing lets its siblings still give results. With a
        // max_depth of 2, dnsaddr names at depths 0 and 1 are looked up and one at depth 2 is cut.
        // Other names are not subject to this bound.
        if (at->protocol == Protocol::Dnsaddr && depth >= limits.max_depth) {
            cut = true;
            co_return Result<void, Error>{};
        }
        // Counted before the lookup is made: with a limit of 10 the eleventh is refused. Unlike
        // the depth bound this is an error, and it ends the whole walk.
        if (++lookups > limits.max_lookups) co_return Error{Error::Kind::TooManyLookups, name, {}, limits.max_lookups};

        if (at->protocol != Protocol::Dnsaddr) {
            const Family family = at->protocol == Protocol::Dns4   ? Family::V4
                                  : at->protocol == Protocol::Dns6 ? Family::V6
                                                                   : Family::Any;
            auto ips = co_await resolver.lookup_ip(name, family);
            if (!ips) co_return ips.error();
            for (const auto& a : *ips) {
                // The resolver may answer more than asked for; keep to the family named.
                if ((family == Family::V4 && !a.is_v4()) || (family == Family::V6 && !a.is_v6())) continue;
                // Rebuilds the address around the name, so /dns4/host/tcp/4001 becomes
                // /ip4/A/tcp/4001 for each address A, and what follows, such as a peer id, is
                // kept.
                std::vector<Component> resolved(parts.begin(), at);
                resolved.push_back(ip_component(a));
                resolved.insert(resolved.end(), std::next(at), parts.end());
                add(Multiaddr::from_components(resolved));
            }
            co_return Result<void, Error>{};
        }

        auto records = co_await resolver.lookup_txt("_dnsaddr." + name);
        if (!records) co_return records.error();
        std::size_t used = 0;
        for (const auto& text : *records) {
            if (!text.starts_with(DNSADDR_PREFIX)) continue;
            // Records with the prefix count here even if they fail to parse or name another peer,
            // so the bound covers the parsing work too. Unrelated TXT records are not counted.
            if (++used > limits.max_records) break;
            auto entry = Multiaddr::parse(std::string_view(text).substr(DNSADDR_PREFIX.size()));
            if (!entry) continue;  // one bad record costs only itself
            // An entry for another peer is not where the dialled one is; a
            // subtree without a peer id is followed and its leaves judged.
            if (dialled && entry->peer_id() && entry->peer_id() != dialled) continue;
            auto r = co_await run(std::move(*entry), depth + 1);
            // Errors from below, such as a failed lookup, stop the remaining records as well.
            if (!r) co_return r;
        }
        co_return Result<void, Error>{};
    }
};

}  // namespace

bool has_name(const Multiaddr& address) {
    const auto parts = address.components();
    return std::any_of(parts.begin(), parts.end(), [](const Component& c) { return is_name(c.protocol); });
}

// The peer id in the address, if there is one, filters the results. An address without names comes
// back as the single result with no lookup made. On success the list is never empty, which
// dial_resolved relies on.
runtime::Task<Result<std::vector<Multiaddr>, Error>> resolve(Resolver& resolver, Multiaddr address, Limits limits) {
    Walk walk(resolver, limits, address.peer_id());
    auto r = co_await walk.run(address, 0);
    if (!r) co_return r.error();
    if (walk.out.empty()) {
        // The depth bound is reported only when nothing was found; if other branches gave
        // addresses, a cut branch goes unmentioned.
        if (walk.cut) co_return Error{Error::Kind::TooDeep, address.to_string(), {}, limits.max_depth};
        co_return Error{Error::Kind::NoAddresses, address.to_string(), {}, 0};
    }
    co_return std::move(walk.out);
}

// ---------------------------------------------------------------- the transport

runtime::Task<Result<Upgraded, TransportError>> Transport::dial_resolved(Multiaddr address, Keypair identity) {
    auto resolved = co_await resolve(*m_resolver, address, m_limits);
    if (!resolved) co_return TransportError{TransportError::Kind::Io, resolved.error().message()};
    std::optional<TransportError> last;
    for (const auto& target : *resolved) {
        auto stream = co_await tcp::dial(target, m_upgrade.tcp);
        if (!stream) {
            last = stream.error();
            continue;
        }
        std::unique_ptr<Stream> io = std::move(*stream);
        // Wrapped before the upgrade, so the handshake runs through the wrapper as well.
        if (m_bandwidth) io = m_bandwidth->wrap(std::move(io), target);
        // The dialled address names the peer: a /dnsaddr entry carries it on.
        auto expected = address.peer_id();
        if (!expected) expected = target.peer_id();
        // The identity is passed without a move because a later target may need it again.
        auto up = co_await upgrade_outbound(std::move(io), identity, expected, m_upgrade);
        if (up) co_return up;
        last = up.error();
    }
    // The list has at least one target, and each failed round sets last, so it holds a value here.
    co_return *last;
}

runtime::Task<Result<Upgraded, TransportError>> Transport::dial(Multiaddr address, Keypair identity) {
    // One limit for everything: the lookups count as part of setting up.
    auto r = co_await (dial_resolved(std::move(address), std::move(identity)) ||
                       runtime::sleep_for(m_upgrade.setup_timeout));
    // The timer finished first, and the dial still in progress was cancelled by the operator.
    if (r.index() == 1) co_return TransportError{TransportError::Kind::Timeout, {}};
    co_return std::get<0>(std::move(r));
}

// Names are refused before anything is bound: resolution happens for dialling, not for listening.
Result<tcp::Listener, TransportError> Transport::listen(runtime::Handle rt, const Multiaddr& address) const {
    if (has_name(address)) return TransportError{TransportError::Kind::MultiaddrNotSupported, address.to_string()};
    return tcp::Listener::listen(rt, address, m_upgrade.tcp);
}

}  // namespace tessaril::libp2p::dns
