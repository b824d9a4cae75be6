/*
 * Turns rows of the transaction table into Transaction structs and builds the statement that
 * creates the table. Each column passes through opt, which maps a null to an empty optional and
 * throws on a type it cannot convert, or through req, which refuses nulls as well. Columns are
 * found by position alone, so the select list, from_row and the table declaration must change
 * together.
 */
#include "ocpp_cs/database/models.hpp"

#include "model/backend/store_columns.hpp"
#include "base/numbers.hpp"

namespace ocpp_cs::database {

namespace {

template <class T>
std::optional<T> opt(const SqlValue& v);

// A real is taken when truncated_to gives a value for it; otherwise control falls through to the
// throw, as it does for a text.
template <>
std::optional<std::int64_t> opt(const SqlValue& v) {
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) {
    if (auto i = truncated_to<std::int64_t>(*p)) return *i;
  } else if (std::holds_alternative<std::monostate>(v)) {
    return std::nullopt;
  }
  throw DatabaseError("Stored value is not a whole number");
}
template <>
std::optional<double> opt(const SqlValue& v) {
  // Whole numbers are accepted too, as an engine may hand back 5 for a stored 5.0.
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  throw DatabaseError("Stored value is not a number");
}
template <>
std::optional<std::string> opt(const SqlValue& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  throw DatabaseError("Stored value is not a text");
}
// Accepts a text as well, for an engine without a date-time type of its own. A text that
// parse_datetime cannot read throws instead of passing for a null.
template <>
std::optional<DateTime> opt(const SqlValue& v) {
  if (auto p = std::get_if<DateTime>(&v)) return *p;
  if (auto p = std::get_if<std::string>(&v)) {
    if (auto d = parse_datetime(*p)) return *d;
  }
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  throw DatabaseError("Stored value is not a date-time");
}

// `column` serves only the error message; a value of the wrong type throws from opt, without the
// name.
template <class T>
T req(const SqlValue& v, const char* column) {
  auto o = opt<T>(v);
  if (!o) throw DatabaseError(std::string("Column ") + column + " holds no value");
  return *o;
}

}  // namespace

Transaction Transaction::from_row(const Row& r) {
  // Keeps the indexes 0 to 17 below in range and catches a select list that gained or lost a
  // column; it cannot notice two columns swapped.
  if (r.size() != 18) throw DatabaseError("Unexpected number of columns in a transaction row");
  Transaction t;
  t.id = req<std::int64_t>(r[0], "id");
  t.infra_id = req<std::string>(r[1], "infra_id");
  t.connector_id = req<std::int64_t>(r[2], "connector_id");
  t.start_time = req<DateTime>(r[3], "start_time");
  t.end_time = opt<DateTime>(r[4]);
  t.charging_start_time = opt<DateTime>(r[5]);
  t.charging_end_time = opt<DateTime>(r[6]);
  t.meter_start = req<double>(r[7], "meter_start");
  t.meter_stop = opt<double>(r[8]);
  t.meter_start_signed = opt<std::string>(r[9]);
  t.meter_stop_signed = opt<std::string>(r[10]);
  t.last_meter_update = opt<DateTime>(r[11]);
  t.rfid = opt<std::string>(r[12]);
  t.service_provider = opt<std::int64_t>(r[13]);
  t.emp_id = opt<std::string>(r[14]);
  t.external_ref = opt<std::string>(r[15]);
  t.external_infos = opt<std::string>(r[16]);
  // The flag is stored as a number: 0 is false, anything else true.
  t.dispatched = req<std::int64_t>(r[17], "dispatched") != 0;
  return t;
}

// IF NOT EXISTS leaves an existing table as it is, so a column changed here does not reach
// databases already created.
std::string transaction_table_ddl(DbKind kind) {
  using namespace model::backend;
  auto varchar = [](std::size_t n) { return "VARCHAR(" + std::to_string(n) + ")"; };
  // MySQL's TEXT ends at 65,535 bytes, less than a charge point's message or an API body may
  // carry; MEDIUMTEXT holds whatever reaches the store, as SQLite's TEXT does.
  const std::string text = kind == DbKind::mysql ? "MEDIUMTEXT" : "TEXT";
  // The key joins id and infra_id: two charge points may each have a transaction 7, but one charge
  // point may not have two.
  std::string ddl =
      "CREATE TABLE IF NOT EXISTS ocpp_transaction ("
      "id BIGINT NOT NULL, "
      "infra_id " + varchar(kInfraIdColumnLength) + " NOT NULL, "
      "connector_id INTEGER NOT NULL, "
      "start_time DATETIME(6) NOT NULL, "
      "end_time DATETIME(6), "
      "charging_start_time DATETIME(6), "
      "charging_end_time DATETIME(6), "
      "meter_start DOUBLE NOT NULL, "
      "meter_stop DOUBLE, "
      "meter_start_signed " + text + ", "
      "meter_stop_signed " + text + ", "
      "last_meter_update DATETIME(6), "
      "rfid " + varchar(kRfidColumnLength) + ", "
      "service_provider INTEGER, "
      "emp_id " + varchar(kEmpIdColumnLength) + ", "
      "external_ref " + varchar(kExternalRefColumnLength) + ", "
      "external_infos " + text + ", "
      "dispatched BOOLEAN NOT NULL, "
      "PRIMARY KEY (id, infra_id))";
  if (kind == DbKind::mysql) ddl += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return ddl;
}

}  // namespace ocpp_cs::database
