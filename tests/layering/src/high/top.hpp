#pragma once
#include "low/base.hpp"
