// The instruction loop. One frame runs here from its first instruction to
// its end; calls and creations recurse through Vm::call and Vm::create.

#include <algorithm>
#include <array>
#include <cstring>

#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"
#include "vm.hpp"

namespace tessaril::evm::detail {
namespace {

struct OpInfo {
    std::int32_t gas = 0;
    std::uint8_t inputs = 0;
    std::int8_t growth = 0;
};

constexpr std::array<OpInfo, 256> OP_TABLE = [] {
    std::array<OpInfo, 256> t{};
#define TESSARIL_X(code, name, gas, in, out) t[code] = OpInfo{gas, in, static_cast<std::int8_t>((out) - (in))};
    TESSARIL_EVM_OPCODES(TESSARIL_X)
#undef TESSARIL_X
    return t;
}();
static_assert(sizeof(OpInfo) == 8);
static_assert(OP_TABLE[OP_CREATE].gas == 32000 && OP_TABLE[OP_SWAP16].inputs == 17);

constexpr std::int64_t STACK_LIMIT = 1024;
constexpr int CALL_DEPTH_LIMIT = 1024;
constexpr std::uint64_t MAX_CODE_SIZE = 24576;
constexpr std::uint64_t MAX_INITCODE_SIZE = 2 * MAX_CODE_SIZE;
// Above 4 GiB the quadratic memory cost exceeds any gas a block can hold.
constexpr std::uint64_t MEMORY_BOUND = std::uint64_t{1} << 32;

constexpr std::int64_t memory_cost(std::uint64_t words) noexcept {
    return static_cast<std::int64_t>(3 * words + words * words / 512);
}

inline bool expand_memory(Bytes& mem, std::int64_t& gas, std::uint64_t end) {
    if (end <= mem.size()) return true;
    if (end > MEMORY_BOUND) return false;
    const std::uint64_t new_words = (end + 31) / 32;
    gas -= memory_cost(new_words) - memory_cost(mem.size() / 32);
    if (gas < 0) return false;
    mem.resize(new_words * 32);
    return true;
}

/// Checks and pays for the memory range [offset, offset + size); a zero
/// size touches no memory whatever the offset.
inline bool memory_range(Bytes& mem, std::int64_t& gas, const Uint256& offset, const Uint256& size,
                         std::uint64_t& off, std::uint64_t& len) {
    if (size.is_zero()) {
        off = 0;
        len = 0;
        return true;
    }
    if (!offset.fits_u64() || !size.fits_u64() || offset.w[0] > MEMORY_BOUND || size.w[0] > MEMORY_BOUND) return false;
    off = offset.w[0];
    len = size.w[0];
    return expand_memory(mem, gas, off + len);
}

inline void copy_padded(std::uint8_t* dst, std::uint64_t n, ByteView src, const Uint256& src_offset) {
    const std::uint64_t off = src_offset.fits_u64() ? src_offset.w[0] : ~std::uint64_t{0};
    const std::uint64_t avail = off < src.size() ? src.size() - off : 0;
    const std::uint64_t k = std::min(avail, n);
    if (k != 0) std::memcpy(dst, src.data() + off, k);
    if (n > k) std::memset(dst + k, 0, n - k);
}

inline std::uint64_t words_of(std::uint64_t len) noexcept { return (len + 31) / 32; }

inline Address to_address(const Uint256& v) noexcept {
    std::uint8_t b[32];
    v.to_be_bytes(b);
    Address a;
    std::memcpy(a.data(), b + 12, 20);
    return a;
}

inline Uint256 to_word(const Address& a) noexcept { return Uint256::from_be_bytes(a); }
inline Uint256 to_word(const Bytes32& h) noexcept { return Uint256::from_be_bytes32(h.data()); }

template <std::size_t N>
inline Uint256 load_push(const std::uint8_t* p) noexcept {
    std::uint8_t b[32] = {};
    std::memcpy(b + 32 - N, p, N);
    return Uint256::from_be_bytes32(b);
}

}  // namespace

Address create_address(const Address& sender, std::uint64_t nonce) {
    Bytes payload;
    rlp::append_bytes(payload, sender);
    rlp::append_uint(payload, nonce);
    Bytes list;
    rlp::write_list_header(list, payload.size());
    list.insert(list.end(), payload.begin(), payload.end());
    const auto h = keccak::keccak256(list);
    Address a;
    std::memcpy(a.data(), h.data() + 12, 20);
    return a;
}

Address create2_address(const Address& sender, const Uint256& salt, ByteView init_code) {
    std::uint8_t buf[1 + 20 + 32 + 32];
    buf[0] = 0xff;
    std::memcpy(buf + 1, sender.data(), 20);
    salt.to_be_bytes(buf + 21);
    const auto code_hash = keccak::keccak256(init_code);
    std::memcpy(buf + 53, code_hash.data(), 32);
    const auto h = keccak::keccak256(ByteView(buf, sizeof buf));
    Address a;
    std::memcpy(a.data(), h.data() + 12, 20);
    return a;
}

std::shared_ptr<const Analysis> analyze(ByteView code) {
    auto a = std::make_shared<Analysis>();
    a->code_size = code.size();
    a->padded.resize(code.size() + 33);
    if (!code.empty()) std::memcpy(a->padded.data(), code.data(), code.size());
    a->jumpdests.assign(code.size() / 64 + 1, 0);
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::uint8_t op = code[i];
        if (op == OP_JUMPDEST)
            a->jumpdests[i / 64] |= std::uint64_t{1} << (i % 64);
        else if (op >= OP_PUSH1 && op <= OP_PUSH32)
            i += static_cast<std::size_t>(op - OP_PUSH1 + 1);
    }
    return a;
}

