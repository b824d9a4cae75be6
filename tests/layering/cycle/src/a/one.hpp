#pragma once
// Three units that reach each other through their includes: the check must name the loop.
#include "a/two.hpp"
