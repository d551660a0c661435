// Control codes and value query.
#include <stdexcept>

#include "device/kestrune_5.h"

int kestrune_5::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& out_written) {
    return TevVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_written);
}

std::string kestrune_5::Get_Value(unsigned int, const std::string&) const {
    throw std::out_of_range("数据未就绪");
}
