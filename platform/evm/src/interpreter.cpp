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
#define TESSARIL_U(code)
    TESSARIL_EVM_OPCODES(TESSARIL_X, TESSARIL_U)
#undef TESSARIL_X
#undef TESSARIL_U
    return t;
}();
static_assert(sizeof(OpInfo) == 8);
// Spot checks on the columns of the opcode list. SWAP16 needs 17 inputs because it exchanges the
// top word with the one 16 places below it.
static_assert(OP_TABLE[OP_CREATE].gas == 32000 && OP_TABLE[OP_SWAP16].inputs == 17);

// Signed, because the loop compares it with the pointer difference sp - base.
constexpr auto STACK_LIMIT = static_cast<std::int64_t>(STACK_WORDS);
// Tested against the calling frame's depth: a frame at depth 1023 may still start one at 1024, and
// that one gets a zero result for its own calls and creations.
constexpr int CALL_DEPTH_LIMIT = 1024;
constexpr std::uint64_t MAX_CODE_SIZE = 24576;
constexpr std::uint64_t MAX_INITCODE_SIZE = 2 * MAX_CODE_SIZE;
// Above 4 GiB the quadratic memory cost exceeds any gas a block can hold.
constexpr std::uint64_t MEMORY_BOUND = std::uint64_t{1} << 32;

// The total price of a memory of this many words, not of a step. 32 words cost 96 + 2 = 98, 1024
// words cost 3072 + 2048 = 5120. At MEMORY_BOUND there are 2^27 words, whose square still fits 64
// bits.
constexpr std::int64_t memory_cost(std::uint64_t words) noexcept {
    return static_cast<std::int64_t>(3 * words + words * words / 512);
}

// Grows memory to cover `end`, rounded up to whole words, and charges the difference between the
// new and the old total cost. From an empty memory an end of 33 gives 2 words, 64 bytes and a
// charge of 6. On false, gas may already be negative; the callers then halt the frame, which gives
// up all its gas anyway.
inline bool expand_memory(Memory& mem, std::int64_t& gas, std::uint64_t end) {
    if (end <= mem.size()) return true;
    if (end > MEMORY_BOUND) return false;
    const std::uint64_t new_words = (end + 31) / 32;
    gas -= memory_cost(new_words) - memory_cost(mem.size() / 32);
    if (gas < 0) return false;
    mem.grow(new_words * 32, MEMORY_BOUND);
    return true;
}

/// Checks and pays for the memory range [offset, offset + size); a zero
/// size touches no memory whatever the offset.
inline bool memory_range(Memory& mem, std::int64_t& gas, const Uint256& offset, const Uint256& size,
                         std::uint64_t& off, std::uint64_t& len) {
    if (size.is_zero()) {
        off = 0;
        len = 0;
        return true;
    }
    // Each part is bounded before the sum is formed, so off + len is at most 2^33 and cannot wrap.
    if (!offset.fits_u64() || !size.fits_u64() || offset.w[0] > MEMORY_BOUND || size.w[0] > MEMORY_BOUND) return false;
    off = offset.w[0];
    len = size.w[0];
    return expand_memory(mem, gas, off + len);
}

// Copies n bytes from src starting at src_offset and fills with zeros whatever lies past its end.
// With 4 source bytes, offset 2 and n 32, two bytes are copied and 30 are zeroed.
inline void copy_padded(std::uint8_t* dst, std::uint64_t n, ByteView src, const Uint256& src_offset) {
    // An offset beyond 64 bits is replaced by the largest one, which lies past the end of src and
    // so yields zeros only.
    const std::uint64_t off = src_offset.fits_u64() ? src_offset.w[0] : ~std::uint64_t{0};
    const std::uint64_t avail = off < src.size() ? src.size() - off : 0;
    const std::uint64_t k = std::min(avail, n);
    if (k != 0) std::memcpy(dst, src.data() + off, k);
    if (n > k) std::memset(dst + k, 0, n - k);
}

inline std::uint64_t words_of(std::uint64_t len) noexcept { return (len + 31) / 32; }

// Keeps the low 20 bytes of the word and drops the upper 12 without a check, so words that differ
// only there name the same account.
inline Address to_address(const Uint256& v) noexcept {
    std::uint8_t b[32];
    v.to_be_bytes(b);
    Address a;
    std::memcpy(a.data(), b + 12, 20);
    return a;
}

inline Uint256 to_word(const Address& a) noexcept { return Uint256::from_be_bytes(a); }
inline Uint256 to_word(const Bytes32& h) noexcept { return Uint256::from_be_bytes32(h.data()); }


}  // namespace

// The address of a plain creation: the last 20 bytes of the Keccak-256 of the RLP list [sender,
// nonce]. The payload is encoded first because the list header needs its length. The nonce is the
// creator's value before the creation raises it.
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

// The address of a salted creation, which depends on no nonce. The hashed buffer has 85 bytes: the
// marker byte at 0, the sender at 1, the salt at 21 and the hash of the init code at 53.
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

// Prepares code for run_frame: a copy with bytes added at its end, and one bit per position that
// holds a real JUMPDEST. An empty code gets the padding and one bitmap word too.
std::shared_ptr<const Analysis> analyze(ByteView code) {
    auto a = std::make_shared<Analysis>();
    a->code_size = code.size();
    // 33 extra bytes is the exact need of a PUSH32 in the last position: its immediate takes 32 of
    // them and the next instruction is read from the 33rd, which is a STOP.
    a->padded.resize(code.size() + 33);
    if (!code.empty()) std::memcpy(a->padded.data(), code.data(), code.size());
    a->jumpdests.assign(code.size() / 64 + 1, 0);
    // Steps over push immediates, so a 0x5b inside one is no jump target. For the bytes 60 5b 5b
    // the PUSH1 at 0 skips position 1, and only bit 2 is set.
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::uint8_t op = code[i];
        if (op == OP_JUMPDEST)
            a->jumpdests[i / 64] |= std::uint64_t{1} << (i % 64);
        else if (op >= OP_PUSH1 && op <= OP_PUSH32)
            i += static_cast<std::size_t>(op - OP_PUSH1 + 1);
    }
    return a;
}

