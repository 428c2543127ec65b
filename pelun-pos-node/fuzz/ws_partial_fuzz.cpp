// Fuzzes the partial-signature file reader (see ws_file_roundtrip.hpp for what is checked).
#include "ws_file_roundtrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return ws_file_roundtrip(pelun_pos::ws_boot::decode_partial_file, pelun_pos::ws_boot::encode_partial_file, data, size);
}
