#include "a/two.hpp"
#include "a/three.hpp"
