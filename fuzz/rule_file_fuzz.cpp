// Rule files of any content, found as the YAML or the INI candidate at one
// of the places the search looks, then InitSetting in modes 1 and 3, each
// followed by a poll cycle that runs the hooks on what was read.
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/harness.h"

namespace {

void write_file(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    std::ofstream(name, std::ios::binary) << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::Input in(data, size);
    const uint8_t selector = in.u8();
    const fuzz::RegisterSource values = fuzz::register_source(in);
    const std::string content = in.rest();

    std::error_code ec;
    std::filesystem::remove_all("ini", ec);
    const std::string ext = (selector & 1) != 0 ? ".ini" : ".yaml";
    switch ((selector >> 1) % 3) {
    case 0:
        write_file("ini/1001" + ext, content);
        break;
    case 1:
        write_file("ini/kestrune_5" + ext, content);
        break;
    default:
        // The mode-word directories of modes 1 and 3.
        write_file("ini/ostrel/1001" + ext, content);
        write_file("ini/caddrin/1001" + ext, content);
        break;
    }
    // A directory of a YAML candidate's name is found first and fails to read.
    if ((selector & 8) != 0) std::filesystem::create_directories("ini/1001.yaml", ec);

    fuzz::Device d;
    fuzz::preset_host_maps(d);
    d.set_mode(1);
    d.run_cycle(values);

    // Mode 3 on the same device keeps what mode 1 stored; on a new one it
    // starts from empty maps.
    fuzz::Device fresh;
    fuzz::Device& d3 = (selector & 16) != 0 ? d : fresh;
    if (&d3 == &fresh) fuzz::preset_host_maps(fresh);
    d3.set_mode(3);
    d3.run_cycle(values);
    return 0;
}
