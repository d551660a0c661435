// Cell alarm evaluation: every configured status-word alarm bit of the 254
// cells goes to the host's boolean threshold call, numbered in walk order.
#include <cstring>
#include <string>

#include "device/kestrune_5.h"
#include "device/signal_names.h"

using namespace kestrune_5_layout;
using namespace kestrune_5_signals;

void kestrune_5::RunCheckThreshold() {
    if (b_mode_ != 1) return;

    // Status words are read from one copy per chunk, taken as the walk
    // reaches it, so a chunk's cells describe one state of its registers.
    unsigned char chunk[kChunkBytes];
    CellNames names;
    int cell = 1;
    for (int block = kFirstCellBlock; block < kReadCount; ++block) {
        const RegisterBlock& b = kRegisterPlan[block];
        const std::size_t len = 2 * static_cast<std::size_t>(b.count);
        std::memcpy(chunk, bytes_of(raw_image) + b.offset, len);
        for (std::size_t at = 0; at < len; at += kCellBytes, ++cell) {
            names.set_cell(cell);
            for (int kind = 0; kind < kCellAlarmKindCount; ++kind) {
                const std::string name(names.alarm_name(kind));
                const auto entry = alarm_map.find(name);
                if (entry == alarm_map.end() || entry->second.empty()) continue;
                const std::string id = entry->second;
                const uint16_t word = load_u16(chunk + at + kStatusWordInCell);
                const bool state = ((word >> (kind + 1)) & 1u) != 0;
                const uint16_t seq = check_seq;
                check_seq = static_cast<uint16_t>(seq + 1);
                CheckThresholdBool(2, id, id, name, name, state, seq);
            }
        }
    }
}
