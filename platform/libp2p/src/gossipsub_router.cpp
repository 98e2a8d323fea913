// The gossipsub protocol as pure state (see gossipsub.hpp).

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "tessaril/libp2p/gossipsub.hpp"
#include "tessaril/libp2p/record.hpp"
#include "tessaril/log.hpp"

namespace tessaril::libp2p::gossipsub {

namespace {

constexpr std::string_view LOG_TARGET = "tessaril::libp2p::gossipsub";

// Bounds of what one peer may make us do per heartbeat, and of gossip.
constexpr std::size_t MAX_IHAVE_MESSAGES = 10;     // IHAVEs read from one peer per heartbeat
// Used in both directions: handle_ihave stops asking a peer at this count, and emit_gossip cuts
// its lists to it.
constexpr std::size_t MAX_IHAVE_LENGTH = 5000;     // ids asked of / advertised to one peer per heartbeat
// Once a peer's list is full, further ids are ignored until a heartbeat removes expired ones.
constexpr std::size_t MAX_IDONTWANT_IDS = 5000;    // ids remembered per peer
// Counted for as long as the message stays in the message cache.
constexpr std::size_t GOSSIP_RETRANSMISSION = 3;   // IWANT answers per message and peer
// Bounds both the peers we offer and the dials we make from one received PRUNE.
constexpr std::size_t PRUNE_PEERS = 16;            // peers offered in a PRUNE
constexpr std::size_t D_SCORE_DIVISOR = 3;          // 2/3 of D kept by score when the mesh is pruned
// A request sent at 10 s counts as broken at the first heartbeat from 13 s on.
constexpr auto IWANT_FOLLOWUP = std::chrono::seconds(3);
constexpr auto DONT_SEND_TTL = std::chrono::seconds(3);
constexpr auto BACKOFF_SLACK = std::chrono::seconds(1);
constexpr std::size_t EXPLICIT_CHECK_TICKS = 300;  // heartbeats between dials of lost explicit peers
constexpr std::size_t MAX_TOPICS_PER_PEER = 1024;  // subscriptions kept per peer; more are ignored

}  // namespace

std::string PublishError::message() const {
    switch (kind) {
        case Kind::TooLarge: return fmt::format("message too large: {} bytes, the limit is {}", size, limit);
        case Kind::Duplicate: return "duplicate message: already published or received";
        case Kind::NoPeers: return "no peer subscribed to the topic";
        case Kind::SigningFailed: return "signing failed: " + detail;
        case Kind::AllQueuesFull: return "all send queues of the recipients are full";
    }
    return "publish refused";
}

// Joins the author's id and the sequence number in decimal digits: number 258 adds the three
// characters "258". A missing number counts as 0, and a missing author adds nothing.
MessageId default_message_id(const GossipMessage& message) {
    MessageId id;
    if (message.source) id = message.source->to_bytes();
    const std::string seq = std::to_string(message.sequence_number.value_or(0));
    id.insert(id.end(), seq.begin(), seq.end());
    return id;
}

PeerKind kind_of(std::string_view protocol) noexcept {
    if (protocol == PROTOCOL_V1_2) return PeerKind::V1_2;
    if (protocol == PROTOCOL_V1_1) return PeerKind::V1_1;
    if (protocol == PROTOCOL_V1_0) return PeerKind::V1_0;
    // Also the answer for a protocol name that is not one of the three.
    return PeerKind::NotSupported;
}

// ---------------------------------------------------------------- SendQueue

bool SendQueue::push(Bytes frame, bool priority, MessageId id) {
    {
        std::lock_guard lock(m_mutex);
        auto& q = m_queues[priority ? 0 : 1];
        // A full queue refuses the new frame and keeps the old ones. The caller learns of it
        // through the result and does the counting.
        if (q.size() >= m_caps[priority ? 0 : 1]) return false;
        q.push_back(Entry{std::move(frame), std::move(id)});
    }
    // Sent after the lock is released, so the woken writer does not have to wait for it.
    m_notify.notify_one();
    return true;
}

std::size_t SendQueue::cancel(const MessageId& id) {
    // The empty id marks frames that cannot be withdrawn. Without this test, an empty argument
    // would remove every one of them from the second queue.
    if (id.empty()) return 0;
    std::lock_guard lock(m_mutex);
    // Only the non-priority queue is searched, because forwards travel there and own publishes do
    // not. The result is the number of frames withdrawn.
    return std::erase_if(m_queues[1], [&](const Entry& e) { return e.id == id; });
}

bool SendQueue::has_room(bool priority) const {
    std::lock_guard lock(m_mutex);
    // Just a snapshot: a push or pop right afterwards can change the answer.
    return m_queues[priority ? 0 : 1].size() < m_caps[priority ? 0 : 1];
}

std::optional<Bytes> SendQueue::pop() {
    std::lock_guard lock(m_mutex);
    // Index 0 is the priority queue, so forwards and gossip requests leave only while no publish
    // or control frame waits.
    for (auto& q : m_queues) {
        if (q.empty()) continue;
        Bytes b = std::move(q.front().frame);
        q.pop_front();
        return b;
    }
    return std::nullopt;
}

std::size_t SendQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_queues[0].size() + m_queues[1].size();
}

// ---------------------------------------------------------------- metrics

struct RouterMetrics {
    explicit RouterMetrics(metrics::Registry* parent) {
        // Without a registry the counters still exist and count, so the router need not test for
        // one.
        if (!parent) return;
        auto& r = parent->sub_registry_with_prefix("gossipsub");
        r.register_metric("messages_published", "Messages published by this node", published);
        r.register_metric("messages_received", "Valid messages received for the first time", received);
        r.register_metric("messages_duplicate", "Valid messages received again", duplicate);
        r.register_metric("messages_invalid", "Messages dropped by the signature checks", invalid);
        r.register_metric("messages_forwarded", "Messages relayed to other peers", forwarded);
        r.register_metric("rpc_graylisted", "RPCs dropped from peers below the graylist threshold", graylisted);
        r.register_metric("grafts_sent", "GRAFTs sent", grafts);
        r.register_metric("prunes_sent", "PRUNEs sent", prunes);
        r.register_metric("ihave_sent", "IHAVE messages sent", ihave);
        r.register_metric("iwant_sent", "IWANT messages sent", iwant);
        r.register_metric("idontwant_sent", "IDONTWANT messages sent", idontwant);
        r.register_metric("send_queue_full", "Messages that found a peer's send queue full", queue_full);
        r.register_metric("broken_promises", "IWANT requests the peer did not answer in time", broken_promises);
        r.register_metric("mesh_peers", "Peers in the meshes of all topics", mesh_peers);
        r.register_metric("peers", "Peers with a gossipsub connection", peers);
    }
    metrics::Counter published, received, duplicate, invalid, forwarded, graylisted, grafts, prunes, ihave, iwant,
        idontwant, queue_full, broken_promises;
    metrics::Gauge mesh_peers, peers;
};

// ---------------------------------------------------------------- state

struct Router::State {
    // What we know of one connected peer. The entry is made with its first connection and removed
    // with its last.
    struct Peer {
        // The front entry is the connection that carries our RPCs, so the order matters.
        std::vector<std::pair<ConnectionId, std::string>> connections;  // oldest first, with the remote IP
        // The direction of the first connection; later connections do not change it.
        bool outbound = false;
        PeerKind kind = PeerKind::Unknown;
        std::set<std::string> topics;
        // Shared with the handler of the sending connection and kept when that connection is
        // replaced.
        std::shared_ptr<SendQueue> queue;
        // Ids the peer announced with IDONTWANT, with the time at which each lapses.
        std::unordered_map<MessageId, Instant, MessageIdHash> dont_send;
        // Frames refused by a full queue since the last heartbeat, which reports and clears them.
        FailedMessages failed;
        std::size_t ihaves = 0;  // this heartbeat
        std::size_t asked = 0;   // ids asked for this heartbeat
    };

