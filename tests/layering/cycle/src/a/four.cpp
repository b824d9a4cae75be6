#include "a/four_impl.hpp"
