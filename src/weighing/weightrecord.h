// What one record read from the scale means to GetWeight.
#pragma once
#include "device/poswire.h"
#include "trace/trace.h"

// GetWeight's result for record, read with timeout from a scale that weighs
// in weightUnit: on success the weight in the application's unit goes to
// *weight (when weight is not null); *extended is set where the extended
// result code changes. Trace lines go to trace.
long DecodeWeightRecord(const ScaleData& record, long weightUnit, long timeout, long* weight, long* extended,
                        CTraceLog& trace);
