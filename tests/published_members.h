// The member set of the published object, with the JSON type of each
// member, as the tests expect it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "device/signal_names.h"

namespace test {

// Every numeric member, in publication order.
template <class F>
void for_each_numeric_member(F&& f) {
    namespace sig = kestrune_5_signals;
    // Cell alarm texts, AlertArray and the update time are left out because they are not numbers.
    // f receives a temporary string each time, so a callback that keeps a name must copy or move
    // it.
    f(std::string(sig::kAmbientName));
    for (const sig::GroupSignal& g : sig::kGroupSignals) f(std::string(g.name));
    for (int n = 1; n <= sig::kCellCount; ++n) {
        for (int d = 0; d < sig::kCellDataCount; ++d) f(sig::cell_data_name(n, d));
    }
}

inline std::vector<std::pair<std::string, Json::ValueType>> published_members() {
    namespace sig = kestrune_5_signals;
    std::vector<std::pair<std::string, Json::ValueType>> m;
    m.emplace_back("环境温度", Json::realValue);
    for (const sig::GroupSignal& g : sig::kGroupSignals) {
        // Bus voltage is the one group kind expected as an integer. JsonCpp tells intValue from
        // realValue, so the distinction matters to a comparison of types.
        m.emplace_back(g.name,
                       g.kind == sig::GroupKind::BusVoltage ? Json::intValue : Json::realValue);
    }
    for (int n = 1; n <= sig::kCellCount; ++n) {
        for (int d = 0; d < sig::kCellDataCount; ++d) {
            m.emplace_back(sig::cell_data_name(n, d),
                           d == sig::kChargeState ? Json::intValue : Json::realValue);
        }
        // Alarm names follow the data names of the same cell, so the order is ambient, group, then
        // cell by cell.
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            m.emplace_back(sig::cell_alarm_name(n, k), Json::stringValue);
        }
    }
    m.emplace_back("AlertArray", Json::objectValue);
    m.emplace_back("更新时间", Json::stringValue);
    return m;
}

}  // namespace test
