// The columns of a record that mirror the block's readings and results, in
// the core's orders (kInputFields, ResultField), and how each is read from
// the block's stored state.
#pragma once

#include <array>
#include <string_view>

#include "verification.h"

namespace poverka::records {

// Each input F has the columns F_text (as typed) and F_bits (the stored
// double's IEEE bits as a signed 64-bit integer).
inline constexpr std::array<std::string_view, kInputFields.size()> kInputColumns = {
    "sensor_base",    "cable_length",       "measured_transit_time", "water_temperature",
    "indicator_flow", "measured_frequency", "measured_current",      "volume_start",
    "volume_end",     "measure_duration"};

// Each result R has R_text (as shown) and R_bits.
inline constexpr std::array<std::string_view, kResultFieldCount> kResultColumns = {
    "calculated_transit_time", "transit_time_error", "calculated_flow", "calculated_frequency",
    "calculated_current",      "calculated_volume",  "volume_error",    "flow_error",
    "frequency_error",         "current_error",      "calculated_base"};

inline constexpr std::array<double VerificationState::*, kInputFields.size()> kInputMembers = {
    &VerificationState::sensorBase,          &VerificationState::cableLength,
    &VerificationState::measuredTransitTime, &VerificationState::waterTemperature,
    &VerificationState::indicatorFlow,       &VerificationState::measuredFrequency,
    &VerificationState::measuredCurrent,     &VerificationState::volumeStart,
    &VerificationState::volumeEnd,           &VerificationState::measureDuration};

inline constexpr std::array<double VerificationState::*, kResultFieldCount> kResultMembers = {
    &VerificationState::calculatedTransitTime, &VerificationState::transitTimeError,
    &VerificationState::calculatedFlow,        &VerificationState::calculatedFrequency,
    &VerificationState::calculatedCurrent,     &VerificationState::calculatedVolume,
    &VerificationState::volumeError,           &VerificationState::flowError,
    &VerificationState::frequencyError,        &VerificationState::currentError,
    &VerificationState::calculatedBase};

// The five errors the archive's table shows, in the report's order.
inline constexpr std::array<ResultField, 5> kShownErrors = {
    ResultField::TransitTimeError, ResultField::FlowError, ResultField::FrequencyError,
    ResultField::CurrentError, ResultField::VolumeError};

}  // namespace poverka::records
