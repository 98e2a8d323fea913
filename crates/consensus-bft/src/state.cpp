#include "tessaril/consensus_bft/state.hpp"

#include <algorithm>
#include <set>

#include "tessaril/consensus_bft/block_codec.hpp"
#include "tessaril/log.hpp"

namespace tessaril_bft::app {

namespace log = tessaril::log;
using codec::proto::ProtobufCodec;

ct::LinearTimeouts height_timeouts() {
    ct::LinearTimeouts t;
    t.propose = ct::Duration::from_secs(3);
    t.propose_delta = ct::Duration::from_millis(500);
    t.prevote = ct::Duration::from_secs(1);
    t.prevote_delta = ct::Duration::from_millis(500);
    t.precommit = ct::Duration::from_secs(1);
    t.precommit_delta = ct::Duration::from_millis(500);
    t.rebroadcast = ct::Duration::from_secs(5);
    return t;
}

std::optional<ct::Duration> target_time_of(std::uint64_t finalize_wait_ms) {
    if (finalize_wait_ms == 0) return std::nullopt;
    return ct::Duration::from_millis(finalize_wait_ms);
}

State::State(Chain chain_, GenesisConfig genesis_, ed::PrivateKey signing_key_, rt::Duration max_idle_,
             std::optional<ct::Duration> target_time_, store::ProposalStore::Options store_options)
    : chain(chain_),
      genesis(std::move(genesis_)),
      store(chain_.state().database(), std::move(store_options)),
      signing_key(std::move(signing_key_)),
      address(Address::from_public_key(signing_key.public_key())),
      max_idle(max_idle_),
      target_time(target_time_) {}

// --- validator sets, heights, rewards ------------------------------------------

Result<ValidatorSet> State::validator_set(Height h) const {
    const auto empty = [&] { return Report::of(fmt::format("empty validator set at height {}", h)); };
    if (genesis.bft && h.as_u64() < genesis.bft->activation_height) {
        std::vector<validator_set::Validator> list;
        for (const auto& v : genesis.bft->validators) {
            auto key = ed::PublicKey::from_slice(tessaril::ByteView(v.pubkey.bytes));
            if (!key) continue;
            list.push_back(validator_set::Validator{Address::from_public_key(*key), *key, v.power, v.staker});
        }
        if (list.empty()) return empty();
        return ordered_vset(std::move(list));
    }
    auto snapshot = chain.validator_snapshot(h.as_u64());
    if (!snapshot) return Report::of(fmt::format("validator snapshot {}: {}", h, snapshot.error().message()));
    if (!*snapshot) return Report::of(fmt::format("no validator snapshot for height {}", h));
    auto set = TESSARIL_TRY(vset_from_snapshot(**snapshot));
    if (!set) return empty();
    return std::move(*set);
}

Result<HeightParams> State::height_params(Height h) const {
    auto set = TESSARIL_TRY(validator_set(h));
    return HeightParams{std::move(set), height_timeouts(), target_time};
}

void State::start_next(tessaril::actor::ReplyPort<Next> reply) const {
    auto params = height_params(height);
    if (!params) {
        TESSARIL_ERROR(LOG_TARGET, "Cannot start height: {}", params.error().message(), log::kv("height", height));
        return;  // the port goes unanswered
    }
    Next next{Next::Start{height, std::move(*params)}};
    if (!std::move(reply).send(std::move(next))) TESSARIL_ERROR(LOG_TARGET, "Failed to send Next::Start");
}

Result<AccountAddress> State::beneficiary(Height h, const Address& who) const {
    const auto set = TESSARIL_TRY(validator_set(h));
    if (const auto* v = set.get_by_address(who)) return v->staker;
    return Report::of(fmt::format("proposer {} not in validator set at {}", who, h));
}

Result<Address> State::synced_builder(Height h, Round round, const Address& proposer, const Block& block) const {
    const std::uint64_t built = block.header.nonce;
    if (round.is_nil() || round.as_u32() < built)
        return Report::of(fmt::format("block built in round {}, after its certificate round {}", built, round));
    if (round.as_u32() == built) return proposer;
    const auto set = TESSARIL_TRY(validator_set(h));
    return TessarilContext{}.select_proposer(set, h, Round::some(static_cast<std::uint32_t>(built))).address;
}

std::optional<RawDecidedValue> State::decided_value(Height h) const {
    auto block = chain.blocks().get_block_by_number(h.as_u64());
    if (!block || !*block) return std::nullopt;
    auto stored = chain.commit_certificate(h.as_u64());
    if (!stored || !*stored) return std::nullopt;
    auto message = codec::proto::read_message<msg::CommitCertificate>(SharedBytes(std::move(**stored)));
    if (!message) return std::nullopt;
    auto certificate = codec::proto::decode_commit_certificate(*message);
    if (!certificate) return std::nullopt;
    const Value value = block_codec::value_from_block(**block);
    auto bytes = ProtobufCodec{}.encode(value);
    if (!bytes) return std::nullopt;
    return RawDecidedValue{SharedBytes(std::move(*bytes)), std::move(*certificate)};
}

Result<void> State::commit(const CommitCertificate& certificate) const {
    const Height h = certificate.height;
    auto stored = TESSARIL_TRY(store.undecided_by_id(h, certificate.value_id));
    if (!stored) return Report::of(fmt::format("no proposal with id {} at {}", certificate.value_id, h));
    auto block = block_codec::block_from_value(stored->value);
    if (!block) return Report::of("decided value has no valid block");
    Address builder = stored->proposer;
    if (!(stored->round.is_defined() && stored->round.as_u32() == block->header.nonce))
        builder = TESSARIL_TRY(synced_builder(h, certificate.round, stored->proposer, *block));
    const AccountAddress recipient = TESSARIL_TRY(beneficiary(h, builder));
    const tessaril::Bytes cert_bytes = codec::proto::write_commit_certificate(certificate);
    if (auto r = chain.bft_commit_block(*block, recipient, cert_bytes); !r)
        return Report::of(fmt::format("commit {}: {}", h, r.error().message()));
    if (auto r = store.prune_below(h.increment()); !r)
        TESSARIL_ERROR(LOG_TARGET, "Failed to prune proposal store: {}", r.error().message(), log::kv("height", h));
    return {};
}

// --- proposals ---------------------------------------------------------------------

Result<LocallyProposedValue> State::propose(Height h, Round r) {
    auto stored = TESSARIL_TRY(store.undecided(h, r));
    for (auto& v : stored)
        if (v.proposer == address) return LocallyProposedValue{h, r, std::move(v.value)};
    const AccountAddress recipient = TESSARIL_TRY(beneficiary(h, address));
    BftData data = TESSARIL_TRY(bft_data_for(h));
    const std::uint64_t build_round = r.is_defined() ? r.as_u32() : 0;
    auto block = chain.bft_build_block(recipient, clock(), build_round, std::move(data), max_block_bytes);
    if (!block) return Report::of(fmt::format("building block: {}", block.error().message()));
    if (block->header.number != h.as_u64())
        return Report::of(fmt::format("chain head at {} while proposing {}", block->header.number - 1, h));
    Value value = block_codec::value_from_block(*block);
    TESSARIL_TRY(store.store_undecided(ProposedValue{h, r, Round::nil(), address, value, ct::Validity::Valid}));
    TESSARIL_INFO(LOG_TARGET, "Proposing block", log::kv("height", h), log::kv("round", r),
                  log::kv("txs", block->transactions.size()), log::kv("id", value.id()));
    return LocallyProposedValue{h, r, std::move(value)};
}

ProposalParts State::build_parts(const LocallyProposedValue& value, Round pol_round) const {
    const tessaril::ByteView data[] = {value.value.block.view()};
    const auto hash = streaming::proposal_hash(value.height, value.round, data);
    const ed::Signature signature = signing_key.sign(tessaril::ByteView(hash));
    ProposalParts parts{value.height, value.round, address, {}};
    parts.parts.push_back(ProposalPart{ProposalInit{value.height, value.round, pol_round, address}});
    parts.parts.push_back(ProposalPart{ProposalData{value.value.block}});
    parts.parts.push_back(ProposalPart{ProposalFin{signature}});
    return parts;
}

Result<std::optional<ProposedValue>> State::accept_parts(ProposalParts p) {
    const auto reject = [&](const std::string& why) {
        TESSARIL_ERROR(LOG_TARGET, "Rejecting proposal: {}", why, log::kv("height", p.height),
                       log::kv("round", p.round));
        return std::optional<ProposedValue>();
    };
    auto set = validator_set(p.height);
    if (!set) return reject(set.error().message());
    const auto& selected = TessarilContext{}.select_proposer(*set, p.height, p.round);
    if (selected.address != p.proposer)
        return reject(fmt::format("wrong proposer {} (expected {})", p.proposer, selected.address));
    const auto is = [](const ProposalPart& part, auto tag) { return std::holds_alternative<decltype(tag)>(part.part); };
    const auto fin = std::find_if(p.parts.begin(), p.parts.end(), [&](auto& x) { return is(x, ProposalFin{}); });
    if (fin == p.parts.end()) return reject("missing Fin part");
    const auto init = std::find_if(p.parts.begin(), p.parts.end(), [&](auto& x) { return is(x, ProposalInit{}); });
    if (init == p.parts.end()) return reject("missing Init part");
    const ProposalInit init_part = std::get<ProposalInit>(init->part);
    if (init_part.height != p.height || init_part.round != p.round || init_part.proposer != p.proposer)
        return reject("Init part does not match the stream");
    std::size_t inits = 0, datas = 0, fins = 0;
    std::vector<tessaril::ByteView> data;
    const ProposalData* data_part = nullptr;
    for (const auto& part : p.parts) {
        if (std::holds_alternative<ProposalInit>(part.part)) ++inits;
        if (const auto* d = std::get_if<ProposalData>(&part.part)) {
            ++datas;
            data.push_back(d->data.view());
            data_part = d;
        }
        if (std::holds_alternative<ProposalFin>(part.part)) ++fins;
    }
    if (p.parts.size() != 3 || inits != 1 || datas != 1 || fins != 1)
        return reject("proposal must have exactly one Init, one Data and one Fin part");
    const auto hash = streaming::proposal_hash(p.height, p.round, data);
    const ed::Signature& signature = std::get<ProposalFin>(fin->part).signature;
    if (!selected.public_key.verify(tessaril::ByteView(hash), signature)) return reject("bad proposal signature");
    auto block = block_codec::JsonBlockCodec{}.decode(data_part->data.view());
    if (!block) return reject("undecodable block");
    const ValueId id{block->header.hash().bytes};
    auto recipient = beneficiary(p.height, p.proposer);
    if (!recipient) return reject(recipient.error().message());

    ct::Validity validity = ct::Validity::Valid;
    const auto invalid = [&](const std::string& why) {
        TESSARIL_WARN(LOG_TARGET, "Invalid proposed block: {}", why, log::kv("height", p.height),
                      log::kv("round", p.round));
        validity = ct::Validity::Invalid;
    };
    if (auto r = verify_bft_data(p.height, *block); !r)
        invalid(r.error().message());
    else if (auto c = chain.bft_verify_block(*block, *recipient, true, clock()); !c)
        invalid(c.error().message());
    else if (block->header.number != p.height.as_u64())
        validity = ct::Validity::Invalid;

    ProposedValue value{p.height, p.round, init_part.pol_round, p.proposer, Value{id, data_part->data}, validity};
    TESSARIL_TRY(store.store_undecided(value));
    TESSARIL_TRY(store.store_parts(p.height, id, p));
    return std::optional<ProposedValue>(std::move(value));
}

// --- BFT data --------------------------------------------------------------------------

void State::add_evidence(std::vector<DoubleSignEvidence> pieces) {
    for (auto& piece : pieces) {
        const bool held = std::any_of(evidence.begin(), evidence.end(), [&](const DoubleSignEvidence& e) {
            return e.pubkey == piece.pubkey && e.height == piece.height && e.round == piece.round;
        });
        if (held) continue;
        TESSARIL_WARN(LOG_TARGET, "double-sign evidence recorded", log::kv("height", piece.height),
                      log::kv("round", piece.round));
        evidence.push_back(std::move(piece));
    }
}

std::vector<DoubleSignEvidence> State::evidence_to_include(Height h) {
    const std::uint64_t max_age = chain.params().max_evidence_age;
    std::set<tessaril_types::Bytes32> tombstoned;
    if (auto stakes = chain.state().all_stakes()) {
        for (const auto& [who, info] : *stakes)
            if (info.tombstoned && info.consensus_pubkey)
                tombstoned.insert(tessaril_types::Bytes32{info.consensus_pubkey->bytes});
    }
    std::erase_if(evidence, [&](const DoubleSignEvidence& e) {
        const std::uint64_t age = e.height >= h.as_u64() ? 0 : h.as_u64() - e.height;
        return tombstoned.contains(e.pubkey) || age > max_age;
    });
    std::vector<DoubleSignEvidence> out;
    for (const auto& e : evidence) {
        auto set = validator_set(Height(e.height));
        std::optional<ValidatorSet> given;
        if (set) given = std::move(*set);
        if (bft_data::verify_evidence(e, given)) out.push_back(e);
    }
    return out;
}

Result<BftData> State::bft_data_for(Height h) {
    std::optional<tessaril::Bytes> certificate;
    std::optional<ValidatorSet> parent_set;
    if (h.as_u64() >= 2) {
        auto stored = chain.commit_certificate(h.as_u64() - 1);
        if (!stored) return Report::of(stored.error().message());
        certificate = std::move(*stored);
        parent_set = TESSARIL_TRY(validator_set(Height(h.as_u64() - 1)));
    }
    auto included = evidence_to_include(h);
    return bft_data::build(h.as_u64(), certificate, parent_set, std::move(included));
}

Result<void> State::verify_bft_data(Height h, const Block& block) const {
    if (!block.bft) return Report::of("block carries no BFT data");
    const BftData& data = *block.bft;
    if (h.as_u64() > 1) {
        const std::uint64_t parent_height = h.as_u64() - 1;
        auto parent = chain.blocks().get_block_by_number(parent_height);
        if (!parent) return Report::of(parent.error().message());
        if (!*parent) return Report::of(fmt::format("parent {} not found", parent_height));
        auto set = TESSARIL_TRY(validator_set(Height(parent_height)));
        std::optional<ValidatorSet> given(std::move(set));
        TESSARIL_TRY(bft_data::verify_last_commit(data, parent_height, (*parent)->header.hash(), given));
    } else if (!data.last_commit.empty() || !data.last_commit_signers.empty()) {
        return Report::of("height 1 carries a last commit");
    }
    for (const auto& e : data.evidence) {
        auto set = validator_set(Height(e.height));
        std::optional<ValidatorSet> given;
        if (set) given = std::move(*set);
        TESSARIL_TRY(bft_data::verify_evidence(e, given));
    }
    return {};
}

}  // namespace tessaril_bft::app