namespace {

/// How an out-of-line instruction tells the loop to go on.
enum class Flow : std::uint8_t {
    Next,   ///< continue with the next instruction
    Stop,   ///< the frame ends successfully without output (SELFDESTRUCT)
    Done,   ///< `out` is complete (RETURN, REVERT)
    Halt,   ///< exceptional stop; `Frame::halt` says why
    Fatal,  ///< the state reader failed
};

/// What the instructions kept out of the loop see of their frame. The loop
/// keeps pc, the stack pointer and gas in locals (registers) and hands gas
/// over through `gas` around each such call.
struct Frame {
    Vm& vm;
    const Message& msg;
    const Analysis& code;
    Account& self;
    Memory& mem;
    CallResult& out;
    // Output of the latest call, or of a creation that reverted; emptied before each new attempt.
    // interpret takes the buffer from the pool and gives it back when the frame ends.
    Bytes return_data;
    // Signed, so that a charge can be subtracted first and an overdraft seen as a negative value.
    // While the loop runs in its own local, this copy is out of date.
    std::int64_t gas = 0;
    // Read only on the frame's halt path, so every way into that path sets it first.
    HaltReason halt = HaltReason::OutOfGasBasic;
};

// Records the reason and yields the matching Flow, so an instruction can stop the frame with a
// single return.
inline Flow halt_with(Frame& f, HaltReason reason) noexcept {
    f.halt = reason;
    return Flow::Halt;
}

// Contains a hidden return, so it fits only functions that return Flow and have the frame in `f`.
// Work that must not happen in a frame without enough gas belongs after it.
#define TESSARIL_COLD_CHARGE(amount)                                                   \
    do {                                                                               \
        f.gas -= static_cast<std::int64_t>(amount);                                    \
        if (f.gas < 0) [[unlikely]]                                                    \
            return halt_with(f, HaltReason::OutOfGasBasic);                            \
    } while (false)
#define TESSARIL_COLD_MEMORY(offset, size, off, len)           \
    if (!memory_range(f.mem, f.gas, offset, size, off, len)) \
    return halt_with(f, HaltReason::OutOfGasMemory)
// Declares `ptr` in the enclosing scope, which is why it is not wrapped in a do block; it cannot
// serve as the body of an unbraced if.
#define TESSARIL_COLD_LOAD(ptr, address)  \
    Account* ptr = f.vm.load(address); \
    if (ptr == nullptr) [[unlikely]]   \
    return Flow::Fatal

/// The slow path of MLOAD, MSTORE and MSTORE8: the access reaches past the
/// memory's end (or its offset is absurd).
[[gnu::noinline]] bool grow_memory(Frame& f, const Uint256& offset, std::uint64_t size) {
    // off and len are discarded: the callers need only the charge and the growth, and address
    // memory through the operand they still hold.
    std::uint64_t off, len;
    return memory_range(f.mem, f.gas, offset, Uint256(size), off, len);
}

// Shows the stack convention of these functions: sp is the first free slot, so sp[-1] is the top
// operand. The result goes into the deepest operand's slot, here sp[-2], which becomes the top
// once the loop has applied the opcode's growth. sp itself is not changed here.
[[gnu::noinline]] Flow op_keccak(Frame& f, Uint256* sp) {
    std::uint64_t off, len;
    TESSARIL_COLD_MEMORY(sp[-1], sp[-2], off, len);
    TESSARIL_COLD_CHARGE(6 * words_of(len));
    const auto h = keccak::keccak256(ByteView(f.mem.data() + off, len));
    sp[-2] = Uint256::from_be_bytes32(h.data());
    return Flow::Next;
}

// The account is loaded before the charge, so a failing reader ends the frame as Fatal even if the
// gas would not have sufficed. warm_account answers true for an account that was still cold, which
// costs 2600 in place of 100.
[[gnu::noinline]] Flow op_balance(Frame& f, Uint256* sp) {
    TESSARIL_COLD_LOAD(acc, to_address(sp[-1]));
    TESSARIL_COLD_CHARGE(f.vm.warm_account(*acc) ? 2600 : 100);
    sp[-1] = acc->info.balance;
    return Flow::Next;
}

template <std::uint8_t OP>
[[gnu::noinline]] Flow op_copy(Frame& f, Uint256* sp) {
    std::uint64_t off, len;
    const Uint256 src_off = sp[-2];
    // Reading past the return data halts where the other two copies fill with zeros, and does so
    // before memory is charged. With 32 bytes held, offset 0 and size 33 halts, and so does offset
    // 33 with size 0, while offset 32 with size 0 passes. The overflow test catches sums that wrap
    // around 256 bits.
    if constexpr (OP == OP_RETURNDATACOPY) {
        Uint256 end;
        if (add_overflow(src_off, sp[-3], end) || end > Uint256(f.return_data.size())) [[unlikely]]
            return halt_with(f, HaltReason::OutOfOffset);
    }
    TESSARIL_COLD_MEMORY(sp[-1], sp[-3], off, len);
    TESSARIL_COLD_CHARGE(3 * words_of(len));
    ByteView src;
    // The code source is cut to code_size, so the padding that analyze added is not taken for
    // code.
    if constexpr (OP == OP_CALLDATACOPY)
        src = f.msg.input;
    else if constexpr (OP == OP_CODECOPY)
        src = ByteView(f.code.padded.data(), f.code.code_size);
    else
        src = ByteView(f.return_data);
    if (len != 0) copy_padded(f.mem.data() + off, len, src, src_off);
    return Flow::Next;
}

[[gnu::noinline]] Flow op_extcodesize(Frame& f, Uint256* sp) {
    TESSARIL_COLD_LOAD(acc, to_address(sp[-1]));
    TESSARIL_COLD_CHARGE(f.vm.warm_account(*acc) ? 2600 : 100);
    // The code is fetched only after the access is paid for. The next line relies on a successful
    // load_code having filled info.code.
    if (!f.vm.load_code(*acc)) return Flow::Fatal;
    sp[-1] = Uint256(acc->info.code->size());
    return Flow::Next;
}

[[gnu::noinline]] Flow op_extcodecopy(Frame& f, Uint256* sp) {
    TESSARIL_COLD_LOAD(acc, to_address(sp[-1]));
    TESSARIL_COLD_CHARGE(f.vm.warm_account(*acc) ? 2600 : 100);
    std::uint64_t off, len;
    TESSARIL_COLD_MEMORY(sp[-2], sp[-4], off, len);
    TESSARIL_COLD_CHARGE(3 * words_of(len));
    // A copy of no bytes does not ask the reader for the code at all, though the account access
    // has been charged.
    if (len != 0) {
        if (!f.vm.load_code(*acc)) return Flow::Fatal;
        copy_padded(f.mem.data() + off, len, *acc->info.code, sp[-3]);
    }
    return Flow::Next;
}

[[gnu::noinline]] Flow op_extcodehash(Frame& f, Uint256* sp) {
    TESSARIL_COLD_LOAD(acc, to_address(sp[-1]));
    TESSARIL_COLD_CHARGE(f.vm.warm_account(*acc) ? 2600 : 100);
    // An account that counts as absent yields zero, whereas one with a balance or nonce but no
    // code yields the hash of the empty string.
    sp[-1] = acc->info.is_empty() ? Uint256{} : to_word(acc->info.code_hash);
    return Flow::Next;
}

[[gnu::noinline]] Flow op_blockhash(Frame& f, Uint256* sp) {
    const Uint256 n = sp[-1];
    const BlockEnv& block = f.vm.m_env.block;
    // The zero is written up front, as the answer for every number outside the window; n was
    // copied before because it shares this slot.
    sp[-1] = Uint256{};
    // At block 1000 the numbers 744 to 999 are looked up, and 743 and 1000 give zero. Testing n <
    // number first keeps the subtraction from wrapping.
    if (n.fits_u64() && n.w[0] < block.number && block.number - n.w[0] <= 256) {
        auto h = f.vm.m_db.block_hash(n.w[0]);
        if (!h) {
            // Flow::Fatal carries no detail, so the reader's error is left in the Vm for whoever
            // reports the failure.
            f.vm.m_failure = h.error();
            return Flow::Fatal;
        }
        sp[-1] = to_word(*h);
    }
    return Flow::Next;
}

[[gnu::noinline]] Flow op_sload(Frame& f, Uint256* sp) {
    StorageSlot* s = f.vm.slot(f.self, sp[-1]);
    if (s == nullptr) return Flow::Fatal;
    // A first access to the slot costs 2100, a later one 100. As with accounts, the slot is read
    // before the price is taken.
    TESSARIL_COLD_CHARGE(f.vm.warm_slot(f.self, *s, sp[-1]) ? 2100 : 100);
    sp[-1] = s->present;
    return Flow::Next;
}

[[gnu::noinline]] Flow op_sstore(Frame& f, Uint256* sp) {
    if (f.msg.is_static) return halt_with(f, HaltReason::StateChangeDuringStaticCall);
    // EIP-2200: a frame left with the call stipend or less may not write.
    if (f.gas <= 2300) return halt_with(f, HaltReason::OutOfGasBasic);
    const Uint256 key = sp[-1];
    const Uint256 value = sp[-2];
    Vm& vm = f.vm;
    StorageSlot* s = vm.slot(f.self, key);
    if (s == nullptr) return Flow::Fatal;
    // A cold slot adds 2100 on top of the write's price; a warm one adds nothing, since the 100
    // for the access is part of each case below.
    std::int64_t cost = vm.warm_slot(f.self, *s, key) ? 2100 : 0;
    const Uint256 original = s->original;
    const Uint256 current = s->present;
    if (current == value) {
        cost += 100;
    } else if (original == current) {
        // First change of the slot in this transaction. Writing 5 over an original zero in a cold
        // slot costs 2100 + 20000 = 22100; clearing an original 5 costs 2900 and earns a refund of
        // 4800.
        cost += original.is_zero() ? 20000 : 2900;
        if (!original.is_zero() && value.is_zero()) vm.m_refund += 4800;
    } else {
        // The slot already differs from its original, so the full price was paid earlier. This
        // write costs 100, and only the refunds are corrected.
        cost += 100;
        // Keeps the clearing refund in step with the present value: with an original of 5, going
        // from 0 to 7 takes the 4800 back, and going from 7 to 0 grants it.
        if (!original.is_zero()) {
            if (current.is_zero())
                vm.m_refund -= 4800;
            else if (value.is_zero())
                vm.m_refund += 4800;
        }
        // Restoring the original returns the earlier price less the 100 of a plain access: 19900
        // for an original zero, 2800 otherwise. For 5, 0, 5 the refunds are +4800, then -4800 and
        // +2800, so 2800 remains.
        if (original == value) vm.m_refund += original.is_zero() ? 20000 - 100 : 2900 - 100;
    }
    TESSARIL_COLD_CHARGE(cost);
    // Comes after the charge, so a frame that runs out of gas does not write. Storing the value
    // already there causes no write either.
    if (current != value) vm.set_storage(f.self, *s, key, value);
    return Flow::Next;
}

// Looks the key up without inserting it; a key not set reads as zero. There is no cold price for
// transient storage, so nothing beyond the loop's static cost is charged.
[[gnu::noinline]] Flow op_tload(Frame& f, Uint256* sp) {
    const auto it = f.self.transient.find(sp[-1]);
    sp[-1] = it == f.self.transient.end() ? Uint256{} : it->second;
    return Flow::Next;
}

[[gnu::noinline]] Flow op_tstore(Frame& f, Uint256* sp) {
    if (f.msg.is_static) return halt_with(f, HaltReason::StateChangeDuringStaticCall);
    f.vm.set_transient(f.self, sp[-1], sp[-2]);
    return Flow::Next;
}

[[gnu::noinline]] Flow op_mcopy(Frame& f, Uint256* sp) {
    std::uint64_t dst, src, len;
    if (!sp[-3].is_zero()) {
        // Both ranges must be paid for; the larger end decides the expansion.
        const Uint256 far = sp[-1] > sp[-2] ? sp[-1] : sp[-2];
        TESSARIL_COLD_MEMORY(far, sp[-3], dst, len);
        // Neither offset exceeds `far`, which has just passed the bound check, so the lowest limb
        // holds the whole value. This also replaces the dst that the macro filled in from `far`.
        dst = sp[-1].w[0];
        src = sp[-2].w[0];
    } else {
        dst = src = len = 0;
    }
    TESSARIL_COLD_CHARGE(3 * words_of(len));
    // The two ranges may overlap, which memmove allows and memcpy does not.
    if (len != 0) std::memmove(f.mem.data() + dst, f.mem.data() + src, len);
    return Flow::Next;
}

// The operands are offset, size and then the topics, so topic i lies at sp[-3 - i]. The
// instruction leaves no result; the record goes to the Vm's list, which the frames of the
// transaction share, and that gives emission order.
template <int TOPICS>
[[gnu::noinline]] Flow op_log(Frame& f, Uint256* sp) {
    if (f.msg.is_static) return halt_with(f, HaltReason::StateChangeDuringStaticCall);
    std::uint64_t off, len;
    TESSARIL_COLD_MEMORY(sp[-1], sp[-2], off, len);
    TESSARIL_COLD_CHARGE(8 * len);
    Log log;
    log.address = f.msg.recipient;
    log.topics.resize(TOPICS);
    for (int i = 0; i < TOPICS; ++i) sp[-3 - i].to_be_bytes(log.topics[static_cast<std::size_t>(i)].data());
    log.data.assign(f.mem.data() + off, f.mem.data() + off + len);
    f.vm.m_logs.push_back(std::move(log));
    return Flow::Next;
}

// CREATE and CREATE2. The operands are value, offset, size and, when salted, the salt. Faults such
// as a static frame or missing gas halt this frame, while a creation that cannot start or does not
// succeed only leaves zero on the stack.
template <bool SALTED>
[[gnu::noinline]] Flow op_create(Frame& f, Uint256* sp) {
    const Message& msg = f.msg;
    if (msg.is_static) return halt_with(f, HaltReason::StateChangeDuringStaticCall);
    const Uint256 value = sp[-1];
    std::uint64_t off, len;
    // Checked before memory is paid for, so init code above 49152 bytes halts with its own reason
    // and not as a memory failure.
    if (sp[-3] > Uint256(MAX_INITCODE_SIZE)) return halt_with(f, HaltReason::CreateInitCodeSizeLimit);
    TESSARIL_COLD_MEMORY(sp[-2], sp[-3], off, len);
    // Two gas per word of init code, and six more per word when it must be hashed for the address.
    // 33 bytes are 2 words, which cost 4 or 16.
    TESSARIL_COLD_CHARGE((SALTED ? 8 : 2) * words_of(len));
    const Uint256 salt = SALTED ? sp[-4] : Uint256{};
    // Refers to the deepest operand's slot. When salted that slot holds the salt, which therefore
    // has to be copied out before the zero is written.
    Uint256& result = SALTED ? sp[-4] : sp[-3];
    result = Uint256{};
    f.return_data.clear();
    Account& self = f.self;
    // These cases return before any gas is handed over or the nonce raised: the frame goes on with
    // zero as the result and with empty return data.
    if (msg.depth >= CALL_DEPTH_LIMIT || self.info.balance < value || self.info.nonce == ~std::uint64_t{0})
        return Flow::Next;
    // A view into this frame's memory, not a copy. It holds during the creation because interpret
    // gives a frame at another depth its own Memory.
    const ByteView init_code(f.mem.data() + off, len);
    Message m;
    m.kind = SALTED ? CallKind::Create2 : CallKind::Create;
    m.depth = msg.depth + 1;
    // A 64th of the gas stays with the creator: of 6400 the new frame gets 6300 and 100 remain.
    // What it leaves unused is added back after the call.
    m.gas = f.gas - f.gas / 64;
    f.gas -= m.gas;
    m.caller = msg.recipient;
    m.recipient = SALTED ? create2_address(msg.recipient, salt, init_code) : create_address(msg.recipient, self.info.nonce);
    m.code_address = m.recipient;
    m.value = value;
    m.init_code = init_code;
    // Must follow the address computation above, which uses the nonce as it was before this step.
    f.vm.set_nonce(self, self.info.nonce + 1);
    CallResult r = f.vm.create(m);
    if (r.status == Status::Fatal) return Flow::Fatal;
    f.gas += r.gas_left;
    if (r.status == Status::Success) result = to_word(r.created);
    // Only a revert hands its output over as return data. After a success or a halt the return
    // data stays empty, as cleared above.
    if (r.status == Status::Revert) f.return_data.swap(r.output);
    // After a swap, this is the buffer that held the frame's former return data; otherwise it is
    // the creation's own output.
    f.vm.give_buffer(std::move(r.output));
    return Flow::Next;
}

// One body for the four call opcodes. They differ in whether a value operand is present, in the
// static rule and the price for new accounts, and in the message they build; gas, memory and
// return data are handled alike.
template <std::uint8_t OP>
[[gnu::noinline]] Flow op_call(Frame& f, Uint256* sp) {
    const Message& msg = f.msg;
    constexpr bool HAS_VALUE = OP == OP_CALL || OP == OP_CALLCODE;
    const Uint256 requested = sp[-1];
    const Address target_address = to_address(sp[-2]);
    const Uint256 value = HAS_VALUE ? sp[-3] : Uint256{};
    // Points at the input offset, the first operand the four opcodes have in common. CALL and
    // CALLCODE have a value in front of it, so it lies one slot deeper there.
    Uint256* const args = HAS_VALUE ? sp - 4 : sp - 3;
    const Uint256 args_off = args[0], args_len = args[-1], ret_off = args[-2], ret_len = args[-3];
    // The result shares the slot of ret_len, the deepest operand, so all operands are copied out
    // before the zero is written. Each early return below thus reports failure to the code.
    Uint256& result = args[-3];
    result = Uint256{};
    // CALLCODE is not refused here, because its recipient is the calling account itself and no
    // value leaves it.
    if (OP == OP_CALL && msg.is_static && !value.is_zero()) return halt_with(f, HaltReason::CallNotAllowedInsideStatic);
    std::uint64_t in_off, in_len, out_off, out_len;
    // Input and output ranges are both paid for before the call. Memory then does not grow between
    // taking the input view and copying the output back.
    TESSARIL_COLD_MEMORY(args_off, args_len, in_off, in_len);
    TESSARIL_COLD_MEMORY(ret_off, ret_len, out_off, out_len);
    TESSARIL_COLD_LOAD(target, target_address);
    std::int64_t cost = f.vm.warm_account(*target) ? 2600 : 100;
    if (!value.is_zero()) {
        cost += 9000;
        // The surcharge for bringing an account into being applies to CALL only, and only when
        // value goes to an account that counts as absent. With a cold target the sum is 2600 +
        // 9000 + 25000 = 36600.
        if (OP == OP_CALL && target->info.is_empty()) cost += 25000;
    }
    TESSARIL_COLD_CHARGE(cost);
    const std::int64_t available = f.gas - f.gas / 64;
    // The request is a ceiling, not a demand. With 6400 gas left, 6300 are available: a request of
    // 1000 gets 1000, and one of 10000 gets 6300 instead of halting.
    std::int64_t callee_gas = requested.fits_u64() && requested.w[0] < static_cast<std::uint64_t>(available)
                                  ? static_cast<std::int64_t>(requested.w[0])
                                  : available;
    f.gas -= callee_gas;
    // The stipend is added after the deduction, so the callee receives 2300 more than this frame
    // gave up.
    if (!value.is_zero()) callee_gas += 2300;
    f.return_data.clear();
    // A call too deep or without the balance does not halt. The callee's gas comes back, stipend
    // included, and the result stays zero.
    if (msg.depth >= CALL_DEPTH_LIMIT || (!value.is_zero() && f.self.info.balance < value)) {
        f.gas += callee_gas;
        return Flow::Next;
    }
    Message m;
    m.depth = msg.depth + 1;
    m.gas = callee_gas;
    m.code_address = target_address;
    m.input = ByteView(f.mem.data() + in_off, in_len);
    if constexpr (OP == OP_CALL) {
        m.kind = CallKind::Call;
        m.is_static = msg.is_static;
        m.recipient = target_address;
        m.caller = msg.recipient;
        m.value = value;
    } else if constexpr (OP == OP_CALLCODE) {
        // Runs the target's code on the calling account: code_address is the target, while the
        // recipient remains this frame's.
        m.kind = CallKind::CallCode;
        m.is_static = msg.is_static;
        m.recipient = msg.recipient;
        m.caller = msg.recipient;
        m.value = value;
    } else if constexpr (OP == OP_DELEGATECALL) {
        // Passes on this frame's own caller and value, so the code sees the same CALLER and
        // CALLVALUE as this frame. The value is only shown, which is why no balance was checked
        // for it.
        m.kind = CallKind::DelegateCall;
        m.is_static = msg.is_static;
        m.recipient = msg.recipient;
        m.caller = msg.caller;
        m.value = msg.value;
    } else {
        m.kind = CallKind::StaticCall;
        // Set whatever this frame's own flag is. The other three kinds hand the flag down, so
        // everything below a static call stays static.
        m.is_static = true;
        m.recipient = target_address;
        m.caller = msg.recipient;
    }
    CallResult r = f.vm.call(m);
    if (r.status == Status::Fatal) return Flow::Fatal;
    f.gas += r.gas_left;
    // Only as many bytes as both sides have are written. An output of 4 bytes into a range of 32
    // leaves the other 28 as they were. This also holds for a callee that reverted.
    const std::uint64_t n = std::min<std::uint64_t>(out_len, r.output.size());
    if (n != 0) std::memcpy(f.mem.data() + out_off, r.output.data(), n);
    // The callee's output becomes the return data; the buffer that held the
    // previous return data goes back to the pool for the next call's output.
    f.return_data.swap(r.output);
    f.vm.give_buffer(std::move(r.output));
    if (r.status == Status::Success) result = Uint256(1);
    return Flow::Next;
}

template <bool IS_RETURN>
[[gnu::noinline]] Flow op_return(Frame& f, Uint256* sp) {
    std::uint64_t off, len;
    TESSARIL_COLD_MEMORY(sp[-1], sp[-2], off, len);
    f.out.output.assign(f.mem.data() + off, f.mem.data() + off + len);
    // The frame's result is completed here, since the loop's exit for Flow::Done only returns the
    // status. Gas is read after the memory charge, and a revert keeps what is left just as a
    // return does.
    f.out.gas_left = f.gas;
    f.out.status = IS_RETURN ? Status::Success : Status::Revert;
    return Flow::Done;
}

[[gnu::noinline]] Flow op_selfdestruct(Frame& f, Uint256* sp) {
    if (f.msg.is_static) return halt_with(f, HaltReason::StateChangeDuringStaticCall);
    Vm& vm = f.vm;
    Account& self = f.self;
    TESSARIL_COLD_LOAD(heir, to_address(sp[-1]));
    std::int64_t cost = vm.warm_account(*heir) ? 2600 : 0;
    // Paid only when a nonzero balance goes to an account that counts as absent.
    if (heir->info.is_empty() && !self.info.balance.is_zero()) cost += 25000;
    TESSARIL_COLD_CHARGE(cost);
    const Uint256 balance = self.info.balance;
    // When the account names itself, crediting the heir and then zeroing self would destroy the
    // balance, so the transfer is skipped.
    if (heir != &self) {
        vm.set_balance(*heir, heir->info.balance + balance);
        vm.set_balance(self, Uint256{});
    }
    vm.touch(*heir);
    // Only an account created in this same transaction is removed
    // (EIP-6780); its balance is gone even when it names itself.
    if (self.created) {
        vm.set_balance(self, Uint256{});
        vm.mark_self_destructed(self);
    }
    return Flow::Stop;
}

#undef TESSARIL_COLD_CHARGE
#undef TESSARIL_COLD_MEMORY
#undef TESSARIL_COLD_LOAD

/// PUSH<N>: the N immediate bytes, most significant first, straight into
/// the limbs (the padded code makes the read safe at the end of the code).
template <std::size_t N>
[[gnu::always_inline]] inline void push_n(Uint256* sp, const std::uint8_t* p) noexcept {
    // The count splits into whole limbs and a leading remainder. PUSH9 has FULL 1 and PART 1: its
    // first byte goes to limb 1 and the next eight to limb 0.
    constexpr std::size_t FULL = N / 8;
    constexpr std::size_t PART = N % 8;
    Uint256& r = *sp;
    r.w = {0, 0, 0, 0};
    if constexpr (PART != 0) {
        std::uint64_t v = 0;
        // Relies on a little-endian host. The bytes fill the upper addresses of v, so after the
        // byte swap they form its low end: PUSH1 of 0x80 gives 0x80.
        std::memcpy(reinterpret_cast<std::uint8_t*>(&v) + (8 - PART), p, PART);
        r.w[FULL] = __builtin_bswap64(v);
        p += PART;
    }
    for (std::size_t i = FULL; i-- > 0;) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        r.w[i] = __builtin_bswap64(v);
        p += 8;
    }
}

