#pragma once
// The start-up profile of this executable: a local installation with 5-second meter-value
// intervals and an HTTP API reachable only from this host.
namespace startup_profile {
void apply_startup_profile();
}
