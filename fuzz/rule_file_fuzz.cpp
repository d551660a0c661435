// Rule files found as the YAML or the INI candidate at one of the places
// the search looks, then InitSetting in modes 1 and 3, each followed by a
// poll cycle that runs the hooks on what was read. Most inputs are rule
// files written from the fuzzer's bytes: sections, entries with the names
// and values a site uses, and the YAML and INI forms the readers know (deep
// nesting, aliases, a byte-order mark, repeated keys, broken lines); the rest
// are taken as the file's bytes. A quarter of the written files carry faults.
#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/harness.h"

namespace {

void write_file(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << content;
}

const char* const kSections[] = {"AI", "ALARM", "ALARM", "AI", "other", "", "Ai"};

// Entry keys: analog data names of every member kind, cell alarm names
// (the first, the last and in between), comparison rules.
const char* const kKeys[] = {
    "环境温度",
    "5组设备-SOC",
    "5组设备-母线电压",
    "Y-DUX-5 1#电池电压",
    "Y-DUX-5 1#电池-掉线故障",
    "Y-DUX-5 254#电池-内阻低告警",
    "Y-DUX-5 17#电池-电压高告警",
    "Y-DUX-5 2#电池-温度高故障",
    "AlertArray",
    "更新时间",
    "5组设备-SOC_low",
    "环境温度_high",
    "Y-DUX-5 2#电池电压_eq",
    "5组设备-告警数_ne",
    "5组设备-电池节数_x",
    "无此信号",
    "短",
};

// Entry values: signal ids (which patch onto the ids the host has report
// settings for) with names, alarm ids with comparison words, and odd ones.
const char* const kValues[] = {
    "AI0000001,Ambient",
    "AI0000002,SOC",
    "AI0000101,Cell 1 voltage",
    "AI01,short",
    "A1,offline",
    "A9,lower",
    "A8,upper",
    "A7,equal",
    "A6,notequal",
    "A5,between",
    "A3",
    ",no id",
    "a , b",
    "a,b,c",
    "",
    "007",
    "'quoted, with comma'",
};

// A value of the entry: a known one or a YAML form of a scalar; with faults
// also a fuzzer's text, collections and an alias that may come first.
std::string yaml_value(fuzz::Input& in, bool faults) {
    static const char* const kScalars[] = {
        "|\n    literal [ { \"\n    more\n", ">-\n    folded ]\n", "'single [ quoted'",
        "\"double { quoted\"", "\"across\n    lines [\"", "x # comment [ [",
        "&anchor A2,hot", "!!str A3",
    };
    static const char* const kFaults[] = {"[1, 2]", "{a: 1}", "*anchor", "\n    - x\n    - y"};
    const uint8_t form = in.u8();
    if (faults && form % 4 == 0) {
        if (form & 4) return in.text(16);
        return in.pick(kFaults);
    }
    if (form % 4 == 1) return in.pick(kScalars);
    const std::string value = in.pick(kValues);
    // A plain scalar cannot begin with a comma.
    return !value.empty() && value[0] == ',' ? "\"" + value + "\"" : value;
}

std::string key_text(fuzz::Input& in, bool faults) {
    return faults && in.u8() % 8 == 0 ? in.text(12) : std::string(in.pick(kKeys));
}

// Pieces of YAML in any order: indicators, indentation, quotes, block
// scalars, comments, document markers and breaks, where a nesting count
// might lose its place.
std::string yaml_soup(fuzz::Input& in) {
    static const char* const kPieces[] = {
        "- ", "? ", ": ", "k: ", "AI:", "ALARM:", "[", "]", "{", "}", ", ", "\"", "'", "\\\"",
        "''", "#c", " # [ {\n", "|\n", ">-\n", "|2\n", "\n", "\r\n", "\r", "  ", "    ",
        "\t", "---\n", "...\n", "%YAML 1.2\n", "&a ", "*a", "!!str ", "x", "-", "\n  - ",
        "\n    ",
    };
    return fuzz::soup(in, kPieces, 96, 0xE8, 24);
}

// The same text in UTF-16 or UTF-32 with its byte-order mark, as yaml-cpp
// detects them (ASCII pieces only, so each byte is one character).
std::string wide(const std::string& text, int unit, bool big_endian) {
    std::string out = unit == 2 ? (big_endian ? "\xFE\xFF" : "\xFF\xFE")
                                : (big_endian ? std::string("\0\0\xFE\xFF", 4)
                                              : std::string("\xFF\xFE\0\0", 4));
    for (const char c : text) {
        std::string u(static_cast<size_t>(unit), '\0');
        u[big_endian ? u.size() - 1 : 0] = c;
        out += u;
    }
    return out;
}

// Nesting depth levels deep, in flow or block form, as a section's value.
std::string yaml_nesting(fuzz::Input& in, bool faults) {
    const uint8_t shape = in.u8();
    // Without faults within the limit; with them half near the depths a
    // reader may refuse, half far past them.
    const size_t depth = !faults                ? in.u8() % 32
                         : (shape & 0x40) != 0 ? in.u8() % 72
                                               : in.u16() % 700;
    std::string text;
    if ((shape & 1) != 0) {
        text = " ";
        for (size_t i = 0; i < depth; ++i) text += (shape & 2) != 0 ? "{k: " : "[";
        text += "x";
        if ((shape & 4) == 0) {
            for (size_t i = 0; i < depth; ++i) text += (shape & 2) != 0 ? "}" : "]";
        }
        return text + "\n";
    }
    text = "\n";
    for (size_t i = 0; i < depth; ++i) {
        text += std::string(2 * (i + 1), ' ') + ((shape & 2) != 0 ? "- " : "k:") + "\n";
    }
    return text + std::string(2 * (depth + 1), ' ') + "x\n";
}

// A YAML rule file. Without faults it reads: "AI" and "ALARM" in either
// order with scalar entries, nesting within the limit only under a section
// no mode reads. With faults anything goes: any sections, collections and
// aliases as values, nesting of any depth, broken endings, or pieces of
// YAML in any order, in UTF-8, UTF-16 or UTF-32.
std::string yaml_file(fuzz::Input& in, bool faults) {
    std::string text;
    const uint8_t kind = in.u8();
    if (faults && (kind & 0x30) == 0x30) {
        const std::string soup = yaml_soup(in);
        if ((kind & 0xC0) == 0xC0) return wide(soup, (kind & 1) != 0 ? 4 : 2, (kind & 2) != 0);
        return soup;
    }
    if ((kind & 1) != 0) text += "\xEF\xBB\xBF";
    static const char* const kOrders[][3] = {
        {"AI", "ALARM", nullptr}, {"ALARM", "AI", nullptr}, {"AI", "ALARM", "other"},
        {"other", "ALARM", "AI"}, {"ALARM", nullptr, nullptr},
    };
    const auto& order = in.pick(kOrders);
    const int sections = faults ? 1 + in.u8() % 3 : 3;
    for (int k = 0; k < sections; ++k) {
        const char* section = faults ? in.pick(kSections) : order[k];
        if (section == nullptr) break;
        text += section;
        text += ":";
        const uint8_t form = in.u8();
        const bool unread = std::string(section) == "other";
        if ((faults || unread) && form % 4 == 0) {
            text += yaml_nesting(in, faults);
            continue;
        }
        if (faults && form % 8 == 1) {
            text += form & 8 ? " just text\n" : "\n  - a\n  - b\n";
            continue;
        }
        if (form % 8 == 2) {
            // Flow form.
            text += " {";
            for (int n = in.u8() % 4; n > 0; --n) {
                text += "\"" + key_text(in, faults) + "\": \"" + in.pick(kValues) + "\", ";
            }
            text += "}\n";
            continue;
        }
        text += "\n";
        for (int n = 1 + in.u8() % 8; n > 0; --n) {
            const std::string key = key_text(in, faults);
            const bool quote = (in.u8() & 1) != 0;
            text += "  " + (quote ? "\"" + key + "\"" : key) + ": " + yaml_value(in, faults) + "\n";
        }
    }
    if (!faults) return text;
    switch (in.u8() % 6) {
    case 0:
        text += "--- second document\n";
        break;
    case 1:
        text += "bad: [unclosed\n";
        break;
    case 2:
        text = "a scalar document\n";
        break;
    case 3:
        text += "# a comment\n" + in.text(24);
        break;
    default:
        break;
    }
    return text;
}

// An INI rule file. Without faults it reads: [AI] and [ALARM] once each,
// each key once, comments and blank lines between; with faults any
// sections, repeated keys and broken lines.
std::string ini_file(fuzz::Input& in, bool faults) {
    std::string text;
    if ((in.u8() & 1) != 0) text += "\xEF\xBB\xBF";
    if ((in.u8() & 3) == 0) text += "before = any section\n";
    static const char* const kOrders[][2] = {{"AI", "ALARM"}, {"ALARM", "AI"}};
    const auto& order = in.pick(kOrders);
    const int sections = faults ? 1 + in.u8() % 3 : 2;
    for (int k = 0; k < sections; ++k) {
        const char* section = faults ? in.pick(kSections) : order[k];
        if (section == nullptr) break;
        text += "[" + std::string(section) + "]\n";
        std::vector<std::string> keys;
        for (int n = (faults ? 0 : 1) + in.u8() % 8; n > 0; --n) {
            const uint8_t line = in.u8();
            if (line % 12 == 0) {
                text += "; comment\n";
            } else if (line % 12 == 1) {
                text += "# comment\n\n";
            } else if (faults && line % 12 < 6) {
                static const char* const kBroken[] = {"no equals sign\n", "= value without key\n",
                                                      "[unmatched\n"};
                text += line % 12 == 5 ? in.text(16) + "\n" : std::string(kBroken[line % 12 - 2]);
            } else {
                const std::string key = key_text(in, faults);
                if (!faults && std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
                keys.push_back(key);
                const bool blanks = (in.u8() & 1) != 0;
                text += key + (blanks ? " =  " : "=") + in.pick(kValues) + "\n";
            }
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::Input in(data, size);
    const uint8_t selector = in.u8();
    const fuzz::RegisterSource values = fuzz::register_source(in);
    const bool ini = (selector & 1) != 0;
    std::string content;
    if ((selector & 0xC0) == 0xC0 && (values.kind & 1) != 0) {
        content = in.rest();
    } else {
        const bool faults = (in.u8() & 3) == 0;
        content = ini ? ini_file(in, faults) : yaml_file(in, faults);
    }

    std::error_code ec;
    std::filesystem::remove_all("ini", ec);
    const std::string ext = ini ? ".ini" : ".yaml";
    switch ((selector >> 1) % 4) {
    case 0:
        write_file("ini/1001" + ext, content);
        break;
    case 1:
        write_file("ini/kestrune_5" + ext, content);
        break;
    case 2:
        // The mode-word directories of modes 1 and 3.
        write_file("ini/ostrel/1001" + ext, content);
        write_file("ini/caddrin/1001" + ext, content);
        break;
    default:
        // No rule file at all (unless the directory below is made).
        break;
    }
    // A directory of a YAML candidate's name is found first and fails to read.
    if ((selector & 0x38) == 0x38) std::filesystem::create_directories("ini/1001.yaml", ec);

    fuzz::Device d;
    fuzz::preset_host_maps(d);
    d.set_mode(1);
    d.run_cycle(values);

    // Mode 3 on the same device keeps what mode 1 stored (and rebuilds no
    // object within the same second); on a new one it starts from empty maps.
    fuzz::Device fresh;
    fuzz::Device& d3 = (selector & 16) != 0 ? d : fresh;
    if (&d3 == &fresh) fuzz::preset_host_maps(fresh);
    d3.set_mode(3);
    d3.run_cycle(values);
    return 0;
}
