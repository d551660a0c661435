// End-of-cycle threshold hooks of modes 1, 3 and 5.
#include "device/kestrune_5.h"

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::CheckAnalogThresholds() {}

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::CheckComparisonRules() {}

template <class Record, class Protocol, int DataType>
bool UniDataDevice<Record, Protocol, DataType>::CheckAOReport(const std::string&,
                                                              const std::string&, float) {
    return false;
}

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::CheckSignalThresholdMap(LimitMap&, bool) {}

template void kestrune_5_base::CheckAnalogThresholds();
template void kestrune_5_base::CheckComparisonRules();
template bool kestrune_5_base::CheckAOReport(const std::string&, const std::string&, float);
template void kestrune_5_base::CheckSignalThresholdMap(LimitMap&, bool);