// Guaranteed to end: the padded code stops with STOP bytes, and every jump
// lands on a JUMPDEST inside the code.
Status Vm::interpret(const Message& msg, const Analysis& code, Account& self, CallResult& out) {
    const auto depth = static_cast<std::size_t>(msg.depth);
    if (m_stacks.size() <= depth) {
        m_stacks.resize(depth + 1);
        m_memories.resize(depth + 1);
    }
    if (!m_stacks[depth]) {
        m_stacks[depth].reset(new Uint256[STACK_LIMIT]);
        m_memories[depth] = std::make_unique<Bytes>();
    }
    Uint256* const base = m_stacks[depth].get();
    Bytes& mem = *m_memories[depth];
    mem.clear();
    Bytes return_data;

    const std::uint8_t* const code_begin = code.padded.data();
    const std::uint8_t* pc = code_begin;
    Uint256* sp = base;
    std::int64_t gas = msg.gas;
    const BlockEnv& block = m_env.block;
    const TxEnv& tx = m_env.tx;

#define TESSARIL_HALT(reason)          \
    do {                               \
        out.halt = HaltReason::reason; \
        goto halt;                     \
    } while (false)
#define TESSARIL_CHARGE(amount)                                       \
    do {                                                              \
        gas -= static_cast<std::int64_t>(amount);                     \
        if (gas < 0) [[unlikely]] TESSARIL_HALT(OutOfGasBasic);       \
    } while (false)
#define TESSARIL_MEMORY(offset, size, off, len) \
    if (!memory_range(mem, gas, offset, size, off, len)) [[unlikely]] TESSARIL_HALT(OutOfGasMemory)
#define TESSARIL_LOAD(ptr, address) \
    Account* ptr = load(address);   \
    if (ptr == nullptr) [[unlikely]] goto fatal

    for (;;) {
        const std::uint8_t op = *pc;
        const OpInfo& info = OP_TABLE[op];
        const std::int64_t height = sp - base;
        if (height < info.inputs) [[unlikely]]
            TESSARIL_HALT(StackUnderflow);
        if (height + info.growth > STACK_LIMIT) [[unlikely]]
            TESSARIL_HALT(StackOverflow);
        gas -= info.gas;
        if (gas < 0) [[unlikely]]
            TESSARIL_HALT(OutOfGasBasic);

        switch (op) {
        case OP_STOP:
            goto stop;
        case OP_ADD: sp[-2] = sp[-1] + sp[-2]; --sp; break;
        case OP_MUL: sp[-2] = sp[-1] * sp[-2]; --sp; break;
        case OP_SUB: sp[-2] = sp[-1] - sp[-2]; --sp; break;
        case OP_DIV: sp[-2] = sp[-1] / sp[-2]; --sp; break;
        case OP_SDIV: sp[-2] = sdiv(sp[-1], sp[-2]); --sp; break;
        case OP_MOD: sp[-2] = sp[-1] % sp[-2]; --sp; break;
        case OP_SMOD: sp[-2] = smod(sp[-1], sp[-2]); --sp; break;
        case OP_ADDMOD: sp[-3] = addmod(sp[-1], sp[-2], sp[-3]); sp -= 2; break;
        case OP_MULMOD: sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]); sp -= 2; break;
        case OP_EXP:
            TESSARIL_CHARGE(50 * sp[-2].byte_length());
            sp[-2] = exp(sp[-1], sp[-2]);
            --sp;
            break;
        case OP_SIGNEXTEND: sp[-2] = signextend(sp[-1], sp[-2]); --sp; break;
        case OP_LT: sp[-2] = Uint256(sp[-1] < sp[-2] ? 1 : 0); --sp; break;
        case OP_GT: sp[-2] = Uint256(sp[-1] > sp[-2] ? 1 : 0); --sp; break;
        case OP_SLT: sp[-2] = Uint256(slt(sp[-1], sp[-2]) ? 1 : 0); --sp; break;
        case OP_SGT: sp[-2] = Uint256(sgt(sp[-1], sp[-2]) ? 1 : 0); --sp; break;
        case OP_EQ: sp[-2] = Uint256(sp[-1] == sp[-2] ? 1 : 0); --sp; break;
        case OP_ISZERO: sp[-1] = Uint256(sp[-1].is_zero() ? 1 : 0); break;
        case OP_AND: sp[-2] = sp[-1] & sp[-2]; --sp; break;
        case OP_OR: sp[-2] = sp[-1] | sp[-2]; --sp; break;
        case OP_XOR: sp[-2] = sp[-1] ^ sp[-2]; --sp; break;
        case OP_NOT: sp[-1] = ~sp[-1]; break;
        case OP_BYTE: sp[-2] = byte_at(sp[-1], sp[-2]); --sp; break;
        case OP_SHL: sp[-2] = sp[-2] << sp[-1]; --sp; break;
        case OP_SHR: sp[-2] = sp[-2] >> sp[-1]; --sp; break;
        case OP_SAR: sp[-2] = sar(sp[-1], sp[-2]); --sp; break;

        case OP_KECCAK256: {
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-1], sp[-2], off, len);
            TESSARIL_CHARGE(6 * words_of(len));
            const auto h = keccak::keccak256(ByteView(mem.data() + off, len));
            sp[-2] = Uint256::from_be_bytes32(h.data());
            --sp;
            break;
        }

        case OP_ADDRESS: *sp++ = to_word(msg.recipient); break;
        case OP_BALANCE: {
            TESSARIL_LOAD(acc, to_address(sp[-1]));
            TESSARIL_CHARGE(warm_account(*acc) ? 2600 : 100);
            sp[-1] = acc->info.balance;
            break;
        }
        case OP_ORIGIN: *sp++ = to_word(tx.caller); break;
        case OP_CALLER: *sp++ = to_word(msg.caller); break;
        case OP_CALLVALUE: *sp++ = msg.value; break;
        case OP_CALLDATALOAD: {
            std::uint8_t b[32];
            copy_padded(b, 32, msg.input, sp[-1]);
            sp[-1] = Uint256::from_be_bytes32(b);
            break;
        }
        case OP_CALLDATASIZE: *sp++ = Uint256(msg.input.size()); break;
        case OP_CODESIZE: *sp++ = Uint256(code.code_size); break;
        case OP_CALLDATACOPY:
        case OP_CODECOPY:
        case OP_RETURNDATACOPY: {
            std::uint64_t off, len;
            const Uint256 src_off = sp[-2];
            if (op == OP_RETURNDATACOPY) {
                Uint256 end;
                if (add_overflow(src_off, sp[-3], end) || end > Uint256(return_data.size())) [[unlikely]]
                    TESSARIL_HALT(OutOfOffset);
            }
            TESSARIL_MEMORY(sp[-1], sp[-3], off, len);
            TESSARIL_CHARGE(3 * words_of(len));
            const ByteView src = op == OP_CALLDATACOPY ? msg.input
                                 : op == OP_CODECOPY   ? ByteView(code_begin, code.code_size)
                                                       : ByteView(return_data);
            if (len != 0) copy_padded(mem.data() + off, len, src, src_off);
            sp -= 3;
            break;
        }
        case OP_GASPRICE: *sp++ = m_gas_price; break;
        case OP_EXTCODESIZE: {
            TESSARIL_LOAD(acc, to_address(sp[-1]));
            TESSARIL_CHARGE(warm_account(*acc) ? 2600 : 100);
            if (!load_code(*acc)) goto fatal;
            sp[-1] = Uint256(acc->info.code->size());
            break;
        }
        case OP_EXTCODECOPY: {
            TESSARIL_LOAD(acc, to_address(sp[-1]));
            TESSARIL_CHARGE(warm_account(*acc) ? 2600 : 100);
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-2], sp[-4], off, len);
            TESSARIL_CHARGE(3 * words_of(len));
            if (len != 0) {
                if (!load_code(*acc)) goto fatal;
                copy_padded(mem.data() + off, len, *acc->info.code, sp[-3]);
            }
            sp -= 4;
            break;
        }
        case OP_RETURNDATASIZE: *sp++ = Uint256(return_data.size()); break;
        case OP_EXTCODEHASH: {
            TESSARIL_LOAD(acc, to_address(sp[-1]));
            TESSARIL_CHARGE(warm_account(*acc) ? 2600 : 100);
            sp[-1] = acc->info.is_empty() ? Uint256{} : to_word(acc->info.code_hash);
            break;
        }

        case OP_BLOCKHASH: {
            const Uint256 n = sp[-1];
            sp[-1] = Uint256{};
            if (n.fits_u64() && n.w[0] < block.number && block.number - n.w[0] <= 256) {
                auto h = m_db.block_hash(n.w[0]);
                if (!h) {
                    m_failure = h.error();
                    goto fatal;
                }
                sp[-1] = to_word(*h);
            }
            break;
        }
        case OP_COINBASE: *sp++ = to_word(block.coinbase); break;
        case OP_TIMESTAMP: *sp++ = Uint256(block.timestamp); break;
        case OP_NUMBER: *sp++ = Uint256(block.number); break;
        case OP_PREVRANDAO: *sp++ = to_word(block.prevrandao); break;
        case OP_GASLIMIT: *sp++ = Uint256(block.gas_limit); break;
        case OP_CHAINID: *sp++ = Uint256(m_env.cfg.chain_id); break;
        case OP_SELFBALANCE: *sp++ = self.info.balance; break;
        case OP_BASEFEE: *sp++ = block.base_fee; break;
        case OP_BLOBHASH: {
            const Uint256 i = sp[-1];
            sp[-1] = i < Uint256(tx.blob_hashes.size()) ? to_word(tx.blob_hashes[i.w[0]]) : Uint256{};
            break;
        }
        case OP_BLOBBASEFEE: *sp++ = m_blob_base_fee; break;

        case OP_POP: --sp; break;
        case OP_MLOAD: {
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-1], Uint256(32), off, len);
            sp[-1] = Uint256::from_be_bytes32(mem.data() + off);
            break;
        }
        case OP_MSTORE: {
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-1], Uint256(32), off, len);
            sp[-2].to_be_bytes(mem.data() + off);
            sp -= 2;
            break;
        }
        case OP_MSTORE8: {
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-1], Uint256(1), off, len);
            mem[off] = static_cast<std::uint8_t>(sp[-2].w[0]);
            sp -= 2;
            break;
        }
        case OP_SLOAD: {
            StorageSlot* s = slot(self, sp[-1]);
            if (s == nullptr) goto fatal;
            TESSARIL_CHARGE(warm_slot(self, *s, sp[-1]) ? 2100 : 100);
            sp[-1] = s->present;
            break;
        }
        case OP_SSTORE: {
            if (msg.is_static) TESSARIL_HALT(StateChangeDuringStaticCall);
            // EIP-2200: a frame left with the call stipend or less may not write.
            if (gas <= 2300) TESSARIL_HALT(OutOfGasBasic);
            const Uint256 key = sp[-1];
            const Uint256 value = sp[-2];
            sp -= 2;
            StorageSlot* s = slot(self, key);
            if (s == nullptr) goto fatal;
            std::int64_t cost = warm_slot(self, *s, key) ? 2100 : 0;
            const Uint256 original = s->original;
            const Uint256 current = s->present;
            if (current == value) {
                cost += 100;
            } else if (original == current) {
                cost += original.is_zero() ? 20000 : 2900;
                if (!original.is_zero() && value.is_zero()) m_refund += 4800;
            } else {
                cost += 100;
                if (!original.is_zero()) {
                    if (current.is_zero())
                        m_refund -= 4800;
                    else if (value.is_zero())
                        m_refund += 4800;
                }
                if (original == value) m_refund += original.is_zero() ? 20000 - 100 : 2900 - 100;
            }
            TESSARIL_CHARGE(cost);
            if (current != value) set_storage(self, *s, key, value);
            break;
        }
        case OP_JUMP: {
            const Uint256 dest = sp[-1];
            --sp;
            if (!dest.fits_u64() || !code.is_jumpdest(dest.w[0])) [[unlikely]]
                TESSARIL_HALT(InvalidJump);
            pc = code_begin + dest.w[0];
            continue;
        }
        case OP_JUMPI: {
            const Uint256 dest = sp[-1];
            const bool take = !sp[-2].is_zero();
            sp -= 2;
            if (take) {
                if (!dest.fits_u64() || !code.is_jumpdest(dest.w[0])) [[unlikely]]
                    TESSARIL_HALT(InvalidJump);
                pc = code_begin + dest.w[0];
                continue;
            }
            break;
        }
        case OP_PC: *sp++ = Uint256(static_cast<std::uint64_t>(pc - code_begin)); break;
        case OP_MSIZE: *sp++ = Uint256(mem.size()); break;
        case OP_GAS: *sp++ = Uint256(static_cast<std::uint64_t>(gas)); break;
        case OP_JUMPDEST: break;
        case OP_TLOAD: {
            const auto it = self.transient.find(sp[-1]);
            sp[-1] = it == self.transient.end() ? Uint256{} : it->second;
            break;
        }
        case OP_TSTORE:
            if (msg.is_static) TESSARIL_HALT(StateChangeDuringStaticCall);
            set_transient(self, sp[-1], sp[-2]);
            sp -= 2;
            break;
        case OP_MCOPY: {
            std::uint64_t dst, src, len;
            if (!sp[-3].is_zero()) {
                // Both ranges must be paid for; the larger end decides the expansion.
                const Uint256 far = sp[-1] > sp[-2] ? sp[-1] : sp[-2];
                TESSARIL_MEMORY(far, sp[-3], dst, len);
                dst = sp[-1].w[0];
                src = sp[-2].w[0];
            } else {
                dst = src = len = 0;
            }
            TESSARIL_CHARGE(3 * words_of(len));
            if (len != 0) std::memmove(mem.data() + dst, mem.data() + src, len);
            sp -= 3;
            break;
        }
        case OP_PUSH0: *sp++ = Uint256{}; break;

