#pragma once
// The row of table `ocpp_transaction`: one charging transaction of one charge point.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ocpp_cs/database/base_orm.hpp"
#include "base/datetime.hpp"

namespace ocpp_cs::database {

struct Transaction {
  std::int64_t id = 0;
  std::string infra_id;
  std::int64_t connector_id = 0;
  DateTime start_time;
  std::optional<DateTime> end_time;
  std::optional<DateTime> charging_start_time;
  std::optional<DateTime> charging_end_time;
  double meter_start = 0;
  std::optional<double> meter_stop;
  std::optional<std::string> meter_start_signed;
  std::optional<std::string> meter_stop_signed;
  std::optional<DateTime> last_meter_update;
  std::optional<std::string> rfid;
  std::optional<std::int64_t> service_provider;
  std::optional<std::string> emp_id;
  std::optional<std::string> external_ref;
  std::optional<std::string> external_infos;
  bool dispatched = false;

  // Reads a row selected with kTransactionColumns.
  static Transaction from_row(const Row& row);
};

inline constexpr std::string_view kTransactionTable = "ocpp_transaction";

// Every column, in table order; list queries select exactly these.
#define OCS_TRANSACTION_COLUMNS                                                              \
  "id, infra_id, connector_id, start_time, end_time, charging_start_time, charging_end_time, " \
  "meter_start, meter_stop, meter_start_signed, meter_stop_signed, last_meter_update, rfid, "  \
  "service_provider, emp_id, external_ref, external_infos, dispatched"

// The table as the MySQL/MariaDB layout defines it; SQLite reads the same declaration.
std::string transaction_table_ddl(DbKind kind);

// A secondary index of the transaction table; every query of the store finds its rows through
// one of these or the primary key, so none of them reads the whole table.
struct TableIndex {
  std::string_view name;
  std::string_view columns;
};
// Open transactions first: the lookups by charge point, connector, id tag and external reference
// all ask for open ones, of which a charge point has a handful. Then dispatch state and end, for
// the redispatch, the gauge and retention.
inline constexpr TableIndex kTransactionIndexes[] = {
    {"ocpp_transaction_open", "end_time, infra_id, connector_id"},
    {"ocpp_transaction_dispatch", "dispatched, end_time"},
};

}  // namespace ocpp_cs::database
