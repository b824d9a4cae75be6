/*
 * Builds the HTTP API's router in one call: the access settings first, then the endpoint groups,
 * then the documentation. The group functions receive the router along with the services, because
 * building a route can also register component schemas on it.
 */
#include "ocpp_cs/api/routes.hpp"

#include "net/api_docs.hpp"
#include "ocpp_cs/api/endpoints/endpoints.hpp"
#include "ocpp_cs/version.hpp"

namespace ocpp_cs::api {

std::shared_ptr<net::Router> build_router(const ApiServices& services) {
  auto router = std::make_shared<net::Router>();
  router->set_allowed_origins(services.sessions->settings.HTTP.ALLOWED_ORIGINS);
  // A copy, so the configured list stays as it is; the listening host is appended and counts as an
  // own name even when ALLOWED_HOSTS is empty.
  auto own_names = services.sessions->settings.HTTP.ALLOWED_HOSTS;
  own_names.push_back(services.sessions->settings.HTTP.HOST);
  router->set_own_host_names(std::move(own_names));
  router->set_api_token(services.sessions->settings.HTTP.API_TOKEN);
  router->add_group("Central System", "", cs_routes(*router, services));
  router->add_group("HEMS", "", hems_routes(*router, services));
  router->add_group("LAMA", "/lama", lama_routes(*router, services));
  router->add_group("ABL LAMA", "", abl_lama_routes(*router, services));
  router->add_group("Security", "", security_routes(*router, services));
  router->add_group("System Status", "", system_routes(*router, services));
  net::ApiDocsOptions docs;
  docs.title = "OCPP Central System";
  docs.version = version();
  docs.assets_dir = docs_dir();
  net::add_api_docs(*router, docs);
  return router;
}

}  // namespace ocpp_cs::api
