#pragma once
// What the engine needs of the outbounds: building them, DIRECT and REJECT, groups, probes.

#include "outbound/dialer.hpp"
#include "outbound/direct.hpp"
#include "outbound/factory.hpp"
#include "outbound/group.hpp"
#include "outbound/probe.hpp"