    Keypair identity;
    PeerId local;
    Options opt;
    std::mt19937_64 rng;
    std::uint64_t seqno = 0;
    // Ids of messages that passed validation or were published here. Rejected messages are not
    // entered.
    DuplicateCache seen;
    MessageCache mcache;
    // Empty when scoring is off. The threshold helpers below then answer false.
    std::optional<PeerScore> score;
    RouterMetrics metrics;

    std::map<PeerId, Peer> peers;
    // The reverse of Peer::topics. The two change together and empty sets are removed, so a peer
    // listed here is also in peers; the peers.at calls depend on that.
    std::map<std::string, std::set<PeerId>> topic_peers;
    std::map<std::string, std::set<PeerId>> mesh;  // exactly our subscribed topics
    // Peers used for publishing to topics we have not subscribed to. subscribe takes them over
    // into the mesh and removes the entry.
    std::map<std::string, std::set<PeerId>> fanout;
    std::map<std::string, Instant> fanout_last_pub;
    // Until when we and the peer should not graft each other, per topic. It outlives the
    // connection, so reconnecting does not shorten the wait.
    std::map<std::string, std::map<PeerId, Instant>> backoff;
    std::set<PeerId> explicit_peers;
    // IWANT promises: message id -> peer -> deadline.
    std::unordered_map<MessageId, std::map<PeerId, Instant>, MessageIdHash> promises;
    std::unordered_map<MessageId, std::map<PeerId, std::size_t>, MessageIdHash> served;  // IWANT answers
    // Collects the control parts by peer, so that several of them travel in one RPC. Handling an
    // RPC, subscribing and unsubscribing flush it as well.
    std::map<PeerId, ControlMessage> pending_control;  // sent at the end of the heartbeat
    std::deque<Event> events;
    std::deque<Dial> dials;

    Instant next_heartbeat;
    // Set and read only with scoring on.
    Instant next_decay;
    std::uint64_t ticks = 0;

    State(Keypair id, Options o, Instant now)
        : identity(std::move(id)),
          local(identity.public_key().to_peer_id()),
          opt(std::move(o)),
          rng(opt.seed ? *opt.seed : std::random_device{}()),
          seen(std::chrono::duration_cast<std::chrono::milliseconds>(opt.config.duplicate_cache_time)),
          mcache(opt.config.history_length, opt.config.history_gossip),
          metrics(opt.registry),
          next_heartbeat(now + opt.config.heartbeat_initial_delay + opt.config.heartbeat_interval) {
        if (!opt.message_id) opt.message_id = default_message_id;
        if (opt.scoring) {
            // A connection whose remote address names no IP (a DNS name) is
            // counted with no other.
            ScoreParams params = opt.scoring->params;
            // ip_of gives the empty string for such an address. Left out of the whitelist,
            // unrelated peers would look as if they shared one IP.
            params.ip_colocation_whitelist.insert(std::string());
            score.emplace(std::move(params));
            next_decay = now + opt.scoring->params.decay_interval;
        }
        // Sequence numbers start anywhere so a restarted node does not reuse ids.
        seqno = rng();
    }

    // ---- scores and thresholds (none apply with scoring off)

    double score_of(const PeerId& p) const { return score ? score->score(p) : 0.0; }
    // The comparisons are strict: a peer whose score equals the threshold is still served.
    bool below_gossip(const PeerId& p) const { return score && score_of(p) < opt.scoring->thresholds.gossip; }
    bool below_publish(const PeerId& p) const { return score && score_of(p) < opt.scoring->thresholds.publish; }
    bool below_graylist(const PeerId& p) const { return score && score_of(p) < opt.scoring->thresholds.graylist; }
    bool negative(const PeerId& p) const { return score && score_of(p) < 0.0; }

    bool is_gossipsub(const Peer& p) const {
        // A peer whose stream has not been negotiated yet is Unknown and fails this test, so it is
        // not picked for a mesh until its version is known.
        return p.kind == PeerKind::V1_0 || p.kind == PeerKind::V1_1 || p.kind == PeerKind::V1_2;
    }
    bool in_backoff(const std::string& topic, const PeerId& p, Instant now) const {
        auto t = backoff.find(topic);
        if (t == backoff.end()) return false;
        auto it = t->second.find(p);
        // The end itself is outside the backoff, so an entry that is still stored after its time
        // no longer blocks.
        return it != t->second.end() && now < it->second;
    }
    void set_backoff(const std::string& topic, const PeerId& p, Instant until) {
        auto& slot = backoff[topic][p];
        // Only ever extends. If 60 s remain and a new PRUNE asks for 10 s, the 60 s stand. A new
        // slot starts at the clock's epoch, so it takes the given time.
        slot = std::max(slot, until);
    }

    std::vector<PeerId> shuffled(std::vector<PeerId> v) {
        // Uses the router's own generator, so a configured seed makes the choices repeatable.
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    }

    // ---- sending

    /// Queues `rpc` for `peer`; false when the queue was full (counted).
    enum class Kind { Publish, Forward, Priority, NonPriority };
    bool send(const PeerId& peer, const Rpc& rpc, Kind kind) { return send_frame(peer, encode_rpc_frame(rpc), kind); }
    // The one place where frames enter a peer's queue. The id is given for forwards, so that
    // SendQueue::cancel can find them later.
    bool send_frame(const PeerId& peer, Bytes frame, Kind kind, MessageId id = {}) {
        auto it = peers.find(peer);
        // An unknown peer has no queue to be full, so this false is not counted as a failure.
        if (it == peers.end() || !it->second.queue) return false;
        const bool priority = kind == Kind::Publish || kind == Kind::Priority;
        if (it->second.queue->push(std::move(frame), priority, std::move(id))) return true;
        metrics.queue_full.inc();
        // The tally is kept by kind and turns into a SlowPeer event at the next heartbeat.
        auto& f = it->second.failed;
        switch (kind) {
            case Kind::Publish: ++f.publish; break;
            case Kind::Forward: ++f.forward; break;
            case Kind::Priority: ++f.priority; break;
            case Kind::NonPriority: ++f.non_priority; break;
        }
        return false;
    }
    void send_control(const PeerId& peer, ControlMessage c) {
        Rpc rpc;
        rpc.control = std::move(c);
        // Control goes ahead of forwards, so an IDONTWANT or PRUNE is not stuck behind the data it
        // concerns.
        send(peer, rpc, Kind::Priority);
    }
    void send_subscription(const PeerId& peer, const std::string& topic, bool on) {
        Rpc rpc;
        rpc.subscriptions.push_back(SubOpts{on, topic});
        send(peer, rpc, Kind::Priority);
    }

    // Builds the PRUNE for one peer and leaves mesh, backoff and sending to the caller. The
    // content depends on the version that peer speaks.
    ControlPrune make_prune(const PeerId& to, const std::string& topic, bool px, std::chrono::seconds backoff_for) {
        ControlPrune p;
        p.topic_id = topic;
        auto it = peers.find(to);
        const bool v11 = it != peers.end() && (it->second.kind == PeerKind::V1_1 || it->second.kind == PeerKind::V1_2);
        if (!v11) return p;  // 1.0 knows neither backoff nor peer exchange
        p.backoff = static_cast<std::uint64_t>(backoff_for.count());
        if (px) {
            std::vector<PeerId> cands;
            // Offers peers of the same topic, leaving out the receiver, peers with a negative
            // score and explicit peers.
            if (auto tp = topic_peers.find(topic); tp != topic_peers.end())
                for (const auto& q : tp->second)
                    if (q != to && !negative(q) && !explicit_peers.contains(q)) cands.push_back(q);
            cands = shuffled(std::move(cands));
            if (cands.size() > PRUNE_PEERS) cands.erase(cands.begin() + PRUNE_PEERS, cands.end());
            // Only the id is sent, without a signed record, so the receiver has to find the
            // addresses by other means.
            for (const auto& q : cands) p.peers.push_back(PeerInfo{q.to_bytes(), std::nullopt});
        }
        return p;
    }

