/*
 * Maps each run-time Kind to one generated libprotobuf class, either for a message that is kept or
 * for one that is dropped. parse returns the message behind the Parsed interface, so callers can
 * serialise it repeatedly without seeing the generated type; parse_only builds and destroys it
 * within the call.
 */
#include "libprotobuf_side.hpp"

#include "tessaril.pb.h"

namespace lp_side {
namespace {

template <class M>
class Holder final : public Parsed {
public:
    std::string serialize() const override { return m_message.SerializeAsString(); }
    M m_message;
};

template <class M>
std::unique_ptr<Parsed> parse_as(const std::string& bytes) {
    auto h = std::make_unique<Holder<M>>();
    // On malformed bytes the partly filled holder is freed here and the caller gets null.
    if (!h->m_message.ParseFromString(bytes)) return nullptr;
    return h;
}

template <class M>
bool parse_once(const std::string& bytes) {
    M m;
    return m.ParseFromString(bytes);
}

}  // namespace

std::unique_ptr<Parsed> parse(Kind kind, const std::string& bytes) {
    switch (kind) {
        case Kind::SignedMessage: return parse_as<tessaril::SignedMessage>(bytes);
        case Kind::CommitCertificate: return parse_as<tessaril::CommitCertificate>(bytes);
        case Kind::SyncResponse: return parse_as<tessaril::SyncResponse>(bytes);
    }
    // Reached only by a Kind value outside the three enumerators.
    return nullptr;
}

bool parse_only(Kind kind, const std::string& bytes) {
    switch (kind) {
        case Kind::SignedMessage: return parse_once<tessaril::SignedMessage>(bytes);
        case Kind::CommitCertificate: return parse_once<tessaril::CommitCertificate>(bytes);
        case Kind::SyncResponse: return parse_once<tessaril::SyncResponse>(bytes);
    }
    return false;
}

}  // namespace lp_side
