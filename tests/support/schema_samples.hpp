#pragma once
// Messages built to fit an OCPP 1.6 schema and damaged copies of them, for tests that compare two
// judges of the schemas over every action.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <span>

namespace schema_samples {

// A message that fits `schema` (the published camelCase form, `root` the schema document that
// holds its definitions); `all` includes the optional fields.
boost::json::value sample(const boost::json::value& schema, const boost::json::object& root, bool all);

// Calls `visit` with copies of `doc` in which one place has been damaged: each value replaced by
// values of every kind and at the limits the schemas set, each field left out, an unknown field
// added, each list emptied and doubled. `extra` values replace each value too.
void damaged(const boost::json::value& doc, const std::function<void(const boost::json::value&)>& visit,
             std::span<const boost::json::value> extra = {});

}  // namespace schema_samples
