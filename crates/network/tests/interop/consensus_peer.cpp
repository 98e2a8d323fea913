// Our consensus network as a process for the js-libp2p tests: one network
// task on 127.0.0.1 with the settings of this system, its events as lines
// on standard output, commands from standard input.
//
//   consensus_peer <seed>
//   > listening /ip4/127.0.0.1/tcp/PORT/p2p/ID
//   > connected ID | disconnected ID | message CHANNEL FROM SIZE HEX(first 64 bytes)
//   < dial ADDR                       (a persistent peer)
//   < publish CHANNEL SIZE BYTE       (SIZE bytes of BYTE)
//   < publish-hex CHANNEL HEX
//   < metrics                         (> metric LINE ... > metrics-end)
// End of input stops the network and the process.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tessaril/hex.hpp"
#include "tessaril/network/network.hpp"
#include "tessaril/network/task.hpp"
#include "tessaril/runtime/mpsc.hpp"
#include "tessaril/runtime/runtime.hpp"
#include "tessaril/runtime/select.hpp"

namespace net = qor_rarodadezuva_network;
namespace lp = tessaril::libp2p;
namespace rt = tessaril::runtime;

namespace {

// Held for one whole line. print_events and serve run as separate tasks on two worker threads, so
// without the lock the text and newline of one could be split by the other's output.
std::mutex out_mu;
void say(const std::string& line) {
    std::lock_guard l(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is normally block-buffered when it is a pipe, so without the flush a reader
    // could wait for a line still sitting in the buffer.
    std::fflush(stdout);
}

// Compares against net::to_string, so commands take the same spelling that consensus messages are
// printed with. The match is exact, case included, and any other word gives nullopt, which serve
// answers with an error line.
std::optional<net::Channel> channel_named(const std::string& s) {
    for (auto c : {net::Channel::Consensus, net::Channel::Liveness, net::Channel::ProposalParts, net::Channel::Sync})
        if (net::to_string(c) == s) return c;
    return std::nullopt;
}

// Runs until the event stream ends, which is what lets serve join it after the shutdown. Events of
// a kind not tested for below are dropped without a line.
rt::Task<void> print_events(net::RecvHandle recv, lp::PeerId self) {
    bool listening = false;
    for (;;) {
        auto e = co_await recv.recv();
        if (!e) co_return;
        if (auto* l = std::get_if<net::Event::Listening>(&e->event)) {
            // The address in the event is completed with our own peer id, so the printed line can
            // be dialled as it stands. Only the first address is announced; later ones are
            // swallowed by the flag.
            if (!listening) say("listening " + l->address.to_string() + "/p2p/" + self.to_base58());
            listening = true;
        } else if (auto* c = std::get_if<net::Event::PeerConnected>(&e->event)) {
            say("connected " + c->peer.to_base58());
        } else if (auto* d = std::get_if<net::Event::PeerDisconnected>(&e->event)) {
            say("disconnected " + d->peer.to_base58());
        } else if (auto* m = std::get_if<net::Event::ConsensusMessage>(&e->event)) {
            const auto v = m->data.view();
            // The size is that of the whole message while the hex stops at 64 bytes: a 100-byte
            // message prints 100 and then 128 digits. The minimum keeps first() within the view,
            // so a 10-byte message asks for 10.
            say("message " + std::string(net::to_string(m->channel)) + " " + m->from.to_base58() + " " +
                std::to_string(v.size()) + " " + tessaril::hex::encode(v.first(std::min<std::size_t>(v.size(), 64))));
        } else if (auto* lm = std::get_if<net::Event::LivenessMessage>(&e->event)) {
            // Liveness messages come as an event type of their own, so the channel name is written
            // out here to give the same line format as above.
            const auto v = lm->data.view();
            say("message Liveness " + lm->from.to_base58() + " " + std::to_string(v.size()) + " " +
                tessaril::hex::encode(v.first(std::min<std::size_t>(v.size(), 64))));
        }
    }
}

// Owns the network from spawn to shutdown. Commands are handled one at a time, each awaited before
// the next is read, so replies come out in the order of the commands; event lines may fall between
// them.
rt::Task<void> serve(rt::Handle h, std::uint8_t seed, rt::mpsc::Receiver<std::string> commands) {
    std::array<std::uint8_t, 32> secret{};
    // The key depends on the seed alone, so a process started again with the same seed has the
    // same peer id.
    secret[0] = seed;
    secret[31] = 0x5c;
    auto keypair = lp::Keypair::ed25519_from_secret(secret);
    const auto self = keypair.public_key().to_peer_id();
    net::Config config;
    // Port 0 lets the system pick a free port, so several peers can run side by side; the
    // listening line reports the one chosen.
    config.listen_addr = *lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
    tessaril::metrics::SharedRegistry registry;
    auto spawned = net::spawn(h, net::NetworkIdentity{keypair, "ours" + std::to_string(seed), {}}, config, registry);
    if (!spawned) {
        say("error " + spawned.error().message());
        co_return;
    }
    auto ctrl = std::move(spawned->first);
    // Runs beside the command loop, so events are printed even while the loop waits for input.
    auto printer = h.spawn(print_events(std::move(spawned->second), self));
    for (;;) {
        auto line = co_await commands.recv();
        // The channel ends once the reader thread has finished and dropped its sender. Leaving the
        // loop, rather than returning, is what reaches the shutdown and the join below.
        if (!line) break;
        std::istringstream in(*line);
        // Stays empty for a blank line, which then matches no branch. Unknown commands are
        // likewise passed over without a reply.
        std::string cmd;
        in >> cmd;
        if (cmd == "dial") {
            std::string a;
            in >> a;
            auto addr = lp::Multiaddr::parse(a);
            if (!addr) { say("error bad address"); continue; }
            auto r = co_await ctrl.add_persistent_peer(*addr);
            // Both the outer result of the call and the value inside it must hold before the dial
            // is reported as ok.
            say(r && *r ? "ok" : "error dial");
        } else if (cmd == "publish" || cmd == "publish-hex") {
            std::string ch;
            in >> ch;
            const auto channel = channel_named(ch);
            if (!channel) { say("error bad channel"); continue; }
            tessaril::Bytes data;
            if (cmd == "publish") {
                // The zeros stand when the numbers are left out, so a publish with a channel alone
                // sends an empty payload.
                std::size_t size = 0;
                // Read as an unsigned number, since extraction into an 8-bit type would take a
                // single character: "65" must give 65 and not the code of '6'.
                unsigned byte = 0;
                in >> size >> byte;
                data.assign(size, static_cast<std::uint8_t>(byte));
            } else {
                std::string hex;
                in >> hex;
                auto d = tessaril::hex::decode(hex);
                if (!d) { say("error bad hex"); continue; }
                data = std::move(*d);
            }
            auto r = co_await ctrl.publish(*channel, net::SharedBytes(std::move(data)));
            say(r ? "ok" : "error publish");
        } else if (cmd == "metrics") {
            std::istringstream text(registry.encode());
            for (std::string l; std::getline(text, l);) say("metric " + l);
            // The number of metric lines varies, so the reader needs this line to know that the
            // reply is complete.
            say("metrics-end");
        }
    }
    (void)co_await ctrl.wait_shutdown();
    (void)co_await printer.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: consensus_peer <seed>\n");
        return 2;
    }
    // Narrowed to eight bits, so seeds that are equal modulo 256, such as 3 and 259, give the same
    // identity.
    const auto seed = static_cast<std::uint8_t>(std::stoi(argv[1]));
    rt::Runtime runtime({.worker_threads = 2});
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
    // getline blocks, so it gets a thread of its own instead of holding up a runtime worker. The
    // sender is moved in, so it is destroyed when the thread ends and the command channel closes
    // with the input.
    std::thread reader([tx = std::move(tx)]() mutable {
        for (std::string line; std::getline(std::cin, line);) (void)tx.send(line);
    });
    reader.detach();  // ends with the input; the process ends first otherwise
    auto outcome = runtime.block_on(serve(runtime.handle(), seed, std::move(rx)));
    std::fflush(stdout);
    // Leaves without running destructors or static teardown, which the detached reader could still
    // be relying on while blocked in std::cin. It need not flush stdio either, hence the flush
    // just before.
    std::_Exit(outcome ? 0 : 1);
}