// MUL is frequent in compiled code and the word type's operator is not
// inlined into a function this size, so the loop has its own copy.
[[gnu::always_inline]] inline Uint256 mul_low(const Uint256& a, const Uint256& b) noexcept {
    // Schoolbook multiplication modulo 2^256. Limb products that fall beyond limb 3 are not
    // computed.
    Uint256 r;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
#pragma GCC unroll 4
        for (std::size_t j = 0; j + i < 3; ++j) {
            // Cannot overflow 128 bits: the largest product plus two largest limbs is exactly
            // 2^128 - 1.
            const unsigned __int128 t = static_cast<unsigned __int128>(a.w[i]) * b.w[j] + r.w[i + j] + carry;
            r.w[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        // Only the low half is needed in the top limb, so plain 64-bit arithmetic does and the
        // carry out of it is dropped.
        r.w[3] += a.w[i] * b.w[3 - i] + carry;
    }
    return r;
}

/// SIGNEXTEND in place, limb by limb: the limb holding the sign bit is
/// sign-extended by a shift up and an arithmetic shift down, the limbs
/// above it take its sign, those below stay. Nothing branches on the
/// value, so the result depends on the operand through three instructions
/// and no guess about its sign; the branches left follow the index, which
/// compiled code mostly pushes as a constant.
[[gnu::always_inline]] inline void signextend_in_place(const Uint256& index, Uint256& x) noexcept {
    if ((index.w[1] | index.w[2] | index.w[3]) != 0 || index.w[0] >= 31) return;  // the word is unchanged
    const auto e = static_cast<unsigned>(index.w[0]);
    const unsigned limb = e / 8;
    // Brings byte e % 8's top bit to the limb's top bit.
    const unsigned up = 56 - (e % 8) * 8;
    // With index 1 and the word 0x80ff, up is 48: the shift up puts bit 15 on top and the shift
    // down yields 0xffffffffffff80ff. The limbs above are then all ones.
    const std::int64_t extended = static_cast<std::int64_t>(x.w[limb] << up) >> up;
    x.w[limb] = static_cast<std::uint64_t>(extended);
    const auto sign = static_cast<std::uint64_t>(extended >> 63);
    for (unsigned i = limb + 1; i < 4; ++i) x.w[i] = sign;
}

// The shifts: one straight-line case per whole-limb distance, each limb of
// the result made from two limbs of the operand held in registers. The
// case follows the count, which compiled code mostly pushes as a constant;
// nothing branches on the value. The neighbour's part is shifted in two
// steps so that a bit shift of 0 moves it out entirely instead of by 64.
[[gnu::always_inline]] inline Uint256 shift_right(const Uint256& count, const Uint256& x, std::uint64_t fill) noexcept {
    // The upper limbs are tested too, because a count such as 2^64 has a zero lowest limb and
    // would otherwise pass as a shift by 0.
    if ((count.w[1] | count.w[2] | count.w[3]) != 0 || count.w[0] >= 256) [[unlikely]]
        return Uint256({fill, fill, fill, fill});
    const auto bits = static_cast<unsigned>(count.w[0] % 64);
    const auto part = [bits](std::uint64_t low, std::uint64_t high) {
        return (low >> bits) | ((high << 1) << (63 - bits));
    };
    const std::uint64_t x0 = x.w[0], x1 = x.w[1], x2 = x.w[2], x3 = x.w[3];
    // For a count of 68 this picks case 1 with bits 4: the lowest limb becomes x1 >> 4 with the
    // low four bits of x2 on top. Limbs from beyond the word come from fill.
    switch (count.w[0] / 64) {
    case 0: return Uint256({part(x0, x1), part(x1, x2), part(x2, x3), part(x3, fill)});
    case 1: return Uint256({part(x1, x2), part(x2, x3), part(x3, fill), fill});
    case 2: return Uint256({part(x2, x3), part(x3, fill), fill, fill});
    default: return Uint256({part(x3, fill), fill, fill, fill});
    }
}

[[gnu::always_inline]] inline Uint256 shift_left(const Uint256& count, const Uint256& x) noexcept {
    if ((count.w[1] | count.w[2] | count.w[3]) != 0 || count.w[0] >= 256) [[unlikely]]
        return Uint256{};
    const auto bits = static_cast<unsigned>(count.w[0] % 64);
    // The mirror image of the helper in shift_right: the gap at the bottom is filled with the top
    // bits of the next lower limb.
    const auto part = [bits](std::uint64_t high, std::uint64_t low) {
        return (high << bits) | ((low >> 1) >> (63 - bits));
    };
    const std::uint64_t x0 = x.w[0], x1 = x.w[1], x2 = x.w[2], x3 = x.w[3];
    switch (count.w[0] / 64) {
    case 0: return Uint256({x0 << bits, part(x1, x0), part(x2, x1), part(x3, x2)});
    case 1: return Uint256({0, x0 << bits, part(x1, x0), part(x2, x1)});
    case 2: return Uint256({0, 0, x0 << bits, part(x1, x0)});
    default: return Uint256({0, 0, 0, x0 << bits});
    }
}

[[gnu::always_inline]] inline Uint256 shift_arithmetic(const Uint256& count, const Uint256& x) noexcept {
    // All ones when the top bit is set, zero otherwise. Used as the fill, it also settles counts
    // of 256 and more: a negative word becomes -1, any other 0.
    const std::uint64_t sign = std::uint64_t{0} - (x.w[3] >> 63);
    return shift_right(count, x, sign);
}

// The subtraction a - b borrows exactly when a is below b, so the overflow flag is the answer and
// the difference is not used.
inline bool less_than(const Uint256& a, const Uint256& b) noexcept {
    Uint256 ignored;
    return sub_overflow(a, b, ignored);
}

// Instruction bodies. Each runs after the loop checked the stack height and
// charged the static cost; the loop then moves the stack pointer by the
// opcode's fixed growth and steps to the next byte. Bodies that move the
// program counter themselves dispatch on their own.
#define TESSARIL_BODY_STOP goto stop;
// In the binary operations sp[-1], the word on top, is the left operand. The result overwrites the
// deepest operand, which is the top of the stack after the tail has moved sp.
#define TESSARIL_BODY_ADD sp[-2] = sp[-1] + sp[-2];
#define TESSARIL_BODY_MUL sp[-2] = mul_low(sp[-1], sp[-2]);
#define TESSARIL_BODY_SUB sp[-2] = sp[-1] - sp[-2];
#define TESSARIL_BODY_DIV sp[-2] = sp[-1] / sp[-2];
#define TESSARIL_BODY_SDIV sp[-2] = sdiv(sp[-1], sp[-2]);
#define TESSARIL_BODY_MOD sp[-2] = sp[-1] % sp[-2];
#define TESSARIL_BODY_SMOD sp[-2] = smod(sp[-1], sp[-2]);
#define TESSARIL_BODY_ADDMOD sp[-3] = addmod(sp[-1], sp[-2], sp[-3]);
#define TESSARIL_BODY_MULMOD sp[-3] = mulmod(sp[-1], sp[-2], sp[-3]);
// Charges 50 for each significant byte of the exponent on top of the static cost: an exponent of
// 255 adds 50, one of 256 adds 100. The charge comes before the computation.
#define TESSARIL_BODY_EXP                                                     \
    gas -= static_cast<std::int64_t>(50 * sp[-2].byte_length());              \
    if (gas < 0) [[unlikely]]                                                 \
        TESSARIL_HALT(OutOfGasBasic);                                         \
    sp[-2] = exp(sp[-1], sp[-2]);
#define TESSARIL_BODY_SIGNEXTEND signextend_in_place(sp[-1], sp[-2]);
#define TESSARIL_BODY_LT sp[-2] = Uint256(less_than(sp[-1], sp[-2]) ? 1 : 0);
// The same comparison with its operands exchanged: a > b is computed as b < a.
#define TESSARIL_BODY_GT sp[-2] = Uint256(less_than(sp[-2], sp[-1]) ? 1 : 0);
#define TESSARIL_BODY_SLT sp[-2] = Uint256(slt(sp[-1], sp[-2]) ? 1 : 0);
#define TESSARIL_BODY_SGT sp[-2] = Uint256(sgt(sp[-1], sp[-2]) ? 1 : 0);
#define TESSARIL_BODY_EQ sp[-2] = Uint256(sp[-1] == sp[-2] ? 1 : 0);
#define TESSARIL_BODY_ISZERO sp[-1] = Uint256(sp[-1].is_zero() ? 1 : 0);
#define TESSARIL_BODY_AND sp[-2] = sp[-1] & sp[-2];
#define TESSARIL_BODY_OR sp[-2] = sp[-1] | sp[-2];
#define TESSARIL_BODY_XOR sp[-2] = sp[-1] ^ sp[-2];
#define TESSARIL_BODY_NOT sp[-1] = ~sp[-1];
#define TESSARIL_BODY_BYTE sp[-2] = byte_at(sp[-1], sp[-2]);
#define TESSARIL_BODY_SHL sp[-2] = shift_left(sp[-1], sp[-2]);
#define TESSARIL_BODY_SHR sp[-2] = shift_right(sp[-1], sp[-2], 0);
#define TESSARIL_BODY_SAR sp[-2] = shift_arithmetic(sp[-1], sp[-2]);
#define TESSARIL_BODY_KECCAK256 TESSARIL_COLD(op_keccak(f, sp));
#define TESSARIL_BODY_ADDRESS *sp = to_word(f.msg.recipient);
#define TESSARIL_BODY_BALANCE TESSARIL_COLD(op_balance(f, sp));
#define TESSARIL_BODY_ORIGIN *sp = to_word(f.vm.m_env.tx.caller);
#define TESSARIL_BODY_CALLER *sp = to_word(f.msg.caller);
#define TESSARIL_BODY_CALLVALUE *sp = f.msg.value;
// Goes through copy_padded, so bytes past the end of the input read as zero and an offset of any
// size is accepted.
#define TESSARIL_BODY_CALLDATALOAD                    \
    {                                                 \
        std::uint8_t b[32];                           \
        copy_padded(b, 32, f.msg.input, sp[-1]);      \
        sp[-1] = Uint256::from_be_bytes32(b);         \
    }
#define TESSARIL_BODY_CALLDATASIZE *sp = Uint256(f.msg.input.size());
#define TESSARIL_BODY_CALLDATACOPY TESSARIL_COLD(op_copy<OP_CALLDATACOPY>(f, sp));
#define TESSARIL_BODY_CODESIZE *sp = Uint256(f.code.code_size);
#define TESSARIL_BODY_CODECOPY TESSARIL_COLD(op_copy<OP_CODECOPY>(f, sp));
#define TESSARIL_BODY_GASPRICE *sp = f.vm.m_gas_price;
#define TESSARIL_BODY_EXTCODESIZE TESSARIL_COLD(op_extcodesize(f, sp));
#define TESSARIL_BODY_EXTCODECOPY TESSARIL_COLD(op_extcodecopy(f, sp));
#define TESSARIL_BODY_RETURNDATASIZE *sp = Uint256(f.return_data.size());
#define TESSARIL_BODY_RETURNDATACOPY TESSARIL_COLD(op_copy<OP_RETURNDATACOPY>(f, sp));
#define TESSARIL_BODY_EXTCODEHASH TESSARIL_COLD(op_extcodehash(f, sp));
#define TESSARIL_BODY_BLOCKHASH TESSARIL_COLD(op_blockhash(f, sp));
#define TESSARIL_BODY_COINBASE *sp = to_word(f.vm.m_env.block.coinbase);
#define TESSARIL_BODY_TIMESTAMP *sp = Uint256(f.vm.m_env.block.timestamp);
#define TESSARIL_BODY_NUMBER *sp = Uint256(f.vm.m_env.block.number);
#define TESSARIL_BODY_PREVRANDAO *sp = to_word(f.vm.m_env.block.prevrandao);
#define TESSARIL_BODY_GASLIMIT *sp = Uint256(f.vm.m_env.block.gas_limit);
#define TESSARIL_BODY_CHAINID *sp = Uint256(f.vm.m_env.cfg.chain_id);
#define TESSARIL_BODY_SELFBALANCE *sp = f.self.info.balance;
#define TESSARIL_BODY_BASEFEE *sp = f.vm.m_env.block.base_fee;
// The index is compared as a full word before its low limb is used, so a huge index gives zero and
// not a wrapped lookup.
#define TESSARIL_BODY_BLOBHASH                                                                              \
    {                                                                                                       \
        const auto& hashes = f.vm.m_env.tx.blob_hashes;                                                     \
        sp[-1] = sp[-1] < Uint256(hashes.size()) ? to_word(hashes[sp[-1].w[0]]) : Uint256{};                 \
    }
#define TESSARIL_BODY_BLOBBASEFEE *sp = f.vm.m_blob_base_fee;
#define TESSARIL_BODY_POP
// The memory check must stand first: it pays for the range and makes it exist, or leaves by a goto
// before the address is formed.
#define TESSARIL_BODY_MLOAD                   \
    TESSARIL_MEMORY(sp[-1], 32);              \
    sp[-1] = Uint256::from_be_bytes32(f.mem.data() + sp[-1].w[0]);
#define TESSARIL_BODY_MSTORE     \
    TESSARIL_MEMORY(sp[-1], 32); \
    sp[-2].to_be_bytes(f.mem.data() + sp[-1].w[0]);
#define TESSARIL_BODY_MSTORE8   \
    TESSARIL_MEMORY(sp[-1], 1); \
    f.mem[sp[-1].w[0]] = static_cast<std::uint8_t>(sp[-2].w[0]);
#define TESSARIL_BODY_SLOAD TESSARIL_COLD(op_sload(f, sp));
#define TESSARIL_BODY_SSTORE TESSARIL_COLD(op_sstore(f, sp));
// The target is checked against the bitmap of analyze, then pc is set to the JUMPDEST itself,
// which runs and is charged as the next instruction. The body dispatches on its own, so it must
// lower sp by hand; the shared tail would also step pc past the target.
#define TESSARIL_BODY_JUMP                                                        \
    {                                                                             \
        const Uint256& dest = sp[-1];                                             \
        if (!dest.fits_u64() || !f.code.is_jumpdest(dest.w[0])) [[unlikely]]      \
            TESSARIL_HALT(InvalidJump);                                           \
        pc = code_begin + dest.w[0];                                              \
        sp -= 1;                                                                  \
        TESSARIL_DISPATCH();                                                      \
    }
// With a zero condition nothing is checked, so an invalid destination does no harm, and the shared
// tail pops both operands. A taken jump pops them itself.
#define TESSARIL_BODY_JUMPI                                                           \
    if (!sp[-2].is_zero()) {                                                          \
        const Uint256& dest = sp[-1];                                                 \
        if (!dest.fits_u64() || !f.code.is_jumpdest(dest.w[0])) [[unlikely]]          \
            TESSARIL_HALT(InvalidJump);                                               \
        pc = code_begin + dest.w[0];                                                  \
        sp -= 2;                                                                      \
        TESSARIL_DISPATCH();                                                          \
    }
#define TESSARIL_BODY_PC *sp = Uint256(static_cast<std::uint64_t>(pc - code_begin));
#define TESSARIL_BODY_MSIZE *sp = Uint256(f.mem.size());
// Reads the loop's local, from which this instruction's own static cost has been taken already.
#define TESSARIL_BODY_GAS *sp = Uint256(static_cast<std::uint64_t>(gas));
#define TESSARIL_BODY_JUMPDEST
#define TESSARIL_BODY_TLOAD TESSARIL_COLD(op_tload(f, sp));
#define TESSARIL_BODY_TSTORE TESSARIL_COLD(op_tstore(f, sp));
#define TESSARIL_BODY_MCOPY TESSARIL_COLD(op_mcopy(f, sp));
#define TESSARIL_BODY_PUSH0 *sp = Uint256{};
// Moves pc over the immediate only; the shared tail's increment accounts for the opcode byte. For
// PUSH2 that is 2 + 1 = 3 bytes in all.
#define TESSARIL_BODY_PUSHN(n) \
    push_n<n>(sp, pc + 1);     \
    pc += (n);
#define TESSARIL_BODY_PUSH1 TESSARIL_BODY_PUSHN(1)
#define TESSARIL_BODY_PUSH2 TESSARIL_BODY_PUSHN(2)
#define TESSARIL_BODY_PUSH3 TESSARIL_BODY_PUSHN(3)
#define TESSARIL_BODY_PUSH4 TESSARIL_BODY_PUSHN(4)
#define TESSARIL_BODY_PUSH5 TESSARIL_BODY_PUSHN(5)
#define TESSARIL_BODY_PUSH6 TESSARIL_BODY_PUSHN(6)
#define TESSARIL_BODY_PUSH7 TESSARIL_BODY_PUSHN(7)
#define TESSARIL_BODY_PUSH8 TESSARIL_BODY_PUSHN(8)
#define TESSARIL_BODY_PUSH9 TESSARIL_BODY_PUSHN(9)
#define TESSARIL_BODY_PUSH10 TESSARIL_BODY_PUSHN(10)
#define TESSARIL_BODY_PUSH11 TESSARIL_BODY_PUSHN(11)
#define TESSARIL_BODY_PUSH12 TESSARIL_BODY_PUSHN(12)
#define TESSARIL_BODY_PUSH13 TESSARIL_BODY_PUSHN(13)
#define TESSARIL_BODY_PUSH14 TESSARIL_BODY_PUSHN(14)
#define TESSARIL_BODY_PUSH15 TESSARIL_BODY_PUSHN(15)
#define TESSARIL_BODY_PUSH16 TESSARIL_BODY_PUSHN(16)
#define TESSARIL_BODY_PUSH17 TESSARIL_BODY_PUSHN(17)
#define TESSARIL_BODY_PUSH18 TESSARIL_BODY_PUSHN(18)
#define TESSARIL_BODY_PUSH19 TESSARIL_BODY_PUSHN(19)
#define TESSARIL_BODY_PUSH20 TESSARIL_BODY_PUSHN(20)
#define TESSARIL_BODY_PUSH21 TESSARIL_BODY_PUSHN(21)
#define TESSARIL_BODY_PUSH22 TESSARIL_BODY_PUSHN(22)
#define TESSARIL_BODY_PUSH23 TESSARIL_BODY_PUSHN(23)
#define TESSARIL_BODY_PUSH24 TESSARIL_BODY_PUSHN(24)
#define TESSARIL_BODY_PUSH25 TESSARIL_BODY_PUSHN(25)
#define TESSARIL_BODY_PUSH26 TESSARIL_BODY_PUSHN(26)
#define TESSARIL_BODY_PUSH27 TESSARIL_BODY_PUSHN(27)
#define TESSARIL_BODY_PUSH28 TESSARIL_BODY_PUSHN(28)
#define TESSARIL_BODY_PUSH29 TESSARIL_BODY_PUSHN(29)
#define TESSARIL_BODY_PUSH30 TESSARIL_BODY_PUSHN(30)
#define TESSARIL_BODY_PUSH31 TESSARIL_BODY_PUSHN(31)
#define TESSARIL_BODY_PUSH32 TESSARIL_BODY_PUSHN(32)
// Writes to the first free slot. The loop's overflow check has run by then, and the tail makes the
// copy the new top.
#define TESSARIL_BODY_DUP1 sp[0] = sp[-1];
#define TESSARIL_BODY_DUP2 sp[0] = sp[-2];
#define TESSARIL_BODY_DUP3 sp[0] = sp[-3];
#define TESSARIL_BODY_DUP4 sp[0] = sp[-4];
#define TESSARIL_BODY_DUP5 sp[0] = sp[-5];
#define TESSARIL_BODY_DUP6 sp[0] = sp[-6];
#define TESSARIL_BODY_DUP7 sp[0] = sp[-7];
#define TESSARIL_BODY_DUP8 sp[0] = sp[-8];
#define TESSARIL_BODY_DUP9 sp[0] = sp[-9];
#define TESSARIL_BODY_DUP10 sp[0] = sp[-10];
#define TESSARIL_BODY_DUP11 sp[0] = sp[-11];
#define TESSARIL_BODY_DUP12 sp[0] = sp[-12];
#define TESSARIL_BODY_DUP13 sp[0] = sp[-13];
#define TESSARIL_BODY_DUP14 sp[0] = sp[-14];
#define TESSARIL_BODY_DUP15 sp[0] = sp[-15];
#define TESSARIL_BODY_DUP16 sp[0] = sp[-16];
// SWAP n exchanges the top with the word n places below, at sp[-(n + 1)]. The height does not
// change.
#define TESSARIL_BODY_SWAP1 std::swap(sp[-1], sp[-2]);
#define TESSARIL_BODY_SWAP2 std::swap(sp[-1], sp[-3]);
#define TESSARIL_BODY_SWAP3 std::swap(sp[-1], sp[-4]);
#define TESSARIL_BODY_SWAP4 std::swap(sp[-1], sp[-5]);
#define TESSARIL_BODY_SWAP5 std::swap(sp[-1], sp[-6]);
#define TESSARIL_BODY_SWAP6 std::swap(sp[-1], sp[-7]);
#define TESSARIL_BODY_SWAP7 std::swap(sp[-1], sp[-8]);
#define TESSARIL_BODY_SWAP8 std::swap(sp[-1], sp[-9]);
#define TESSARIL_BODY_SWAP9 std::swap(sp[-1], sp[-10]);
#define TESSARIL_BODY_SWAP10 std::swap(sp[-1], sp[-11]);
#define TESSARIL_BODY_SWAP11 std::swap(sp[-1], sp[-12]);
#define TESSARIL_BODY_SWAP12 std::swap(sp[-1], sp[-13]);
#define TESSARIL_BODY_SWAP13 std::swap(sp[-1], sp[-14]);
#define TESSARIL_BODY_SWAP14 std::swap(sp[-1], sp[-15]);
#define TESSARIL_BODY_SWAP15 std::swap(sp[-1], sp[-16]);
#define TESSARIL_BODY_SWAP16 std::swap(sp[-1], sp[-17]);
#define TESSARIL_BODY_LOG0 TESSARIL_COLD(op_log<0>(f, sp));
#define TESSARIL_BODY_LOG1 TESSARIL_COLD(op_log<1>(f, sp));
#define TESSARIL_BODY_LOG2 TESSARIL_COLD(op_log<2>(f, sp));
#define TESSARIL_BODY_LOG3 TESSARIL_COLD(op_log<3>(f, sp));
#define TESSARIL_BODY_LOG4 TESSARIL_COLD(op_log<4>(f, sp));
#define TESSARIL_BODY_CREATE TESSARIL_COLD(op_create<false>(f, sp));
#define TESSARIL_BODY_CALL TESSARIL_COLD(op_call<OP_CALL>(f, sp));
#define TESSARIL_BODY_CALLCODE TESSARIL_COLD(op_call<OP_CALLCODE>(f, sp));
#define TESSARIL_BODY_RETURN TESSARIL_COLD(op_return<true>(f, sp));
#define TESSARIL_BODY_DELEGATECALL TESSARIL_COLD(op_call<OP_DELEGATECALL>(f, sp));
#define TESSARIL_BODY_CREATE2 TESSARIL_COLD(op_create<true>(f, sp));
#define TESSARIL_BODY_STATICCALL TESSARIL_COLD(op_call<OP_STATICCALL>(f, sp));
#define TESSARIL_BODY_REVERT TESSARIL_COLD(op_return<false>(f, sp));
#define TESSARIL_BODY_INVALID TESSARIL_HALT(InvalidFEOpcode);
#define TESSARIL_BODY_SELFDESTRUCT TESSARIL_COLD(op_selfdestruct(f, sp));

// Leaves by goto, so it works only inside run_frame, and the instruction's tail does not run.
#define TESSARIL_HALT(reason)            \
    do {                                 \
        f.halt = HaltReason::reason;     \
        goto halt;                       \
    } while (false)
// The fast path of a memory access: inside the current size, nothing to pay.
#define TESSARIL_MEMORY(offset, n)                                                                       \
    if (!((offset).fits_u64() && (offset).w[0] <= MEMORY_BOUND && (offset).w[0] + (n) <= f.mem.size()))  \
        [[unlikely]] {                                                                                   \
        f.gas = gas;                                                                                     \
        if (!grow_memory(f, offset, n)) TESSARIL_HALT(OutOfGasMemory);                                  \
        gas = f.gas;                                                                                     \
    }
// Hands the local gas to the frame and takes it back before the outcome is looked at, so the stop
// exit reports the amount left after the instruction's own charges. pc and sp stay in the loop's
// locals.
#define TESSARIL_COLD(call)                          \
    do {                                             \
        f.gas = gas;                                 \
        const Flow flow = call;                      \
        gas = f.gas;                                 \
        if (flow != Flow::Next) [[unlikely]] {       \
            if (flow == Flow::Stop) goto stop;       \
            if (flow == Flow::Done) goto done;       \
            if (flow == Flow::Halt) goto halt;       \
            goto fatal;                              \
        }                                            \
    } while (false)
// pc must already stand on the next instruction, and sp and gas must be final, because control
// does not come back to the line after it.
#define TESSARIL_DISPATCH()                   \
    do {                                      \
        if constexpr (COMPUTED_GOTO)          \
            goto* targets[*pc];               \
        else                                  \
            goto dispatch;                    \
    } while (false)

// One instruction: the stack and static-gas checks against constants of
// this opcode (no table load), its body, then the fixed stack growth.
#define TESSARIL_X(code, name, static_gas, inputs, outputs)                                           \
    case code:                                                                                        \
    L_##code : {                                                                                      \
        if constexpr ((inputs) > 0) {                                                                 \
            if (sp - base < (inputs)) [[unlikely]]                                                    \
                TESSARIL_HALT(StackUnderflow);                                                        \
        }                                                                                             \
        if constexpr ((outputs) > (inputs)) {                                                         \
            if (sp - base > STACK_LIMIT - ((outputs) - (inputs))) [[unlikely]]                        \
                TESSARIL_HALT(StackOverflow);                                                         \
        }                                                                                             \
        if constexpr ((static_gas) > 0) {                                                             \
            gas -= (static_gas);                                                                      \
            if (gas < 0) [[unlikely]]                                                                 \
                TESSARIL_HALT(OutOfGasBasic);                                                         \
        }                                                                                             \
        TESSARIL_BODY_##name;                                                                         \
        sp += (outputs) - (inputs);                                                                   \
        ++pc;                                                                                         \
        TESSARIL_DISPATCH();                                                                          \
    }
