// Raw register image of one poll cycle. It leaves the process as the history
// record and comes back from the host's cache, so every byte is pinned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/vdevice.h"

// Registers are kept in the order the host delivers them (native, no swap).
#pragma pack(push, 1)
struct kestrune_5_Data_t {
    uint32_t data_id;
    uint16_t ambient;         // register 60
    uint16_t group[124];      // registers 125..248
    uint16_t cells[10][125];  // registers 5332..6581, 25 cells per chunk
    uint16_t cells_tail[20];  // registers 6582..6601, cells 251..254
    TTime cycle_stamp;
};
#pragma pack(pop)

static_assert(sizeof(kestrune_5_Data_t) == 2801, "record is handed over as 2801 bytes");
static_assert(offsetof(kestrune_5_Data_t, data_id) == 0, "data id");
static_assert(offsetof(kestrune_5_Data_t, ambient) == 4, "register 60");
static_assert(offsetof(kestrune_5_Data_t, group) == 6, "group block");
static_assert(offsetof(kestrune_5_Data_t, cells) == 254, "cell chunks 0..9");
static_assert(offsetof(kestrune_5_Data_t, cells_tail) == 2754, "cell chunk 10");
static_assert(offsetof(kestrune_5_Data_t, cycle_stamp) == 2794, "stamp");
static_assert(offsetof(kestrune_5_Data_t, cycle_stamp) + offsetof(TTime, month) == 2796, "month");
static_assert(offsetof(kestrune_5_Data_t, cycle_stamp) + offsetof(TTime, second) == 2800, "second");

namespace kestrune_5_layout {

constexpr std::size_t kRecordSize = sizeof(kestrune_5_Data_t);
constexpr std::size_t kRegistersBegin = offsetof(kestrune_5_Data_t, ambient);
constexpr std::size_t kRegistersEnd = offsetof(kestrune_5_Data_t, cycle_stamp);
constexpr std::size_t kStampOffset = offsetof(kestrune_5_Data_t, cycle_stamp);

constexpr int kCellCount = 254;
constexpr int kCellsPerChunk = 25;
constexpr int kCellRegs = 5;
constexpr std::size_t kCellBytes = 2 * kCellRegs;
constexpr std::size_t kChunkBytes = kCellsPerChunk * kCellBytes;  // largest block
constexpr std::size_t kStatusWordInCell = 8;                      // register j = 4

// One read of the poll cycle: where it starts on the unit and where its
// reply lands in the record.
struct RegisterBlock {
    int start;
    int count;
    std::size_t offset;
};

constexpr int kReadCount = 13;
constexpr RegisterBlock kRegisterPlan[kReadCount] =
    {
        {60,   1,   4   }, // ambient temperature
        {125,  124, 6   }, // group block
        {5332, 125, 254 }, // cell chunk 0, cells 1..25
        {5457, 125, 504 },
        {5582, 125, 754 },
        {5707, 125, 1004},
        {5832, 125, 1254},
        {5957, 125, 1504},
        {6082, 125, 1754},
        {6207, 125, 2004},
        {6332, 125, 2254},
        {6457, 125, 2504}, // cell chunk 9, cells 226..250
        {6582, 20,  2754}, // cell chunk 10, cells 251..254
};
constexpr int kFirstCellBlock = 2;
constexpr int kCellChunkCount = kReadCount - kFirstCellBlock;

constexpr bool plan_fills_registers() {
    std::size_t at = kRegistersBegin;
    for (const RegisterBlock& b : kRegisterPlan) {
        if (b.offset != at || b.count < 1 || b.count > 125) return false;
        at += 2 * static_cast<std::size_t>(b.count);
    }
    return at == kRegistersEnd;
}
static_assert(plan_fills_registers(), "the 13 reads fill bytes 4..2793 exactly, in order");

constexpr bool cell_blocks_are_contiguous() {
    for (int i = kFirstCellBlock; i < kReadCount; ++i) {
        const RegisterBlock& b = kRegisterPlan[i];
        if (b.offset != 254 + 2 * static_cast<std::size_t>(b.start - 5332)) return false;
        if (b.count % kCellRegs != 0) return false;
    }
    return true;
}
static_assert(cell_blocks_are_contiguous(), "cell n lives at byte 254 + 10(n - 1)");

// Byte offset of a register in the record, for the three register ranges.
constexpr std::size_t register_offset(int reg) {
    return reg == 60    ? 4
           : reg < 5332 ? 6 + 2 * static_cast<std::size_t>(reg - 125)
                        : 254 + 2 * static_cast<std::size_t>(reg - 5332);
}

constexpr std::size_t cell_record_offset(int cell) {
    return 254 + kCellBytes * static_cast<std::size_t>(cell - 1);
}

inline unsigned char* bytes_of(kestrune_5_Data_t& r) {
    return reinterpret_cast<unsigned char*>(&r);
}
inline const unsigned char* bytes_of(const kestrune_5_Data_t& r) {
    return reinterpret_cast<const unsigned char*>(&r);
}

// Packed fields sit at odd alignment on the target: always go through memcpy.
inline uint16_t load_u16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace kestrune_5_layout
