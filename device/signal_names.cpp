#include "device/signal_names.h"

#include <cstring>

namespace kestrune_5_signals {
namespace {

constexpr char kCellData[] = "#电池";
constexpr char kCellAlarm[] = "#电池-";

std::string cell_name(int cell, const char* middle, const char* tail) {
    // Composed on the stack and copied out once: the alarm walk makes 2,794
    // of these every cycle, and each append of a growing string costs more.
    char buf[96];
    std::size_t len = sizeof kCellHead - 1;
    std::memcpy(buf, kCellHead, len);
    char digits[4];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + cell % 10);
        cell /= 10;
    } while (cell > 0 && n < 4);
    while (n > 0) buf[len++] = digits[--n];
    const std::size_t middle_len = std::strlen(middle);
    const std::size_t tail_len = std::strlen(tail);
    if (len + middle_len + tail_len > sizeof buf) return std::string(buf, len) + middle + tail;
    std::memcpy(buf + len, middle, middle_len);
    len += middle_len;
    std::memcpy(buf + len, tail, tail_len);
    return std::string(buf, len + tail_len);
}

}  // namespace

std::string cell_data_name(int cell, int data) {
    return cell_name(cell, kCellData, kCellDataSuffixes[data]);
}

std::string cell_alarm_name(int cell, int kind) {
    return cell_name(cell, kCellAlarm, kCellAlarmKinds[kind]);
}

}  // namespace kestrune_5_signals
