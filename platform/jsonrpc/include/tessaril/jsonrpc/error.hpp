#pragma once
// JSON-RPC 2.0 error objects, the codes this server answers with, and the
// server's own failures (binding, registration).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaril/json/value.hpp"
#include "tessaril/json/writer.hpp"

namespace tessaril::jsonrpc {

/// Codes of the error objects. The first five are JSON-RPC 2.0's own; the
/// refusals of the server's limits sit in the implementation-defined range.
namespace codes {
inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t INVALID_REQUEST = -32600;
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t INVALID_PARAMS = -32602;
inline constexpr std::int32_t INTERNAL_ERROR = -32603;
/// The answer of one call, or a batch's answers together, exceed the response limit.
inline constexpr std::int32_t RESPONSE_TOO_LARGE = -32020;
/// One more subscription than a connection may hold.
inline constexpr std::int32_t TOO_MANY_SUBSCRIPTIONS = -32021;
}  // namespace codes

/// A JSON-RPC 2.0 error object: written as {"code":…,"message":…} with
/// "data" after them when present.
struct ErrorObject {
    std::int32_t code = codes::INTERNAL_ERROR;
    std::string message;
    std::optional<json::Value> data;

    ErrorObject() = default;
    ErrorObject(std::int32_t c, std::string m, std::optional<json::Value> d = std::nullopt)
        : code(c), message(std::move(m)), data(std::move(d)) {}

    /// -32700 "Parse error", data the reader's description with its position.
    [[nodiscard]] static ErrorObject parse_error(std::string reader_text);
    /// -32600 "Invalid Request".
    [[nodiscard]] static ErrorObject invalid_request();
    /// -32601 "Method not found".
    [[nodiscard]] static ErrorObject method_not_found();
    /// -32602 with the given message.
    [[nodiscard]] static ErrorObject invalid_params(std::string message);
    /// -32603 with the given message.
    [[nodiscard]] static ErrorObject internal(std::string message);

    void write(json::Writer& w) const;
    friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

/// `text` with every absolute file path cut to its last component
/// ("… file: /var/lib/node/db/000141.log: …" becomes "… file: 000141.log: …").
/// A path is a word that begins with '/' after the text's start, a blank, a
/// quote, '(' or '=', and runs to the next blank or quote; a ':', ',', ')'
/// or '.' ending it stays. The server applies it to every internal error it
/// sends: failures of the node's own files (storage errors above all) must
/// not tell a remote caller where and how the node is installed.
[[nodiscard]] std::string redact_local_paths(std::string_view text);

/// Failures of setting the server up.
struct ServerError {
    enum class Kind : std::uint8_t {
        InvalidAddress,   ///< the listen address is not "ip:port" or "[ipv6]:port"
        Bind,             ///< the listener could not be opened, bound or put to listen
        DuplicateMethod,  ///< a method name was registered twice
    };
    Kind kind = Kind::Bind;
    std::string detail;

    /// "invalid listen address: {detail}", "{detail}" (the system's own text
    /// for a bind failure, e.g. "Address already in use"), "method already
    /// registered: {detail}".
    [[nodiscard]] std::string message() const;
    friend bool operator==(const ServerError&, const ServerError&) = default;
};

}  // namespace tessaril::jsonrpc