    // Only queues the GRAFT. The caller must put the peer into the mesh itself, or the two sides
    // would disagree.
    void graft_now(const PeerId& p, const std::string& topic) {
        pending_control[p].graft.push_back(ControlGraft{topic});
        metrics.grafts.inc();
    }
    // The counterpart of graft_now: it queues the PRUNE and starts our own backoff, while the
    // caller takes the peer out of the mesh.
    void prune_now(const PeerId& p, const std::string& topic, bool px, Instant now) {
        set_backoff(topic, p, now + opt.config.prune_backoff);
        pending_control[p].prune.push_back(make_prune(p, topic, px, opt.config.prune_backoff));
        metrics.prunes.inc();
    }
    void flush_control() {
        for (auto& [p, c] : pending_control) send_control(p, std::move(c));
        // The contents were moved out above, so the emptied entries must go before new control is
        // gathered.
        pending_control.clear();
    }

    void update_mesh_gauge() {
        std::size_t n = 0;
        for (const auto& [t, m] : mesh) n += m.size();
        metrics.mesh_peers.set(static_cast<std::int64_t>(n));
    }

    // ---- receiving

    void handle_subscriptions(const PeerId& from, Peer& peer, const std::vector<SubOpts>& subs, Instant now) {
        for (const auto& s : subs) {
            if (!s.topic_id) continue;
            const std::string& topic = *s.topic_id;
            // A missing flag counts as false, that is as an unsubscription.
            if (s.subscribe.value_or(false)) {
                // At the limit new topics are dropped silently; an unsubscription makes room
                // again.
                if (peer.topics.size() >= MAX_TOPICS_PER_PEER) continue;
                // A repeated subscription ends here, so it raises no second event and no second
                // GRAFT.
                if (!peer.topics.insert(topic).second) continue;
                topic_peers[topic].insert(from);
                events.push_back(event::Subscribed{from, topic});
                // A mesh short of peers takes a new one at once.
                if (auto m = mesh.find(topic); m != mesh.end() && m->second.size() < opt.config.mesh_n_low &&
                                               is_gossipsub(peer) && !explicit_peers.contains(from) &&
                                               !in_backoff(topic, from, now) && !negative(from)) {
                    // Mesh entry and GRAFT go together; handle_rpc sends the GRAFT when the whole
                    // RPC has been worked through.
                    m->second.insert(from);
                    graft_now(from, topic);
                }
            } else {
                // Unsubscribing from a topic the peer never announced changes nothing and raises
                // no event.
                if (peer.topics.erase(topic) == 0) continue;
                if (auto tp = topic_peers.find(topic); tp != topic_peers.end()) {
                    tp->second.erase(from);
                    if (tp->second.empty()) topic_peers.erase(tp);
                }
                // The peer has left the topic by itself, so neither a PRUNE nor a backoff is
                // needed.
                if (auto m = mesh.find(topic); m != mesh.end()) m->second.erase(from);
                if (auto f = fanout.find(topic); f != fanout.end()) f->second.erase(from);
                events.push_back(event::Unsubscribed{from, topic});
            }
        }
    }

    void forward(const MessageId& id, const Message& msg, const PeerId& from, const std::optional<PeerId>& author) {
        std::set<PeerId> to;
        // Recipients are the topic's mesh plus the explicit peers subscribed to it. The set keeps
        // a peer from appearing twice.
        if (auto m = mesh.find(msg.topic); m != mesh.end()) to = m->second;
        for (const auto& e : explicit_peers) {
            auto it = peers.find(e);
            if (it != peers.end() && it->second.topics.contains(msg.topic)) to.insert(e);
        }
        // The peer that sent the message and its author have it already.
        to.erase(from);
        if (author) to.erase(*author);
        if (to.empty()) return;
        Rpc rpc;
        rpc.publish.push_back(msg);
        const Bytes frame = encode_rpc_frame(rpc);  // once for all recipients
        for (const auto& p : to) {
            auto it = peers.find(p);
            // Skips peers that said they do not want this message. Forwards already queued are
            // handled by SendQueue::cancel instead.
            if (it == peers.end() || it->second.dont_send.contains(id)) continue;
            if (send_frame(p, frame, Kind::Forward, id)) metrics.forwarded.inc();
        }
    }

    void send_idontwant(const MessageId& id, const Message& msg, const PeerId& from) {
        // Small messages are not announced, because the notice would save little. A message of
        // exactly the threshold size is.
        if (!msg.data || msg.data->size() < opt.config.idontwant_threshold) return;
        auto m = mesh.find(msg.topic);
        if (m == mesh.end()) return;
        ControlMessage c;
        // One control message is built and then copied for each recipient, since its content is
        // the same.
        c.idontwant.push_back(ControlIDontWant{{id}});
        for (const auto& p : m->second) {
            if (p == from) continue;
            auto it = peers.find(p);
            // The other versions have no IDONTWANT, so only 1.2 peers receive it.
            if (it == peers.end() || it->second.kind != PeerKind::V1_2) continue;
            send_control(p, c);
            metrics.idontwant.inc();
        }
    }

    // Takes one received message through the topic and size tests, the duplicate check and the
    // signature check, then relays, caches and reports it. A message that stops early is neither
    // relayed nor cached.
    void handle_message(const PeerId& from, Message msg, Instant now) {
        if (!mesh.contains(msg.topic)) return;  // not a topic of ours
        // Applies only when the limit is on the payload. A limit on the frame has already been
        // enforced by the stream reader.
        if (opt.config.size_measure == SizeMeasure::Payload && msg.data &&
            msg.data->size() > opt.config.max_transmit_size) {
            metrics.invalid.inc();
            return;
        }
        // The id is taken before the checks: a copy of a message that already
        // passed them is a duplicate whatever it carries, and only a message
        // that passes enters the cache, so a forged copy suppresses nothing.
        std::optional<PeerId> claimed;
        if (msg.from)
            if (auto p = PeerId::from_bytes(*msg.from)) claimed = std::move(*p);
        std::optional<std::uint64_t> seq;
        if (msg.seqno) seq = decode_seqno(*msg.seqno);
        // Holds its own copy of the data, because msg is moved into the cache while gm goes out
        // with the event.
        GossipMessage gm{std::move(claimed), msg.data.value_or(Bytes{}), seq, msg.topic};
        MessageId id = opt.message_id(gm);
        if (seen.contains(id, now)) {
            metrics.duplicate.inc();
            // The message has arrived, so nobody who promised it is to be penalised, whichever
            // peer delivered it.
            promises.erase(id);
            // The sender has it: a forward still queued for it is withdrawn,
            // as its IDONTWANT would (on any version).
            if (auto it = peers.find(from); it != peers.end() && it->second.queue) it->second.queue->cancel(id);
            return;
        }
        // Reached only by ids not seen before, so repeated copies cost no signature check.
        auto author = validate_message(msg);
        if (!author) {
            metrics.invalid.inc();
            TESSARIL_DEBUG(LOG_TARGET, "Rejected message", log::kv("peer", from.to_base58()),
                           log::kv("error", std::string(gossipsub::message(author.error()))));
            return;
        }
        // Only a valid message settles the promise. A peer that answers an IWANT with an invalid
        // one remains bound by it.
        promises.erase(id);
        (void)seen.insert(id, now);
        metrics.received.inc();
        // Goes before the forward, so mesh peers hear early that they need not send us their copy.
        send_idontwant(id, msg, from);
        forward(id, msg, from, *author);
        // Must come after the forward, as the message is moved away here. From now on an IWANT for
        // it can be answered.
        mcache.put(id, std::move(msg));
        events.push_back(event::Message{from, std::move(id), std::move(gm)});
    }

