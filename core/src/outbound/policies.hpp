#pragma once
// Policies profiles name besides DIRECT and REJECT, and the sticky-sessions load balancer.

#include "outbound/group.hpp"

namespace clash {

// REJECT-DROP: the client hears nothing; the attempt fails only after 30 s.
OutboundPtr make_reject_drop();
// COMPATIBLE: DIRECT under its own name.
OutboundPtr make_compatible(OutboundPtr direct);
// load-balance with `strategy: sticky-sessions`: one source talking to one destination keeps its
// member for ten minutes while that member is alive.
std::shared_ptr<Group> make_sticky_sessions(std::string name, std::vector<OutboundPtr> members,
                                            std::shared_ptr<DelayHistory> history);

}  // namespace clash
