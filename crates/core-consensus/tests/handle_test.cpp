// Effect sequences of the core on a scripted engine: each case feeds inputs
// and compares the effects (compact strings), the log lines and the state.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node.hpp"

namespace {

using namespace qor_rarodadezuva_core_consensus;
using namespace qor_rarodadezuva_core_consensus::testing;
using S = std::vector<std::string>;
using ct::Duration;

// Wraps a plain round number, so the value built here has a definite round and not nil.
LocallyProposedValue<Ctx> local(std::uint64_t h, std::uint32_t r, std::uint64_t v) {
    return LocallyProposedValue<Ctx>{h, Round::some(r), value(v)};
}

// Node #1 of four; #2 proposes height 1 round 0, #3 round 1, #4 round 2, #1 round 3.
Node follower(ValuePayload payload = ValuePayload::ProposalOnly) { return Node(4, 1, payload); }

// The default node is validator #2. start() returns the effects of that one input, in order, and
// GetValue comes last because both timers are set before the application is asked.
TEST(StartHeight, ProposerStartsRoundZeroAndAsksForAValue) {
    Node n;  // #2 proposes height 1 round 0
    EXPECT_EQ(n.start(1), (S{"CancelAllTimeouts", "CancelAllTimeouts", "StartRound(h1 r0 #2 Proposer)",
                             "ScheduleTimeout(Rebroadcast/0)", "ScheduleTimeout(Propose/0)", "GetValue(h1 r0)"}));
    // The replay line comes after the round has started and is logged even when nothing was
    // buffered.
    EXPECT_EQ(n.logs(), (S{
                            "INFO Starting new height height=1",
                            "INFO Starting new round height=1 round=0 proposer=0000000000000000000000000000000000000002 role=Proposer",
                            "DEBUG Transitioned to new step step.previous=Unstarted step.new=Propose",
                            "INFO Scheduling timeout round=0 step=Propose",
                            "INFO Requesting value from application height=1 round=0",
                            "DEBUG Replaying inputs count=0",
                        }));
    EXPECT_EQ(n.metrics->height.get(), 1);
    EXPECT_EQ(n.metrics->round.get(), 0);
}

TEST(StartHeight, ReplaysThisHeightAndDropsLowerOnes) {
    Node n = follower();
    n.start(1);
    // Votes for a later height are buffered without being verified. Verification and the log
    // append happen at replay, as the effects of start(3) show.
    n.run(CInput::vote(prevote(2, 0, 5, 3)));
    n.run(CInput::vote(prevote(3, 0, 9, 3)));
    n.run(CInput::vote(prevote(3, 0, 9, 4)));
    // Two counts: the distinct heights waiting (2 and 3) and the inputs waiting (one plus two).
    EXPECT_EQ(n.metrics->queue_heights.get(), 2);
    EXPECT_EQ(n.metrics->queue_size.get(), 3);
    n.capture->clear();
    auto fx = n.start(3);
    // #1 proposes height 3 round 2: at round 0 #4 does.
    EXPECT_EQ(fx, (S{"CancelAllTimeouts", "CancelAllTimeouts", "StartRound(h3 r0 #4 Validator)",
                     "ScheduleTimeout(Rebroadcast/0)", "ScheduleTimeout(Propose/0)",
                     "VerifySignature(Prevote h3 r0 v9 #3)", "WalAppend(Prevote h3 r0 v9 #3)",
                     "VerifySignature(Prevote h3 r0 v9 #4)", "WalAppend(Prevote h3 r0 v9 #4)"}));
    // removed and remaining count heights, not inputs: height 2 goes as a whole and height 3
    // stays, with its two votes.
    EXPECT_TRUE(n.logged("TRACE Shifted bounded queue min_index=3 removed=1 remaining=1"));
    EXPECT_TRUE(n.logged("DEBUG Replaying inputs count=2"));
    EXPECT_EQ(n.state.input_queue.len(), 0u);
    EXPECT_EQ(n.metrics->queue_size.get(), 0);
}

// The third argument of start() marks a restart. The buffer is then emptied without replay, so
// peers have to send those inputs again.
TEST(StartHeight, RestartDropsTheBufferedInputsUnreplayed) {
    Node n = follower();
    n.start(1);
    n.run(CInput::vote(prevote(2, 0, 5, 3)));
    n.start(2);
    n.capture->clear();
    n.run(CInput::vote(prevote(3, 0, 5, 3)));
    n.run(CInput::round_certificate(ct::RoundCertificate<Ctx>{}));  // height 0: dropped
    // Five effects: two cancels, the round start and two timers. A replayed vote would have added
    // its verification and its log append.
    EXPECT_EQ(n.start(3, std::nullopt, true).size(), 5u);
    EXPECT_FALSE(n.logged("DEBUG Replaying inputs"));
    EXPECT_EQ(n.state.input_queue.len(), 0u);
}

// Replay runs inside the start of the height, so an error in one buffered input becomes the result
// of the start. The buffer has been emptied by then, and #4's vote is gone as well.
TEST(StartHeight, AReplayedFailureFailsTheStartAndLosesTheRest) {
    Node n = follower();
    n.start(1);
    n.run(CInput::vote(prevote(2, 0, 5, 3)));
    n.run(CInput::vote(prevote(2, 0, 5, 4)));
    // Answers the signature check with Continue. It can be installed after the votes were fed in,
    // since buffering them asks for no check.
    n.overrides[EK::VerifySignature] = [](const CEffect&) { return CResume::cont(); };
    auto fx = n.start(2);
    // The list ends at #3's check: #4's vote is not tried after the failure.
    EXPECT_EQ(fx.back(), "VerifySignature(Prevote h2 r0 v5 #3)");
    ASSERT_FALSE(*n.last);
    EXPECT_EQ(n.last->error().message(), "Unexpected resume: Continue, expected one of: Resume::SignatureValidity(valid)");
    EXPECT_EQ(n.state.input_queue.len(), 0u);
}

TEST(Timeouts, CurrentRoundIsLoggedAndAppliedOtherRoundsIgnored) {
    Node n = follower();
    n.start(1);
    n.run(CInput::timeout_elapsed(ct::Timeout::propose(Round::some(0))));
    // The node's own vote takes the path of a received one: signed, verified, appended to the log
    // and then published. A vote that peers have seen is therefore already in the log when the
    // node restarts.
    EXPECT_EQ(n.effects, (S{"WalAppend(Timeout Propose/0)", "CancelTimeout(Propose/0)", "SignVote(Prevote h1 r0 nil #1)",
                            "VerifySignature(Prevote h1 r0 nil #1)", "WalAppend(Prevote h1 r0 nil #1)",
                            "PublishConsensusMsg(Prevote h1 r0 nil #1)", "ScheduleTimeout(Rebroadcast/0)"}))
        << "a step change into Prevote cancels the propose timer before any output";
    n.capture->clear();
    // A timeout of another round is refused before the log append, so it leaves no trace in the
    // log.
    EXPECT_EQ(n.run(CInput::timeout_elapsed(ct::Timeout::prevote(Round::some(2)))), S{});
    EXPECT_EQ(n.logs(), (S{"DEBUG Ignoring timeout for different round height=1 round=0 timeout.round=2"}));
    // The round matches here, but nothing has been decided, so a FinalizeHeight timeout has
    // nothing to finish.
    EXPECT_EQ(n.run(CInput::timeout_elapsed(
                  ct::Timeout{ct::TimeoutKind::finalize_height(Duration::from_secs(1)), Round::some(0)})),
              S{});
}

TEST(Timeouts, Rebroadcast) {
    Node passive(4, 1, ValuePayload::ProposalOnly, 0);
    // Nothing has been signed and no round certificate is held, so the timeout just sets itself
    // again. The metric still counts it.
    passive.start(1);
    EXPECT_EQ(passive.run(CInput::timeout_elapsed(ct::Timeout::rebroadcast(Round::some(0)))),
              (S{"ScheduleTimeout(Rebroadcast/0)"}));
    EXPECT_EQ(passive.metrics->rebroadcast_timeouts.get(), 1u);

    // Round 1 entered by a precommit-any certificate of round 0: both own
    // votes of round 1 and the certificate are republished.
    Node n = follower();
    n.start(1);
    // Three of four validators reach the required power of 3. The node need not have voted in
    // round 0 itself for the precommit timeout to move it on.
    for (std::uint32_t v : {2u, 3u, 4u}) n.run(CInput::vote(precommit(1, 0, std::nullopt, v)));
    n.run(CInput::timeout_elapsed(ct::Timeout::precommit(Round::some(0))));
    ASSERT_EQ(n.state.round(), Round::some(1));
    // No proposal has come in round 1, so the propose timeout makes the node prevote nil. That is
    // the first of the two votes to be repeated.
    n.run(CInput::timeout_elapsed(ct::Timeout::propose(Round::some(1))));
    // The node's own nil prevote counts too: with #2 and #3 it makes three, and the node
    // precommits nil. #4's vote comes on top.
    for (std::uint32_t v : {2u, 3u, 4u}) n.run(CInput::vote(prevote(1, 1, std::nullopt, v)));
    ASSERT_TRUE(n.state.last_signed_precommit.has_value());
    n.capture->clear();
    EXPECT_EQ(n.run(CInput::timeout_elapsed(ct::Timeout::rebroadcast(Round::some(1)))),
              (S{"RepublishVote(Prevote h1 r1 nil #1)", "RepublishVote(Precommit h1 r1 nil #1)",
                 "RepublishRoundCertificate(h1 r0)", "ScheduleTimeout(Rebroadcast/1)"}));
    EXPECT_EQ(n.logs()[1], "INFO Rebroadcasting vote at Precommit step height=1 round=1 vote_height=1 vote_round=1");
}

// Builds a certificate of signed nil votes from the given validators. Two of four are enough to
// skip to a round, being more than a third of the power. The vote type matters to callers who want
// the same validators to prevote later in that round.
ct::RoundCertificate<Ctx> skip_certificate(std::uint64_t h, std::uint32_t r, std::vector<std::uint32_t> from,
                                           ct::VoteType type = ct::VoteType::Prevote) {
    std::vector<ct::SignedVote<Ctx>> votes;
    for (auto v : from) votes.push_back(vote(type, h, r, std::nullopt, v));
    return ct::RoundCertificate<Ctx>::new_from_votes(h, Round::some(r), ct::RoundCertificateType::Skip, votes);
}

TEST(Liveness, RoundThreeEnteredByARoundCertificate) {
    Node n = follower();
    n.start(1);
    // The certificate is verified as a whole, then its votes are appended one by one without
    // separate signature checks. It is passed on before the node leaves its old round. In round 3
    // the node is proposer itself, hence GetValue.
    EXPECT_EQ(n.run(CInput::round_certificate(skip_certificate(1, 3, {2, 3}))),
              (S{"VerifyRoundCertificate(h1 r3)", "WalAppend(Prevote h1 r3 nil #2)", "WalAppend(Prevote h1 r3 nil #3)",
                 "PublishLivenessMsg(RoundCert h1 r3 n2)", "CancelAllTimeouts",
                 "StartRound(h1 r3 #1 Proposer)", "ScheduleTimeout(Rebroadcast/3)", "ScheduleTimeout(Propose/3)",
                 "GetValue(h1 r3)", "CancelTimeout(Rebroadcast/3)"}));
    EXPECT_TRUE(n.logged("INFO Sending round certificate cert.certificate.height=1 cert.enter_round=3 number_of_votes=2"));
    // The same certificate again is from the same round now.
    n.capture->clear();
    // The round is compared before the signatures, so a repeated certificate costs no
    // verification.
    EXPECT_EQ(n.run(CInput::round_certificate(skip_certificate(1, 3, {2, 3}))), S{});
    EXPECT_TRUE(n.logged("DEBUG Skip round certificate from same or older round certificate.round=3 consensus.round=3"));

    Node passive(4, 2, ValuePayload::ProposalOnly, 0);
    passive.start(1);
    // StartRound stands one place earlier than in the list above, and the role is None although
    // the node knows that #1 proposes.
    EXPECT_EQ(passive.run(CInput::round_certificate(skip_certificate(1, 3, {2, 3}))).at(4),
              "StartRound(h1 r3 #1 None)");
}

TEST(Liveness, CertificateChecks) {
    Node n = follower();
    n.start(1);
    auto bad = skip_certificate(1, 2, {2, 3});
    // One bad signature out of two spoils the whole certificate: no vote from it is logged and the
    // round does not change.
    bad.round_signatures[1].signature.bytes[30] ^= 1;
    EXPECT_EQ(n.run(CInput::round_certificate(bad)), (S{"VerifyRoundCertificate(h1 r2)"}));
    EXPECT_TRUE(n.logged("WARN Invalid round certificate: Invalid round signature:"));
    // A certificate for another height produces no effect, not even a verification.
    EXPECT_EQ(n.run(CInput::round_certificate(skip_certificate(2, 2, {2, 3}))), S{});

    ct::PolkaCertificate<Ctx> polka{1, Round::some(0), tc::TestValueId{7}, {}};
    // The signatures are taken from real prevotes for the same height, round and value, which is
    // what the verification of the certificate checks them against.
    for (std::uint32_t v : {2u, 3u, 4u}) polka.polka_signatures.push_back({tc::TestAddress::of(v), prevote(1, 0, 7, v).signature});
    auto fx = n.run(CInput::polka_certificate(polka));
    // Stops the test before the indexing below if fewer effects came.
    ASSERT_GE(fx.size(), 2u);
    EXPECT_EQ(fx[0], "VerifyPolkaCertificate(h1 r0 v7)");
    EXPECT_EQ(fx[1], "WalAppend(Polka h1 r0 v7)");
    // Once a polka is held, a second copy is dropped before verification.
    EXPECT_EQ(n.run(CInput::polka_certificate(polka)), S{}) << "already known";
    // Two valid signatures of four validators: the power of 2 is below the required 3. This shows
    // only after the verification effect, and nothing is logged to disk.
    ct::PolkaCertificate<Ctx> weak{1, Round::some(1), tc::TestValueId{7}, {}};
    for (std::uint32_t v : {2u, 3u}) weak.polka_signatures.push_back({tc::TestAddress::of(v), prevote(1, 1, 7, v).signature});
    EXPECT_EQ(n.run(CInput::polka_certificate(weak)), (S{"VerifyPolkaCertificate(h1 r1 v7)"}));
    EXPECT_TRUE(n.logged("WARN Invalid polka certificate: Not enough voting power has signed the certificate: signed=2, total=4, expected=3"));
}

// The proof of lock of a split height. Equivocating #4 reached #1 first
// with a prevote for v8, so the prevotes #1 counts never make v7's polka of
// round 0; only the certificate does. Its first copy came while #1 was a
// height behind and is dropped there, so #1 follows #2's re-proposal of v7
// only once the proposer publishes the certificate again.
TEST(Liveness, ProofOfLockComesOnlyWithTheRepublishedCertificate) {
    Node n = follower();
    n.start(1);
    ct::PolkaCertificate<Ctx> polka{2, Round::some(0), tc::TestValueId{7}, {}};
    for (std::uint32_t v : {2u, 3u, 4u}) polka.polka_signatures.push_back({tc::TestAddress::of(v), prevote(2, 0, 7, v).signature});
    n.capture->clear();
    // Unlike a vote for a later height, a polka certificate for one is not buffered, so starting
    // height 2 does not bring it back.
    EXPECT_EQ(n.run(CInput::polka_certificate(polka)), S{});
    EXPECT_TRUE(n.logged("WARN Polka certificate height mismatch certificate.height=2 consensus.height=1"));

    n.start(2);
    // The order matters. #4's v8 arrives first and is the vote that counts for #4, so its later v7
    // adds nothing. That leaves v7 with #2 and #3, power 2 of the required 3.
    for (auto v : {prevote(2, 0, 8, 4), prevote(2, 0, 7, 2), prevote(2, 0, 7, 3), prevote(2, 0, 7, 4)}) n.run(CInput::vote(v));
    ASSERT_TRUE(n.state.driver.polka_certificates().empty());
    ASSERT_FALSE(n.state.driver.valid().has_value());
    // Moves the node to round 3 of height 2, where #2 is proposer: (2 + 3) % 4 + 1 = 2.
    n.run(CInput::round_certificate(skip_certificate(2, 3, {2, 3})));
    ASSERT_EQ(n.state.round(), Round::some(3));
    // #2 re-proposes its locked v7: without the proof #1 waits.
    EXPECT_EQ(n.run(CInput::proposal(proposal(2, 3, 7, 2, Round::some(0)))),
              (S{"VerifySignature(Proposal h2 r3 v7 pol0 #2)", "WalAppend(Proposal h2 r3 v7 pol0 #2)"}));
    auto fx = n.run(CInput::polka_certificate(polka));
    ASSERT_GE(fx.size(), 3u);
    EXPECT_EQ(fx[0], "VerifyPolkaCertificate(h2 r0 v7)");
    EXPECT_EQ(fx[1], "WalAppend(Polka h2 r0 v7)");
    // Searched for and not indexed, since other effects stand between the log append and the vote.
    EXPECT_NE(std::find(fx.begin(), fx.end(), "PublishConsensusMsg(Prevote h2 r3 v7 #1)"), fx.end());
}

TEST(Votes, BadVotesAreDroppedAndDuplicatesSilent) {
    Node n = follower();
    n.start(1);
    auto v = prevote(1, 0, 7, 3);
    // Two effects, verification and log append. This is the measure for the cases below, which
    // stop earlier.
    EXPECT_EQ(n.run(CInput::vote(v)).size(), 2u);
    n.capture->clear();
    // The copy is recognised before its signature is checked, so a peer repeating votes causes no
    // verification work.
    EXPECT_EQ(n.run(CInput::vote(v)), S{});
    EXPECT_TRUE(n.logs().empty()) << "a duplicate makes no event";
    // Membership is checked before the signature: #9 is not among the four validators, and no
    // effect is made.
    EXPECT_EQ(n.run(CInput::vote(prevote(1, 0, 7, 9))), S{});
    EXPECT_TRUE(n.logged("WARN Received vote from unknown validator consensus.height=1 vote.height=1 vote.round=0 validator=0000000000000000000000000000000000000009"));
    // Uses #4, who has not voted yet. The vote reaches verification, fails there and is not
    // appended to the log.
    auto forged = prevote(1, 0, 7, 4);
    forged.signature.bytes[25] ^= 1;
    EXPECT_EQ(n.run(CInput::vote(forged)), (S{"VerifySignature(Prevote h1 r0 v7 #4)"}));
    EXPECT_TRUE(n.logged("WARN Received vote with invalid signature: Prevote(height: 1, round: 0, value: 7, from: 0000000000000000000000000000000000000004)"));
    // Height 0 is below the current height 1. Lower heights are dropped, higher ones buffered.
    EXPECT_EQ(n.run(CInput::vote(prevote(0, 0, 7, 4))), S{});
    EXPECT_TRUE(n.logged("DEBUG Received vote for lower height, dropping"));
}

TEST(Votes, ExtensionsAreCheckedOnPrecommitsForValuesOnly) {
    Node n = follower();
    n.start(1);
    // Attaching the extension changes the message, so the vote is signed again. Otherwise the old
    // signature would belong to another message.
    auto with_ext = [](ct::SignedVote<Ctx> sv) {
        sv.message.extension = tc::TestSignedExtension{tessaril::Bytes{1, 2, 3}, {}};
        return tc::sign(sv.message);
    };
    // Rejects every extension it is asked about, so a vote that still gets through was not asked
    // about.
    n.overrides[EK::VerifyVoteExtension] = [](const CEffect&) {
        return CResume::vote_extension_validity(VoteExtensionError::InvalidVoteExtension);
    };
    // The extension is checked after the signature and before the log append, so a rejected
    // precommit leaves nothing in the log.
    EXPECT_EQ(n.run(CInput::vote(with_ext(precommit(1, 0, 7, 3)))),
              (S{"VerifySignature(Precommit h1 r0 v7 #3)", "VerifyVoteExtension(h1 r0 v7)"}));
    EXPECT_TRUE(n.logged("WARN Received vote with invalid extension: Precommit(height: 1, round: 0, value: 7, from: 0000000000000000000000000000000000000003, extension: 3 bytes), reason: Invalid vote extension"));
    // The prevote carries the same extension and is accepted, because no extension check is made
    // for it.
    EXPECT_EQ(n.run(CInput::vote(with_ext(prevote(1, 0, 7, 3)))),
              (S{"VerifySignature(Prevote h1 r0 v7 #3)", "WalAppend(Prevote h1 r0 v7 #3)"}));
}

TEST(Proposals, PayloadModes) {
    // Proposal only: the proposal carries its value and reaches the driver at once.
    Node a = follower(ValuePayload::ProposalOnly);
    a.start(1);
    // pol-1 is how a nil proof-of-lock round prints. With the value at hand the node prevotes
    // within the same input.
    EXPECT_EQ(a.run(CInput::proposal(proposal(1, 0, 7, 2))),
              (S{"VerifySignature(Proposal h1 r0 v7 pol-1 #2)", "WalAppend(Proposal h1 r0 v7 pol-1 #2)",
                 "CancelTimeout(Propose/0)", "SignVote(Prevote h1 r0 v7 #1)", "VerifySignature(Prevote h1 r0 v7 #1)",
                 "WalAppend(Prevote h1 r0 v7 #1)", "PublishConsensusMsg(Prevote h1 r0 v7 #1)",
                 "ScheduleTimeout(Rebroadcast/0)"}));

    // Proposal and parts: the proposal waits for its value.
    Node b = follower(ValuePayload::ProposalAndParts);
    b.start(1);
    EXPECT_EQ(b.run(CInput::proposal(proposal(1, 0, 7, 2))),
              (S{"VerifySignature(Proposal h1 r0 v7 pol-1 #2)", "WalAppend(Proposal h1 r0 v7 pol-1 #2)"}));
    EXPECT_TRUE(b.logged("DEBUG No full proposal for this round yet, stored proposal for later proposal.height=1 proposal.round=0"));
    // Proposer #2 and a nil valid round match a first proposal for round 0. The same value is used
    // for the parts-only nodes below.
    ProposedValue<Ctx> pv{1, Round::some(0), Round::nil(), tc::TestAddress::of(2), value(7), ct::Validity::Valid};
    EXPECT_EQ(b.run(CInput::proposed_value(pv, ValueOrigin::Consensus)).at(0), "WalAppend(Value h1 r0 v7 Valid)");
    // Index 1 between the two is the cancelled propose timer. The prevote comes only now that both
    // proposal and value are there.
    EXPECT_EQ(b.effects.at(2), "SignVote(Prevote h1 r0 v7 #1)");

    // Parts only: the value implies a proposal that this node signs itself.
    Node c = follower(ValuePayload::PartsOnly);
    c.start(1);
    // The signed proposal names #2, the round's proposer, although #1 signs it. It is used inside
    // the node and does not appear among the published messages.
    EXPECT_EQ(c.run(CInput::proposed_value(pv, ValueOrigin::Consensus)),
              (S{"WalAppend(Value h1 r0 v7 Valid)", "SignProposal(Proposal h1 r0 v7 pol-1 #2)",
                 "CancelTimeout(Propose/0)", "SignVote(Prevote h1 r0 v7 #1)", "VerifySignature(Prevote h1 r0 v7 #1)",
                 "WalAppend(Prevote h1 r0 v7 #1)", "PublishConsensusMsg(Prevote h1 r0 v7 #1)",
                 "ScheduleTimeout(Rebroadcast/0)"}));

    // A value naming another proposer than the round's never reaches the driver.
    Node e = follower(ValuePayload::PartsOnly);
    e.start(1);
    auto forged = pv;
    forged.proposer = tc::TestAddress::of(3);
    // The value is appended to the log before its proposer is compared, so the log holds it even
    // though no vote follows.
    EXPECT_EQ(e.run(CInput::proposed_value(forged, ValueOrigin::Consensus)), (S{"WalAppend(Value h1 r0 v7 Valid)"}));
    EXPECT_TRUE(e.logged("WARN Received proposal from a non-proposer consensus.height=1 proposal.height=1 proposer=0000000000000000000000000000000000000003 expected=0000000000000000000000000000000000000002"));

    // Own proposal in parts-only mode is not published as a message.
    Node d(4, 2, ValuePayload::PartsOnly);
    d.start(1);
    // Node #2 is the proposer here. The effects are searched for the one message that must be
    // absent and are not compared as a whole.
    auto fx = d.run(CInput::propose(local(1, 0, 7)));
    EXPECT_EQ(std::count(fx.begin(), fx.end(), "PublishConsensusMsg(Proposal h1 r0 v7 pol-1 #2)"), 0);
}

// The four inputs are refused with a log line and no effect. The same node can serve for all of
// them because none changes its height, round or step.
TEST(Proposals, NonProposerAndWrongOwnValues) {
    Node n = follower();
    n.start(1);
    // The sender is compared with the round's proposer before the signature check, so a validly
    // signed proposal from #3 gets no further.
    EXPECT_EQ(n.run(CInput::proposal(proposal(1, 0, 7, 3))), S{});
    EXPECT_TRUE(n.logged("WARN Received proposal from a non-proposer consensus.height=1 proposal.height=1 proposer=0000000000000000000000000000000000000003 expected=0000000000000000000000000000000000000002"));
    EXPECT_EQ(n.run(CInput::propose(local(1, 1, 7))), S{});
    EXPECT_TRUE(n.logged("DEBUG Ignoring value for round 1, current round: 0"));
    // Height and round are right this time, so the refusal rests on the proposer check alone.
    EXPECT_EQ(n.run(CInput::propose(local(1, 0, 7))), S{});
    EXPECT_TRUE(n.logged("WARN Not the proposer for round 0. Expected proposer: Address(0000000000000000000000000000000000000002), we are: Address(0000000000000000000000000000000000000001)"));
    EXPECT_EQ(n.run(CInput::propose(local(2, 0, 7))), S{});
    EXPECT_TRUE(n.logged("WARN Received locally proposed value for wrong height 2, current height: 1"));
}

// Each part answers one kind of effect with the wrong variant. The error names the variant
// received and the one expected, and the input stops at that effect.
TEST(Resumes, WrongVariantsEndTheInput) {
    Node n;
    n.start(1);
    n.overrides[EK::SignProposal] = [](const CEffect&) { return CResume::cont(); };
    n.run(CInput::propose(local(1, 0, 7)));
    // last holds the result of the latest input and is false on an error.
    ASSERT_FALSE(*n.last);
    EXPECT_EQ(n.last->error().message(), "Unexpected resume: Continue, expected one of: Resume::SignedProposal(signed_proposal)");

    Node m = follower();
    m.start(1);
    m.overrides[EK::SignVote] = [](const CEffect&) { return CResume::cont(); };
    m.run(CInput::timeout_elapsed(ct::Timeout::propose(Round::some(0))));
    ASSERT_FALSE(*m.last);
    EXPECT_EQ(m.last->error().message(), "Unexpected resume: Continue, expected one of: Resume::SignedVote(signed_vote)");

    Node k = follower();
    // Installed before start(), since the effect belongs to starting the height. A normal start
    // cancels twice; the list below ends after the first.
    k.overrides[EK::CancelAllTimeouts] = [](const CEffect&) { return CResume::validator_set(std::nullopt); };
    k.start(1);
    ASSERT_FALSE(*k.last);
    EXPECT_EQ(k.last->error().message(), "Unexpected resume: ValidatorSet(None), expected one of: Resume::Continue");
    EXPECT_EQ(k.effects, S{"CancelAllTimeouts"});
}

// Drives node #2 (proposer of round 0) to a decision of v7 in round 0 with
// precommits of #2, #1 and #3.
void decide_round_zero(Node& n) {
    // The proposer prevotes its own value, so two more prevotes make three of four. The node then
    // precommits, and two more precommits complete the commit.
    n.run(CInput::propose(local(1, 0, 7)));
    // The prevotes have to come first. Otherwise the node would not have precommitted by the time
    // the others' precommits arrive.
    for (std::uint32_t v : {1u, 3u}) n.run(CInput::vote(prevote(1, 0, 7, v)));
    for (std::uint32_t v : {1u, 3u}) n.run(CInput::vote(precommit(1, 0, 7, v)));
}

TEST(Decide, TargetTime) {
    // tail holds the last effects of the deciding input; whatever comes before them is not
    // compared.
    struct Case {
        const char* what;
        // Clock reading at the decision in milliseconds. A negative number means that the height
        // starts without a target time.
        std::int64_t decided_at_ms;
        S tail;
    };
    // The wait is the target time less the time already spent: 2 s - 0.5 s gives a timer of 1.5 s.
    // At 2 s nothing is left, and the node finalizes at once, just as it does without a target.
    const Case cases[] = {
        {"no target", -1, {"VerifyCommitCertificate(h1 r0 v7)", "Decide(h1 r0 v7 n3)", "Finalize(h1 r0 v7 n3)"}},
        {"decided at 0.5 s of 2 s", 500,
         {"VerifyCommitCertificate(h1 r0 v7)", "Decide(h1 r0 v7 n3)", "ScheduleTimeout(FinalizeHeight(1.5s)/0)"}},
        {"decided at 2 s of 2 s", 2000, {"VerifyCommitCertificate(h1 r0 v7)", "Decide(h1 r0 v7 n3)", "Finalize(h1 r0 v7 n3)"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Node n;
        n.start(1, k.decided_at_ms < 0 ? std::nullopt : std::optional(Duration::from_secs(2)));
        // Set after start(), so the reading is the time spent in the height. The -1 of the first
        // case is raised to 0.
        n.clock.set_ms(std::max<std::int64_t>(k.decided_at_ms, 0));
        decide_round_zero(n);
        ASSERT_GE(n.effects.size(), k.tail.size());
        EXPECT_EQ(S(n.effects.end() - static_cast<long>(k.tail.size()), n.effects.end()), k.tail);
        // The round is recorded once at the decision, whether or not finalizing is put off.
        EXPECT_EQ(n.metrics->consensus_round.snapshot().count, 1u);
    }
}

TEST(Decide, FinalizationPeriodCollectsLatePrecommits) {
    Node n;
    n.start(1, Duration::from_secs(2));
    n.clock.set_ms(500);
    decide_round_zero(n);
    ASSERT_TRUE(n.state.in_finalization_period);
    // #4's precommit arrives after the decision and is added to the commit. The prevote after it
    // changes nothing that counts, so the metric stays at 1.
    n.run(CInput::vote(precommit(1, 0, 7, 4)));
    n.run(CInput::vote(prevote(1, 0, 7, 4)));
    EXPECT_EQ(n.metrics->additional_precommits.get(), 1u);
    // A sync response in the period decides nothing again.
    ct::CommitCertificate<Ctx> cert = ct::CommitCertificate<Ctx>::make(
        1, Round::some(0), tc::TestValueId{7}, {precommit(1, 0, 7, 1), precommit(1, 0, 7, 3), precommit(1, 0, 7, 4)});
    auto fx = n.run(CInput::sync_value_response(ct::ValueResponse<Ctx>{peer(), {}, cert}));
    // rfind with position 0 tests for a prefix, so this counts any Decide or Finalize whatever its
    // arguments.
    EXPECT_EQ(std::count_if(fx.begin(), fx.end(), [](const auto& e) { return e.rfind("Decide", 0) == 0 || e.rfind("Finalize", 0) == 0; }), 0);
    EXPECT_TRUE(n.logged("DEBUG Decided using existing proposed value and certificate from sync"));
    n.clock.set_ms(2000);
    // The final certificate has four signatures, the three of the decision and #4's. It was
    // extended since the first check and is verified again before it is handed over.
    EXPECT_EQ(n.run(CInput::timeout_elapsed(ct::Timeout{ct::TimeoutKind::finalize_height(Duration::from_millis(1500)), Round::some(0)})),
              (S{"VerifyCommitCertificate(h1 r0 v7)", "Finalize(h1 r0 v7 n4)"}));
    EXPECT_FALSE(n.state.in_finalization_period);
    // The first timeout closed the period, so a second copy of the same timer must not finalize
    // the height again.
    n.capture->clear();
    EXPECT_EQ(n.run(CInput::timeout_elapsed(ct::Timeout{ct::TimeoutKind::finalize_height(Duration::from_millis(1500)), Round::some(0)})), S{});
    EXPECT_TRUE(n.logged("DEBUG Ignoring FinalizeHeight timeout outside the finalization period"));
}

TEST(Decide, ViaSyncFinalizesAtOnceWithoutVerification) {
    Node n = follower();
    // The target of 2 s is set on purpose: with the clock still at the start, a decision by votes
    // would wait for it.
    n.start(1, Duration::from_secs(2));
    ct::CommitCertificate<Ctx> cert = ct::CommitCertificate<Ctx>::make(
        1, Round::some(0), tc::TestValueId{7}, {precommit(1, 0, 7, 2), precommit(1, 0, 7, 3), precommit(1, 0, 7, 4)});
    // The certificate alone decides nothing, because the value is missing. It is verified here and
    // kept until the value arrives.
    EXPECT_EQ(n.run(CInput::sync_value_response(ct::ValueResponse<Ctx>{peer(), {}, cert})),
              (S{"VerifyCommitCertificate(h1 r0 v7)", "ScheduleTimeout(Precommit/0)", "SyncValue(h1 #2)"}));
    ProposedValue<Ctx> pv{1, Round::some(0), Round::nil(), tc::TestAddress::of(2), value(7), ct::Validity::Valid};
    auto fx = n.run(CInput::proposed_value(pv, ValueOrigin::Sync));
    EXPECT_EQ(fx.front(), "WalAppend(Value h1 r0 v7 Valid)");
    // Decide is followed directly by Finalize, with no FinalizeHeight timer in between. The
    // certificate was verified on arrival, so the count below is zero.
    EXPECT_EQ(S(fx.end() - 2, fx.end()), (S{"Decide(h1 r0 v7 n3)", "Finalize(h1 r0 v7 n3)"}));
    EXPECT_EQ(std::count(fx.begin(), fx.end(), "VerifyCommitCertificate(h1 r0 v7)"), 0);
    EXPECT_TRUE(n.logged("DEBUG Decision via sync, finalizing immediately height=1"));

    // A certificate that does not verify reaches value sync as an invalid value.
    Node m = follower();
    m.start(1);
    // Leaves the signatures of #2 and #3, power 2 of the required 3.
    cert.commit_signatures.pop_back();
    EXPECT_EQ(m.run(CInput::sync_value_response(ct::ValueResponse<Ctx>{peer(), {}, cert})),
              (S{"VerifyCommitCertificate(h1 r0 v7)",
                 "InvalidSyncValue(h1: Invalid certificate: Not enough voting power has signed the certificate: signed=2, total=4, expected=3)"}));
    // The bad certificate is reported as an effect and is not an error of the input, so the node
    // carries on.
    EXPECT_TRUE(*m.last);
}

TEST(Decide, LatePrecommitIsLoggedBeforeItIsPublished) {
    Node n = follower();
    n.start(1);
    // The proposal makes #1 prevote v7. It has not precommitted, because no other prevotes have
    // come to make a polka.
    n.run(CInput::proposal(proposal(1, 0, 7, 2)));
    // #1 prevoted v7; the others' precommits decide before it precommits.
    for (std::uint32_t v : {2u, 3u, 4u}) n.run(CInput::vote(precommit(1, 0, 7, v)));
    // effects holds those of the latest input only, here the third precommit, which brings the
    // decision.
    const auto& fx = n.effects;
    // Gives the index of an effect, or the size of the list if it is absent. That is why presence
    // of the published vote is asserted before its place is compared.
    auto at = [&](const std::string& s) { return std::find(fx.begin(), fx.end(), s) - fx.begin(); };
    ASSERT_NE(at("PublishConsensusMsg(Precommit h1 r0 v7 #1)"), static_cast<long>(fx.size()));
    EXPECT_LT(at("WalAppend(Precommit h1 r0 v7 #1)"), at("PublishConsensusMsg(Precommit h1 r0 v7 #1)"));
    // The node's own precommit goes out before Decide, while the height is still running.
    EXPECT_LT(at("PublishConsensusMsg(Precommit h1 r0 v7 #1)"), at("Decide(h1 r0 v7 n3)"));
    EXPECT_TRUE(n.logged("INFO Late precommit for the decided value round=0"));
}

// The two rounds lie on either side of a limit: from round 10 on, a node that sees a polka also
// sends the proposal and the polka again before it precommits.
TEST(Glue, OwnPrecommitInRoundsNineAndTen) {
    for (std::uint32_t r : {9u, 10u}) {
        SCOPED_TRACE(r);
        Node n = follower();
        n.start(1);
        // Entered by nil precommits, so that #2 and #3 may still prevote v7.
        n.run(CInput::round_certificate(skip_certificate(1, r, {2, 3}, ct::VoteType::Precommit)));
        // The proposer is (height + round) % 4 + 1 with height 1: round 9 gives 10 % 4 + 1 = 3,
        // and round 10 gives 11 % 4 + 1 = 4.
        const std::uint32_t p = (1 + r) % 4 + 1;  // the round's proposer
        n.run(CInput::proposal(proposal(1, r, 7, p)));
        // With the node's own prevote these make three. The expected list therefore begins with
        // #3's vote, the latest input and the one that completes the polka.
        for (std::uint32_t v : {2u, 3u}) n.run(CInput::vote(prevote(1, r, 7, v)));
        S want = {"VerifySignature(Prevote h1 r" + std::to_string(r) + " v7 #3)",
                  "WalAppend(Prevote h1 r" + std::to_string(r) + " v7 #3)"};
        if (r >= 10) {
            want.push_back(fmt::format("RestreamProposal(h1 r{} pol-1 #{} v7)", r, p));
            want.push_back(fmt::format("PublishConsensusMsg(Proposal h1 r{} v7 pol-1 #{})", r, p));
            want.push_back(fmt::format("PublishLivenessMsg(Polka h1 r{} v7 n3)", r));
        }
        // The round is put in for {0}. As the format strings come from a list, fmt cannot check
        // them at compile time and needs fmt::runtime.
        for (const char* e : {"ExtendVote(h1 r{0} v7)", "SignVote(Precommit h1 r{0} v7 #1)", "VerifySignature(Precommit h1 r{0} v7 #1)",
                              "WalAppend(Precommit h1 r{0} v7 #1)", "ScheduleTimeout(Precommit/{0})",
                              "PublishConsensusMsg(Precommit h1 r{0} v7 #1)",
                              "ScheduleTimeout(Rebroadcast/{0})"})
            want.push_back(fmt::format(fmt::runtime(e), r));
        EXPECT_EQ(n.effects, want);
    }
}

TEST(Mends, NoConflictingOwnVoteAfterARestart) {
    // Node #1 enters round 2 by a skip certificate, prevotes nil there,
    // stores #4's proposal of round 2 and crashes; its log holds its prevote
    // and the proposal, not the certificate's votes.
    Node before = follower();
    before.start(1);
    // Stands in for the log of the crashed node: the inputs in the order in which they are
    // replayed.
    std::vector<CInput> wal;
    before.run(CInput::round_certificate(skip_certificate(1, 2, {2, 3})));
    // No proposal has arrived in round 2, so the timeout makes the node sign a nil prevote there.
    // This is the vote that must not be contradicted later.
    before.run(CInput::timeout_elapsed(ct::Timeout::propose(Round::some(2))));
    ASSERT_EQ(before.state.last_signed_prevote->message.value, ct::NilOrVal<tc::TestValueId>::nil());
    wal.push_back(CInput::vote(*before.state.last_signed_prevote));
    wal.push_back(CInput::proposal(proposal(1, 2, 5, 4)));

    // After the restart: re-initialised, replayed into round 0, then taken
    // back to round 2 by the republished certificate.
    Node after = follower();
    after.start(1);
    // The replay happens in round 0. The vote and the proposal belong to round 2 and are kept
    // until the node gets there; the vote also becomes its last signed prevote.
    for (auto& in : wal) after.run(std::move(in));
    after.capture->clear();
    // On entering round 2 the node finds the proposal for v5 and would prevote it. Its nil prevote
    // of the same round stands against that, since two different prevotes in one round are
    // equivocation.
    auto fx = after.run(CInput::round_certificate(skip_certificate(1, 2, {2, 3})));
    for (const auto& e : fx) EXPECT_NE(e, "SignVote(Prevote h1 r2 v5 #1)");
    EXPECT_TRUE(after.logged("WARN Not signing a vote that conflicts with our own earlier vote vote_type=Prevote round=2 value=5 signed_value=Nil"));
    ASSERT_TRUE(after.state.last_signed_prevote.has_value());
    // The refused vote must not replace the record, or the rebroadcast below would send the wrong
    // one.
    EXPECT_EQ(after.state.last_signed_prevote->message.value, ct::NilOrVal<tc::TestValueId>::nil());
    EXPECT_EQ(fx.back(), "CancelTimeout(Rebroadcast/2)");
    EXPECT_NE(std::find(fx.begin(), fx.end(), "ScheduleTimeout(Rebroadcast/2)"), fx.end());
    // The rebroadcast repeats the earlier vote.
    EXPECT_EQ(after.run(CInput::timeout_elapsed(ct::Timeout::rebroadcast(Round::some(2)))).at(0),
              "RepublishVote(Prevote h1 r2 nil #1)");
}

TEST(Mends, NoConflictingOwnProposalAfterARestart) {
    // Node #4 proposed v5 in round 2 before it crashed; its replay restores
    // that proposal while the node is in round 0, where it then sees a
    // polka for #2's v9. Taken to round 2 again, it would re-propose v9.
    Node n(4, 4);
    n.start(1);
    // #4 is the proposer of round 2, as (1 + 2) % 4 + 1 = 4, so this is the node's own proposal
    // coming back.
    n.run(CInput::proposal(proposal(1, 2, 5, 4)));
    n.run(CInput::proposal(proposal(1, 0, 9, 2)));
    // #4 has prevoted v9 itself on seeing the proposal. With #1 and #2 that makes a polka, and v9
    // becomes the valid value a later proposer has to offer again.
    for (std::uint32_t v : {1u, 2u}) n.run(CInput::vote(prevote(1, 0, 9, v)));
    ASSERT_TRUE(n.state.driver.valid().has_value());
    n.capture->clear();
    auto fx = n.run(CInput::round_certificate(skip_certificate(1, 2, {1, 2})));
    // Tests the prefix, so a proposal for any value fails here, not just one for v9.
    for (const auto& e : fx) EXPECT_EQ(e.rfind("SignProposal", 0), std::string::npos) << e;
    EXPECT_TRUE(n.logged("WARN Not signing a proposal that conflicts with our own earlier proposal height=1 round=2 value=9 signed_value=5"));
}

TEST(Budget, FourMebibyteProposalsForAHundredHeights) {
    Node n = follower();
    n.start(1);
    constexpr std::size_t MIB = 1 << 20;
    // 100 heights with five proposals of 4 MiB each offer 2000 MiB, far more than the queue may
    // hold.
    for (std::uint64_t h = 2; h < 102; ++h)
        for (std::uint32_t r = 0; r < 5; ++r) n.run(CInput::proposal(proposal(h, r, h * 10 + r, 1, Round::nil(), 4 * MIB)));
    EXPECT_LE(n.state.input_queue.held_bytes(), 128 * MIB);
    // The limit is filled exactly: 32 proposals of 4 MiB are 128 MiB. At five per height that is
    // heights 2 to 7 in full and two more, which leaves no room for height 9.
    EXPECT_EQ(n.state.input_queue.held_bytes(), 32u * 4 * MIB);
    // The nearest heights must survive, since they are needed first. Later messages for distant
    // heights may not push them out.
    EXPECT_TRUE(n.state.input_queue.contains(2));
    EXPECT_FALSE(n.state.input_queue.contains(9));
    // Height 2's proposals are still replayed when it starts.
    n.capture->clear();
    n.start(2);
    // count is the number of inputs taken from the queue, not of those accepted: #1 is not the
    // proposer in most of these rounds.
    EXPECT_TRUE(n.logged("DEBUG Replaying inputs count=5"));
}

TEST(State, PrintState) {
    Node n = follower();
    n.start(1);
    // #3 prevotes nil and #4 precommits v7: two different voters with power 1 each. The nil
    // precommit line stays at 0 because the one precommit is for a value.
    n.run(CInput::vote(prevote(1, 0, std::nullopt, 3)));
    n.run(CInput::vote(precommit(1, 0, 7, 4)));
    n.capture->clear();
    n.state.print_state();
    EXPECT_EQ(n.logs(), (S{"INFO Number of validators having voted: 2 / 4", "INFO Total voting power of validators: 4",
                           "INFO Voting power required: 3", "INFO Total voting power of validators having voted: 2",
                           "INFO Total voting power of validators having prevoted nil: 1",
                           "INFO Total voting power of validators having precommited nil: 0",
                           "INFO Total weight of prevotes: 1", "INFO Total weight of precommits: 1"}));
}

}  // namespace

namespace {

using namespace qor_rarodadezuva_core_consensus;
using namespace qor_rarodadezuva_core_consensus::testing;

// When the core updates its metrics, row by row.
TEST(Metrics, WhenUpdated) {
    // run drives a new node through its inputs. check gets it as const and can only read the
    // metrics.
    struct Row {
        const char* what;
        std::function<void(Node&)> run;
        std::function<void(const Node&)> check;
    };
    const Row rows[] = {
        {"a new height sets height and round and starts the block timer",
         [](Node& n) { n.start(1); },
         [](const Node& n) {
             EXPECT_EQ(n.metrics->height.get(), 1);
             EXPECT_EQ(n.metrics->round.get(), 0);
             // A nonzero start time is the sign that the timer is running.
             EXPECT_NE(n.metrics->block_start_ms.load(), 0u);
         }},
        {"the proposer's own value starts the consensus timer",
         [](Node& n) {
             n.start(1);
             // The consensus timer starts with the proposal, not with the height, so the proposer
             // has to supply its value first.
             n.run(CInput::propose(LocallyProposedValue<Ctx>{1, Round::some(0), value(7)}));
         },
         [](const Node& n) { EXPECT_NE(n.metrics->consensus_start_ms.load(), 0u); }},
        {"a decision in round 0 observes both timers and both round histograms",
         [](Node& n) {
             n.start(1);
             n.run(CInput::propose(LocallyProposedValue<Ctx>{1, Round::some(0), value(7)}));
             // Two votes of each type are enough, as the node adds its own prevote and precommit
             // to reach three of four.
             for (std::uint32_t v : {1u, 3u}) n.run(CInput::vote(prevote(1, 0, 7, v)));
             for (std::uint32_t v : {1u, 3u}) n.run(CInput::vote(precommit(1, 0, 7, v)));
         },
         [](const Node& n) {
             EXPECT_EQ(n.metrics->consensus_time.snapshot().count, 1u);
             EXPECT_EQ(n.metrics->time_per_block.snapshot().count, 1u);
             // Round 0 adds nothing to the sum, so a sum of zero shows that no later round was
             // recorded.
             EXPECT_EQ(n.metrics->consensus_round.snapshot().sum, 0.0);
             EXPECT_EQ(n.metrics->proposal_round.snapshot().count, 1u);
             EXPECT_GE(n.metrics->time_per_step.size(), 3u);
         }},
        {"a rebroadcast timeout counts once",
         [](Node& n) {
             n.start(1);
             n.run(CInput::timeout_elapsed(ct::Timeout::rebroadcast(Round::some(0))));
         },
         [](const Node& n) { EXPECT_EQ(n.metrics->rebroadcast_timeouts.get(), 1u); }},
        {"a buffered input sets the queue gauges",
         [](Node& n) {
             n.start(1);
             // Height 4 is ahead of height 1, so the vote waits in the queue: one height with one
             // input.
             n.run(CInput::vote(prevote(4, 0, 7, 3)));
         },
         [](const Node& n) {
             EXPECT_EQ(n.metrics->queue_heights.get(), 1);
             EXPECT_EQ(n.metrics->queue_size.get(), 1);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new node per row keeps counts of an earlier row out of the exact comparisons.
        Node n;
        row.run(n);
        row.check(n);
    }
}

}  // namespace
