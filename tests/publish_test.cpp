// The published object: decoding of every kind of member, the status word,
// the chunk boundaries, the member set and types, the time gate and the
// update-time text.
#include <cstdint>
#include <cstring>
#include <locale>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/signal_names.h"
#include "tests/published_members.h"
#include "tests/support.h"

namespace {

using namespace kestrune_5_layout;
namespace sig = kestrune_5_signals;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

// A device whose image is filled by hand, so that GenJsonData() can be tested without polling. The
// setters only change image bytes; the object follows at the next rebuild, and only if the cycle
// time differs from that of the last build.
struct Publisher : test::Device {
    ptime base = time_from_string("2024-01-02 00:00:00");
    // Raised before each use, so the first rebuild() runs at 00:00:01 and every later one a second
    // on. Reusing a time would make GenJsonData() keep the old object.
    int tick = 0;

    // A rebuild for a cycle time no earlier rebuild had.
    void rebuild() { rebuild_at(base + seconds(++tick)); }
    // Sets the time without looking at the previous one, which lets the gate tests repeat a time
    // or go back.
    void rebuild_at(ptime t) {
        dev->cycle_time = t;
        dev->GenJsonData();
    }
    const Json::Value& js() const { return dev->json_data; }
    // A name that is absent gives a null value, and null reads as false. Where a test expects
    // false, the type has to be checked as well.
    const Json::Value& alert(const std::string& name) const {
        return dev->json_data[sig::kAlertArrayName][name];
    }
    void set_reg(int reg, uint16_t v) { set_u16(register_offset(reg), v); }
    // Cells count from 1 and j runs from 0 to 4, two bytes each. Cell 7 with j = 4 is register
    // 5332 + 30 + 4 = 5366.
    void set_cell(int cell, int j, uint16_t v) {
        set_u16(cell_record_offset(cell) + 2 * static_cast<std::size_t>(j), v);
    }
    // The stamp takes seven bytes: two for the year, then one each for month, day, hour, minute
    // and second.
    void set_stamp(uint16_t year, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
        set_u16(kStampOffset, year);
        const uint8_t rest[5] = {mo, d, h, mi, s};
        std::memcpy(image() + kStampOffset + 2, rest, sizeof rest);
    }
};

// Checks the type first because asDouble() also converts integers and turns null into 0.0, so the
// number alone would not reveal a wrong or absent member. The comparison is exact on purpose,
// since the expected values include the float rounding.
void expect_real(const Json::Value& v, double expect, const std::string& what) {
    EXPECT_EQ(v.type(), Json::realValue) << what;
    EXPECT_EQ(v.asDouble(), expect) << what;
}

// Register 191 is divided by 100 and 193 by 10, in float: 1234 / 100 is published as
// 12.34000015258789. The other registers tried here are published undivided, and the largest
// value, 65535, must not turn negative.
TEST(Publish, AmbientAndGroupRealsAreSinglePrecisionQuotients) {
    struct Case {
        int reg;
        uint16_t value;
        const char* member;
        double expect;
    } cases[] = {
        {60,  0xFFFF, "环境温度",                  65535.0          },
        {60,  2534,   "环境温度",                  2534.0           }, // not divided like a cell
        {191, 0xFFFF, "5组设备-母线电流",       655.3499755859375},
        {191, 1234,   "5组设备-母线电流",       12.34000015258789},
        {191, 65386,  "5组设备-母线电流",       653.8599853515625}, // unsigned, not -150
        {193, 1234,   "5组设备-剩余时间",       123.4000015258789},
        {192, 0xFFFF, "5组设备-SOC",                65535.0          },
        {211, 0xFFFF, "5组设备-在线电池节数", 65535.0          },
    };
    for (const Case& c : cases) {
        // A new device for each case, so values set by earlier cases cannot leak into this one.
        Publisher p;
        p.set_reg(c.reg, c.value);
        p.rebuild();
        expect_real(p.js()[c.member], c.expect, c.member);
    }
}

TEST(Publish, UnscaledGroupMembersComeFromTheirOwnRegisters) {
    const struct {
        int reg;
        const char* member;
    } members[] = {
        {192, "5组设备-SOC"               },
        {194, "5组设备-故障数"         },
        {195, "5组设备-告警数"         },
        {204, "5组设备-标称容量"      },
        {205, "5组设备-核容容量"      },
        {206, "5组设备-剩余容量"      },
        {207, "5组设备-霍尔传感器"   },
        {208, "5组设备-电流模式"      },
        {209, "5组设备-电池节数"      },
        {210, "5组设备-离线电池节数"},
        {211, "5组设备-在线电池节数"},
    };
    Publisher p;
    // Every register of the group block holds its own address, so a member
    // read from a neighbour shows at once.
    for (int reg = 125; reg <= 248; ++reg) p.set_reg(reg, static_cast<uint16_t>(reg));
    p.rebuild();
    for (const auto& m : members) expect_real(p.js()[m.member], m.reg, m.member);
}

// Registers 189 and 190 form a signed 32-bit number, high word first, divided by 10 as an integer.
// 0x14C5 is 5317 and gives 531; 0xFFFFFF9C is -100 and gives -10. The two extreme values show that
// joining the words keeps the sign bit.
TEST(Publish, BusVoltageIsASignedIntegerQuotient) {
    struct Case {
        uint16_t high, low;
        int expect;
    } cases[] = {
        {0x0000, 0x14C5, 531       },
        {0xFFFF, 0xFFF1, -1        }, // -15 truncates toward zero
        {0xFFFF, 0xFFFF, 0         },
        {0x8000, 0x0000, -214748364},
        {0xFFFF, 0xFF9C, -10       },
        {0x7FFF, 0xFFFF, 214748364 },
    };
    for (const Case& c : cases) {
        Publisher p;
        p.set_reg(189, c.high);
        p.set_reg(190, c.low);
        p.rebuild();
        const Json::Value& v = p.js()["5组设备-母线电压"];
        EXPECT_EQ(v.type(), Json::intValue) << c.high << " " << c.low;
        EXPECT_EQ(v.asInt(), c.expect) << c.high << " " << c.low;
    }
}

// Resistance and voltage, registers 0 and 2 of a cell, are divided by 1000, temperature by 100,
// and the last two not at all. The expected doubles are widened floats, so 3456 / 1000 is
// 3.4560000896453857 rather than 3.456.
TEST(Publish, CellRealsCarrySinglePrecisionRounding) {
    struct Case {
        int reg;  // register j of the cell
        uint16_t value;
        double expect;
    } cases[] = {
        {0, 3456,   3.4560000896453857   },
        {2, 3312,   3.312000036239624    },
        {1, 2534,   25.34000015258789    },
        {1, 2500,   25.0                 },
        {0, 1,      0.0010000000474974513},
        {0, 65535,  65.53500366210938    },
        {1, 65535,  655.3499755859375    },
        {1, 0xFF9C, 654.3599853515625    }, // never taken as signed
        {3, 100,    100.0                },
        {4, 0x0802, 2050.0               },
    };
    for (const Case& c : cases) {
        Publisher p;
        p.set_cell(7, c.reg, c.value);
        p.rebuild();
        const std::string name = sig::cell_data_name(7, c.reg);
        expect_real(p.js()[name], c.expect, name + " = " + std::to_string(c.value));
    }
}

// Checks the three things made from one status word: the raw number, the charge state from bit 0,
// and for each kind a text and a boolean that must agree. 0x0802 sets bits 1 and 11, which are
// kinds 0 and 10. 0xF000 sets only bits 12 to 15 and raises no alarm, though the raw number still
// shows them.
TEST(Publish, StatusWordGivesChargeStateAlarmTextsAndAlertEntries) {
    struct Case {
        uint16_t word;
        int charge;
        std::set<int> active;  // kinds, 0 = 掉线故障 .. 10 = 内阻低告警
    } cases[] = {
        {0x0000, 0, {}                                },
        {0x0001, 1, {}                                },
        {0x0802, 0, {0, 10}                           },
        {0x0100, 0, {7}                               },
        {0x0FFF, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {0xF000, 0, {}                                },
        {0x8001, 1, {}                                },
        {0xFFFF, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        Publisher p;
        p.set_cell(7, 4, c.word);
        p.rebuild();
        const std::string at = "word " + std::to_string(c.word);
        expect_real(p.js()["Y-DUX-5 7#电池故障告警"], c.word, at);
        const Json::Value& charge = p.js()["Y-DUX-5 7#电池充放电状态"];
        EXPECT_EQ(charge.type(), Json::intValue) << at;
        EXPECT_EQ(charge.asInt(), c.charge) << at;
        // Goes through all kinds, not only the active ones, so an alarm raised by a neighbouring
        // bit is caught too.
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            const std::string name = sig::cell_alarm_name(7, k);
            const bool on = c.active.count(k) != 0;
            const Json::Value& text = p.js()[name];
            ASSERT_EQ(text.type(), Json::stringValue) << at << " " << name;
            EXPECT_EQ(text.asString(), on ? "告警" : "正常") << at << " " << name;
            ASSERT_EQ(p.alert(name).type(), Json::booleanValue) << at << " " << name;
            EXPECT_EQ(p.alert(name).asBool(), on) << at << " " << name;
        }
    }
    // The voltage-high alarm is bit 8, under exactly this name.
    Publisher p;
    // The names are written out here because the loop above takes them from cell_alarm_name(), and
    // a wrong order in that table could pass there.
    p.set_cell(7, 4, 0x0100);
    p.rebuild();
    EXPECT_EQ(p.js()["Y-DUX-5 7#电池-电压高告警"].asString(), "告警");
    EXPECT_TRUE(p.alert("Y-DUX-5 7#电池-电压高告警").asBool());
    EXPECT_EQ(p.js()["Y-DUX-5 7#电池-电压低告警"].asString(), "正常");
}

TEST(Publish, EveryCellIsReadFromItsOwnRecord) {
    Publisher p;
    // Each register holds its own address; the stamp is all ones.
    for (int reg = 5332; reg <= 6601; ++reg) p.set_reg(reg, static_cast<uint16_t>(reg));
    // The stamp directly follows the record of cell 254, so reading past that record would give
    // 65535 instead of a register address.
    p.set_stamp(0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
    p.rebuild_at(p.base);
    // Cell 254 starts at 5332 + 5 * 253 = 6597, which puts its SOH at 6600 and its status word at
    // 6601.
    for (int n = 1; n <= 254; ++n) {
        const int first = 5332 + 5 * (n - 1);
        expect_real(p.js()[sig::cell_data_name(n, sig::kSoh)], first + 3,
                    "SOH of " + std::to_string(n));
        expect_real(p.js()[sig::cell_data_name(n, sig::kStatusWord)], first + 4,
                    "word of " + std::to_string(n));
    }
    EXPECT_EQ(p.js()["Y-DUX-5 254#电池故障告警"].asDouble(), 6601.0);
}

// A full read of 125 registers holds 25 cells. Cell 25 therefore ends the first read and 26 begins
// the second, 250 ends the tenth, and 251 to 254 fill the last read of 20 registers.
TEST(Publish, ChunkBoundaryCellsGetTheirOwnValues) {
    // Values that divide exactly, so every register of a cell shows as a
    // small whole number: cell c gets c in every quantity.
    const int cells[] = {25, 26, 250, 251, 254};
    Publisher p;
    p.set_stamp(0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF);
    // k numbers the chosen cells from 1 to 5, and the offsets of 10, 20 and 30 below keep the
    // quantities of one cell apart. Cell 250 is third, so it gets 3, 13, 23 and 33.
    int k = 1;
    for (int n : cells) {
        p.set_cell(n, 0, static_cast<uint16_t>(1000 * k));
        p.set_cell(n, 1, static_cast<uint16_t>(100 * (k + 10)));
        p.set_cell(n, 2, static_cast<uint16_t>(1000 * (k + 20)));
        p.set_cell(n, 3, static_cast<uint16_t>(k + 30));
        // Bit k is alarm kind k - 1, which is what the check further down compares with. Bit 0 is
        // never set, since it is the charge state.
        p.set_cell(n, 4, static_cast<uint16_t>(1u << k));  // one alarm kind each
        ++k;
    }
    p.rebuild();
    // Restarted because the checks must walk the cells with the same numbers the setup gave them.
    k = 1;
    for (int n : cells) {
        const std::string at = "cell " + std::to_string(n);
        expect_real(p.js()[sig::cell_data_name(n, 0)], k, at);
        expect_real(p.js()[sig::cell_data_name(n, 1)], k + 10, at);
        expect_real(p.js()[sig::cell_data_name(n, 2)], k + 20, at);
        expect_real(p.js()[sig::cell_data_name(n, 3)], k + 30, at);
        expect_real(p.js()[sig::cell_data_name(n, 4)], 1u << k, at);
        for (int kind = 0; kind < sig::kCellAlarmKindCount; ++kind) {
            EXPECT_EQ(p.alert(sig::cell_alarm_name(n, kind)).asBool(), kind == k - 1) << at;
        }
        ++k;
    }
    // Neighbours of the boundaries, and the cells beside the stamp, stay zero.
    for (int n : {24, 27, 249, 252, 253}) {
        for (int j = 0; j < 5; ++j) {
            expect_real(p.js()[sig::cell_data_name(n, j)], 0.0, "cell " + std::to_string(n));
        }
        EXPECT_EQ(p.js()[sig::cell_data_name(n, sig::kChargeState)].asInt(), 0);
    }
}

// Compares the object with the expected list in both directions: each listed member must exist
// with its type, and no other name may appear. It returns void because ASSERT macros need that,
// and a failed ASSERT leaves only this helper, not the calling test.
void expect_member_set(const Json::Value& js) {
    ASSERT_EQ(js.type(), Json::objectValue);
    const auto members = test::published_members();
    EXPECT_EQ(members.size(), 4335u);
    std::set<std::string> names;
    for (const auto& [name, type] : members) {
        names.insert(name);
        ASSERT_TRUE(js.isMember(name)) << name;
        EXPECT_EQ(js[name].type(), type) << name;
    }
    for (const std::string& name : js.getMemberNames()) {
        EXPECT_TRUE(names.count(name)) << "unexpected member " << name;
    }
    const Json::Value& alerts = js["AlertArray"];
    std::vector<std::string> alarm_names;
    for (int n = 1; n <= 254; ++n) {
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            const std::string name = sig::cell_alarm_name(n, k);
            ASSERT_TRUE(alerts.isMember(name)) << name;
            EXPECT_EQ(alerts[name].type(), Json::booleanValue) << name;
        }
    }
    // With the 254 * 11 = 2794 names found above, an equal size means there are no extra entries.
    EXPECT_EQ(alerts.size(), 2794u);
}

// With an image of zeros and a new cycle time the object is still built in full: zero is published
// as a value, and no member is left out because its register is empty.
TEST(Publish, ZeroRecordPublishesEveryMemberAsZeroNormalFalse) {
    Publisher p;
    p.rebuild();
    expect_member_set(p.js());
    EXPECT_EQ(p.js().size(), 4335u);
    for (const auto& [name, type] : test::published_members()) {
        const Json::Value& v = p.js()[name];
        // The string members are not covered by this loop; the alarm texts follow below.
        if (type == Json::realValue) {
            EXPECT_EQ(v.asDouble(), 0.0) << name;
        } else if (type == Json::intValue) {
            EXPECT_EQ(v.asInt(), 0) << name;
        }
    }
    for (int n = 1; n <= 254; ++n) {
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            const std::string name = sig::cell_alarm_name(n, k);
            EXPECT_EQ(p.js()[name].asString(), "正常") << name;
            EXPECT_FALSE(p.alert(name).asBool()) << name;
        }
    }
}

// A rebuild assigns its own members one by one and does not clear the object first. Members of a
// wrong type are therefore replaced, while names it does not know survive, both at the top and
// inside AlertArray.
TEST(Publish, RebuildRestoresTypesAndKeepsForeignMembers) {
    Publisher p;
    for (int reg = 5332; reg <= 6601; ++reg) p.set_reg(reg, static_cast<uint16_t>(reg));
    p.rebuild();
    Json::Value& js = p.dev->json_data;
    for (const auto& [name, type] : test::published_members()) {
        // AlertArray must stay an object, because looking up a name in a JSON array throws.
        if (name != "AlertArray") js[name] = Json::Value(Json::arrayValue);
    }
    // getMemberNames() returns a copy of the names, so the entries can be overwritten during the
    // loop.
    for (const std::string& name : js["AlertArray"].getMemberNames()) js["AlertArray"][name] = "x";
    js["foreign"] = "kept";
    js["AlertArray"]["foreign entry"] = 42;

    p.rebuild();
    EXPECT_EQ(js["foreign"], Json::Value("kept"));
    EXPECT_EQ(js["AlertArray"]["foreign entry"], Json::Value(42));
    // The foreign entries are taken out again because expect_member_set() rejects names outside
    // the list.
    js.removeMember("foreign");
    js["AlertArray"].removeMember("foreign entry");
    expect_member_set(js);
    EXPECT_EQ(js["Y-DUX-5 1#电池SOH"].asDouble(), 5335.0);
}

// The gate compares cycle_time with json_time and builds only when they differ. It does not look
// at the image, so changed registers stay unpublished until the time changes too.
TEST(Publish, TimeGateRebuildsOnlyForAnotherCycleTime) {
    Publisher p;
    // Not-a-date-time on both sides: nothing is built.
    p.dev->GenJsonData();
    EXPECT_TRUE(p.js().isNull());
    EXPECT_TRUE(p.dev->json_time.is_not_a_date_time());

    const ptime t1 = p.base + hours(5);
    p.set_cell(1, 3, 11);
    p.rebuild_at(t1);
    EXPECT_EQ(p.dev->json_time, t1);
    // This has to be a copy. A reference would follow the live object, and the comparison after
    // the next rebuild_at() would compare it with itself.
    const Json::Value first = p.js();
    EXPECT_EQ(first["Y-DUX-5 1#电池SOH"].asDouble(), 11.0);

    // Same cycle time, changed image: the object stays as it was.
    p.set_cell(1, 3, 22);
    p.set_reg(60, 99);
    p.rebuild_at(t1);
    EXPECT_EQ(p.js(), first);
    EXPECT_EQ(p.dev->json_time, t1);

    // A clock set back is a different time, so it rebuilds.
    const ptime earlier = t1 - hours(3);
    // The gate tests for a different time, not a later one. The value 22 set earlier, while the
    // gate was closed, is published only now.
    p.rebuild_at(earlier);
    EXPECT_EQ(p.dev->json_time, earlier);
    EXPECT_EQ(p.js()["Y-DUX-5 1#电池SOH"].asDouble(), 22.0);
    EXPECT_EQ(p.js()["环境温度"].asDouble(), 99.0);

    // Back to not-a-date-time is a difference as well.
    p.set_reg(60, 7);
    // An unset time is compared like any other value, so going from a real time to none builds
    // once more.
    p.rebuild_at(ptime(boost::posix_time::not_a_date_time));
    EXPECT_TRUE(p.dev->json_time.is_not_a_date_time());
    EXPECT_EQ(p.js()["环境温度"].asDouble(), 7.0);
}

// Digit grouping, as a host might install it globally.
struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // A group size of one puts a separator after every digit, so a stream using this locale would
    // print 2024 as 2,0,2,4.
    std::string do_grouping() const override { return "\1"; }
};

