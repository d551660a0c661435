/*
 * Composes the display names of battery cells in a fixed buffer. set_cell writes the part shared
 * by one cell's names and records its length; data_name and alarm_name then write a suffix at that
 * position, each overwriting the one before. Suffix lengths are computed at compile time, which
 * also lets a static_assert prove that the longest name fits. The two free functions copy a
 * finished name into a string for callers that need to keep it.
 */
#include "device/signal_names.h"

#include <array>
#include <cstring>
#include <string>

namespace kestrune_5_signals {
namespace {

constexpr char kCellData[] = "#电池";

// Suffix lengths, known at compile time: the rebuild composes 7,128 names.
template <std::size_t N>
constexpr std::array<std::size_t, N> lengths_of(const char* const (&texts)[N]) {
    std::array<std::size_t, N> out{};
    // Lengths count bytes, not visible characters, which is what the memcpy calls need.
    for (std::size_t i = 0; i < N; ++i) out[i] = std::char_traits<char>::length(texts[i]);
    return out;
}
constexpr auto kDataLengths = lengths_of(kCellDataSuffixes);
constexpr auto kKindLengths = lengths_of(kCellAlarmKinds);

template <std::size_t N>
constexpr std::size_t longest(const std::array<std::size_t, N>& lengths) {
    std::size_t m = 0;
    for (std::size_t l : lengths) m = l > m ? l : m;
    return m;
}
// "Y-DUX-5 " + up to four digits + "#电池" + "-" + the longest suffix.
constexpr std::size_t kLongestName =
    sizeof kCellHead - 1 + 4 + sizeof kCellData - 1 + 1 +
    (longest(kDataLengths) > longest(kKindLengths) ? longest(kDataLengths) : longest(kKindLengths));

}  // namespace

void CellNames::set_cell(int cell) {
    std::size_t len = sizeof kCellHead - 1;
    std::memcpy(buf_, kCellHead, len);
    char digits[4];
    int n = 0;
    // Digits come out lowest first, so 254 is stored as 4, 5, 2 and written back in reverse. The
    // do-while gives "0" for zero and for negative input. Four digits is the limit assumed by
    // kLongestName.
    unsigned v = cell > 0 ? static_cast<unsigned>(cell) : 0u;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 4);
    while (n > 0) buf_[len++] = digits[--n];
    std::memcpy(buf_ + len, kCellData, sizeof kCellData - 1);
    head_len_ = len + sizeof kCellData - 1;
    static_assert(kLongestName <= sizeof buf_, "the longest name fits");
}

std::string_view CellNames::data_name(int data) {
    // The index is not checked here, so the caller must stay within 0 to 5. The view has no
    // terminating zero.
    const std::size_t len = kDataLengths[static_cast<std::size_t>(data)];
    std::memcpy(buf_ + head_len_, kCellDataSuffixes[data], len);
    return std::string_view(buf_, head_len_ + len);
}

std::string_view CellNames::alarm_name(int kind) {
    const std::size_t len = kKindLengths[static_cast<std::size_t>(kind)];
    // The hyphen lies behind head_len_, so a later data_name call simply overwrites it.
    buf_[head_len_] = '-';
    std::memcpy(buf_ + head_len_ + 1, kCellAlarmKinds[kind], len);
    return std::string_view(buf_, head_len_ + 1 + len);
}

std::string cell_data_name(int cell, int data) {
    return std::string(CellNames(cell).data_name(data));
}

std::string cell_alarm_name(int cell, int kind) {
    return std::string(CellNames(cell).alarm_name(kind));
}

}  // namespace kestrune_5_signals