    void handle_ihave(const PeerId& from, Peer& peer, const std::vector<ControlIHave>& ihaves, Instant now) {
        std::vector<MessageId> want;
        for (const auto& ih : ihaves) {
            // The count runs across RPCs until the heartbeat resets it, so the eleventh IHAVE
            // entry and later ones are ignored.
            if (++peer.ihaves > MAX_IHAVE_MESSAGES) break;
            if (!ih.topic_id || !mesh.contains(*ih.topic_id)) continue;
            for (const auto& id : ih.message_ids) {
                // Limits the ids requested from this peer within a heartbeat, however many IHAVEs
                // they are spread over.
                if (peer.asked >= MAX_IHAVE_LENGTH) break;
                // Skips what we have and what is already promised to us by some peer.
                if (seen.contains(id, now) || promises.contains(id)) continue;
                want.push_back(id);
                ++peer.asked;
            }
        }
        if (want.empty()) return;
        // Only collected here; handle_rpc calls flush_iwant once the RPC has been processed.
        iwant_pending.emplace_back(from, std::move(want));
    }
    // The id lists in here are not empty, which flush_iwant needs for its random pick.
    std::vector<std::pair<PeerId, std::vector<MessageId>>> iwant_pending;

    void flush_iwant(Instant now) {
        for (auto& [p, ids] : iwant_pending) {
            // One id of each request stands for the promise: a peer that
            // advertises and then serves nothing is penalised once per IWANT.
            const MessageId& pick = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
            // This has to happen before ids is moved below, since pick refers into it. emplace
            // leaves an earlier deadline of the same peer for the same id in place.
            promises[pick].emplace(p, now + IWANT_FOLLOWUP);
            ControlMessage c;
            c.iwant.push_back(ControlIWant{std::move(ids)});
            metrics.iwant.inc();
            Rpc rpc;
            rpc.control = std::move(c);
            // Requests for gossip can wait, so they do not displace control or publishes in the
            // priority queue.
            send(p, rpc, Kind::NonPriority);
        }
        iwant_pending.clear();
    }

    void handle_iwant(const PeerId& from, Peer& peer, const std::vector<ControlIWant>& iwants) {
        Rpc rpc;
        for (const auto& iw : iwants) {
            for (const auto& id : iw.message_ids) {
                const Message* msg = mcache.get(id);
                // Messages that have left the cache, or that the peer declined with IDONTWANT, are
                // passed over without an answer.
                if (!msg || peer.dont_send.contains(id)) continue;
                auto& count = served[id][from];
                // Requests 1 to 3 for an id are answered; the fourth from the same peer is not.
                // Counts are kept apart for each peer.
                if (++count > GOSSIP_RETRANSMISSION) continue;
                // A copy, because the cache must keep the message for other peers.
                rpc.publish.push_back(*msg);
            }
        }
        if (rpc.publish.empty()) return;
        // One RPC per message keeps each under the frame limit.
        for (auto& m : rpc.publish) {
            Rpc one;
            one.publish.push_back(std::move(m));
            // Sent without an id, so a later IDONTWANT does not withdraw an answer that is already
            // queued.
            send(from, one, Kind::NonPriority);
        }
    }

    // Decides on each requested mesh membership. A refusal is answered with a PRUNE; acceptance
    // sends nothing back, so the lack of a PRUNE tells the peer that it is in.
    void handle_graft(const PeerId& from, Peer& peer, const std::vector<ControlGraft>& grafts, Instant now) {
        for (const auto& g : grafts) {
            if (!g.topic_id) continue;
            const std::string& topic = *g.topic_id;
            auto m = mesh.find(topic);
            if (m == mesh.end()) {
                // Not our topic: refuse without penalty.
                pending_control[from].prune.push_back(make_prune(from, topic, false, opt.config.prune_backoff));
                continue;
            }
            // The peer is already a member, for instance after both sides grafted each other, so
            // there is nothing to do or answer.
            if (m->second.contains(from)) continue;
            // Explicit peers receive messages outside the mesh and must not also be members of it.
            if (explicit_peers.contains(from)) {
                TESSARIL_DEBUG(LOG_TARGET, "GRAFT from an explicit peer", log::kv("peer", from.to_base58()));
                pending_control[from].prune.push_back(make_prune(from, topic, false, opt.config.prune_backoff));
                continue;
            }
            if (in_backoff(topic, from, now)) {
                // The peer was told to wait and came back early. The penalty applies only with
                // scoring on; the refusal below applies either way.
                if (score) score->add_behaviour_penalty(from, 1.0);
                // Refresh the backoff so the peer learns it.
                set_backoff(topic, from, now + opt.config.prune_backoff);
                pending_control[from].prune.push_back(make_prune(from, topic, false, opt.config.prune_backoff));
                continue;
            }
            // A full mesh still admits peers we dialled ourselves, so inbound peers cannot shut
            // them out. The next heartbeat trims the surplus.
            if (negative(from) || (m->second.size() >= opt.config.mesh_n_high && !peer.outbound)) {
                set_backoff(topic, from, now + opt.config.prune_backoff);
                pending_control[from].prune.push_back(
                    make_prune(from, topic, !negative(from), opt.config.prune_backoff));
                continue;
            }
            m->second.insert(from);
        }
    }

    void handle_prune(const PeerId& from, const std::vector<ControlPrune>& prunes, Instant now) {
        for (const auto& p : prunes) {
            if (!p.topic_id) continue;
            const std::string& topic = *p.topic_id;
            auto m = mesh.find(topic);
            if (m == mesh.end()) continue;  // not ours: nothing to back off from, nothing to remember
            // Our side follows at once and sends no PRUNE back.
            m->second.erase(from);
            // The wait is cut to 86400 s, one day: a request for 100000 s gives 86400. Cutting
            // before the conversion also keeps a huge value from overflowing. Without a value, our
            // own prune_backoff is used.
            const auto secs = p.backoff ? std::chrono::seconds(std::min<std::uint64_t>(*p.backoff, 86400))
                                        : opt.config.prune_backoff;
            set_backoff(topic, from, now + secs);
            // Offered peers are dialled only if the sender's score reaches the accept_px
            // threshold; with scoring off, they are dialled regardless.
            const bool accept_px = !score || score_of(from) >= opt.scoring->thresholds.accept_px;
            if (!accept_px || p.peers.empty()) continue;
            std::size_t dialled = 0;
            for (const auto& info : p.peers) {
                if (dialled >= PRUNE_PEERS || !info.peer_id) break;
                auto q = PeerId::from_bytes(*info.peer_id);
                // Malformed ids, ourselves and peers already connected are skipped and do not
                // count towards the limit.
                if (!q || *q == local || peers.contains(*q)) continue;
                std::vector<Multiaddr> addresses;
                if (info.signed_peer_record) {
                    // A record must be the offered peer's own to be believed.
                    auto env = SignedEnvelope::decode(*info.signed_peer_record);
                    // A record that cannot be verified drops the offered peer. Only a peer sent
                    // without a record is dialled with no addresses.
                    if (!env) continue;
                    auto rec = PeerRecord::from_envelope(*env);
                    if (!rec || rec->peer_id() != *q) continue;
                    addresses = rec->addresses();
                }
                dials.push_back(Dial{*q, std::move(addresses)});
                ++dialled;
            }
        }
    }