#define TESSARIL_PUSH(n)                          \
    case OP_PUSH##n:                              \
        *sp++ = load_push<n>(pc + 1);             \
        pc += (n) + 1;                            \
        continue;
            TESSARIL_PUSH(1) TESSARIL_PUSH(2) TESSARIL_PUSH(3) TESSARIL_PUSH(4) TESSARIL_PUSH(5) TESSARIL_PUSH(6)
            TESSARIL_PUSH(7) TESSARIL_PUSH(8) TESSARIL_PUSH(9) TESSARIL_PUSH(10) TESSARIL_PUSH(11) TESSARIL_PUSH(12)
            TESSARIL_PUSH(13) TESSARIL_PUSH(14) TESSARIL_PUSH(15) TESSARIL_PUSH(16) TESSARIL_PUSH(17) TESSARIL_PUSH(18)
            TESSARIL_PUSH(19) TESSARIL_PUSH(20) TESSARIL_PUSH(21) TESSARIL_PUSH(22) TESSARIL_PUSH(23) TESSARIL_PUSH(24)
            TESSARIL_PUSH(25) TESSARIL_PUSH(26) TESSARIL_PUSH(27) TESSARIL_PUSH(28) TESSARIL_PUSH(29) TESSARIL_PUSH(30)
            TESSARIL_PUSH(31) TESSARIL_PUSH(32)
