#pragma once
// A private header of its unit: including the unit's header is no cycle.
#include "a/four.hpp"
