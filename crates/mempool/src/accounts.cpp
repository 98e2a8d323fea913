/*
 * Serves account views from a map behind one mutex. A failure set by fail outranks the stored view
 * until set or erase clears it, and an unknown address reads as a default AccountView rather than
 * an error.
 */
#include "tessaril/mempool/accounts.hpp"

#include <cstring>

namespace tessaril_mempool {

std::size_t InMemoryAccounts::AddressHash::operator()(const AccountAddress& a) const noexcept {
    std::uint64_t w = 0;
    std::memcpy(&w, a.bytes.data(), sizeof w);
    return static_cast<std::size_t>(w);
}

tessaril::Result<AccountView, std::string> InMemoryAccounts::account(const AccountAddress& address) const {
    std::lock_guard lock(m_mutex);
    auto it = m_accounts.find(address);
    if (it == m_accounts.end()) return AccountView{};
    if (it->second.failure) return tessaril::Err{*it->second.failure};
    return it->second.view;
}

void InMemoryAccounts::set(const AccountAddress& address, AccountView view) {
    std::lock_guard lock(m_mutex);
    m_accounts[address] = Slot{std::move(view), std::nullopt};
}

void InMemoryAccounts::fail(const AccountAddress& address, std::string error_text) {
    std::lock_guard lock(m_mutex);
    // Leaves a stored view in place; an address not yet in the map gets a slot here.
    m_accounts[address].failure = std::move(error_text);
}

void InMemoryAccounts::erase(const AccountAddress& address) {
    std::lock_guard lock(m_mutex);
    m_accounts.erase(address);
}

}  // namespace tessaril_mempool