    void handle_idontwant(Peer& peer, const std::vector<ControlIDontWant>& idw, Instant now) {
        if (peer.kind != PeerKind::V1_2) return;
        for (const auto& d : idw)
            for (const auto& id : d.message_ids) {
                // The limit covers ids from earlier RPCs as well. Beyond it, the rest of the list
                // is ignored.
                if (peer.dont_send.size() >= MAX_IDONTWANT_IDS) return;
                // A repeated id keeps its first expiry time.
                peer.dont_send.emplace(id, now + DONT_SEND_TTL);
                // A forward still queued for the peer is withdrawn too.
                if (peer.queue) peer.queue->cancel(id);
            }
    }

    // ---- heartbeat

    void heartbeat(Instant now);
    void maintain_mesh(const std::string& topic, std::set<PeerId>& m, Instant now, bool graft_opportunistically);
    void emit_gossip(const std::string& topic, const std::set<PeerId>& exclude);
};

// Brings one mesh back within its bounds in a fixed order: drop negative peers, fill up when
// short, trim when too large, add outbound peers, and now and then graft better-scoring ones. The
// caller's set m is changed directly, and each change is matched by a queued GRAFT or PRUNE.
void Router::State::maintain_mesh(const std::string& topic, std::set<PeerId>& m, Instant now,
                                  bool graft_opportunistically) {
    const Config& c = opt.config;
    // Peers that turned negative leave the mesh.
    if (score) {
        for (auto it = m.begin(); it != m.end();) {
            if (score_of(*it) < 0.0) {
                // Uses the peer id before the erase below makes the iterator invalid. No other
                // peers are offered to a peer removed for its score.
                prune_now(*it, topic, false, now);
                it = m.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Peers that could join now, in random order and narrowed by keep. The result is a separate
    // list, so the callers may add to m while they go through it.
    auto candidates = [&](auto&& keep) {
        std::vector<PeerId> out;
        if (auto tp = topic_peers.find(topic); tp != topic_peers.end())
            for (const auto& p : tp->second) {
                if (m.contains(p) || explicit_peers.contains(p) || in_backoff(topic, p, now) || negative(p)) continue;
                auto it = peers.find(p);
                if (it == peers.end() || !is_gossipsub(it->second) || !keep(p, it->second)) continue;
                out.push_back(p);
            }
        return shuffled(std::move(out));
    };
    auto outbound_in_mesh = [&] {
        std::size_t n = 0;
        for (const auto& p : m)
            if (auto it = peers.find(p); it != peers.end() && it->second.outbound) ++n;
        return n;
    };

    // Filling starts below D_lo but goes up to D. With D_lo 4 and D 6, a mesh of 3 grows to 6,
    // while one of 4 or 5 is left alone, which avoids constant small changes.
    if (m.size() < c.mesh_n_low) {
        for (const auto& p : candidates([](const PeerId&, const Peer&) { return true; })) {
            if (m.size() >= c.mesh_n) break;
            m.insert(p);
            graft_now(p, topic);
        }
    }
    // With D 6, D_hi 12 and 13 members, 4 are kept by score, 2 of the other 9 are added at random
    // and 7 are pruned.
    if (m.size() > c.mesh_n_high) {
        // Keep the best-scoring part of D, fill the rest at random, and
        // make sure D_out outbound peers stay.
        std::vector<PeerId> v = shuffled(std::vector<PeerId>(m.begin(), m.end()));
        // The sort is stable and follows a shuffle, so peers with equal scores stay in random
        // order.
        std::stable_sort(v.begin(), v.end(),
                         [&](const PeerId& a, const PeerId& b) { return score_of(a) > score_of(b); });
        const std::size_t keep_by_score = c.mesh_n * 2 / D_SCORE_DIVISOR;
        // Within range because validate ensures D <= D_hi and the mesh is larger than D_hi here.
        std::vector<PeerId> kept(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(keep_by_score));
        std::vector<PeerId> rest = shuffled(std::vector<PeerId>(v.begin() + static_cast<std::ptrdiff_t>(keep_by_score), v.end()));
        for (std::size_t i = 0; kept.size() < c.mesh_n && i < rest.size(); ++i) kept.push_back(rest[i]);
        auto is_out = [&](const PeerId& p) {
            auto it = peers.find(p);
            return it != peers.end() && it->second.outbound;
        };
        std::size_t outs = static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), is_out));
        // Too few outbound peers were kept, so some from rest take the places of inbound ones.
        if (outs < c.mesh_outbound_min) {
            for (const auto& p : rest) {
                if (outs >= c.mesh_outbound_min) break;
                if (!is_out(p) || std::find(kept.begin(), kept.end(), p) != kept.end()) continue;
                // Replace the last kept inbound peer that was not kept by score.
                for (std::size_t i = kept.size(); i-- > keep_by_score;) {
                    if (!is_out(kept[i])) {
                        kept[i] = p;
                        ++outs;
                        break;
                    }
                }
            }
        }
        std::set<PeerId> keep_set(kept.begin(), kept.end());
        for (const auto& p : v)
            if (!keep_set.contains(p)) prune_now(p, topic, true, now);
        // Assigned after the pruning loop; both lists in use there are copies, so replacing m does
        // not disturb them.
        m = std::move(keep_set);
    }
    if (m.size() >= c.mesh_n_low) {
        std::size_t outs = outbound_in_mesh();
        // Outbound peers are added even beyond D: a mesh of 6 with none and a minimum of 2 grows
        // to 8. The trim above has already run, so they stay for this heartbeat.
        if (outs < c.mesh_outbound_min) {
            for (const auto& p : candidates([](const PeerId&, const Peer& peer) { return peer.outbound; })) {
                if (outs >= c.mesh_outbound_min) break;
                m.insert(p);
                graft_now(p, topic);
                ++outs;
            }
        }
    }
    // A mesh can be of the right size and still consist of poor peers. This step looks at the
    // median score and adds better peers if it is low.
    if (graft_opportunistically && score && m.size() > 1) {
        std::vector<double> scores;
        for (const auto& p : m) scores.push_back(score_of(p));
        std::sort(scores.begin(), scores.end());
        // With an even count the two middle values are averaged: for 1, 2, 3 and 10 the median is
        // 2.5.
        const double median = scores.size() % 2 == 1
                                  ? scores[scores.size() / 2]
                                  : (scores[scores.size() / 2 - 1] + scores[scores.size() / 2]) / 2.0;
        if (median < opt.scoring->thresholds.opportunistic_graft) {
            std::size_t grafted = 0;
            for (const auto& p :
                 candidates([&](const PeerId& q, const Peer&) { return score_of(q) > median; })) {
                if (grafted >= c.opportunistic_graft_peers) break;
                m.insert(p);
                graft_now(p, topic);
                ++grafted;
            }
        }
    }
}

