#include "device/signal_names.h"

namespace kestrune_5_signals {
namespace {

constexpr char kCellData[] = "#电池";
constexpr char kCellAlarm[] = "#电池-";

std::string cell_name(int cell, const char* middle, const char* tail) {
    // Built by hand: the alarm walk makes 2,794 of these every cycle.
    char digits[4];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + cell % 10);
        cell /= 10;
    } while (cell > 0 && len < 4);
    std::string s;
    s.reserve(48);
    s.append(kCellHead, sizeof kCellHead - 1);
    while (len > 0) s.push_back(digits[--len]);
    s.append(middle);
    s.append(tail);
    return s;
}

}  // namespace

std::string cell_data_name(int cell, int data) {
    return cell_name(cell, kCellData, kCellDataSuffixes[data]);
}

std::string cell_alarm_name(int cell, int kind) {
    return cell_name(cell, kCellAlarm, kCellAlarmKinds[kind]);
}

}  // namespace kestrune_5_signals
