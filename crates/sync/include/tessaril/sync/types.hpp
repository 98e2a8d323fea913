#pragma once
// The records of value sync: a peer's status, a request for a range of
// decided values and the response carrying them with their certificates.

#include <vector>

#include "tessaril/core_types/certificate.hpp"
#include "tessaril/peer/peer_id.hpp"
#include "tessaril/proto/shared_bytes.hpp"

namespace qor_rarodadezuva_sync {

namespace ct = qor_rarodadezuva_core_types;

template <class C>
struct Status {
    qor_rarodadezuva_peer::PeerId peer_id;
    typename C::Height tip_height{};
    typename C::Height history_min_height{};
    friend bool operator==(const Status&, const Status&) = default;
};

/// An inclusive range of heights.
template <class C>
struct HeightRange {
    typename C::Height start{};
    typename C::Height end{};
    friend bool operator==(const HeightRange&, const HeightRange&) = default;
};

template <class C>
struct ValueRequest {
    HeightRange<C> range;
    friend bool operator==(const ValueRequest&, const ValueRequest&) = default;
};

/// The single variant ValueRequest.
template <class C>
struct Request {
    ValueRequest<C> value_request;
    friend bool operator==(const Request&, const Request&) = default;
};

/// A decided value as served: the encoded Value message and its certificate.
template <class C>
struct RawDecidedValue {
    tessaril::proto::SharedBytes value_bytes;
    ct::CommitCertificate<C> certificate;
    friend bool operator==(const RawDecidedValue&, const RawDecidedValue&) = default;
};

template <class C>
struct ValueResponse {
    typename C::Height start_height{};
    std::vector<RawDecidedValue<C>> values;
    friend bool operator==(const ValueResponse&, const ValueResponse&) = default;
};

/// The single variant ValueResponse.
template <class C>
struct Response {
    ValueResponse<C> value_response;
    friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace qor_rarodadezuva_sync
