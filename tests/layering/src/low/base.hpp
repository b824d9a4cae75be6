#pragma once
// A lower folder reaching up: the check must name this include.
#include "high/top.hpp"