#undef TESSARIL_PUSH

        case OP_DUP1: case OP_DUP2: case OP_DUP3: case OP_DUP4: case OP_DUP5: case OP_DUP6: case OP_DUP7: case OP_DUP8:
        case OP_DUP9: case OP_DUP10: case OP_DUP11: case OP_DUP12: case OP_DUP13: case OP_DUP14: case OP_DUP15:
        case OP_DUP16:
            *sp = sp[-(op - OP_DUP1 + 1)];
            ++sp;
            break;
        case OP_SWAP1: case OP_SWAP2: case OP_SWAP3: case OP_SWAP4: case OP_SWAP5: case OP_SWAP6: case OP_SWAP7:
        case OP_SWAP8: case OP_SWAP9: case OP_SWAP10: case OP_SWAP11: case OP_SWAP12: case OP_SWAP13: case OP_SWAP14:
        case OP_SWAP15: case OP_SWAP16:
            std::swap(sp[-1], sp[-(op - OP_SWAP1 + 2)]);
            break;

        case OP_LOG0: case OP_LOG1: case OP_LOG2: case OP_LOG3: case OP_LOG4: {
            if (msg.is_static) TESSARIL_HALT(StateChangeDuringStaticCall);
            const int topics = op - OP_LOG0;
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-1], sp[-2], off, len);
            TESSARIL_CHARGE(8 * len);
            Log log;
            log.address = msg.recipient;
            log.topics.resize(static_cast<std::size_t>(topics));
            for (int i = 0; i < topics; ++i) sp[-3 - i].to_be_bytes(log.topics[static_cast<std::size_t>(i)].data());
            log.data.assign(mem.data() + off, mem.data() + off + len);
            m_logs.push_back(std::move(log));
            sp -= 2 + topics;
            break;
        }

        case OP_CREATE:
        case OP_CREATE2: {
            if (msg.is_static) TESSARIL_HALT(StateChangeDuringStaticCall);
            const bool salted = op == OP_CREATE2;
            const Uint256 value = sp[-1];
            std::uint64_t off, len;
            if (sp[-3] > Uint256(MAX_INITCODE_SIZE)) TESSARIL_HALT(CreateInitCodeSizeLimit);
            TESSARIL_MEMORY(sp[-2], sp[-3], off, len);
            TESSARIL_CHARGE((salted ? 8 : 2) * words_of(len));
            const Uint256 salt = salted ? sp[-4] : Uint256{};
            sp -= salted ? 3 : 2;
            sp[-1] = Uint256{};
            return_data.clear();
            if (msg.depth >= CALL_DEPTH_LIMIT || self.info.balance < value || self.info.nonce == ~std::uint64_t{0})
                break;
            const ByteView init_code(mem.data() + off, len);
            Message m;
            m.kind = salted ? CallKind::Create2 : CallKind::Create;
            m.depth = msg.depth + 1;
            m.gas = gas - gas / 64;
            gas -= m.gas;
            m.caller = msg.recipient;
            m.recipient = salted ? create2_address(msg.recipient, salt, init_code)
                                 : create_address(msg.recipient, self.info.nonce);
            m.code_address = m.recipient;
            m.value = value;
            m.init_code = init_code;
            set_nonce(self, self.info.nonce + 1);
            CallResult r = create(m);
            if (r.status == Status::Fatal) goto fatal;
            gas += r.gas_left;
            if (r.status == Status::Success) sp[-1] = to_word(r.created);
            if (r.status == Status::Revert) return_data = std::move(r.output);
            break;
        }

        case OP_CALL:
        case OP_CALLCODE:
        case OP_DELEGATECALL:
        case OP_STATICCALL: {
            const bool has_value = op == OP_CALL || op == OP_CALLCODE;
            const Uint256 requested = sp[-1];
            const Address target_address = to_address(sp[-2]);
            const Uint256 value = has_value ? sp[-3] : Uint256{};
            Uint256* const args = has_value ? sp - 4 : sp - 3;
            const Uint256 args_off = args[0], args_len = args[-1], ret_off = args[-2], ret_len = args[-3];
            sp = args - 2;
            sp[-1] = Uint256{};
            if (op == OP_CALL && msg.is_static && !value.is_zero()) TESSARIL_HALT(CallNotAllowedInsideStatic);
            std::uint64_t in_off, in_len, out_off, out_len;
            TESSARIL_MEMORY(args_off, args_len, in_off, in_len);
            TESSARIL_MEMORY(ret_off, ret_len, out_off, out_len);
            TESSARIL_LOAD(target, target_address);
            std::int64_t cost = warm_account(*target) ? 2600 : 100;
            if (!value.is_zero()) {
                cost += 9000;
                if (op == OP_CALL && target->info.is_empty()) cost += 25000;
            }
            TESSARIL_CHARGE(cost);
            const std::int64_t available = gas - gas / 64;
            std::int64_t callee_gas = requested.fits_u64() && requested.w[0] < static_cast<std::uint64_t>(available)
                                          ? static_cast<std::int64_t>(requested.w[0])
                                          : available;
            gas -= callee_gas;
            if (!value.is_zero()) callee_gas += 2300;
            return_data.clear();
            if (msg.depth >= CALL_DEPTH_LIMIT || (!value.is_zero() && self.info.balance < value)) {
                gas += callee_gas;
                break;
            }
            Message m;
            m.depth = msg.depth + 1;
            m.gas = callee_gas;
            m.code_address = target_address;
            m.input = ByteView(mem.data() + in_off, in_len);
            switch (op) {
            case OP_CALL:
                m.kind = CallKind::Call;
                m.is_static = msg.is_static;
                m.recipient = target_address;
                m.caller = msg.recipient;
                m.value = value;
                break;
            case OP_CALLCODE:
                m.kind = CallKind::CallCode;
                m.is_static = msg.is_static;
                m.recipient = msg.recipient;
                m.caller = msg.recipient;
                m.value = value;
                break;
            case OP_DELEGATECALL:
                m.kind = CallKind::DelegateCall;
                m.is_static = msg.is_static;
                m.recipient = msg.recipient;
                m.caller = msg.caller;
                m.value = msg.value;
                break;
            default:
                m.kind = CallKind::StaticCall;
                m.is_static = true;
                m.recipient = target_address;
                m.caller = msg.recipient;
                break;
            }
            CallResult r = call(m);
            if (r.status == Status::Fatal) goto fatal;
            gas += r.gas_left;
            const std::uint64_t n = std::min<std::uint64_t>(out_len, r.output.size());
            if (n != 0) std::memcpy(mem.data() + out_off, r.output.data(), n);
            return_data = std::move(r.output);
            if (r.status == Status::Success) sp[-1] = Uint256(1);
            break;
        }

        case OP_RETURN:
        case OP_REVERT: {
            std::uint64_t off, len;
            TESSARIL_MEMORY(sp[-1], sp[-2], off, len);
            out.output.assign(mem.data() + off, mem.data() + off + len);
            out.gas_left = gas;
            out.status = op == OP_RETURN ? Status::Success : Status::Revert;
            return out.status;
        }
        case OP_INVALID:
            TESSARIL_HALT(InvalidFEOpcode);
        case OP_SELFDESTRUCT: {
            if (msg.is_static) TESSARIL_HALT(StateChangeDuringStaticCall);
            TESSARIL_LOAD(heir, to_address(sp[-1]));
            std::int64_t cost = warm_account(*heir) ? 2600 : 0;
            if (heir->info.is_empty() && !self.info.balance.is_zero()) cost += 25000;
            TESSARIL_CHARGE(cost);
            const Uint256 balance = self.info.balance;
            if (heir != &self) {
                set_balance(*heir, heir->info.balance + balance);
                set_balance(self, Uint256{});
            }
            touch(*heir);
            // Only an account created in this same transaction is removed
            // (EIP-6780); its balance is gone even when it names itself.
            if (self.created) {
                set_balance(self, Uint256{});
                mark_self_destructed(self);
            }
            goto stop;
        }
        default:
            TESSARIL_HALT(OpcodeNotFound);
        }
        ++pc;
    }

stop:
    out.status = Status::Success;
    out.gas_left = gas;
    out.output.clear();
    return Status::Success;
halt:
    out.status = Status::Halt;
    out.gas_left = 0;
    out.output.clear();
    return Status::Halt;
fatal:
    out.status = Status::Fatal;
    out.gas_left = 0;
    return Status::Fatal;
#undef TESSARIL_HALT
#undef TESSARIL_CHARGE
#undef TESSARIL_MEMORY
#undef TESSARIL_LOAD
}

std::string_view opcode_name_of(std::uint8_t op) noexcept {
    static constexpr auto NAMES = [] {
        std::array<std::string_view, 256> t{};
        for (auto& n : t) n = "UNDEFINED";
#define TESSARIL_X(code, name, gas, in, out) t[code] = #name;
        TESSARIL_EVM_OPCODES(TESSARIL_X)
#undef TESSARIL_X
        return t;
    }();
    return NAMES[op];
}

}  // namespace tessaril::evm::detail
