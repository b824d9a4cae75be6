#pragma once
#include "a/one.hpp"