// Tells some peers outside the mesh or fanout which messages we hold, so that they can request
// missing ones with IWANT. The IHAVEs wait in pending_control until the heartbeat flushes it.
void Router::State::emit_gossip(const std::string& topic, const std::set<PeerId>& exclude) {
    std::vector<MessageId> ids = mcache.gossip_ids(topic);
    if (ids.empty()) return;
    std::vector<PeerId> cands;
    if (auto tp = topic_peers.find(topic); tp != topic_peers.end())
        for (const auto& p : tp->second) {
            if (exclude.contains(p) || explicit_peers.contains(p) || below_gossip(p)) continue;
            auto it = peers.find(p);
            if (it == peers.end() || !is_gossipsub(it->second)) continue;
            cands.push_back(p);
        }
    const std::size_t n =
        std::max(opt.config.gossip_lazy,
                 static_cast<std::size_t>(opt.config.gossip_factor * static_cast<double>(cands.size())));
    cands = shuffled(std::move(cands));
    if (cands.size() > n) cands.erase(cands.begin() + static_cast<std::ptrdiff_t>(n), cands.end());
    for (const auto& p : cands) {
        // Copied for each peer. When the list is too long, every peer gets its own random part, so
        // together they hear of more messages.
        std::vector<MessageId> send_ids = ids;
        if (send_ids.size() > MAX_IHAVE_LENGTH) {
            std::shuffle(send_ids.begin(), send_ids.end(), rng);
            send_ids.resize(MAX_IHAVE_LENGTH);
        }
        pending_control[p].ihave.push_back(ControlIHave{topic, std::move(send_ids)});
        metrics.ihave.inc();
    }
}

