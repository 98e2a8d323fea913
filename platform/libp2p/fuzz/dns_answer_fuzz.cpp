// Arbitrary bytes as a DNS answer message through the TXT record reader.
// A refusal is fine; a crash, a read outside the message or a leak is not.
//
// Seed corpus (fuzz/corpus/dns_answer): an answer with TXT and CNAME records.

#include <cstddef>
#include <cstdint>

#include "tessaril/libp2p/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto records = tessaril::libp2p::dns::read_txt_answer(tessaril::ByteView(data, size));
    if (records) {
        std::size_t total = 0;
        for (const auto& r : *records) total += r.size();
        if (total > size) __builtin_trap();  // text only ever comes from the message
    }
    return 0;
}
