// Signal display names: one place for the texts that name every signal in
// the published object, the rule maps and the host's threshold calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune_5_signals {

constexpr int kCellCount = 254;
constexpr int kCellDataCount = 6;
constexpr int kCellAlarmKindCount = 11;
constexpr int kGroupCount = 14;

constexpr char kCellHead[] = "Y-DUX-5 ";  // ends in one blank
constexpr char kAmbientName[] = "环境温度";
constexpr char kAlertArrayName[] = "AlertArray";
constexpr char kUpdateTimeName[] = "更新时间";

// Cell data suffixes in record order; the last two share the status word.
enum CellData { kResistance, kTemperature, kVoltage, kSoh, kStatusWord, kChargeState };
constexpr const char* kCellDataSuffixes[kCellDataCount] = {
    "内阻", "温度", "电压", "SOH", "故障告警", "充放电状态",
};

// CellAlarmKind in status-word bit order: kind k is bit k + 1.
constexpr const char* kCellAlarmKinds[kCellAlarmKindCount] = {
    "掉线故障",   "温度高故障", "温度低故障", "电压高故障", "电压低故障", "温度高告警",
    "温度低告警", "电压高告警", "电压低告警", "内阻高告警", "内阻低告警",
};

enum class GroupKind {
    Real,        // unsigned register, optionally divided in single precision
    BusVoltage,  // signed 32-bit from two registers, integer quotient by 10
};

struct GroupSignal {
    const char* name;
    int reg;
    int divisor;  // 1: published as read
    GroupKind kind;
};

// Group members in the order they are written.
constexpr GroupSignal kGroupSignals[kGroupCount] = {
    {"5组设备-母线电压",       189, 10,  GroupKind::BusVoltage},
    {"5组设备-母线电流",       191, 100, GroupKind::Real      },
    {"5组设备-SOC",                192, 1,   GroupKind::Real      },
    {"5组设备-剩余时间",       193, 10,  GroupKind::Real      },
    {"5组设备-故障数",          194, 1,   GroupKind::Real      },
    {"5组设备-告警数",          195, 1,   GroupKind::Real      },
    {"5组设备-标称容量",       204, 1,   GroupKind::Real      },
    {"5组设备-核容容量",       205, 1,   GroupKind::Real      },
    {"5组设备-剩余容量",       206, 1,   GroupKind::Real      },
    {"5组设备-霍尔传感器",    207, 1,   GroupKind::Real      },
    {"5组设备-电流模式",       208, 1,   GroupKind::Real      },
    {"5组设备-电池节数",       209, 1,   GroupKind::Real      },
    {"5组设备-离线电池节数", 210, 1,   GroupKind::Real      },
    {"5组设备-在线电池节数", 211, 1,   GroupKind::Real      },
};

// The names of one cell, composed in place without the heap: the part up to
// "#电池" once per cell, each suffix behind it. A view lasts until the next
// call on the same object.
class CellNames {
public:
    explicit CellNames(int cell = 1) { set_cell(cell); }
    void set_cell(int cell);  // n in 1..254
    // "Y-DUX-5 " + n + "#电池" + suffix, data in 0..5.
    std::string_view data_name(int data);
    // "Y-DUX-5 " + n + "#电池-" + kind, kind in 0..10.
    std::string_view alarm_name(int kind);

private:
    char buf_[64];
    std::size_t head_len_;
};

// The same names as texts of their own.
std::string cell_data_name(int cell, int data);
std::string cell_alarm_name(int cell, int kind);

}  // namespace kestrune_5_signals