// The periodic upkeep: reset limits, expire old entries, repair meshes and fanout, gossip, report
// slow peers, then send. Control is gathered throughout and flushed near the end, so a peer
// receives its GRAFTs, PRUNEs and IHAVEs in one RPC.
void Router::State::heartbeat(Instant now) {
    ++ticks;
    for (auto& [id, p] : peers) {
        // Opens a new allowance for handle_ihave, whose limits hold per heartbeat.
        p.ihaves = 0;
        p.asked = 0;
        std::erase_if(p.dont_send, [&](const auto& e) { return e.second <= now; });
    }
    // Backoffs are kept a little past their end, so a GRAFT that races the
    // expiry is not punished.
    for (auto it = backoff.begin(); it != backoff.end();) {
        std::erase_if(it->second, [&](const auto& e) { return e.second + BACKOFF_SLACK <= now; });
        // A topic without entries is removed, so the map does not keep topics that are no longer
        // in use.
        it = it->second.empty() ? backoff.erase(it) : std::next(it);
    }
    // Broken promises.
    for (auto it = promises.begin(); it != promises.end();) {
        for (auto p = it->second.begin(); p != it->second.end();) {
            if (p->second <= now) {
                // One penalty for each overdue promise. flush_iwant makes one promise per request,
                // so a request for many ids costs the peer one point.
                if (score) score->add_behaviour_penalty(p->first, 1.0);
                metrics.broken_promises.inc();
                p = it->second.erase(p);
            } else {
                ++p;
            }
        }
        it = it->second.empty() ? promises.erase(it) : std::next(it);
    }

    // The counter was raised above and starts at 1, so with a setting of 60 this is true at
    // heartbeats 60, 120 and so on. Zero turns it off, and is tested first to avoid a division by
    // zero.
    const bool opportunistic = opt.config.opportunistic_graft_ticks > 0 &&
                               ticks % opt.config.opportunistic_graft_ticks == 0;
    for (auto& [topic, m] : mesh) {
        maintain_mesh(topic, m, now, opportunistic);
        // Runs on the repaired mesh, so a peer just grafted gets no gossip for the topic.
        emit_gossip(topic, m);
    }

    // Fanout: forget topics not published to within the ttl; keep the rest at D.
    for (auto it = fanout_last_pub.begin(); it != fanout_last_pub.end();) {
        // The time is that of our last publish. With a ttl of 60 s, a topic last used at 100 s is
        // forgotten by the first heartbeat from 160 s on.
        if (it->second + opt.config.fanout_ttl <= now) {
            fanout.erase(it->first);
            it = fanout_last_pub.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [topic, f] : fanout) {
        // Drops peers that have gone, left the topic or fallen below the publish threshold, before
        // the gaps are filled.
        std::erase_if(f, [&](const PeerId& p) {
            auto it = peers.find(p);
            return it == peers.end() || !it->second.topics.contains(topic) || below_publish(p);
        });
        if (f.size() < opt.config.mesh_n) {
            std::vector<PeerId> cands;
            if (auto tp = topic_peers.find(topic); tp != topic_peers.end())
                for (const auto& p : tp->second)
                    if (!f.contains(p) && !explicit_peers.contains(p) && !below_publish(p) &&
                        is_gossipsub(peers.at(p)))
                        cands.push_back(p);
            for (const auto& p : shuffled(std::move(cands))) {
                if (f.size() >= opt.config.mesh_n) break;
                f.insert(p);
            }
        }
        emit_gossip(topic, f);
    }

    // Slow peers.
    for (auto& [id, p] : peers) {
        if (p.failed.total() == 0) continue;
        // Sent at most once per peer and heartbeat, with the failures gathered since the previous
        // one.
        events.push_back(event::SlowPeer{id, p.failed});
        if (score) score->add_slow_peer_penalty(id, 1.0);
        p.failed = {};
    }
    // Explicit peers lost: dial them again now and then.
    if (ticks % EXPLICIT_CHECK_TICKS == 0)
        for (const auto& e : explicit_peers)
            if (!peers.contains(e)) dials.push_back(Dial{e, {}});

    // After the loops that add control, so nothing gathered in this heartbeat waits for the next
    // one.
    flush_control();
    // After the gossip, so messages that arrived since the last heartbeat are advertised from the
    // front window before they age.
    mcache.shift();
    // Served-IWANT counts only matter while the message is cached.
    std::erase_if(served, [&](const auto& e) { return mcache.get(e.first) == nullptr; });
    update_mesh_gauge();
}

// ---------------------------------------------------------------- Router

Router::Router(Keypair identity, Options options, Instant now)
    : m(std::make_unique<State>(std::move(identity), std::move(options), now)) {}
// Defined here because State is complete only in this source file. A Router that was moved from
// has no state and must not be used until it is assigned again.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

const PeerId& Router::local_peer_id() const noexcept { return m->local; }
const Options& Router::options() const noexcept { return m->opt; }

std::size_t Router::max_rpc_size() const noexcept {
    const Config& c = m->opt.config;
    // Here the limit is on the encoded RPC itself, so no allowance is added. With the payload
    // measure, a limit of 1000000 gives 1004096.
    if (c.size_measure == SizeMeasure::Frame) return c.max_transmit_size;
    // The payload limit still admits a maximal payload with its author,
    // sequence number, signature, key and topic around it (an RSA key and
    // signature are the largest, under 2 KiB together).
    return c.max_transmit_size + 4096;
}

// Announces the topic, picks a first mesh and grafts it. Peers that join the topic later are taken
// in by handle_subscriptions or a heartbeat.
bool Router::subscribe(const std::string& topic, Instant now) {
    // The key in mesh is what marks a subscription; the set behind it may be empty.
    if (m->mesh.contains(topic)) return false;
    // Announced before the GRAFTs are queued. Both use the priority queue, which keeps their
    // order, so a peer learns of the subscription first.
    for (const auto& [p, peer] : m->peers) m->send_subscription(p, topic, true);
    // Join: the fanout peers first, then others up to D.
    std::set<PeerId> mesh_set;
    // Fanout peers are checked again, since a slightly negative score may still pass for
    // publishing but not for the mesh.
    if (auto f = m->fanout.find(topic); f != m->fanout.end()) {
        for (const auto& p : f->second)
            if (!m->negative(p) && !m->in_backoff(topic, p, now)) mesh_set.insert(p);
        // A topic is in mesh or in fanout, not in both.
        m->fanout.erase(f);
        m->fanout_last_pub.erase(topic);
    }
    std::vector<PeerId> cands;
    if (auto tp = m->topic_peers.find(topic); tp != m->topic_peers.end())
        for (const auto& p : tp->second) {
            if (mesh_set.contains(p) || m->explicit_peers.contains(p) || m->in_backoff(topic, p, now) ||
                m->negative(p) || !m->is_gossipsub(m->peers.at(p)))
                continue;
            cands.push_back(p);
        }
    for (const auto& p : m->shuffled(std::move(cands))) {
        if (mesh_set.size() >= m->opt.config.mesh_n) break;
        mesh_set.insert(p);
    }
    for (const auto& p : mesh_set) m->graft_now(p, topic);
    // Stored even when no peer was found, because this entry makes us subscribed.
    m->mesh[topic] = std::move(mesh_set);
    m->flush_control();
    m->update_mesh_gauge();
    return true;
}

// Prunes the mesh members first and then tells every peer that we have left the topic.
bool Router::unsubscribe(const std::string& topic, Instant now) {
    auto it = m->mesh.find(topic);
    if (it == m->mesh.end()) return false;
    for (const auto& p : it->second) {
        // Also binds ourselves: if we subscribe again before it ends, these peers are not grafted.
        m->set_backoff(topic, p, now + m->opt.config.unsubscribe_backoff);
        m->pending_control[p].prune.push_back(m->make_prune(p, topic, true, m->opt.config.unsubscribe_backoff));
        m->metrics.prunes.inc();
    }
    // Follows the loop, which still reads the set through the iterator.
    m->mesh.erase(it);
    m->flush_control();
    for (const auto& [p, peer] : m->peers) m->send_subscription(p, topic, false);
    m->update_mesh_gauge();
    return true;
}

// Signs the message, chooses recipients by the kind of topic and queues it for them. Until the
// recipients are settled, a refusal leaves the caches untouched, so the id is not taken for a
// duplicate later.
Result<MessageId, PublishError> Router::publish(const std::string& topic, Bytes data, Instant now) {
    const Config& c = m->opt.config;
    if (c.size_measure == SizeMeasure::Payload && data.size() > c.max_transmit_size)
        return PublishError{PublishError::Kind::TooLarge, data.size(), c.max_transmit_size, {}};
    // The number is used up even if the publish is refused below, so no two messages share one.
    const std::uint64_t seq = ++m->seqno;
    // The data is copied here because gm needs it again for the id.
    auto signed_msg = sign_message(m->identity, topic, data, seq);
    if (!signed_msg) return PublishError{PublishError::Kind::SigningFailed, 0, 0, signed_msg.error().message()};
    Rpc rpc;
    rpc.publish.push_back(std::move(*signed_msg));
    Bytes frame = encode_rpc(rpc);
    // Measures the RPC without its length prefix, the same quantity the receiving side compares
    // with its limit.
    if (c.size_measure == SizeMeasure::Frame && frame.size() > c.max_transmit_size)
        return PublishError{PublishError::Kind::TooLarge, frame.size(), c.max_transmit_size, {}};
    GossipMessage gm{m->local, std::move(data), seq, topic};
    MessageId id = m->opt.message_id(gm);
    // The default id contains a fresh number, so this mainly concerns a configured id function,
    // for instance one based on content.
    if (m->seen.contains(id, now)) return PublishError{PublishError::Kind::Duplicate, 0, 0, {}};

    // Recipients.
    std::set<PeerId> to;
    auto tp = m->topic_peers.find(topic);
    if (tp != m->topic_peers.end()) {
        // Explicit peers of the topic are included in each of the cases below, whatever their
        // score.
        for (const auto& e : m->explicit_peers)
            if (tp->second.contains(e)) to.insert(e);
        // Sends to all peers of the topic above the publish threshold, so the mesh plays no part
        // in choosing them.
        if (c.flood_publish) {
            for (const auto& p : tp->second)
                if (!m->below_publish(p)) to.insert(p);
        } else if (auto mm = m->mesh.find(topic); mm != m->mesh.end() && !mm->second.empty()) {
            to.insert(mm->second.begin(), mm->second.end());
        } else if (mm != m->mesh.end()) {
            // Subscribed, but the mesh is still empty: up to D of the topic's peers.
            std::vector<PeerId> cands;
            for (const auto& p : tp->second)
                if (!m->explicit_peers.contains(p) && !m->below_publish(p)) cands.push_back(p);
            cands = m->shuffled(std::move(cands));
            for (std::size_t i = 0; i < cands.size() && i < c.mesh_n; ++i) to.insert(cands[i]);
        } else {
            // Not subscribed: the chosen peers are remembered, so that following publishes use the
            // same ones.
            auto& f = m->fanout[topic];
            if (f.empty()) {
                std::vector<PeerId> cands;
                for (const auto& p : tp->second)
                    if (!m->explicit_peers.contains(p) && !m->below_publish(p) && m->is_gossipsub(m->peers.at(p)))
                        cands.push_back(p);
                for (const auto& p : m->shuffled(std::move(cands))) {
                    if (f.size() >= c.mesh_n) break;
                    f.insert(p);
                }
            }
            // Each publish starts the fanout ttl anew.
            m->fanout_last_pub[topic] = now;
            to.insert(f.begin(), f.end());
        }
    }
    if (to.empty()) return PublishError{PublishError::Kind::NoPeers, 0, 0, {}};
    // One recipient with room is enough to go ahead. Queues that are full are then counted one by
    // one in send_frame.
    bool room = false;
    for (const auto& p : to)
        if (auto it = m->peers.find(p); it != m->peers.end() && it->second.queue && it->second.queue->has_room(true))
            room = true;
    if (!room) {
        // Nothing will be pushed, so the failures are counted here; otherwise these peers would
        // not be reported as slow.
        for (const auto& p : to)
            if (auto it = m->peers.find(p); it != m->peers.end()) ++it->second.failed.publish;
        return PublishError{PublishError::Kind::AllQueuesFull, 0, 0, {}};
    }

    (void)m->seen.insert(id, now);
    // Lets us gossip our own message and answer IWANTs for it, and serves peers whose queue was
    // full.
    m->mcache.put(id, rpc.publish.front());
    Bytes out = encode_rpc_frame(rpc);
    // No id is passed, because publishes go into the priority queue, which cancel does not search.
    for (const auto& p : to) (void)m->send_frame(p, out, State::Kind::Publish);
    m->metrics.published.inc();
    return id;
}

bool Router::set_application_score(const PeerId& peer, double score) {
    // False with scoring off; otherwise the scorer's own answer.
    return m->score && m->score->set_application_score(peer, score);
}

std::optional<double> Router::peer_score(const PeerId& peer) const {
    if (!m->score) return std::nullopt;
    return m->score->score(peer);
}

std::vector<PeerId> Router::mesh_peers(const std::string& topic) const {
    auto it = m->mesh.find(topic);
    if (it == m->mesh.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<PeerId> Router::fanout_peers(const std::string& topic) const {
    auto it = m->fanout.find(topic);
    if (it == m->fanout.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<std::string> Router::topics() const {
    std::vector<std::string> out;
    // The keys of mesh are the subscriptions, so topics with an empty mesh are listed too, in
    // sorted order.
    for (const auto& [t, mm] : m->mesh) out.push_back(t);
    return out;
}

std::vector<std::string> Router::peer_topics(const PeerId& peer) const {
    auto it = m->peers.find(peer);
    if (it == m->peers.end()) return {};
    return {it->second.topics.begin(), it->second.topics.end()};
}

void Router::add_explicit_peer(const PeerId& peer) {
    if (peer == m->local) return;
    m->explicit_peers.insert(peer);
    // Never in a mesh.
    for (auto& [t, mm] : m->mesh) mm.erase(peer);
    for (auto& [t, f] : m->fanout) f.erase(peer);
    // A peer not yet connected is dialled right away. If it is lost later, the heartbeat repeats
    // the dial every 300 ticks.
    if (!m->peers.contains(peer)) m->dials.push_back(Dial{peer, {}});
}

// The peer keeps its connections and becomes an ordinary candidate for meshes again.
void Router::remove_explicit_peer(const PeerId& peer) { m->explicit_peers.erase(peer); }

bool Router::is_explicit(const PeerId& peer) const { return m->explicit_peers.contains(peer); }

std::shared_ptr<SendQueue> Router::connection_established(const PeerId& peer, ConnectionId id, bool outbound,
                                                          const std::string& ip) {
    // Finds or creates the entry. Only the first connection creates the queue; later ones share
    // it.
    auto [it, fresh] = m->peers.try_emplace(peer);
    auto& p = it->second;
    p.connections.emplace_back(id, ip);
    // Called for each connection, not for each peer, to match the call in connection_closed.
    if (m->score) m->score->connection_opened(peer, ip);
    if (fresh) {
        p.outbound = outbound;
        p.queue = std::make_shared<SendQueue>(m->opt.priority_queue_capacity, m->opt.non_priority_queue_capacity);
        // A new peer learns all our topics in one RPC. It waits in the queue until a handler is
        // designated and has its stream.
        if (!m->mesh.empty()) {
            Rpc rpc;
            for (const auto& [t, mm] : m->mesh) rpc.subscriptions.push_back(SubOpts{true, t});
            m->send(peer, rpc, State::Kind::Priority);
        }
        m->metrics.peers.set(static_cast<std::int64_t>(m->peers.size()));
    }
    return p.queue;
}

// Returns true only when the last connection is gone and the peer has been forgotten.
bool Router::connection_closed(const PeerId& peer, ConnectionId id, const std::string& ip, Instant now) {
    auto it = m->peers.find(peer);
    if (it == m->peers.end()) return false;
    auto& conns = it->second.connections;
    const auto before = conns.size();
    std::erase_if(conns, [&](const auto& c) { return c.first == id; });
    // Skipped for an id we did not know, so the scorer's count of connections stays balanced.
    if (conns.size() != before && m->score) m->score->connection_closed(peer, ip, now);
    if (!conns.empty()) return false;
    for (const auto& t : it->second.topics) {
        if (auto tp = m->topic_peers.find(t); tp != m->topic_peers.end()) {
            tp->second.erase(peer);
            if (tp->second.empty()) m->topic_peers.erase(tp);
        }
    }
    for (auto& [t, mm] : m->mesh) mm.erase(peer);
    for (auto& [t, f] : m->fanout) f.erase(peer);
    // A peer that has left cannot keep its promises, so they are dropped without a penalty.
    for (auto& [id2, ps] : m->promises) ps.erase(peer);
    m->pending_control.erase(peer);
    // Last, because the topics above are read through this entry. Backoffs are left in place on
    // purpose of the next connection.
    m->peers.erase(it);
    m->metrics.peers.set(static_cast<std::int64_t>(m->peers.size()));
    m->update_mesh_gauge();
    return true;
}

std::optional<ConnectionId> Router::sending_connection(const PeerId& peer) const {
    auto it = m->peers.find(peer);
    if (it == m->peers.end() || it->second.connections.empty()) return std::nullopt;
    // The oldest connection. A newer one takes over only when those before it have closed.
    return it->second.connections.front().first;
}

void Router::set_peer_kind(const PeerId& peer, PeerKind kind) {
    auto it = m->peers.find(peer);
    if (it == m->peers.end()) return;
    auto& p = it->second;
    if (kind == PeerKind::NotSupported) {
        // Only a peer of unknown version can be marked unsupported. If a stream of its own has
        // already shown a version, that is kept.
        if (p.kind == PeerKind::Unknown) {
            p.kind = kind;
            m->events.push_back(event::GossipsubNotSupported{peer});
            // Nothing queued for it will ever leave.
            while (p.queue->pop()) {
            }
        }
        return;
    }
    // The stream we opened decides; an inbound stream only fills an unknown.
    if (p.kind == PeerKind::Unknown || p.kind == PeerKind::NotSupported || kind > p.kind) p.kind = kind;
}

PeerKind Router::peer_kind(const PeerId& peer) const {
    auto it = m->peers.find(peer);
    // Unknown is returned both for a peer we are not connected to and for one not yet negotiated.
    return it == m->peers.end() ? PeerKind::Unknown : it->second.kind;
}

std::shared_ptr<SendQueue> Router::queue(const PeerId& peer) const {
    auto it = m->peers.find(peer);
    return it == m->peers.end() ? nullptr : it->second.queue;
}

// Applies one RPC in a fixed order: subscriptions, messages, then control. Replies are gathered on
// the way and sent at the end.
void Router::handle_rpc(const PeerId& from, Rpc rpc, Instant now) {
    auto it = m->peers.find(from);
    if (it == m->peers.end()) return;
    // Below this threshold the whole RPC is dropped, subscriptions included.
    if (m->below_graylist(from)) {
        m->metrics.graylisted.inc();
        return;
    }
    // Stays valid to the end, because the handlers below do not remove peers.
    auto& peer = it->second;
    m->handle_subscriptions(from, peer, rpc.subscriptions, now);
    // Before the control part, so an IHAVE for a message in the same RPC does not lead to a
    // request for it.
    for (auto& msg : rpc.publish) m->handle_message(from, std::move(msg), now);
    if (rpc.control) {
        auto& c = *rpc.control;
        // Poor peers may neither advertise nor request messages, but their GRAFT, PRUNE and
        // IDONTWANT are still handled.
        if (!m->below_gossip(from)) {
            m->handle_ihave(from, peer, c.ihave, now);
            m->handle_iwant(from, peer, c.iwant);
        }
        m->handle_graft(from, peer, c.graft, now);
        m->handle_prune(from, c.prune, now);
        m->handle_idontwant(peer, c.idontwant, now);
    }
    m->flush_iwant(now);
    m->flush_control();
}

// Runs what is due and returns when to call again. Calling early does no harm: nothing runs, and
// the same deadline comes back.
Instant Router::tick(Instant now) {
    if (m->score && now >= m->next_decay) {
        m->score->refresh(now);
        m->next_decay = now + m->opt.scoring->params.decay_interval;
    }
    if (now >= m->next_heartbeat) {
        m->heartbeat(now);
        // Counted from now and not from the missed deadline. With an interval of 1 s, a call that
        // comes 5 s late runs one heartbeat and not five.
        m->next_heartbeat = now + m->opt.config.heartbeat_interval;
    }
    Instant next = m->next_heartbeat;
    if (m->score) next = std::min(next, m->next_decay);
    return next;
}

// Runs a heartbeat directly and leaves the deadline of tick unchanged.
void Router::heartbeat(Instant now) { m->heartbeat(now); }

// Hands over one event at a time, oldest first; the behaviour calls it until it returns nothing.
std::optional<Event> Router::next_event() {
    if (m->events.empty()) return std::nullopt;
    Event e = std::move(m->events.front());
    m->events.pop_front();
    return e;
}

// Works like next_event. A Dial with an empty address list names only the peer, as for explicit
// peers.
std::optional<Router::Dial> Router::next_dial() {
    if (m->dials.empty()) return std::nullopt;
    Dial p = std::move(m->dials.front());
    m->dials.pop_front();
    return p;
}

}  // namespace tessaril::libp2p::gossipsub
