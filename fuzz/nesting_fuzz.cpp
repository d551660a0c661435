// Nesting bounds of command texts and YAML rule files against the readers
// themselves, run here on the main thread where their recursion has room.
// First byte: bit 0 picks YAML over JSON, the rest a limit to check at; the
// remaining bytes are the text.
//   JSON: where Json::Reader accepts a text, the count must say within
//   exactly when what it read nests no deeper than the limit; and the
//   driver's own decision (codes 310/320) must be the reader's with the
//   driver's limit.
//   YAML: the check must say within exactly when yaml-cpp's parser, reading
//   the whole text, nests no deeper than the limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include "config/nesting.h"
#include "tests/yaml_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

int json_depth(const Json::Value& v) {
    if (!v.isArray() && !v.isObject()) return 0;
    int inner = 0;
    for (const Json::Value& child : v) inner = std::max(inner, json_depth(child));
    return inner + 1;
}

// Depth of what Json::Reader read, -1 where it refuses the text.
int reader_depth(const std::string& text) {
    Json::Reader reader;
    Json::Value root;
    try {
        if (!reader.parse(text.data(), text.data() + text.size(), root, false)) return -1;
    } catch (const Json::Exception&) {
        return -1;
    }
    return json_depth(root);
}

// A repeated member name keeps only its last value, so what was read can be
// shallower than the text: the one case where a deeper count is right.
bool has_repeated_name(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception&) {
        return false;
    }
    return errors.find("Duplicate key") != std::string::npos;
}

void check_json(const std::string& text, int limit) {
    const int depth = reader_depth(text);
    const bool within = kestrune_5_config::json_nesting_within(text.data(), text.size(), limit);
    if (depth >= 0) {
        if (within) require(depth <= limit, "JSON within the limit nests no deeper");
        if (!within) require(depth > limit || has_repeated_name(text), "JSON counted as read");
    }
    const bool accepted = kestrune_5_config::command_text_is_json(text.data(), text.size());
    const int driver_limit = kestrune_5_config::kMaxCommandNesting;
    if (accepted) require(depth >= 0 && depth <= driver_limit, "accepted text is the reader's");
    if (!accepted && depth >= 0 && depth <= driver_limit) {
        require(has_repeated_name(text), "every text the reader accepts within the limit passes");
    }
}

void check_yaml(const std::string& text, int limit) {
    // A refused text counts with the levels it reached before the refusal.
    const bool deep = kestrune_5_test::yaml_parser_depth(text).deepest > limit;
    require(kestrune_5_config::yaml_nesting_within(text, limit) == !deep,
            "YAML check is what yaml-cpp's parser nests");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Small limits let short inputs reach the edge; 0 stands for the driver's.
    int limit = (selector >> 1) % 40;
    if (selector & 1) {
        if (limit == 0) limit = kestrune_5_config::kMaxRuleFileNesting;
        check_yaml(text, limit);
    } else {
        if (limit == 0) limit = kestrune_5_config::kMaxCommandNesting;
        check_json(text, limit);
    }
    return 0;
}
