// Nesting bounds of command texts and YAML rule files, judged by what the
// readers themselves do, run here on the main thread where their recursion
// has room. First byte: bit 0 picks YAML over JSON, the rest a limit to
// check at (0 stands for the driver's); the remaining bytes are the text.
//   JSON through the driver: codes 310 and 320 (mode 3, where 320 checks)
//   run on a painted 64 KB thread, need no more of it than the README
//   states and throw nothing. They accept only texts that Json::Reader
//   accepts, and only where it recursed no deeper than the limit (its own
//   depth limit measures that) and the value it built nests no deeper; and
//   they accept every text the reader reads within the limit, unless the
//   text relies on the reader's leniency after a comment.
//   JSON at the input's limit: the count says within as the codes accept,
//   by the same measures.
//   YAML: the check must say within exactly when yaml-cpp's parser, reading
//   the whole text, nests no deeper than the limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/nesting.h"
#include "fuzz/harness.h"
#include "tests/json_reader_oracle.h"
#include "tests/painted_stack.h"
#include "tests/yaml_depth.h"

namespace {

namespace oracle = kestrune_5_test;
using fuzz::check;

// A text the reader reads within limit levels: accepted, what it built
// within the limit, and it recursed no deeper, which is sure where it read
// no value limit levels down, and where no member name repeats (then the
// value built is all it read).
bool reader_reads_within(const std::string& text, const oracle::JsonReading& r, int limit) {
    return r.accepted && r.depth <= limit &&
           (!oracle::reader_reaches(text, limit) || !oracle::has_repeated_name(text));
}

// What any answer at limit must respect: within only where the reader goes
// no deeper, and within wherever it reads the text within the limit without
// relying on its leniency after a comment.
void check_answer(const std::string& text, const oracle::JsonReading& r, int limit, bool within,
                  const char* deeper, const char* refused) {
    if (within) {
        check(!oracle::reader_reaches(text, limit + 1), deeper);
        check(!r.accepted || r.depth <= limit, deeper);
    } else if (reader_reads_within(text, r, limit)) {
        check(oracle::relies_on_comment_leniency(text), refused);
    }
}

// One device for the process; its host keeps counts, not a journal that
// would grow with every input.
fuzz::Device& device() {
    static fuzz::Device& d = []() -> fuzz::Device& {
        auto* made = new fuzz::Device;
        made->host.count_only = true;
        return *made;
    }();
    return d;
}

void check_json(const std::string& text, int limit) {
    const oracle::JsonReading r = oracle::read_as_json_reader(text);

    fuzz::Device& d = device();
    d->b_mode_ = 3;
    d.host.clear();
    d.host.ioctl_result = 5;
    int results[2] = {0, 0};
    const oracle::StackRun run = oracle::run_on_painted_stack(oracle::kThreadStack, [&] {
        int i = 0;
        for (int code : {310, 320}) {
            int written = 0;
            results[i++] = d->DeviceIoControl(code, text.data(), static_cast<int>(text.size()),
                                              nullptr, 0, written);
        }
    });
    check(run.ran, "a thread of 64 KB");
    check(!run.error, "a command text made a control code throw");
    if (run.peak > oracle::kStackBudget) {
        std::fprintf(stderr, "stack peak %zu bytes, budget %zu\n", run.peak, oracle::kStackBudget);
        fuzz::fail("a command text needs more stack than the README states");
    }
    check(results[0] == results[1], "310 and 320 decide alike");
    check(results[0] == 5 || results[0] == -1, "310 gives the host's answer or -1");
    check(results[0] == -1 || r.accepted, "310/320 accept a text the reader refuses");
    check_answer(text, r, kestrune_5_config::kMaxCommandNesting, results[0] == 5,
                 "310/320 accept a text the reader reads deeper than the limit",
                 "310/320 refuse a text the reader reads within the limit");

    check_answer(text, r, limit,
                 kestrune_5_config::json_nesting_within(text.data(), text.size(), limit),
                 "counted within, the reader goes deeper",
                 "counted past the limit, the reader reads it within");
}

void check_yaml(const std::string& text, int limit) {
    // A refused text counts with the levels it reached before the refusal.
    const bool deep = kestrune_5_test::yaml_parser_depth(text).deepest > limit;
    check(kestrune_5_config::yaml_nesting_within(text, limit) == !deep,
          "YAML check is what yaml-cpp's parser nests");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::setup_process();
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Small limits let short inputs reach the edge.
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