// The date text must come out without separators or leading zeros under any global locale, and the
// fields are not checked for range: 255 is printed as it stands.
TEST(Publish, UpdateTimeIsTheStampInPlainDecimalFields) {
    struct Case {
        uint16_t year;
        uint8_t mo, d, h, mi, s;
        const char* expect;
    } cases[] = {
        {2024,  1,   2,   0,   0,   0,   "2024-1-2 0:0:0"           },
        {2024,  3,   5,   7,   8,   9,   "2024-3-5 7:8:9"           },
        {2023,  12,  31,  23,  59,  5,   "2023-12-31 23:59:5"       },
        {65535, 255, 255, 255, 255, 255, "65535-255-255 255:255:255"},
        {0,     0,   0,   0,   0,   0,   "0-0-0 0:0:0"              },
    };
    // Streams take the global locale when they are created, so it is replaced before the first
    // rebuild. The new locale object owns the facet and deletes it.
    const std::locale before =
        std::locale::global(std::locale(std::locale::classic(), new Grouping));
    for (const Case& c : cases) {
        Publisher p;
        p.set_stamp(c.year, c.mo, c.d, c.h, c.mi, c.s);
        // The text follows the stamp bytes, not cycle_time.
        p.rebuild_at(time_from_string("1999-09-09 09:09:09"));
        const Json::Value& v = p.js()["更新时间"];
        EXPECT_EQ(v.type(), Json::stringValue);
        EXPECT_EQ(v.asString(), c.expect);
    }
    // The global locale belongs to the whole process and would affect later tests. The loop uses
    // only EXPECT, so a mismatch does not return before this line.
    std::locale::global(before);
}

// Fixes what happens when the JSON library throws during a build: json_time has already moved to
// the new cycle time, and the mutex is free again.
TEST(Publish, LibraryErrorReleasesTheLockAfterTheGateMoved) {
    Publisher p;
    // An array at the top makes the first lookup by name throw Json::LogicError.
    p.dev->json_data = Json::Value(Json::arrayValue);
    const ptime t = p.base + hours(1);
    p.dev->cycle_time = t;
    EXPECT_THROW(p.dev->GenJsonData(), Json::LogicError);
    EXPECT_EQ(p.dev->json_time, t);
    // try_lock() reports a held mutex instead of blocking. A successful try has to be undone
    // before GenJsonData() is called again.
    ASSERT_TRUE(p.dev->json_mutex.try_lock());
    p.dev->json_mutex.unlock();
    // No retry for the same cycle time.
    EXPECT_NO_THROW(p.dev->GenJsonData());
}

}  // namespace
