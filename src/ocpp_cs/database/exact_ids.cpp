#include "ocpp_cs/database/exact_ids.hpp"

#include <iterator>

namespace ocpp_cs::database {

namespace {
constexpr const char* kExactCollations[] = {"utf8mb4_nopad_bin", "utf8mb4_0900_bin", "utf8mb4_bin"};
}

void create_tables_with_exact_ids(Connection& c, DbKind kind,
                                  const std::function<std::vector<std::string>(const std::string& collation)>& statements) {
  for (std::size_t i = 0;; ++i) {
    c.begin(true);
    try {
      for (const auto& ddl : statements(kind == DbKind::mysql ? kExactCollations[i] : "")) c.execute_ddl(ddl);
      c.commit();
      return;
    } catch (const DatabaseError&) {
      c.rollback();
      // An unknown collation is the server's answer to the first two; the last one must do.
      if (kind != DbKind::mysql || i + 1 == std::size(kExactCollations) || !c.reusable()) throw;
    }
  }
}

}  // namespace ocpp_cs::database
