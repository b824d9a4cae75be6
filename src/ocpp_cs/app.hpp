#pragma once
// The service's top level: shared clients, both servers on one event loop, and the end of the
// process on an interrupt or a stop request.
namespace ocpp_cs {

// Runs until SIGINT or a stop request; returns the process exit status.
int run_service();

}  // namespace ocpp_cs
