#pragma once
// Enumerations shared by the charge point session, the HTTP API and the backend bodies.
#include "model/json_mapping.hpp"

namespace model::common {

// Vendor ids of DataTransfer messages.
enum class VendorId { abl, easee, keba, mennekes, schneider_electric, wallbe, general_configuration };
OC_ENUM(VendorId, abl, easee, keba, mennekes, schneider_electric, wallbe, general_configuration)
OC_ENUM_VALUES(VendorId, "ABL", "EASEE", "KEBA", "MENNEKES", "SE", "WALLBE", "generalConfiguration")

// Message ids of DataTransfer messages.
enum class MessageId { set_meter_configuration };
OC_ENUM(MessageId, set_meter_configuration)
OC_ENUM_VALUES(MessageId, "setMeterConfiguration")

// The connector status of an OCPP 1.6 StatusNotification.
enum class ChargePointStatus { Available, Preparing, Charging, SuspendedEVSE, SuspendedEV, Finishing, Reserved, Unavailable, Faulted };
OC_ENUM(ChargePointStatus, Available, Preparing, Charging, SuspendedEVSE, SuspendedEV, Finishing, Reserved, Unavailable, Faulted)

// The unit of a sampled value or a limit, as OCPP 1.6 names it ("Celcius" is OCPP's own spelling).
enum class UnitOfMeasure { Wh, kWh, varh, kvarh, W, kW, VA, kVA, var, kvar, A, V, K, Celcius, Celsius, Fahrenheit, Percent };
OC_ENUM(UnitOfMeasure, Wh, kWh, varh, kvarh, W, kW, VA, kVA, var, kvar, A, V, K, Celcius, Celsius, Fahrenheit, Percent)

}  // namespace model::common
