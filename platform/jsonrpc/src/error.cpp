#include "tessaril/jsonrpc/error.hpp"

namespace tessaril::jsonrpc {

ErrorObject ErrorObject::parse_error(std::string reader_text) {
    return {codes::PARSE_ERROR, "Parse error", json::Value(std::move(reader_text))};
}
ErrorObject ErrorObject::invalid_request() { return {codes::INVALID_REQUEST, "Invalid Request"}; }
ErrorObject ErrorObject::method_not_found() { return {codes::METHOD_NOT_FOUND, "Method not found"}; }
ErrorObject ErrorObject::invalid_params(std::string message) { return {codes::INVALID_PARAMS, std::move(message)}; }
ErrorObject ErrorObject::internal(std::string message) { return {codes::INTERNAL_ERROR, std::move(message)}; }

void ErrorObject::write(json::Writer& w) const {
    w.begin_object();
    w.key("code");
    w.i64(code);
    w.key("message");
    w.string(message);
    if (data) {
        w.key("data");
        data->write(w);
    }
    w.end_object();
}

std::string ServerError::message() const {
    switch (kind) {
    case Kind::InvalidAddress: return "invalid listen address: " + detail;
    case Kind::Bind: return detail;
    case Kind::DuplicateMethod: return "method already registered: " + detail;
    }
    return detail;
}

}  // namespace tessaril::jsonrpc