// A byte that is no instruction halts at once, with no stack or gas check before it.
#define TESSARIL_U(code) \
    case code:           \
    L_##code : TESSARIL_HALT(OpcodeNotFound);
// These two give one label address per list entry. The position in the table is the opcode looked
// up, so the list has to name all 256 codes in ascending order.
#define TESSARIL_TARGET_X(code, name, static_gas, inputs, outputs) &&L_##code,
#define TESSARIL_TARGET_U(code) &&L_##code,

// Both dispatch variants are this one function: the switch variant returns
// to `dispatch` after each instruction, the computed-goto variant jumps
// straight to the next instruction's label. Guaranteed to end: the padded
// code stops with STOP bytes, and every jump lands on a JUMPDEST inside it.
// Each variant leaves the other's labels unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-label"
template <bool COMPUTED_GOTO>
Status run_frame(Frame& f, Uint256* const base) {
    [[maybe_unused]] const void* const* targets = nullptr;
    if constexpr (COMPUTED_GOTO) {
        static const void* const TARGETS[256] = {TESSARIL_EVM_OPCODES(TESSARIL_TARGET_X, TESSARIL_TARGET_U)};
        targets = TARGETS;
    }
    const std::uint8_t* const code_begin = f.code.padded.data();
    const std::uint8_t* pc = code_begin;
    Uint256* sp = base;
    // From here on the local is the valid count; f.gas is refreshed only around calls out of the
    // loop.
    std::int64_t gas = f.gas;

    TESSARIL_DISPATCH();
dispatch:
    switch (*pc) { TESSARIL_EVM_OPCODES(TESSARIL_X, TESSARIL_U) }

// Reached by STOP and by SELFDESTRUCT: success with the remaining gas and no output. The output is
// cleared because its buffer may have been used before.
stop:
    f.out.status = Status::Success;
    f.out.gas_left = gas;
    f.out.output.clear();
    return Status::Success;
done:
    return f.out.status;
// An exceptional stop gives up the remaining gas, whatever value the local holds by then, negative
// included.
halt:
    f.out.halt = f.halt;
    f.out.status = Status::Halt;
    f.out.gas_left = 0;
    f.out.output.clear();
    return Status::Halt;
fatal:
    f.out.status = Status::Fatal;
    f.out.gas_left = 0;
    return Status::Fatal;
}
#pragma GCC diagnostic pop

