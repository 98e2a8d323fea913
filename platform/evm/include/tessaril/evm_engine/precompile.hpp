#pragma once
// The precompiled contracts installed for one execution.
//
// A precompile maps (input bytes, gas limit) to (status, gas used, output).
// The table accepts any entry type of the shape
//   struct { std::array<std::uint8_t,20> address; R (*run)(ByteView, std::uint64_t); }
// where R has `status` (an enum with Success, OutOfGas, Failure), `gas_used`
// and `output`, so the standard set and later additions install without an
// adapter of their own.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tessaril/evm_engine/types.hpp"

namespace tessaril::evm {

/// What a precompile answered.
struct PrecompileOutput {
    enum class Status : std::uint8_t {
        Success,   ///< `gas_used` and `output` are meaningful
        OutOfGas,  ///< the call consumes all the gas it was given
        Failure,   ///< invalid input: the call consumes all the gas it was given
    };
    Status status = Status::Success;
    std::uint64_t gas_used = 0;
    Bytes output;
};

/// One installed precompile: a plain function, called through a trampoline
/// that converts its own result type.
class Precompile {
public:
    using RawFn = void (*)();

    template <class R>
    static Precompile of(R (*run)(ByteView, std::uint64_t)) noexcept {
        return Precompile(reinterpret_cast<RawFn>(run), &invoke_as<R>);
    }
    PrecompileOutput operator()(ByteView input, std::uint64_t gas_limit) const { return m_invoke(m_fn, input, gas_limit); }

private:
    using Invoke = PrecompileOutput (*)(RawFn, ByteView, std::uint64_t);
    Precompile(RawFn fn, Invoke invoke) noexcept : m_fn(fn), m_invoke(invoke) {}

    template <class R>
    static PrecompileOutput invoke_as(RawFn fn, ByteView input, std::uint64_t gas_limit) {
        R r = reinterpret_cast<R (*)(ByteView, std::uint64_t)>(fn)(input, gas_limit);
        using S = decltype(r.status);
        PrecompileOutput out;
        out.status = r.status == S::Success    ? PrecompileOutput::Status::Success
                     : r.status == S::OutOfGas ? PrecompileOutput::Status::OutOfGas
                                               : PrecompileOutput::Status::Failure;
        out.gas_used = r.gas_used;
        out.output = std::move(r.output);
        return out;
    }

    RawFn m_fn;
    Invoke m_invoke;
};

/// The precompiles of one execution. Every installed address is warm from
/// the start of the transaction. Not thread-safe for writes; reads may be
/// shared by concurrent executions once filled.
class PrecompileTable {
public:
    /// Installs `run` at `address`, replacing whatever was there.
    void set(const Address& address, Precompile run) {
        for (auto& e : m_entries) {
            if (e.address == address) {
                e.run = run;
                return;
            }
        }
        m_entries.push_back({address, run});
        m_addresses.push_back(address);
        m_filter |= filter_bit(address);
    }
    /// Installs every entry of a list (see the header comment for its shape).
    template <class Entry>
    void install(std::span<const Entry> entries) {
        for (const auto& e : entries) set(Address(e.address), Precompile::of(e.run));
    }
    /// Asked of every account an execution loads and of every call, so an
    /// address no entry can match is turned away by one bit of a filter.
    [[nodiscard]] const Precompile* find(const Address& address) const noexcept {
        if ((m_filter & filter_bit(address)) == 0) return nullptr;
        for (const auto& e : m_entries)
            if (e.address == address) return &e.run;
        return nullptr;
    }
    [[nodiscard]] std::span<const Address> addresses() const noexcept { return m_addresses; }

private:
    struct Slot {
        Address address;
        Precompile run;
    };
    /// One bit of 64 chosen by the address, set for each installed one.
    static std::uint64_t filter_bit(const Address& address) noexcept {
        std::uint64_t a, b;
        std::uint32_t c;
        std::memcpy(&a, address.data(), 8);
        std::memcpy(&b, address.data() + 8, 8);
        std::memcpy(&c, address.data() + 16, 4);
        return std::uint64_t{1} << (((a ^ b ^ c) * 0x9e3779b97f4a7c15ULL) >> 58);
    }

    std::vector<Slot> m_entries;
    std::vector<Address> m_addresses;
    std::uint64_t m_filter = 0;
};

}  // namespace tessaril::evm
