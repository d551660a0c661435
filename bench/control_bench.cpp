// Control code 801 beside jsoncpp's FastWriter alone on the same object, and
// code 310 with a command text of many comments, at growing sizes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "bench/fixtures.h"

namespace {

// A device whose published object is built for its cycle time.
std::unique_ptr<bench::Device> published() {
    // The cycle time has to be in place before GenJsonData, which builds the object for it.
    auto d = std::make_unique<bench::Device>();
    d->dev->cycle_time = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 5),
                                                  boost::posix_time::time_duration(7, 8, 9));
    d->dev->GenJsonData();
    return d;
}

// Code 801 and FastWriter alone on the same object, in turns.
void Code801(benchmark::State& state) {
    auto d = published();
    kestrune_5& dev = *d->dev;
    // The reference text comes from the same json_data the device answers from, so the two must
    // agree byte for byte.
    const std::string expected = Json::FastWriter().write(dev.json_data);
    // The spare 1,024 bytes keep the buffer from being an exact fit, so an answer longer than
    // expected can still show up in the written length.
    std::vector<char> out(expected.size() + 1024);
    const int out_len = static_cast<int>(out.size());
    int written = 0;
    // The call is checked once before timing: result 0, a length without a terminator, and the
    // same bytes.
    if (dev.DeviceIoControl(801, nullptr, 0, out.data(), out_len, written) != 0 ||
        written != static_cast<int>(expected.size()) ||
        std::string(out.data(), static_cast<std::size_t>(written)) != expected) {
        state.SkipWithError("code 801 does not hand out the object's text");
        return;
    }
    const auto code = [&] {
        dev.DeviceIoControl(801, nullptr, 0, out.data(), out_len, written);
        // Makes the compiler treat the bytes in out as used, so the copy into it stays in the
        // timed work.
        benchmark::ClobberMemory();
    };
    const auto floor = [&] {
        const std::string text = Json::FastWriter().write(dev.json_data);
        benchmark::DoNotOptimize(text.data());
    };
    bench::run_in_turns(state, code, std::pair<const char*, decltype(floor)>("floor_ns", floor));
    state.counters["text_bytes"] = static_cast<double>(expected.size());
}
BENCHMARK(Code801)->UseManualTime()->Unit(benchmark::kMicrosecond);

// "[1" + "/**/" repeated + "]": valid JSON once comments are allowed.
std::string commented_text(std::size_t bytes) {
    // The loop leaves one byte for the closing bracket, so the text never exceeds a limit of three
    // or more. For 102,400 it stops at 102,398 and ends up 102,399 bytes long.
    std::string text = "[1";
    while (text.size() + 4 + 1 <= bytes) text += "/**/";
    text += "]";
    return text;
}

void Code310(benchmark::State& state) {
    auto d = published();
    kestrune_5& dev = *d->dev;
    const std::string text = commented_text(static_cast<std::size_t>(state.range(0)));
    const int in_len = static_cast<int>(text.size());
    int out = 0;
    int written = 0;
    // Calls the host has seen so far. An accepted text shows as one more, so the checks compare
    // against this base.
    const int handed_on = d->host.count("DeviceIoControl");
    if (dev.DeviceIoControl(310, text.data(), in_len, &out, sizeof out, written) != 0 ||
        d->host.count("DeviceIoControl") != handed_on + 1) {
        state.SkipWithError("code 310 did not accept the text and hand it on");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            dev.DeviceIoControl(310, text.data(), in_len, &out, sizeof out, written));
    }
    // One call from the check above plus one per iteration; a smaller count means some text was
    // not handed on.
    if (d->host.count("DeviceIoControl") != handed_on + 1 + static_cast<int>(state.iterations())) {
        state.SkipWithError("a code 310 call refused the text");
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
// The sizes double twice, so the summary can compare the time per byte at 100 KB and at 400 KB.
// There is no floor here, so the library's own timing is used.
BENCHMARK(Code310)->Arg(100 << 10)->Arg(200 << 10)->Arg(400 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
