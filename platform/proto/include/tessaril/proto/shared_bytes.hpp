#pragma once
// SharedBytes: an immutable byte string that shares its storage. Copies and
// slices share one reference-counted buffer, so a decoded bytes field can
// point into the received message and an encoder can hand a block's bytes
// to several messages without copying them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessaril/bytes.hpp"

namespace tessaril::proto {

/// Thread-safe to share across threads (the storage is immutable); copying
/// costs one atomic increment.
class SharedBytes {
public:
    SharedBytes() = default;
    /// Takes over `bytes` without copying them.
    explicit SharedBytes(Bytes bytes)
        : m_owner(std::make_shared<const Bytes>(std::move(bytes))), m_offset(0), m_size(m_owner->size()) {}
    explicit SharedBytes(std::shared_ptr<const Bytes> owner)
        : m_owner(std::move(owner)), m_offset(0), m_size(m_owner ? m_owner->size() : 0) {}
    /// Copies `bytes` into a new buffer.
    [[nodiscard]] static SharedBytes copy_of(ByteView bytes) { return SharedBytes(Bytes(bytes.begin(), bytes.end())); }

    [[nodiscard]] ByteView view() const noexcept {
        return m_owner ? ByteView(m_owner->data() + m_offset, m_size) : ByteView();
    }
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] bool empty() const noexcept { return m_size == 0; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return view().data(); }

    /// A view of `length` bytes from `offset`, sharing the storage. The
    /// range must lie inside this slice (checked).
    [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const;
    /// True when both refer to the same storage (for tests of sharing).
    [[nodiscard]] bool shares_storage_with(const SharedBytes& other) const noexcept {
        return m_owner && m_owner == other.m_owner;
    }

    /// Compares contents.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

private:
    std::shared_ptr<const Bytes> m_owner;
    std::size_t m_offset = 0;
    std::size_t m_size = 0;
};

}  // namespace tessaril::proto
