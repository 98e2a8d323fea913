/*
 * Turns an effect's numeric kind into its name through a fixed table, with a placeholder for
 * numbers outside it.
 */
#include <array>
#include <cstdint>
#include <string_view>

namespace qor_rarodadezuva_core_consensus {

std::string_view effect_name(std::uint8_t kind) noexcept {
    // Position is meaning: kind 0 is CancelAllTimeouts and kind 22 is VerifyVoteExtension, so
    // entries must follow the effect enum's order.
    static constexpr std::array<std::string_view, 23> NAMES = {
        "CancelAllTimeouts", "CancelTimeout",      "ScheduleTimeout",         "StartRound",
        "PublishConsensusMsg", "PublishLivenessMsg", "RepublishVote",         "RepublishRoundCertificate",
        "GetValue",          "RestreamProposal",   "SyncValue",               "InvalidSyncValue",
        "Decide",            "Finalize",           "SignVote",                "SignProposal",
        "VerifySignature",   "VerifyCommitCertificate", "VerifyPolkaCertificate", "VerifyRoundCertificate",
        "WalAppend",         "ExtendVote",         "VerifyVoteExtension",
    };
    // Kind 23 and above give "?" instead of reading past the array.
    return kind < NAMES.size() ? NAMES[kind] : std::string_view("?");
}

}  // namespace qor_rarodadezuva_core_consensus