#undef TESSARIL_X
#undef TESSARIL_U
#undef TESSARIL_TARGET_X
#undef TESSARIL_TARGET_U
#undef TESSARIL_HALT
#undef TESSARIL_MEMORY
#undef TESSARIL_COLD
#undef TESSARIL_DISPATCH

}  // namespace

// Runs one frame with the stack and memory that belong to its depth. Frames alive at the same time
// have different depths and so do not share either; frames that follow one another at a depth
// reuse both.
Status Vm::interpret(const Message& msg, const Analysis& code, Account& self, CallResult& out) {
    const auto depth = static_cast<std::size_t>(msg.depth);
    auto& stacks = m_work.stacks;
    auto& memories = m_work.memories;
    if (stacks.size() <= depth) {
        stacks.resize(depth + 1);
        memories.resize(depth + 1);
    }
    // Allocated on the first visit to a depth and kept afterwards. The stack is not cleared for a
    // new frame: sp starts at its base, and the underflow check keeps old words out of reach.
    if (!stacks[depth]) {
        stacks[depth].reset(new Uint256[STACK_WORDS]);
        memories[depth] = std::make_unique<Memory>();
    }
    // Bound to the object, not to the vector's element: a deeper frame may resize the vectors,
    // which moves the pointers but not the Memory or the stack they own.
    Memory& mem = *memories[depth];
    mem.reset();
    // Filled by position, so the order here must follow the fields of Frame.
    Frame f{*this, msg, code, self, mem, out, take_buffer(), msg.gas, HaltReason::OutOfGasBasic};
    const Status s = m_dispatch == Dispatch::ComputedGoto ? run_frame<true>(f, stacks[depth].get())
                                                          : run_frame<false>(f, stacks[depth].get());
    give_buffer(std::move(f.return_data));
    return s;
}

std::string_view opcode_name_of(std::uint8_t op) noexcept {
    // Built at compile time from the same opcode list as the loop. Each slot starts as UNDEFINED
    // and the listed instructions replace theirs, so any byte value finds a name.
    static constexpr auto NAMES = [] {
        std::array<std::string_view, 256> t{};
        for (auto& n : t) n = "UNDEFINED";
#define TESSARIL_X(code, name, gas, in, out) t[code] = #name;
#define TESSARIL_U(code)
        TESSARIL_EVM_OPCODES(TESSARIL_X, TESSARIL_U)
#undef TESSARIL_X
#undef TESSARIL_U
        return t;
    }();
    return NAMES[op];
}

}  // namespace tessaril::evm::detail
