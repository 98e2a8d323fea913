/*
 * Keeps each cell's supervisors as weak references under its mutex and fans supervision events out
 * to those still alive.
 */
#include "tessaril/actor/actor.hpp"

namespace tessaril::actor {

std::string MessagingError::message() const {
    return kind == Kind::ActorStopped ? std::string("actor stopped") : std::string("channel closed");
}

void detail::CellBase::notify_supervisors(const SupervisionEvent& event) {
    // Strong references are gathered under the lock and used after it, so a delivery that locks
    // this cell again cannot deadlock.
    std::vector<std::shared_ptr<CellBase>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (auto& w : m_supervisors)
            if (auto s = w.lock()) targets.push_back(std::move(s));
    }
    for (auto& s : targets) s->deliver_supervision(event);
}

void detail::CellBase::add_supervisor(const std::shared_ptr<CellBase>& supervisor) {
    std::lock_guard lock(m_mutex);
    m_supervisors.push_back(supervisor);
}

void detail::CellBase::remove_supervisor(const CellBase* supervisor) {
    std::lock_guard lock(m_mutex);
    // Expired entries are dropped along with the match, so removals also keep the list short.
    std::erase_if(m_supervisors, [&](const std::weak_ptr<CellBase>& w) {
        auto s = w.lock();
        return !s || s.get() == supervisor;
    });
}

void detail::CellBase::clear_supervisors() {
    std::lock_guard lock(m_mutex);
    m_supervisors.clear();
}

}  // namespace tessaril::actor
