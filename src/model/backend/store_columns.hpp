#pragma once
// Lengths, in characters, of the transaction store's text columns that take texts from outside
// the service. The table is declared with these numbers, and every record that brings such a text
// in refuses a longer one: MariaDB would refuse it at the insert, long after the sender was told
// that all was well, where SQLite would keep it.
#include <cstddef>

namespace model::backend {

inline constexpr std::size_t kInfraIdColumnLength = 255;
inline constexpr std::size_t kRfidColumnLength = 30;
inline constexpr std::size_t kEmpIdColumnLength = 10;
inline constexpr std::size_t kExternalRefColumnLength = 40;

// An id tag as OCPP 1.6 carries it (CiString20Type): an external id is sent on as one, and the
// id tag of the StartTransaction that follows fills `rfid`.
inline constexpr std::size_t kIdTagLength = 20;

}  // namespace model::backend
