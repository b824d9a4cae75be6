#pragma once
// Tables keyed by charge point ids. MariaDB and MySQL compare texts without regard to case by
// default, and most of their collations ignore trailing blanks; an OCPP id is exact, so that
// neither "cp1" nor "CP1 " can stand for "CP1".
#include <functional>
#include <string>
#include <vector>

#include "ocpp_cs/database/base_orm.hpp"

namespace ocpp_cs::database {

// Creates the tables `statements` makes for a collation (empty on SQLite, which compares
// exactly): with the first exact collation the server knows, MariaDB's own, MySQL 8's, and the
// binary one of older servers (which still pads; readers compare the ids again).
void create_tables_with_exact_ids(Connection& c, DbKind kind,
                                  const std::function<std::vector<std::string>(const std::string& collation)>& statements);

}  // namespace ocpp_cs::database
