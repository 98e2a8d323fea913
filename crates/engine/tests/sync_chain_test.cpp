// Sync actors of this chain's context catching up on a four-validator
// chain with real Ed25519 commit certificates: a laggard reaches the tip
// from honest nodes, forged certificates are refused and cost their peer
// its score, and a host that drops its reply still gets the request
// answered. Every synced value passes the commit-certificate check of the
// consensus stand-in before it is decided.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sync_stand_ins.hpp"

namespace {

using namespace sync_stand_ins;
using namespace std::chrono_literals;

tessaril::log::CaptureSubscriber& capture() {
    static const std::shared_ptr<tessaril::log::CaptureSubscriber> c = [] {
        auto s = std::make_shared<tessaril::log::CaptureSubscriber>(
            *tessaril::log::Filter::parse("warn,qor_rarodadezuva_sync::scoring=debug,qor_rarodadezuva_sync::handle=debug"));
        (void)tessaril::log::set_global_subscriber(s);
        return s;
    }();
    return *c;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// The peer's scores as the scorer logged them: the first "Prev" and every
/// "New" after it. Only the Sync actor scores, one message at a time, so
/// each "Updating score" line is followed by its own Prev and New lines.
struct Scores {
    std::optional<double> first;
    std::vector<double> after;
};
Scores scores_of(const PeerId& p) {
    Scores out;
    const std::string head = fmt::format("Updating score for peer {}", p);
    bool mine = false;
    for (const auto& r : capture().records()) {
        if (r.target != "qor_rarodadezuva_sync::scoring") continue;
        if (r.message.rfind("Updating score for peer ", 0) == 0) mine = r.message == head;
        if (!mine) continue;
        if (r.message.rfind("    Prev = ", 0) == 0 && !out.first) out.first = std::stod(r.message.substr(11));
        if (r.message.rfind("     New = ", 0) == 0) out.after.push_back(std::stod(r.message.substr(11)));
    }
    return out;
}

void expect_chain(Ledger& ledger, const FixtureChain& chain, std::uint64_t upto) {
    std::lock_guard lock(ledger.mutex);
    ASSERT_EQ(ledger.decided.size(), upto);
    for (const auto& [h, bytes] : ledger.decided) {
        const auto want = chain.at(h).value_bytes.view();
        EXPECT_EQ(bytes, Bytes(want.begin(), want.end())) << "height " << h;
    }
    EXPECT_GE(ledger.verified, upto);
}

struct Net {
    rt::Runtime runtime{{.worker_threads = 2}};
    std::shared_ptr<Mesh> mesh = std::make_shared<Mesh>();
    std::shared_ptr<const FixtureChain> chain;
    std::vector<std::unique_ptr<SyncNode>> nodes;

    explicit Net(std::uint64_t tip) : chain(FixtureChain::small(tip)) { capture().clear(); }
    SyncNode& node(std::uint8_t n, std::uint64_t tip) {
        nodes.push_back(std::make_unique<SyncNode>(runtime, *mesh, peer(n), chain, tip, 50ms));
        return *nodes.back();
    }
};

TEST(SyncChain, LaggardReachesTheTipWithVerifiedValues) {
    Net net(30);
    auto& laggard = net.node(1, 0);
    net.node(2, 30);
    net.node(3, 30);
    ASSERT_TRUE(eventually([&] { return laggard.ledger->at() == 31; })) << "at height " << laggard.ledger->at();
    expect_chain(*laggard.ledger, *net.chain, 30);
    EXPECT_EQ(laggard.ledger->rejections(), 0u);
    // Every answer starts where its request did and holds consecutive heights.
    for (const auto& s : net.mesh->served()) {
        EXPECT_EQ(s.response.start_height, s.asked.start);
        for (std::size_t i = 0; i < s.response.values.size(); ++i)
            EXPECT_EQ(s.response.values[i].certificate.height.as_u64(), s.asked.start.as_u64() + i);
    }
}

TEST(SyncChain, ForgedCertificatesAreRefusedAndTheirPeerScoredDown) {
    struct Case {
        const char* name;
        std::function<void(Raw&, const FixtureChain&)> forge;
        const char* why;
    };
    const Case cases[] = {
        {"a flipped signature byte",
         [](Raw& v, const FixtureChain&) { v.certificate.commit_signatures[0].signature.bytes[0] ^= 0x01; },
         "Invalid commit signature"},
        {"a signer outside the set",
         [](Raw& v, const FixtureChain&) { v.certificate.commit_signatures[0].address.bytes.fill(0xEE); },
         "not in the validator set"},
        {"two of four signatures",
         [](Raw& v, const FixtureChain&) { v.certificate.commit_signatures.resize(2); }, "Not enough voting power has signed"},
        {"one validator signing twice",
         [](Raw& v, const FixtureChain&) { v.certificate.commit_signatures[1] = v.certificate.commit_signatures[0]; },
         "Multiple votes from the same validator"},
        {"an honest certificate of another value",
         [](Raw& v, const FixtureChain& chain) {
             bft::ValueId other;
             other.bytes.fill(0x0F);
             v.certificate = chain.validators.certificate(v.certificate.height.as_u64(), other, {0, 1, 2});
         },
         "value id does not match the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(20);
        auto& laggard = net.node(1, 0);
        const PeerId forger = peer(9);
        net.mesh->join_scripted(forger, [&c, chain = net.chain](const vs::Request<Ctx>& r) {
            vs::ValueResponse<Ctx> out{r.value_request.range.start, {}};
            for (auto h = r.value_request.range.start.as_u64(); h <= r.value_request.range.end.as_u64() && h <= chain->tip(); ++h) {
                Raw v = chain->at(h);
                c.forge(v, *chain);
                out.values.push_back(std::move(v));
            }
            return std::optional<vs::Response<Ctx>>(vs::Response<Ctx>{out});
        });
        // The forger alone at first, so that it is asked.
        net.mesh->announce(forger, 20);
        ASSERT_TRUE(eventually([&] { return laggard.ledger->rejections() >= 1; }));
        {
            std::lock_guard lock(laggard.ledger->mutex);
            EXPECT_TRUE(laggard.ledger->decided.empty());
            const auto& [who, why] = laggard.ledger->rejected.front();
            EXPECT_EQ(who, forger);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        const PeerId honest = net.node(2, 20).id;
        ASSERT_TRUE(eventually([&] { return laggard.ledger->at() == 21; })) << "at height " << laggard.ledger->at();
        expect_chain(*laggard.ledger, *net.chain, 20);
        {
            std::lock_guard lock(laggard.ledger->mutex);
            for (const auto& [who, why] : laggard.ledger->rejected) EXPECT_EQ(who, forger) << why;
        }
        // The forger's answers came in full and fast, yet it ends below where
        // it started and below the honest node.
        const auto f = scores_of(forger);
        const auto h = scores_of(honest);
        ASSERT_TRUE(f.first);
        ASSERT_FALSE(f.after.empty());
        ASSERT_FALSE(h.after.empty());
        EXPECT_LT(f.after.back(), *f.first);
        EXPECT_LT(f.after.back(), h.after.back());
    }
}

TEST(SyncChain, HostDroppingItsReplyStillAnswersTheRequest) {
    Net net(12);
    auto& server = net.node(2, 12);
    *server.drop = true;
    auto& laggard = net.node(1, 0);
    // The server is asked, its host drops the reply, and the laggard gets
    // the empty answer carrying its request's start.
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : net.mesh->served())
            if (s.server == server.id) return true;
        return false;
    }));
    for (const auto& s : net.mesh->served()) {
        EXPECT_TRUE(s.response.values.empty());
        EXPECT_EQ(s.response.start_height, s.asked.start);
    }
    EXPECT_EQ(laggard.ledger->at(), 1u);
    // Every slot was freed: once the host answers again, the laggard
    // catches up from the same server.
    *server.drop = false;
    ASSERT_TRUE(eventually([&] { return laggard.ledger->at() == 13; })) << "at height " << laggard.ledger->at();
    expect_chain(*laggard.ledger, *net.chain, 12);
    std::size_t full = 0;
    for (const auto& s : net.mesh->served()) full += s.response.values.size();
    EXPECT_GE(full, 12u);
}

}  // namespace
